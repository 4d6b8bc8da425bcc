#include "classification/angle_classifier.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

namespace tarq {

namespace {

constexpr size_t kBlock = 3 * kClassifierHeight * kClassifierWidth;  // 27,648 values per crop

float aspect_ratio(const cv::Mat& crop) { return static_cast<float>(crop.cols) / static_cast<float>(crop.rows); }

}  // namespace

std::vector<size_t> indices_by_aspect_ratio(const std::vector<cv::Mat>& crops) {
    std::vector<size_t> order(crops.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(),
              [&crops](size_t a, size_t b) { return aspect_ratio(crops[a]) < aspect_ratio(crops[b]); });
    return order;
}

int classifier_resized_width(int cols, int rows) {
    const float ratio = static_cast<float>(cols) / static_cast<float>(rows);
    const float x = std::ceil(ratio * static_cast<float>(kClassifierHeight));
    const int w = x > static_cast<float>(kClassifierWidth) ? kClassifierWidth : static_cast<int>(x);
    return std::max(w, 1);
}

void classifier_preprocess(const cv::Mat& crop, std::vector<float>& out) {
    const int w = classifier_resized_width(crop.cols, crop.rows);
    cv::Mat resized, scaled;
    cv::resize(crop, resized, cv::Size(w, kClassifierHeight), 0, 0, cv::INTER_LINEAR);
    resized.convertTo(scaled, CV_32FC3, 1.0 / 255.0);
    scaled -= cv::Scalar(0.5, 0.0, 0.0, 0.0);
    scaled /= 0.5;

    const size_t start = out.size();
    out.resize(start + kBlock, 0.0f);
    const size_t plane = static_cast<size_t>(kClassifierHeight) * kClassifierWidth;
    for (int r = 0; r < kClassifierHeight; ++r) {
        const float* row = scaled.ptr<float>(r);
        for (int c = 0; c < 3; ++c) {
            float* dst = out.data() + start + c * plane + static_cast<size_t>(r) * kClassifierWidth;
            for (int x = 0; x < w; ++x) dst[x] = row[3 * x + c];
        }
    }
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

AngleClassifier::AngleClassifier(const std::string& model_path)
    : model_("Classification", {model_path}), input_name_(read_input_name(model_.session(), 0)) {}

std::vector<AngleResult> AngleClassifier::classify(std::vector<cv::Mat>& crops) {
    std::vector<AngleResult> results(crops.size());
    const std::vector<size_t> order = indices_by_aspect_ratio(crops);

    for (size_t begin = 0; begin < order.size(); begin += kClassifierBatch) {
        const size_t count = std::min<size_t>(kClassifierBatch, order.size() - begin);
        std::vector<float> buffer;
        buffer.reserve(count * kBlock);
        for (size_t k = 0; k < count; ++k) classifier_preprocess(crops[order[begin + k]], buffer);

        const Ort::MemoryInfo memory_info = cpu_memory_info();
        std::vector<Ort::Value> inputs;
        inputs.push_back(make_tensor(memory_info, buffer.data(), buffer.size() * sizeof(float),
                                     {static_cast<int64_t>(count), 3, kClassifierHeight, kClassifierWidth},
                                     ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
        const std::vector<Ort::Value> outputs =
            run_session(model_.session(), {input_name_.c_str()}, inputs, {"output"});
        const size_t available = tensor_element_count(outputs[0]);
        if (available < 2 * count) {
            throw std::runtime_error("Classification model output holds " + std::to_string(available) +
                                     " values for a batch of " + std::to_string(count) +
                                     " crops; expected at least 2 per crop");
        }
        const float* scores = tensor_data(outputs[0], "Classification model output");

        for (size_t k = 0; k < count; ++k) {
            const size_t index = order[begin + k];
            results[index] = angle_from_scores(scores[2 * k], scores[2 * k + 1]);
            if (results[index].label == "180" && results[index].score > rotate_threshold) {
                cv::rotate(crops[index], crops[index], cv::ROTATE_180);
            }
        }
    }
    return results;
}

}  // namespace tarq
