/*
 * Reads crops of text lines with a CTC network: sorts them by shape, packs them into padded
 * batches, runs the batches and hands each crop's scores to a callback. recognize, recognize_pairs
 * and closing_marks all go through run and differ in what their callback does with the scores.
 * Batches may run at the same time, so a callback writes only to the slots of its own crop, in
 * vectors sized beforehand. The greedy decode yields a text with one probability and one run of
 * steps per character; later stages replace all three together so that they stay matched.
 * columns_per_step then turns steps back into columns of the crop.
 */
#include "recognition/ctc_recognizer.h"

#include "recognition/ctc_beam.h"
#include "recognition/word_correction.h"
#include "runtime/crop_batch.h"
#include "runtime/parallel_work.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace tarq {

namespace {

constexpr float kMinBatchRatio = 6.6666665f;  // 320 / 48 as the nearest float

}  // namespace

// The order is that of the network's output classes: the blank at 0, '0' to '~' at 1 to 79, '!' to
// '/' at 80 to 94, and two spaces at 95 and 96, 97 in all. Moving an entry would change what every
// class after it reads as.
std::vector<std::string> ctc_charset() {
    std::vector<std::string> charset;
    charset.reserve(97);
    charset.emplace_back("blank");
    // The counter stops at 0x7F, which still fits a signed char; a bound of 0x7F here would never
    // be passed where char is signed.
    for (char c = 0x30; c <= 0x7E; ++c) charset.emplace_back(1, c);
    for (char c = 0x21; c <= 0x2F; ++c) charset.emplace_back(1, c);
    charset.emplace_back(" ");
    charset.emplace_back(" ");
    return charset;
}

int ctc_batch_width(float max_ratio, bool dynamic_width) {
    if (!dynamic_width) return kCtcFixedWidth;
    // The cast drops the fraction. At a height of 48 the least ratio still gives 320, because the
    // float product rounds to exactly 320; a ratio of 10 gives 480.
    return static_cast<int>(std::max(kMinBatchRatio, max_ratio) * static_cast<float>(kCtcHeight));
}

// Groups consecutive crops greedily and returns where each batch ends, exclusive; a batch begins
// where the one before it ended. The first crop of a batch is taken without a test, so a crop
// wider than the column limit gets a batch of its own and the loop always moves on.
std::vector<size_t> ctc_batch_ends(const std::vector<float>& ratios, bool dynamic_width) {
    std::vector<size_t> ends;
    size_t begin = 0;
    while (begin < ratios.size()) {
        size_t end = begin + 1;
        float widest = ratios[begin];
        while (end < ratios.size() && end - begin < static_cast<size_t>(kCtcBatch)) {
            const float next = std::max(widest, ratios[end]);
            // Every crop is padded to the widest, so one wide crop raises the cost of all. Two
            // crops at 320 columns cost 640; a third at 960 would make it 3 * 960 = 2880. The
            // product is taken in 64 bits.
            if (static_cast<long long>(end - begin + 1) * ctc_batch_width(next, dynamic_width) > kCtcBatchColumns) break;
            widest = next;
            ++end;
        }
        ends.push_back(end);
        begin = end;
    }
    return ends;
}

int ctc_resized_width(int cols, int rows, int batch_width) {
    const float ratio = static_cast<float>(cols) / static_cast<float>(rows);
    const int x = static_cast<int>(std::ceil(ratio * static_cast<float>(kCtcHeight)));
    // Rounding up here and down in ctc_batch_width can differ by one: a ratio of 10.01 at height
    // 48 gives 481 columns against a batch of 480, and the minimum brings it back to 480. With a
    // fixed width it also squeezes longer lines to fit. A very thin crop keeps one column.
    return std::max(std::min(batch_width, x), 1);
}

void ctc_preprocess(const cv::Mat& crop, int batch_width, std::vector<float>& out) {
    append_line_block(crop, ctc_resized_width(crop.cols, crop.rows, batch_width), kCtcHeight, batch_width, out);
}

