// The text detector: a segmentation model (detection.onnx) that gives, per
// pixel of a resized copy of the image, the probability that it is text.
#pragma once

#include "detection/text_box.h"
#include "runtime/model_session.h"

#include <opencv2/core.hpp>

#include <array>
#include <string>
#include <vector>

namespace tarq {

// Size of the model input for an h x w image: rows and columns, multiples of 32
// and at least 32, with the longer side scaled down to max_side when above it.
cv::Size detector_input_size(int h, int w, int max_side);

class TextDetector {
public:
    // Opens the model; throws Ort::Exception when it cannot be opened.
    explicit TextDetector(const std::string& model_path);
    TextDetector(const TextDetector&) = delete;
    TextDetector& operator=(const TextDetector&) = delete;

    // Text boxes of `image` (8-bit, 3 channels, RGB), in image pixels, in
    // contour order. The image is never written. No text gives an empty list.
    std::vector<TextBox> detect(const cv::Mat& image) const;

    // Float planar model input [3, H1, W1] for `image`, normalised per channel;
    // `input_size` receives (W1, H1).
    std::vector<float> preprocess(const cv::Mat& image, cv::Size& input_size) const;

    const int max_side = 960;
    const int min_box_side = 3;
    const float box_score_min = 0.8f;
    const float binarize_threshold = 0.8f;

private:
    mutable ModelSession model_;
    std::string input_name_;
    const std::array<float, 3> channel_mean_{123.675f, 116.28f, 103.53f};
    const std::array<float, 3> channel_scale_{0.017124753f, 0.017507004f, 0.017429193f};  // 1/58.395, 1/57.12, 1/57.375
};

}  // namespace tarq
