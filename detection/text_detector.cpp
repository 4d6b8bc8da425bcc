#include "detection/text_detector.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace tarq {

namespace {

constexpr int kSizeMultiple = 32;
constexpr int kPadBelowSum = 64;  // images whose height + width is smaller are padded to 32 x 32 at least

int snap_to_multiple(int side, float ratio) {
    const int snapped = static_cast<int>(std::round(static_cast<float>(side) * ratio * 0.03125f)) * kSizeMultiple;
    return std::max(snapped, kSizeMultiple);
}

}  // namespace

cv::Size detector_input_size(int h, int w, int max_side) {
    const int longest = std::max(h, w);
    const float ratio = longest > max_side ? static_cast<float>(max_side) / static_cast<float>(longest) : 1.0f;
    return cv::Size(snap_to_multiple(w, ratio), snap_to_multiple(h, ratio));
}

TextDetector::TextDetector(const std::string& model_path, const RuntimeSettings& settings)
    : model_("Detection", {model_path}, settings), input_name_(read_input_name(model_.session(), 0)) {}

std::vector<float> TextDetector::preprocess(const cv::Mat& image, const DetectionParams& params,
                                            cv::Size& input_size) const {
    cv::Mat work = image;  // shares the caller's pixels; every change below makes a new matrix
    if (work.rows + work.cols < kPadBelowSum) {
        cv::Mat padded = cv::Mat::zeros(std::max(work.rows, kSizeMultiple), std::max(work.cols, kSizeMultiple),
                                        work.type());
        work.copyTo(padded(cv::Rect(0, 0, work.cols, work.rows)));
        work = padded;
    }
    input_size = detector_input_size(work.rows, work.cols, params.max_side);
    cv::Mat resized;
    cv::resize(work, resized, input_size, 0, 0, cv::INTER_LINEAR);
    if (params.margin > 0) {
        cv::copyMakeBorder(resized, resized, params.margin, params.margin, params.margin, params.margin,
                           cv::BORDER_REPLICATE);
    }

    // Normalise and lay out as planes in one pass: (v - mean[c]) * scale[c].
    const int h = resized.rows, w = resized.cols;
    const size_t plane = static_cast<size_t>(h) * w;
    std::vector<float> planes(3 * plane);
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = resized.ptr<uint8_t>(y);
        for (int x = 0; x < w; ++x) {
            const size_t at = static_cast<size_t>(y) * w + x;
            for (int c = 0; c < 3; ++c) {
                const int source = params.bgr_input ? 2 - c : c;
                planes[c * plane + at] = (static_cast<float>(row[3 * x + source]) - channel_mean_[c]) * channel_scale_[c];
            }
        }
    }
    return planes;
}

std::vector<TextBox> TextDetector::detect(const cv::Mat& image, const DetectionParams& params) const {
    if (image.empty() || image.type() != CV_8UC3) {
        throw std::invalid_argument("TextDetector::detect: expected a non-empty 8-bit 3-channel image");
    }
    if (params.margin < 0 || params.max_side < kSizeMultiple) {
        throw std::invalid_argument("TextDetector::detect: expected a margin >= 0 and max_side >= 32");
    }
    const int h0 = image.rows, w0 = image.cols;
    cv::Size input_size;
    std::vector<float> planes = preprocess(image, params, input_size);
    const int margin = params.margin;
    const int64_t input_h = input_size.height + 2 * margin, input_w = input_size.width + 2 * margin;

    const Ort::Value output = run_float_input(model_.session(), input_name_, planes, {1, 3, input_h, input_w}, "output");

    const std::vector<int64_t> shape = tensor_shape(output);
    if (shape.size() != 4) {
        throw std::runtime_error("Detection model output must have 4 dimensions [N, C, H, W], got " +
                                 std::to_string(shape.size()));
    }
    const int64_t h2 = shape[2], w2 = shape[3];
    if (h2 <= 0 || w2 <= 0 || h2 > INT32_MAX || w2 > INT32_MAX ||
        tensor_element_count(output) < static_cast<size_t>(h2 * w2)) {
        throw std::runtime_error("Detection model output " + shape_text(shape) +
                                 " does not hold an H x W probability map");
    }
    // The map is laid over the output's data; the output outlives every use of it.
    const cv::Mat full_map(static_cast<int>(h2), static_cast<int>(w2), CV_32FC1,
                           const_cast<float*>(tensor_data(output, "Detection model output")));
    // Only the part of the map over the image proper is read: the border is
    // there to help the model, and text it finds there is the image's edge
    // replicated.
    const int border_y = static_cast<int>(std::lround(static_cast<double>(margin) * h2 / input_h));
    const int border_x = static_cast<int>(std::lround(static_cast<double>(margin) * w2 / input_w));
    if (2 * border_y >= h2 || 2 * border_x >= w2) {
        throw std::runtime_error("Detection model output " + shape_text(shape) + " is too small for an input of " +
                                 shape_text({1, 3, input_h, input_w}));
    }
    const cv::Mat map = full_map(cv::Rect(border_x, border_y, static_cast<int>(w2) - 2 * border_x,
                                          static_cast<int>(h2) - 2 * border_y));
    cv::Mat binary, mask;
    cv::threshold(map, binary, static_cast<double>(params.binarize_threshold), 1.0, cv::THRESH_BINARY);
    binary.convertTo(mask, CV_8UC1, 255.0);

    return drop_contained_boxes(finalize_boxes(extract_boxes(map, mask, w0, h0, params.boxes), h0, w0));
}

}  // namespace tarq