// Byte k of the text belongs to run k, so the text must have one byte per run. Unlike the
// probability ctc_decode gives, which is taken at a run's first step, this is the highest over all
// its steps.
std::vector<float> ctc_run_peaks(const float* scores, int steps, int classes, const std::vector<std::string>& charset,
                                 const std::string& text, const std::vector<CtcRun>& runs) {
    std::vector<float> peaks(text.size(), 0.0f);
    // Characters past the last run keep a peak of 0.
    for (size_t k = 0; k < text.size() && k < runs.size(); ++k) {
        std::vector<int> of_char;  // the classes that read as text[k]
        for (int c = 0; c < classes && c < static_cast<int>(charset.size()); ++c) {
            if (charset[static_cast<size_t>(c)].size() == 1 && charset[static_cast<size_t>(c)][0] == text[k]) {
                of_char.push_back(c);
            }
        }
        for (int t = std::max(runs[k].first_step, 0); t <= runs[k].last_step && t < steps; ++t) {
            const float* row = scores + static_cast<size_t>(t) * classes;
            const float top = *std::max_element(row, row + classes);
            float sum = 0.0f, mass = 0.0f;
            for (int c = 0; c < classes; ++c) sum += std::exp(row[c] - top);
            // The classes of one character are added up: two spaces at 0.3 and 0.4 make a space of
            // 0.7. Scores are taken relative to the row's highest, so exp cannot overflow.
            for (int c : of_char) mass += std::exp(row[c] - top);
            peaks[k] = std::max(peaks[k], mass / sum);
        }
    }
    return peaks;
}

// Takes the best class of each step and drops blanks and repeats. Steps reading blank, a, a,
// blank, a give "aa" with runs 1 to 2 and 4 to 4.
void ctc_decode(const float* scores, int steps, int classes, const std::vector<std::string>& charset,
                std::string& text, std::vector<float>& probs, std::vector<CtcRun>* runs) {
    text.clear();
    probs.clear();
    if (runs) runs->clear();
    int prev = -1;
    for (int t = 0; t < steps; ++t) {
        const float* row = scores + static_cast<size_t>(t) * classes;
        const int idx = static_cast<int>(std::max_element(row, row + classes) - row);
        if (idx != 0 && idx != prev) {
            float sum = 0.0f;
            for (int k = 0; k < classes; ++k) sum += std::exp(row[k] - row[idx]);
            text += charset[idx];
            // With every term taken relative to the winning score, the winner's own term is 1, so
            // 1 / sum is its softmax probability.
            probs.push_back(1.0f / sum);
            if (runs) runs->push_back({t, t});
        } else if (idx != 0 && runs && !runs->empty()) {
            runs->back().last_step = t;
        }
        // Blanks are remembered too; without that, the same letter on both sides of a blank would
        // be read once.
        prev = idx;
    }
}

namespace {

// An output of `count` crops, each read as nothing.
CtcOutput empty_output(size_t count) {
    CtcOutput out;
    out.texts.resize(count);
    out.char_probs.resize(count);
    out.char_runs.resize(count);
    out.char_peaks.resize(count);
    out.columns_per_step.assign(count, 0.0f);
    return out;
}

// The reading of ctc_beam_search in place of the greedy one (`text`,
// `probs`, `runs` as ctc_decode made them) when the two differ.
void decode_under_model(const float* scores, int steps, int classes, const std::vector<std::string>& charset,
                        const CharLanguageModel& model, const CtcBeamSettings& beam, std::string& text,
                        std::vector<float>& probs, std::vector<CtcRun>& runs) {
    const std::vector<int> labels = ctc_beam_search(scores, steps, classes, charset, model, beam);
    std::string read;
    for (int k : labels) read += charset[static_cast<size_t>(k)];
    // When both readings agree, the greedy probabilities and runs stand, and the alignment is not
    // needed.
    if (read == text) return;
    if (labels.empty()) {
        text.clear(), probs.clear(), runs.clear();
        return;
    }
    std::vector<float> log_probs(static_cast<size_t>(steps) * static_cast<size_t>(classes));
    log_softmax_rows(scores, steps, classes, log_probs.data());
    std::vector<CtcRun> new_runs;
    std::vector<float> new_probs;
    // The new reading is aligned into separate vectors, so a failed alignment leaves the greedy
    // text, probabilities and runs whole.
    if (!ctc_align(log_probs.data(), steps, classes, labels, new_runs, new_probs)) return;
    text = std::move(read);
    probs = std::move(new_probs);
    runs = std::move(new_runs);
}

}  // namespace

