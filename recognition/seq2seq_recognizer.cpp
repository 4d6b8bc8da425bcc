#include "recognition/seq2seq_recognizer.h"

#include "runtime/crop_batch.h"
#include "runtime/parallel_work.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <map>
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
// The decoder's inputs, by the names it is exported with.
constexpr const char* kTargetInput = "tgt_inp";
constexpr const char* kMemoryInput = "memory";
// The step decoder's: the keys and values of the tokens so far, in and out.
constexpr const char* kPastInput = "past";
constexpr const char* kPresentOutput = "present";
// Metadata that ties a step decoder to the decoder of the same trained weights.
constexpr const char* kWeightsKey = "tarq.decoder_weights";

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

    std::vector<float> planes;
    append_planes(scaled, width, planes);
    return planes;
}

namespace {

// The tokens of `probs` other than `best` of at least `from`, most likely
// first, at most kChoices of them.
constexpr size_t kChoices = 4;
std::vector<TokenChoice> other_choices(const std::vector<float>& probs, size_t best, float from) {
    std::vector<TokenChoice> out;
    for (size_t j = 0; j < probs.size(); ++j) {
        if (j != best && probs[j] >= from) out.push_back({static_cast<int64_t>(j), probs[j]});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const TokenChoice& a, const TokenChoice& b) { return a.probability > b.probability; });
    if (out.size() > kChoices) out.resize(kChoices);
    return out;
}

}  // namespace

GreedyPick greedy_pick(const float* scores, size_t count, std::vector<float>& probs) {
    probs.resize(count);
    const float top = *std::max_element(scores, scores + count);
    float sum = 0.0f;
    for (size_t j = 0; j < count; ++j) {
        probs[j] = std::exp(scores[j] - top);
        sum += probs[j];
    }
    // Ties are judged on the probabilities, not the scores: two scores a hair
    // apart may round to one probability, and the lower id then wins.
    for (size_t j = 0; j < count; ++j) probs[j] /= sum;
    size_t best = 0;
    for (size_t j = 1; j < count; ++j) {
        if (probs[j] > probs[best]) best = j;
    }
    return {best, probs[best]};
}

namespace {

// Scores of the last position of each batch row in a decoder output
// [rows, steps, vocab]; throws when the output has another shape.
size_t checked_vocabulary(const Ort::Value& output, int64_t rows, int64_t steps) {
    const std::vector<int64_t> shape = tensor_shape(output);
    if (shape.size() < 3 || shape[2] <= 0 || shape[2] > INT32_MAX) {
        throw std::runtime_error("Decoder output must have at least 3 dimensions with a vocabulary size "
                                 "in dimension 2, got " + shape_text(shape));
    }
    const size_t vocab = static_cast<size_t>(shape[2]);
    if (tensor_element_count(output) < static_cast<size_t>(rows * steps) * vocab) {
        const std::string batch = rows > 1 ? std::to_string(rows) + " x " : std::string();
        throw std::runtime_error("Decoder output " + shape_text(shape) + " holds fewer than " + batch +
                                 std::to_string(steps) + " x " + std::to_string(vocab) + " scores for " +
                                 std::to_string(steps) + " tokens");
    }
    return vocab;
}

// Whether a decoder's declared inputs have a free batch dimension:
// tgt_inp [T, B] and memory [B, ...].
bool takes_batches(const std::map<std::string, std::vector<int64_t>>& inputs) {
    const auto tgt = inputs.find(kTargetInput);
    const auto memory = inputs.find(kMemoryInput);
    return tgt != inputs.end() && tgt->second.size() == 2 && tgt->second[1] < 0 && memory != inputs.end() &&
           !memory->second.empty() && memory->second[0] < 0;
}

// The decoders' sessions, from this index of model_paths on, keep arenas of
// their own. They run once per token, each run taking and giving back small
// tensors: on the process's shared arena, engines reading in four Python
// threads queued for it, and read 2.5 times as fast as one instead of 3.5 to
// 3.9 times. One engine reads as fast either way; a page peaks about 22 MiB
// higher.
constexpr std::size_t kFirstDecoderSession = 1;

std::vector<std::string> model_paths(const std::string& encoder, const std::string& decoder, const std::string& step) {
    std::vector<std::string> paths{encoder, decoder};
    if (!step.empty()) paths.push_back(step);
    return paths;
}

}  // namespace

