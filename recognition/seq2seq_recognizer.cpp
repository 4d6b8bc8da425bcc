#include "recognition/seq2seq_recognizer.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace tarq {

namespace {

constexpr int kHeight = 32;
constexpr int kMinWidth = 32;
constexpr int kMaxWidth = 512;
constexpr int64_t kStartToken = 1;
constexpr int64_t kEndToken = 2;
constexpr int64_t kLastSpecialToken = 3;

}  // namespace

int seq2seq_input_width(int cols, int rows) {
    const int scaled = static_cast<int>(static_cast<float>(kHeight) * static_cast<float>(cols) / static_cast<float>(rows));
    const int rounded = static_cast<int>(std::ceil(static_cast<float>(scaled) / 10.0f)) * 10;
    return std::min(std::max(rounded, kMinWidth), kMaxWidth);
}

std::vector<float> seq2seq_preprocess(const cv::Mat& crop, int& width) {
    cv::Mat swapped, resized, scaled;
    cv::cvtColor(crop, swapped, cv::COLOR_BGR2RGB);
    width = seq2seq_input_width(crop.cols, crop.rows);
    cv::resize(swapped, resized, cv::Size(width, kHeight), 0, 0, cv::INTER_LANCZOS4);
    resized.convertTo(scaled, CV_32FC3, 1.0 / 255.0);

    const size_t plane = static_cast<size_t>(kHeight) * width;
    std::vector<float> planes(3 * plane);
    for (int r = 0; r < kHeight; ++r) {
        const float* row = scaled.ptr<float>(r);
        for (int c = 0; c < 3; ++c) {
            float* dst = planes.data() + c * plane + static_cast<size_t>(r) * width;
            for (int x = 0; x < width; ++x) dst[x] = row[3 * x + c];
        }
    }
    return planes;
}

Seq2SeqRecognizer::Seq2SeqRecognizer(const std::string& encoder_path, const std::string& decoder_path,
                                     const std::string& vocab_path, const RuntimeSettings& settings)
    : model_("RecognitionVi", {encoder_path, decoder_path}, settings),
      vocabulary_(vocab_path),
      encoder_input_name_(read_input_name(model_.session(0), 0)) {
    Ort::Session& decoder = model_.session(1);
    for (size_t i = 0; i < input_count(decoder); ++i) {
        const std::string name = read_input_name(decoder, i);
        if (name == "tgt_inp") tgt_input_name_ = name;
        if (name == "memory") memory_input_name_ = name;
    }
    if (tgt_input_name_.empty()) tgt_input_name_ = "tgt_inp";
    if (memory_input_name_.empty()) memory_input_name_ = "memory";
}

Seq2SeqOutput Seq2SeqRecognizer::recognize(const std::vector<cv::Mat>& crops,
                                           const std::function<void()>& between_lines) {
    Seq2SeqOutput result;
    result.texts.resize(crops.size());
    result.confidences.resize(crops.size(), 0.0f);
    const Ort::MemoryInfo memory_info = cpu_memory_info();
    Ort::Session& encoder = model_.session(0);
    Ort::Session& decoder = model_.session(1);

    for (size_t i = 0; i < crops.size(); ++i) {
        if (between_lines) between_lines();
        int width = 0;
        std::vector<float> image = seq2seq_preprocess(crops[i], width);
        const Ort::Value encoded =
            run_float_input(encoder, encoder_input_name_, image, {1, 3, image_height, width}, "memory");
        const std::vector<int64_t> memory_shape = tensor_shape(encoded);
        // The memory goes back to the runtime unchanged; laying a second tensor
        // over the same buffer avoids copying it for every decoder run.
        float* memory = const_cast<float*>(tensor_data(encoded, "Encoder output \"memory\""));
        const size_t memory_count = tensor_element_count(encoded);

        std::vector<int64_t> tokens{kStartToken};
        std::vector<float> token_probs{1.0f};
        for (int step = 0; step <= max_length; ++step) {
            if (std::find(tokens.begin(), tokens.end(), kEndToken) != tokens.end()) break;
            const int64_t steps = static_cast<int64_t>(tokens.size());
            std::vector<Ort::Value> inputs;
            inputs.push_back(make_tensor(memory_info, tokens.data(), tokens.size() * sizeof(int64_t), {steps, 1},
                                         ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64));
            inputs.push_back(make_tensor(memory_info, memory, memory_count * sizeof(float), memory_shape,
                                         ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
            const std::vector<Ort::Value> outputs = run_session(
                decoder, {tgt_input_name_.c_str(), memory_input_name_.c_str()}, inputs, {"output"});

            const std::vector<int64_t> shape = tensor_shape(outputs[0]);
            if (shape.size() < 3 || shape[2] <= 0 || shape[2] > INT32_MAX) {
                throw std::runtime_error("Decoder output must have at least 3 dimensions with a vocabulary size "
                                         "in dimension 2, got " + shape_text(shape));
            }
            const size_t vocab = static_cast<size_t>(shape[2]);
            const size_t last_row = static_cast<size_t>(steps - 1) * vocab;
            if (tensor_element_count(outputs[0]) < last_row + vocab) {
                throw std::runtime_error("Decoder output " + shape_text(shape) + " holds fewer than " +
                                         std::to_string(steps) + " x " + std::to_string(vocab) +
                                         " scores for " + std::to_string(steps) + " tokens");
            }
            const float* row = tensor_data(outputs[0], "Decoder output") + last_row;

            const float top = *std::max_element(row, row + vocab);
            float sum = 0.0f;
            std::vector<float> exps(vocab);
            for (size_t j = 0; j < vocab; ++j) {
                exps[j] = std::exp(row[j] - top);
                sum += exps[j];
            }
            size_t best = 0;
            for (size_t j = 1; j < vocab; ++j) {
                if (exps[j] / sum > exps[best] / sum) best = j;
            }
            tokens.push_back(static_cast<int64_t>(best));
            token_probs.push_back(exps[best] / sum);
        }

        std::vector<int32_t> ids(tokens.begin(), tokens.end());
        result.texts[i] = vocabulary_.decode(ids);
        float total = 0.0f;
        int ordinary = 0;
        for (size_t j = 0; j < tokens.size(); ++j) {
            if (tokens[j] > kLastSpecialToken) {
                total += token_probs[j];
                ++ordinary;
            }
        }
        result.confidences[i] = ordinary > 0 ? total / static_cast<float>(ordinary) : 0.0f;
    }
    return result;
}

}  // namespace tarq