cv::Mat ctc_shifted(const cv::Mat& crop) {
    cv::Mat out;
    // The added strip is about two columns wide once the crop is scaled to the network's height:
    // for 96 rows at height 48, 4 columns that shrink to 2. Low crops would round to none, so at
    // least one is added: 10 rows give 0.42, hence 1.
    const int columns = std::max(1, static_cast<int>(std::lround(2.0 * crop.rows / kCtcHeight)));
    cv::copyMakeBorder(crop, out, 0, 0, columns, 0, cv::BORDER_REPLICATE);
    return out;
}

float ctc_columns_per_step(int cols, int resized_width, int batch_width, int steps) {
    // The first quotient is input columns per step, the rest undoes the resize. An input of 320
    // columns read in 40 steps has 8 per step; a crop of 200 columns resized to 100 then has 16.
    // `steps` must not be 0.
    return static_cast<float>(batch_width) / static_cast<float>(steps) * static_cast<float>(cols) /
           static_cast<float>(resized_width);
}

// An empty path leaves the word list or the character model null. decode then skips that stage,
// while recognize_pairs and closing_marks throw without a character model.
CtcRecognizer::CtcRecognizer(const std::string& model_path, const RuntimeSettings& settings,
                             const std::string& word_list_path, const std::string& char_model_path)
    : model_("RecognitionEn", {model_path}, settings),
      words_(word_list_path.empty() ? nullptr : std::make_unique<WordList>(WordList::from_file(word_list_path))),
      char_model_(char_model_path.empty()
                      ? nullptr
                      : std::make_unique<CharLanguageModel>(CharLanguageModel::from_file(char_model_path))),
      charset_(ctc_charset()),
      input_name_(read_input_name(model_.first().session(), 0)) {
    const std::vector<int64_t> shape = input_shape(model_.first().session(), 0);
    // ONNX Runtime reports a dimension of no fixed size as negative. The input is laid out as
    // count, channels, height, width, so the width is the fourth.
    dynamic_width_ = shape.size() == 4 && shape[3] < 0;
}

