// The 0/180 degree line classifier (classification.onnx): turns line crops that
// are upside down with high confidence upright, in place.
#pragma once

#include "runtime/model_session.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace tarq {

struct AngleResult {
    std::string label = "0";  // "0" upright, "180" upside down
    float score = 0.0f;       // probability of `label`
};

// Model input geometry.
constexpr int kClassifierHeight = 48;
constexpr int kClassifierWidth = 192;
constexpr int kClassifierBatch = 6;

// Width a crop of `cols` x `rows` is resized to (1 ... 192) before it is padded
// on the right to 192 columns.
int classifier_resized_width(int cols, int rows);

// Appends the 3 x 48 x 192 planar block of one RGB crop to `out`: every
// channel mapped to [-1, 1], zero columns right of the picture.
void classifier_preprocess(const cv::Mat& crop, std::vector<float>& out);

// Label and score from the two raw scores of one crop (softmax in float; a tie
// is "0" with 0.5).
AngleResult angle_from_scores(float s0, float s1);

class AngleClassifier {
public:
    explicit AngleClassifier(const std::string& model_path, const RuntimeSettings& settings = RuntimeSettings());

    // One result per crop, in crop order; the crops are not changed. No crops:
    // no inference, empty result. Batches run as BatchedModel shares them out.
    std::vector<AngleResult> score(const std::vector<cv::Mat>& crops);

    // score(), then crops judged "180" with a score above rotate_threshold are
    // turned by 180 degrees in place; count and order of the crops never change.
    std::vector<AngleResult> classify(std::vector<cv::Mat>& crops);

    const float rotate_threshold = 0.98f;

private:
    BatchedModel model_;
    std::string input_name_;
};

}  // namespace tarq
