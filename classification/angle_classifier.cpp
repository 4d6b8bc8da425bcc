#include "classification/angle_classifier.h"

#include "runtime/crop_batch.h"
#include "runtime/parallel_work.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace tarq {

namespace {

constexpr size_t kBlock = 3 * kClassifierHeight * kClassifierWidth;  // 27,648 values per crop

}  // namespace

int classifier_resized_width(int cols, int rows) {
    const float ratio = static_cast<float>(cols) / static_cast<float>(rows);
    const float x = std::ceil(ratio * static_cast<float>(kClassifierHeight));
    const int w = x > static_cast<float>(kClassifierWidth) ? kClassifierWidth : static_cast<int>(x);
    return std::max(w, 1);
}

void classifier_preprocess(const cv::Mat& crop, std::vector<float>& out) {
    append_line_block(crop, classifier_resized_width(crop.cols, crop.rows), kClassifierHeight, kClassifierWidth, out);
}

AngleResult angle_from_scores(float s0, float s1) {
    const float m = std::max(s0, s1);
    const float e0 = std::exp(s0 - m);
    const float e1 = std::exp(s1 - m);
    const float p0 = e0 / (e0 + e1);
    const float p1 = e1 / (e0 + e1);
    AngleResult result;
    if (p1 > p0) {
        result.label = "180";
        result.score = p1;
    } else {
        result.label = "0";
        result.score = p0;
    }
    return result;
}

AngleClassifier::AngleClassifier(const std::string& model_path, const RuntimeSettings& settings)
    : model_("Classification", {model_path}, settings), input_name_(read_input_name(model_.first().session(), 0)) {}

std::vector<AngleResult> AngleClassifier::classify(std::vector<cv::Mat>& crops) {
    std::vector<AngleResult> results = score(crops);
    for (size_t i = 0; i < crops.size(); ++i) {
        if (results[i].label == "180" && results[i].score > rotate_threshold) cv::rotate(crops[i], crops[i], cv::ROTATE_180);
    }
    return results;
}

std::vector<AngleResult> AngleClassifier::score(const std::vector<cv::Mat>& crops) {
    std::vector<AngleResult> results(crops.size());
    const std::vector<size_t> order = indices_by_aspect_ratio(crops);

    const size_t batches = (order.size() + kClassifierBatch - 1) / kClassifierBatch;
    int side_by_side = 1;
    ModelSession& model = model_.for_batches(batches, side_by_side);
    const auto batch_size = [&](size_t b) {
        return std::min<size_t>(kClassifierBatch, order.size() - b * kClassifierBatch);
    };
    // Reserved on the calling thread, as the English recogniser's inputs are.
    std::vector<std::vector<float>> inputs(batches);
    for (size_t b = 0; b < batches; ++b) inputs[b].reserve(batch_size(b) * kBlock);
    run_parallel(batches, side_by_side, [&](size_t b) {
        const size_t begin = b * kClassifierBatch;
        const size_t count = batch_size(b);
        std::vector<float>& buffer = inputs[b];
        for (size_t k = 0; k < count; ++k) classifier_preprocess(crops[order[begin + k]], buffer);

        const Ort::Value output =
            run_float_input(model.session(), input_name_, buffer,
                            {static_cast<int64_t>(count), 3, kClassifierHeight, kClassifierWidth}, "output");
        std::vector<float>().swap(buffer);
        const size_t available = tensor_element_count(output);
        if (available < 2 * count) {
            throw std::runtime_error("Classification model output holds " + std::to_string(available) +
                                     " values for a batch of " + std::to_string(count) +
                                     " crops; expected at least 2 per crop");
        }
        const float* scores = tensor_data(output, "Classification model output");

        for (size_t k = 0; k < count; ++k) {
            const size_t index = order[begin + k];
            results[index] = angle_from_scores(scores[2 * k], scores[2 * k + 1]);
        }
    });
    return results;
}

}  // namespace tarq