// Calls `read` once for each crop with the crop's index in `crops`, its scores, its number of
// steps and its crop columns per step. The calls come in batch order, not crop order, and may
// overlap. The scores belong to the batch's output and are gone once the batch is done, so `read`
// must copy what it wants to keep.
void CtcRecognizer::run(const std::vector<cv::Mat>& crops, const std::function<void()>& between_batches,
                        const std::function<void(size_t, const float*, int, float)>& read) {
    // Maps a position in the sorted sequence to the crop's index in `crops`. Everything below
    // works on sorted positions until `read` is called.
    const std::vector<size_t> order = indices_by_aspect_ratio(crops);
    const int classes = static_cast<int>(charset_.size());

    std::vector<float> ratios;
    ratios.reserve(order.size());
    for (size_t i : order) ratios.push_back(static_cast<float>(crops[i].cols) / static_cast<float>(crops[i].rows));
    const std::vector<size_t> ends = ctc_batch_ends(ratios, dynamic_width_);
    int side_by_side = 1;
    ModelSession& model = model_.for_batches(ends.size(), side_by_side);
    // Inputs are reserved here, on the calling thread: memory a helper thread
    // takes from the C library stays in that thread's own arena once freed,
    // and 15 threads' arenas added 13 MiB to the page's peak.
    std::vector<std::vector<float>> inputs(ends.size());
    std::vector<int> widths(ends.size());  // each batch's input width
    for (size_t b = 0; b < ends.size(); ++b) {
        const size_t begin = b == 0 ? 0 : ends[b - 1];
        // The width must come from the widest crop of the batch by the same rule ctc_batch_ends
        // used, or the batch could exceed the column limit it was cut to.
        const float max_ratio = *std::max_element(ratios.begin() + static_cast<std::ptrdiff_t>(begin),
                                                  ratios.begin() + static_cast<std::ptrdiff_t>(ends[b]));
        widths[b] = ctc_batch_width(max_ratio, dynamic_width_);
        inputs[b].reserve((ends[b] - begin) * 3 * kCtcHeight * static_cast<size_t>(widths[b]));
    }
    // Widest batches first: the last to start are then the quickest.
    run_parallel(ends.size(), side_by_side, [&](size_t taken) {
        const size_t b = ends.size() - 1 - taken;
        const size_t begin = b == 0 ? 0 : ends[b - 1];
        const size_t end = ends[b];
        const size_t count = end - begin;
        const int width = widths[b];

        std::vector<float>& buffer = inputs[b];
        for (size_t k = 0; k < count; ++k) ctc_preprocess(crops[order[begin + k]], width, buffer);

        const Ort::Value output = run_float_input(model.session(), input_name_, buffer,
                                                  {static_cast<int64_t>(count), 3, kCtcHeight, width}, "output");
        // Swapping with an empty vector gives the memory back now, where clear() would keep it
        // until all batches are done. The scores live in `output`, so the input is no longer
        // needed.
        std::vector<float>().swap(buffer);

        const std::vector<int64_t> shape = tensor_shape(output);
        // Steps are read `classes` apart, so any other K would misread every step.
        if (shape.size() != 3 || shape[1] < 0 || shape[1] > INT32_MAX || shape[2] != classes) {
            throw std::runtime_error("Recognition model output must be [N, T, " + std::to_string(classes) +
                                     "], got " + shape_text(shape));
        }
        const size_t steps = static_cast<size_t>(shape[1]);
        const size_t stride = steps * static_cast<size_t>(shape[2]);
        // The stride is trusted for every crop below, so the element count is held against it
        // before a pointer is taken.
        if (tensor_element_count(output) < count * stride) {
            throw std::runtime_error("Recognition model output holds " + std::to_string(tensor_element_count(output)) +
                                     " values, fewer than " + std::to_string(count) + " x " + std::to_string(steps) +
                                     " x " + std::to_string(shape[2]));
        }
        const float* scores = tensor_data(output, "Recognition model output");
        for (size_t k = 0; k < count; ++k) {
            const size_t index = order[begin + k];
            const cv::Mat& crop = crops[index];
            // ctc_columns_per_step divides by the number of steps, so an output without steps gets
            // 0 instead.
            const float columns = steps == 0 ? 0.0f
                                             : ctc_columns_per_step(crop.cols, ctc_resized_width(crop.cols, crop.rows, width),
                                                                    width, static_cast<int>(steps));
            read(index, scores + k * stride, static_cast<int>(steps), columns);
        }
    }, between_batches);
}

// The stages run in this order because each works on what the one before left in `text`, `probs`
// and `runs`: greedy reading, then the beam, then the word list. A null `beam` or `correction`, or
// a model that was not loaded, skips its stage. The call changes no member, so batches may decode
// at the same time.
void CtcRecognizer::decode(const float* scores, int steps, const WordCorrection* correction,
                           const CtcBeamSettings* beam, std::string& text, std::vector<float>& probs,
                           std::vector<CtcRun>& runs) const {
    const int classes = static_cast<int>(charset_.size());
    ctc_decode(scores, steps, classes, charset_, text, probs, &runs);
    if (beam && char_model_) decode_under_model(scores, steps, classes, charset_, *char_model_, *beam, text, probs, runs);
    if (correction && words_) correct_words(scores, steps, classes, charset_, *words_, *correction, text, probs, runs);
}

