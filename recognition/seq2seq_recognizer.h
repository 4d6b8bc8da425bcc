// The Vietnamese recogniser: an encoder (model_encoder.onnx) that turns a line
// image into a memory tensor and a decoder (model_decoder.onnx) that scores the
// next token given the memory and the tokens so far, decoded greedily.
#pragma once

#include "recognition/vocabulary.h"
#include "runtime/model_session.h"

#include <opencv2/core.hpp>

#include <functional>
#include <string>
#include <vector>

namespace tarq {

struct Seq2SeqOutput {
    std::vector<std::string> texts;  // one per crop, UTF-8, possibly empty
    std::vector<float> confidences;  // mean probability of the ordinary tokens, 0 without any
};

// Encoder input width for a crop of `cols` x `rows`: 32 * cols / rows truncated,
// rounded up to a multiple of 10, clamped to [32, 512].
int seq2seq_input_width(int cols, int rows);

// Planar 3 x 32 x W block of one crop (channels swapped first, Lanczos resize,
// scale 1/255); `width` receives W.
std::vector<float> seq2seq_preprocess(const cv::Mat& crop, int& width);

class Seq2SeqRecognizer {
public:
    Seq2SeqRecognizer(const std::string& encoder_path, const std::string& decoder_path,
                      const std::string& vocab_path, const RuntimeSettings& settings = RuntimeSettings());

    // Texts and confidences of the crops, one entry per crop in crop order.
    // `between_lines`, when set, is called before each crop; what it throws
    // abandons the call.
    Seq2SeqOutput recognize(const std::vector<cv::Mat>& crops, const std::function<void()>& between_lines = {});

    const int image_height = 32;
    const int min_width = 32;
    const int max_width = 512;
    const int max_length = 128;

private:
    ModelSession model_;  // session 0: encoder, session 1: decoder
    Vocabulary vocabulary_;
    std::string encoder_input_name_;
    std::string tgt_input_name_;
    std::string memory_input_name_;
};

}  // namespace tarq
