// The Vietnamese recogniser: an encoder (model_encoder.onnx) that turns a line
// image into a memory tensor and a decoder (model_decoder.onnx) that scores the
// next token given the memory and the tokens so far, decoded greedily.
#pragma once

#include "recognition/syllable_correction.h"
#include "recognition/vocabulary.h"
#include "runtime/model_session.h"

#include <opencv2/core.hpp>

#include <functional>
#include <memory>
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

struct GreedyPick {
    size_t token = 0;
    float probability = 0.0f;
};

// The greedy choice over one step's `count` raw scores (count >= 1): the
// token of highest softmax probability, the lowest id among equals, and that
// probability. `probs` is scratch space, resized to `count`.
GreedyPick greedy_pick(const float* scores, size_t count, std::vector<float>& probs);

class Seq2SeqRecognizer {
public:
    // `step_decoder_path`, when not empty, names a step decoder
    // (model_decoder_step.onnx): tgt_inp [1, B] holds each row's newest token,
    // memory [B, ...] as for the decoder, past [B, E, H, P, D] the
    // self-attention keys and values the previous run returned (P = 0 before
    // the start token); outputs "output" [B, 1, V], the newest token's scores,
    // and "present" [B, E, H, P + 1, D]. It is used instead of running the
    // decoder over the whole prefix only when it has these inputs, outputs and
    // a free batch, and its metadata names the same trained weights as the
    // decoder's (key "tarq.decoder_weights"); otherwise it is not used.
    // `syllables_path`, when not empty, names word counts (see SyllableModel)
    // that recognize corrects unsure marks against when asked to.
    Seq2SeqRecognizer(const std::string& encoder_path, const std::string& decoder_path,
                      const std::string& vocab_path, const RuntimeSettings& settings = RuntimeSettings(),
                      const std::string& step_decoder_path = std::string(),
                      const std::string& syllables_path = std::string());

    // Texts and confidences of the crops, one entry per crop in crop order.
    // A decoder that takes a batch (tgt_inp [T, B], memory [B, ...]) reads
    // crops of one encoder width together, up to kMaxBatch at a time and in
    // as many batches as threads when there are crops enough (batches of at
    // least kMinSharedBatch); the results are those of reading each crop
    // alone. Batches (single crops for a decoder without a batch) run as
    // BatchedModel shares them out.
    // `between_batches`, when set, is called on the caller's thread before
    // each batch it takes; what it throws abandons the call.
    // With `correction` and word counts, each line's words are corrected under
    // it (see correct_syllables) and its confidence is that of the tokens kept.
    //
    // With the step decoder, each run reads one token per row instead of the
    // whole prefix: the same arithmetic on fewer rows, so the scores agree
    // with the decoder's to rounding (about 1e-5) and the greedy tokens with
    // it except where two tokens tie that closely.
    Seq2SeqOutput recognize(const std::vector<cv::Mat>& crops, const std::function<void()>& between_batches = {},
                            const SyllableCorrection* correction = nullptr);

    // Whether the decoder reads several crops per run.
    bool batch_decoder() const { return batch_decoder_; }

    // Whether the step decoder is in use.
    bool step_decoder() const { return step_decoder_; }

    static constexpr size_t kMaxBatch = 16;
    static constexpr size_t kMinSharedBatch = 4;

    // The last value of the step counter, which runs from 0 to it inclusive: at
    // most 129 decoder runs per line.
    static constexpr int max_length = 128;

private:
    // One crop, or the crops at `group` (all of one encoder width) into their
    // entries of `result`, on the sessions of `model`.
    // `correction` is null unless there are word counts to correct against.
    void read_one(ModelSession& model, const cv::Mat& crop, const SyllableCorrection* correction, std::string& text,
                  float& confidence);
    void read_batch(ModelSession& model, const std::vector<cv::Mat>& crops, const std::vector<size_t>& group,
                    const SyllableCorrection* correction, Seq2SeqOutput& result);
    bool fits_step_decoder();
    // `choices` holds each token's other likely tokens when `correction` is set.
    void finish_line(std::vector<int64_t>& tokens, std::vector<float>& token_probs,
                     const std::vector<std::vector<TokenChoice>>& choices, const SyllableCorrection* correction,
                     std::string& text, float& confidence) const;

    BatchedModel model_;  // session 0: encoder, session 1: decoder, session 2: the step decoder if given
    Vocabulary vocabulary_;
    std::vector<std::string> token_texts_;         // vocabulary_.texts()
    std::unique_ptr<const SyllableModel> syllables_;  // null without word counts
    std::string encoder_input_name_;
    bool batch_decoder_ = false;
    bool step_decoder_ = false;
    std::vector<int64_t> past_shape_;  // the step decoder's past as declared: [B, E, H, P, D]
};

}  // namespace tarq