CtcOutput CtcRecognizer::recognize(const std::vector<cv::Mat>& crops, const std::function<void()>& between_batches,
                                   const WordCorrection* correction, const CtcBeamSettings* beam) {
    CtcOutput result = empty_output(crops.size());
    run(crops, between_batches, [&](size_t index, const float* scores, int steps, float columns) {
        decode(scores, steps, correction, beam, result.texts[index], result.char_probs[index], result.char_runs[index]);
        // Peaks come after decode has finished, since the beam and the word list may replace the
        // text and the runs they are measured on.
        result.char_peaks[index] = ctc_run_peaks(scores, steps, static_cast<int>(charset_.size()), charset_,
                                                 result.texts[index], result.char_runs[index]);
        result.columns_per_step[index] = columns;
    });
    return result;
}

CtcOutput CtcRecognizer::recognize_pairs(const std::vector<cv::Mat>& first, const std::vector<cv::Mat>& second,
                                         const CtcBeamSettings& beam, std::vector<bool>& from_second,
                                         const std::function<void()>& between_batches,
                                         const WordCorrection* correction) {
    if (first.size() != second.size()) {
        throw std::invalid_argument("recognize_pairs needs as many second crops as first ones, got " +
                                    std::to_string(first.size()) + " and " + std::to_string(second.size()));
    }
    if (!char_model_) throw std::logic_error("recognize_pairs needs a character model, and none was loaded");
    const size_t lines = first.size();
    const int classes = static_cast<int>(charset_.size());
    CtcOutput result = empty_output(lines);
    // Filled in the plain loop after run, not in its callback: a vector<bool> packs its flags into
    // shared words, so overlapping callbacks could not each write their own.
    from_second.assign(lines, false);
    // A crop's log-probabilities are held until its line is read, a few
    // hundred kilobytes for a long line: lines go kPairLines at a time, so
    // that a page of unsure lines never holds them all.
    constexpr size_t kPairLines = 16;
    for (size_t start = 0; start < lines; start += kPairLines) {
        const size_t count = std::min(kPairLines, lines - start);
        const auto from = [start](const std::vector<cv::Mat>& all, size_t n) {
            return all.begin() + static_cast<std::ptrdiff_t>(start + n);
        };
        // Views of line j: crops[v * count + j] for v = 0 its first crop,
        // 1 its second, 2 and 3 the two shifted.
        std::vector<cv::Mat> crops;
        crops.reserve(4 * count);
        crops.insert(crops.end(), from(first, 0), from(first, count));
        crops.insert(crops.end(), from(second, 0), from(second, count));
        for (size_t v = 0; v < 2 * count; ++v) crops.push_back(ctc_shifted(crops[v]));
        std::vector<std::vector<float>> log_probs(crops.size());
        std::vector<std::vector<std::vector<int>>> readings(crops.size());
        std::vector<int> steps_of(crops.size(), 0);
        std::vector<float> columns_of(crops.size(), 0.0f);
        run(crops, between_batches, [&](size_t index, const float* scores, int steps, float columns) {
            // The scores do not outlive this callback, so the log-probabilities are kept as a copy
            // of their own for the comparison across views.
            log_probs[index] = ctc_view_log_probs(scores, steps, classes, charset_);
            readings[index] = ctc_beam_readings(scores, steps, classes, charset_, *char_model_, beam,
                                                static_cast<size_t>(std::max(beam.readings, 1)));
            steps_of[index] = steps;
            columns_of[index] = columns;
        });
        for (size_t j = 0; j < count; ++j) {
            const size_t i = start + j, a = j, b = count + j;
            std::vector<std::vector<int>> candidates;
            std::vector<CtcView> views;
            for (size_t v = 0; v < 4; ++v) {
                const size_t at = v * count + j;
                views.push_back({log_probs[at].data(), steps_of[at]});
                for (std::vector<int>& r : readings[at]) {
                    // The views often agree, and a reading need be weighed once only. The first
                    // crop's best reading is always candidate 0, the one ctc_best_supported falls
                    // back to. With 5 readings per view there are at most 20 candidates.
                    if (std::find(candidates.begin(), candidates.end(), r) == candidates.end()) {
                        candidates.push_back(std::move(r));
                    }
                }
            }
            const std::vector<int>& chosen =
                candidates[ctc_best_supported(views, classes, charset_, candidates, *char_model_, beam)];
            // The characters are placed on the crop that holds the reading
            // likelier.
            const bool second_likelier = ctc_log_likelihood(views[1].log_probs, views[1].steps, classes, chosen) >
                                         ctc_log_likelihood(views[0].log_probs, views[0].steps, classes, chosen);
            const size_t view = second_likelier ? b : a;
            from_second[i] = second_likelier;
            // Steps, runs and columns per step must all come from the view named in from_second,
            // or characters would be placed at the wrong columns.
            result.columns_per_step[i] = columns_of[view];
            std::string& text = result.texts[i];
            for (int k : chosen) text += charset_[static_cast<size_t>(k)];
            // A reading some view cannot hold scores -infinity, so the one
            // chosen is held by every view, or (when none is) is the first
            // crop's own best: the crop it is placed on has a path for it.
            if (!chosen.empty()) {
                ctc_align(log_probs[view].data(), steps_of[view], classes, chosen, result.char_runs[i],
                          result.char_probs[i]);
            }
            if (correction && words_) {
                // correct_words reads raw scores: log-probabilities are raw
                // scores whose log-softmax is themselves.
                correct_words(log_probs[view].data(), steps_of[view], classes, charset_, *words_, *correction, text,
                              result.char_probs[i], result.char_runs[i]);
            }
            // ctc_align gives each character its highest probability over its
            // run: the probabilities are the peaks.
            result.char_peaks[i] = result.char_probs[i];
        }
    }
    return result;
}