Seq2SeqRecognizer::Seq2SeqRecognizer(const std::string& encoder_path, const std::string& decoder_path,
                                     const std::string& vocab_path, const RuntimeSettings& settings,
                                     const std::string& step_decoder_path, const std::string& syllables_path)
    : model_("RecognitionVi", model_paths(encoder_path, decoder_path, step_decoder_path), settings,
             kFirstDecoderSession),
      vocabulary_(vocab_path),
      token_texts_(vocabulary_.texts()),
      encoder_input_name_(read_input_name(model_.first().session(0), 0)) {
    if (!syllables_path.empty()) syllables_ = std::make_unique<const SyllableModel>(SyllableModel::from_file(syllables_path));
    const auto inputs = input_shapes(model_.first().session(1));
    batch_decoder_ = inputs.size() == 2 && takes_batches(inputs);
    step_decoder_ = !step_decoder_path.empty() && fits_step_decoder();
}

bool Seq2SeqRecognizer::fits_step_decoder() {
    Ort::Session& step = model_.first().session(2);
    const std::string weights = model_metadata(model_.first().session(1), kWeightsKey);
    if (weights.empty() || model_metadata(step, kWeightsKey) != weights) return false;
    const auto inputs = input_shapes(step);
    const auto past = inputs.find(kPastInput);
    if (inputs.size() != 3 || past == inputs.end() || !takes_batches(inputs) || inputs.at(kTargetInput)[0] != 1) {
        return false;
    }
    past_shape_ = past->second;
    const std::vector<std::string> outputs = output_names(step);
    const auto has_output = [&](const char* name) { return std::find(outputs.begin(), outputs.end(), name) != outputs.end(); };
    // Fixed sizes of past, each bounded so that their product cannot overflow.
    const std::vector<int64_t>& p = past_shape_;
    const auto fixed = [](int64_t size) { return size > 0 && size <= 4096; };
    return p.size() == 5 && p[0] < 0 && fixed(p[1]) && fixed(p[2]) && p[3] < 0 && fixed(p[4]) &&
           has_output("output") && has_output(kPresentOutput);
}

void Seq2SeqRecognizer::finish_line(std::vector<int64_t>& tokens, std::vector<float>& token_probs,
                                    const std::vector<std::vector<TokenChoice>>& choices,
                                    const SyllableCorrection* correction, std::string& text, float& confidence) const {
    if (correction) correct_syllables(token_texts_, *syllables_, *correction, choices, tokens, token_probs);
    std::vector<int32_t> ids(tokens.begin(), tokens.end());
    text = vocabulary_.decode(ids);
    float total = 0.0f;
    int ordinary = 0;
    for (size_t j = 0; j < tokens.size(); ++j) {
        if (tokens[j] > kLastSpecialToken) {
            total += token_probs[j];
            ++ordinary;
        }
    }
    confidence = ordinary > 0 ? total / static_cast<float>(ordinary) : 0.0f;
}

Seq2SeqOutput Seq2SeqRecognizer::recognize(const std::vector<cv::Mat>& crops,
                                           const std::function<void()>& between_batches,
                                           const SyllableCorrection* correction) {
    if (!syllables_) correction = nullptr;
    Seq2SeqOutput result;
    result.texts.resize(crops.size());
    result.confidences.resize(crops.size(), 0.0f);
    int side_by_side = 1;
    if (!batch_decoder_ && !step_decoder_) {
        ModelSession& model = model_.for_batches(crops.size(), side_by_side);
        run_parallel(crops.size(), side_by_side,
                     [&](size_t i) { read_one(model, crops[i], correction, result.texts[i], result.confidences[i]); },
                     between_batches);
        return result;
    }
    // Crops of one encoder width give memories of one shape, which stack into
    // a batch without padding: each row then reads exactly as it would alone.
    // Batches are capped so that there are as many as threads when there are
    // crops enough, but hold at least kMinSharedBatch: every decoder run reads
    // all the decoder's weights, and on 15 threads batches of 2 read the
    // 30-line page more slowly than batches of 8 on 4.
    const size_t threads = static_cast<size_t>(model_.threads());
    const size_t share = (crops.size() + threads - 1) / threads;
    const size_t cap = std::clamp<size_t>(share, kMinSharedBatch, kMaxBatch);
    std::vector<int> widths(crops.size());
    for (size_t i = 0; i < crops.size(); ++i) widths[i] = seq2seq_input_width(crops[i].cols, crops[i].rows);
    std::vector<bool> done(crops.size(), false);
    std::vector<std::vector<size_t>> groups;
    for (size_t i = 0; i < crops.size(); ++i) {
        if (done[i]) continue;
        std::vector<size_t> group;
        for (size_t j = i; j < crops.size() && group.size() < cap; ++j) {
            if (!done[j] && widths[j] == widths[i]) {
                group.push_back(j);
                done[j] = true;
            }
        }
        groups.push_back(std::move(group));
    }
    // Costliest first (rows x encoder width): the last batches to start are then the quickest.
    const auto cost = [&](const std::vector<size_t>& group) { return group.size() * widths[group.front()]; };
    std::stable_sort(groups.begin(), groups.end(),
                     [&](const auto& a, const auto& b) { return cost(a) > cost(b); });
    ModelSession& model = model_.for_batches(groups.size(), side_by_side);
    run_parallel(groups.size(), side_by_side, [&](size_t g) { read_batch(model, crops, groups[g], correction, result); },
                 between_batches);
    return result;
}

