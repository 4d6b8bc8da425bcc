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

// How detection is tuned. The defaults are the engine's measured choices.
struct DetectionParams {
    int max_side = 960;                 // longest image side fed to the model without scaling down
    float binarize_threshold = 0.3f;    // a map pixel is text when its probability is above this
    BoxParams boxes;                    // contour tests and expansion
    // Border added on every side of the resized image, in model-input pixels.
    // The model finds text that runs up to the image's edge poorly: a tight
    // crop of one line gives a weak map and words without boxes.
    int margin = 32;
    bool bgr_input = false;             // feed the planes in B, G, R order instead of R, G, B
};

// Size of the model input for an h x w image: rows and columns, multiples of 32
// and at least 32, with the longer side scaled down to max_side when above it.
cv::Size detector_input_size(int h, int w, int max_side);

class TextDetector {
public:
    // Opens the model; throws Ort::Exception when it cannot be opened.
    explicit TextDetector(const std::string& model_path, const RuntimeSettings& settings = RuntimeSettings());
    TextDetector(const TextDetector&) = delete;
    TextDetector& operator=(const TextDetector&) = delete;

    // Text boxes of `image` (8-bit, 3 channels, RGB), in image pixels, in
    // contour order. The image is never written. No text gives an empty list.
    std::vector<TextBox> detect(const cv::Mat& image, const DetectionParams& params = DetectionParams()) const;

    // Float planar model input [3, H1 + 2 margin, W1 + 2 margin] for `image`,
    // normalised per channel: the image resized to W1 x H1, then bordered by
    // replication. `input_size` receives (W1, H1), the size before the border.
    std::vector<float> preprocess(const cv::Mat& image, const DetectionParams& params, cv::Size& input_size) const;

private:
    mutable ModelSession model_;
    std::string input_name_;
    const std::array<float, 3> channel_mean_{123.675f, 116.28f, 103.53f};
    const std::array<float, 3> channel_scale_{0.017124753f, 0.017507004f, 0.017429193f};  // 1/58.395, 1/57.12, 1/57.375
};

}  // namespace tarq