// Looks for a lost mark on a crop of each line's end. A result is either empty or a single mark,
// with its probability and its run in steps of that end crop.
CtcOutput CtcRecognizer::closing_marks(const std::vector<cv::Mat>& ends, const std::vector<std::string>& lasts,
                                       const std::vector<std::string>& texts, std::string_view marks,
                                       const CtcBeamSettings& beam, const std::function<void()>& between_batches) {
    if (lasts.size() != ends.size() || texts.size() != ends.size()) {
        throw std::invalid_argument("closing_marks needs a last part and a text per crop, got " +
                                    std::to_string(ends.size()) + " crops, " + std::to_string(lasts.size()) +
                                    " last parts and " + std::to_string(texts.size()) + " texts");
    }
    if (!char_model_) throw std::logic_error("closing_marks needs a character model, and none was loaded");
    const int classes = static_cast<int>(charset_.size());
    CtcOutput result = empty_output(ends.size());
    run(ends, between_batches, [&](size_t index, const float* scores, int steps, float columns) {
        std::vector<int> labels;
        for (char c : lasts[index]) {
            const int k = ctc_class_of(c, charset_, classes);
            // A character that is no class of the network cannot be aligned, so the line is left
            // with its empty output.
            if (k == 0) return;
            labels.push_back(k);
        }
        const std::vector<float> log_probs = ctc_view_log_probs(scores, steps, classes, charset_);
        const char mark = ctc_closing_mark({log_probs.data(), steps}, classes, charset_, labels, texts[index], marks,
                                           *char_model_, beam);
        if (mark == '\0') return;
        // The mark is aligned together with the characters before it, so that its run falls after
        // theirs and not on another mark-like spot in the crop. Only the last run and probability
        // are then kept.
        labels.push_back(ctc_class_of(mark, charset_, classes));
        std::vector<CtcRun> runs;
        std::vector<float> probs;
        if (!ctc_align(log_probs.data(), steps, classes, labels, runs, probs)) return;
        result.texts[index] = std::string(1, mark);
        result.char_probs[index] = {probs.back()};
        result.char_runs[index] = {runs.back()};
        result.columns_per_step[index] = columns;
    });
    return result;
}

}  // namespace tarq