void Seq2SeqRecognizer::read_one(ModelSession& model, const cv::Mat& crop, const SyllableCorrection* correction,
                                 std::string& text, float& confidence) {
    const Ort::MemoryInfo memory_info = cpu_memory_info();
    Ort::Session& encoder = model.session(0);
    Ort::Session& decoder = model.session(1);
    int width = 0;
    std::vector<float> image = seq2seq_preprocess(crop, width);
    const Ort::Value encoded = run_float_input(encoder, encoder_input_name_, image, {1, 3, kHeight, width}, "memory");
    const std::vector<int64_t> memory_shape = tensor_shape(encoded);
    // The memory goes back to the runtime unchanged; laying a second tensor
    // over the same buffer avoids copying it for every decoder run.
    float* memory = const_cast<float*>(tensor_data(encoded, "Encoder output \"memory\""));
    const size_t memory_count = tensor_element_count(encoded);

    std::vector<int64_t> tokens{kStartToken};
    std::vector<float> token_probs{1.0f};
    std::vector<std::vector<TokenChoice>> choices(1);
    std::vector<float> probs;
    for (int step = 0; step <= max_length && tokens.back() != kEndToken; ++step) {
        const int64_t steps = static_cast<int64_t>(tokens.size());
        std::vector<Ort::Value> inputs;
        inputs.push_back(make_tensor(memory_info, tokens.data(), tokens.size() * sizeof(int64_t), {steps, 1},
                                     ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64));
        inputs.push_back(make_tensor(memory_info, memory, memory_count * sizeof(float), memory_shape,
                                     ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
        const std::vector<Ort::Value> outputs =
            run_session(decoder, {kTargetInput, kMemoryInput}, inputs, {"output"});
        const size_t vocab = checked_vocabulary(outputs[0], 1, steps);
        const float* row = tensor_data(outputs[0], "Decoder output") + static_cast<size_t>(steps - 1) * vocab;
        const GreedyPick pick = greedy_pick(row, vocab, probs);
        tokens.push_back(static_cast<int64_t>(pick.token));
        token_probs.push_back(pick.probability);
        if (correction) choices.push_back(other_choices(probs, pick.token, correction->choice_from));
    }
    finish_line(tokens, token_probs, choices, correction, text, confidence);
}

void Seq2SeqRecognizer::read_batch(ModelSession& model, const std::vector<cv::Mat>& crops,
                                   const std::vector<size_t>& group, const SyllableCorrection* correction,
                                   Seq2SeqOutput& result) {
    const Ort::MemoryInfo memory_info = cpu_memory_info();
    Ort::Session& encoder = model.session(0);
    Ort::Session& decoder = model.session(1);

    // Memories of the group's crops, row after row: [rows, ...one memory's shape].
    std::vector<float> memory;
    std::vector<int64_t> row_shape;
    size_t row_count = 0;  // floats per row
    for (size_t i : group) {
        int width = 0;
        std::vector<float> image = seq2seq_preprocess(crops[i], width);
        const Ort::Value encoded =
            run_float_input(encoder, encoder_input_name_, image, {1, 3, kHeight, width}, "memory");
        const std::vector<int64_t> shape = tensor_shape(encoded);
        if (row_shape.empty()) {
            if (shape.empty() || shape[0] != 1) {
                throw std::runtime_error("Encoder output \"memory\" must have batch 1, got " + shape_text(shape));
            }
            row_shape = shape;
            row_count = tensor_element_count(encoded);
            memory.reserve(row_count * group.size());
        } else if (shape != row_shape) {
            throw std::runtime_error("Encoder outputs for crops of one width differ in shape: " +
                                     shape_text(row_shape) + " and " + shape_text(shape));
        }
        const float* data = tensor_data(encoded, "Encoder output \"memory\"");
        memory.insert(memory.end(), data, data + row_count);
    }

    std::vector<size_t> active = group;  // crop index of each batch row still being read
    std::vector<std::vector<int64_t>> tokens(crops.size());
    std::vector<std::vector<float>> token_probs(crops.size());
    std::vector<std::vector<std::vector<TokenChoice>>> choices(crops.size());
    for (size_t i : group) {
        tokens[i].assign(1, kStartToken);
        token_probs[i].assign(1, 1.0f);
        choices[i].resize(1);
    }
    // The step decoder's keys and values of every row's tokens so far,
    // [rows, E, H, steps, D]: the last run's "present" itself while every row
    // goes on, else its rows that go on, closed up in `past` (reserved so that
    // even the empty first one has an address). Feeding "present" back as it
    // is saves a copy per token, and a buffer that would grow on this thread.
    Ort::Value present_value{nullptr};
    std::vector<float> past;
    past.reserve(1);
    const size_t past_floats = step_decoder_ ? static_cast<size_t>(past_shape_[1] * past_shape_[2] * past_shape_[4]) : 0;
    std::vector<int64_t> tgt;  // [steps, rows], time first; [1, rows] for the step decoder
    std::vector<size_t> going_on;  // batch rows that go on after a step
    std::vector<float> probs;
    for (int step = 0; step <= max_length && !active.empty(); ++step) {
        const int64_t rows = static_cast<int64_t>(active.size());
        const int64_t steps = step + 1;
        const int64_t fed = step_decoder_ ? 1 : steps;  // token positions fed per row
        tgt.resize(static_cast<size_t>(fed * rows));
        for (int64_t t = 0; t < fed; ++t) {
            for (int64_t b = 0; b < rows; ++b) tgt[t * rows + b] = tokens[active[b]][steps - fed + t];
        }
        std::vector<int64_t> memory_shape = row_shape;
        memory_shape[0] = rows;
        std::vector<Ort::Value> inputs;
        inputs.push_back(make_tensor(memory_info, tgt.data(), tgt.size() * sizeof(int64_t), {fed, rows},
                                     ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64));
        inputs.push_back(make_tensor(memory_info, memory.data(), static_cast<size_t>(rows) * row_count * sizeof(float),
                                     memory_shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
        std::vector<Ort::Value> outputs;
        const float* present = nullptr;
        size_t present_row = 0;  // floats per row of "present"
        if (step_decoder_) {
            const std::vector<int64_t> past_dims{rows, past_shape_[1], past_shape_[2], step, past_shape_[4]};
            inputs.push_back(present_value ? std::move(present_value)
                                           : make_tensor(memory_info, past.data(), past.size() * sizeof(float),
                                                         past_dims, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
            outputs = run_session(model.session(2), {kTargetInput, kMemoryInput, kPastInput}, inputs,
                                  {"output", kPresentOutput});
            std::vector<int64_t> expected = past_dims;
            expected[3] = steps;
            if (tensor_shape(outputs[1]) != expected) {
                throw std::runtime_error("Step decoder output \"present\" must have shape " + shape_text(expected) +
                                         ", got " + shape_text(tensor_shape(outputs[1])));
            }
            present = tensor_data(outputs[1], "Step decoder output \"present\"");
            present_row = past_floats * static_cast<size_t>(steps);
        } else {
            outputs = run_session(decoder, {kTargetInput, kMemoryInput}, inputs, {"output"});
        }
        const size_t vocab = checked_vocabulary(outputs[0], rows, fed);
        const float* scores = tensor_data(outputs[0], "Decoder output");

        // Rows that end leave the batch; the memories (and keys and values) of the rest close up.
        size_t kept = 0;
        going_on.clear();
        for (size_t b = 0; b < active.size(); ++b) {
            const size_t i = active[b];
            const float* row = scores + (b * static_cast<size_t>(fed) + static_cast<size_t>(fed - 1)) * vocab;
            const GreedyPick pick = greedy_pick(row, vocab, probs);
            tokens[i].push_back(static_cast<int64_t>(pick.token));
            token_probs[i].push_back(pick.probability);
            if (correction) choices[i].push_back(other_choices(probs, pick.token, correction->choice_from));
            if (pick.token == static_cast<size_t>(kEndToken)) continue;
            if (kept != b) {
                std::copy_n(memory.begin() + static_cast<std::ptrdiff_t>(b * row_count), row_count,
                            memory.begin() + static_cast<std::ptrdiff_t>(kept * row_count));
            }
            going_on.push_back(b);
            active[kept++] = i;
        }
        active.resize(kept);
        if (present == nullptr) continue;
        if (kept == static_cast<size_t>(rows)) {
            present_value = std::move(outputs[1]);
        } else {
            past.resize(kept * present_row);
            for (size_t k = 0; k < kept; ++k) {
                std::copy_n(present + going_on[k] * present_row, present_row, past.data() + k * present_row);
            }
        }
    }
    for (size_t i : group) {
        finish_line(tokens[i], token_probs[i], choices[i], correction, result.texts[i], result.confidences[i]);
    }
}

}  // namespace tarq
