// The English recogniser (recognition.onnx): greedy CTC decoding over a
// 97-class character set fixed in code.
#pragma once

#include "recognition/char_lm.h"
#include "recognition/word_list.h"
#include "runtime/model_session.h"

#include <opencv2/core.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarq {

// The output steps from which one emitted character was read: the run of
// consecutive steps whose winner was that character, first and last inclusive.
struct CtcRun {
    int first_step = 0;
    int last_step = 0;
};

struct CtcOutput {
    std::vector<std::string> texts;              // one per crop, printable ASCII
    std::vector<std::vector<float>> char_probs;  // one probability per emitted character
    std::vector<std::vector<CtcRun>> char_runs;  // one run per emitted character
    // One per emitted character: its highest probability over its run (see
    // ctc_run_peaks). Empty lists in closing_marks' output.
    std::vector<std::vector<float>> char_peaks;
    // Crop columns (of the crop as given) per output step: step t covers crop
    // x in [t, t + 1) * this. The model's steps span the whole batch width,
    // padding included, so the factor depends on the crop's batch.
    std::vector<float> columns_per_step;
};

// Class index -> text: 0 "blank", 1..79 '0'..'~', 80..94 '!'..'/', 95 and 96 ' '.
std::vector<std::string> ctc_charset();

constexpr int kCtcHeight = 48;
constexpr int kCtcBatch = 6;
constexpr int kCtcFixedWidth = 320;

// Batch input width: 320 for a fixed-width model, else max(320/48, max_ratio) * 48
// truncated.
int ctc_batch_width(float max_ratio, bool dynamic_width);

// Input columns a batch may hold in all (count x width). Past this the
// runtime's working set outgrows the processor's caches: on one core a 48 x
// 1280 line costs 0.22 ms per column against 0.15 for 48 x 640, and a batch of
// six 640-column lines 0.19. Under the bound short lines still go six at a
// time, and a long line alone is padded to nothing.
constexpr int kCtcBatchColumns = 6 * kCtcFixedWidth;

// Where each batch ends, for crops of `ratios` (columns / rows, ascending as
// indices_by_aspect_ratio orders them): a batch takes the next crops while it
// holds at most kCtcBatch of them and, padded to its widest, at most
// kCtcBatchColumns columns; a crop wider than that goes alone. Exclusive end
// indices, the last equal to ratios.size(); none for no crops.
std::vector<size_t> ctc_batch_ends(const std::vector<float>& ratios, bool dynamic_width);

// Width a crop of `cols` x `rows` is resized to inside a batch of width W.
int ctc_resized_width(int cols, int rows, int batch_width);

// Appends the 3 x 48 x W planar block of one RGB crop to `out`.
void ctc_preprocess(const cv::Mat& crop, int batch_width, std::vector<float>& out);

// Greedy CTC decoding of T steps of `classes` raw scores each (row-major):
// per step the first maximum wins; a non-blank winner that differs from the
// previous step's emits its character with its softmax probability and, when
// `runs` is given, the run of steps it was read from.
void ctc_decode(const float* scores, int steps, int classes, const std::vector<std::string>& charset,
                std::string& text, std::vector<float>& probs, std::vector<CtcRun>* runs = nullptr);

// Per character of `text`, its highest probability over the steps of its
// run (`runs`, one per character, as ctc_decode makes them), from `steps`
// rows of `classes` raw scores (row-major): the softmax probabilities of the
// classes whose `charset` text is that character, summed. The probability
// ctc_decode gives is the one of a run's first step, where the recogniser
// passes from a blank to the character: a line's mean of them is about 0.94
// on clear print and hardly lower on blurred print, where the mean of the
// peaks falls (medians of 1.00 and 0.99 over the benchmark's clear and
// degraded English lines, and much lower on a blot). A run's steps past
// `steps` do not count; a run of none peaks at 0.
std::vector<float> ctc_run_peaks(const float* scores, int steps, int classes, const std::vector<std::string>& charset,
                                 const std::string& text, const std::vector<CtcRun>& runs);

// `crop` with its first column repeated on its left, 2 x rows / 48 times
// (at least once): two columns at the recogniser's height, half the four
// that each column of its encoder sees. Read so, a line's letters fall
// differently on the encoder's columns, and the recogniser is torn between
// other letters where it is unsure.
cv::Mat ctc_shifted(const cv::Mat& crop);

// Crop columns per output step for a crop of `cols` columns resized to
// `resized_width` inside a batch `batch_width` wide that the model turned into
// `steps` steps (all > 0).
float ctc_columns_per_step(int cols, int resized_width, int batch_width, int steps);

struct WordCorrection;
struct CtcBeamSettings;

class CtcRecognizer {
public:
    // `word_list_path`, when not empty, names the word list (see
    // WordList::from_file) that recognize may correct readings towards; it is
    // read here. `char_model_path`, when not empty, names the character model
    // (see CharLanguageModel::from_file) that recognize may decode under.
    explicit CtcRecognizer(const std::string& model_path, const RuntimeSettings& settings = RuntimeSettings(),
                           const std::string& word_list_path = std::string(),
                           const std::string& char_model_path = std::string());

    // Texts and character probabilities of RGB crops, one entry per crop in
    // crop order. No crops: no inference, empty lists. Batches run as
    // BatchedModel shares them out. `between_batches`, when set, is called on
    // the caller's thread before each batch it takes; what it throws abandons
    // the call. With `beam` and a character model, each crop is read by
    // ctc_beam_search under it instead of greedily, its characters' runs and
    // probabilities those of the reading's most likely path (ctc_align). With
    // `correction` and a word list, each reading's words are then corrected
    // under it (see correct_words).
    CtcOutput recognize(const std::vector<cv::Mat>& crops, const std::function<void()>& between_batches = {},
                        const WordCorrection* correction = nullptr, const CtcBeamSettings* beam = nullptr);

    // One reading per line from two crops of it, `first[i]` and `second[i]`
    // (as many of each; differently cut, so differently torn between
    // letters), each read also as ctc_shifted shifts it: of the
    // `beam.readings` best readings of each of the four under the character
    // model, the one all four support best (ctc_best_supported). Its
    // characters' runs, probabilities and columns per step are those of its
    // most likely path on the one of the two crops that makes it likelier;
    // `from_second[i]` says whether that is the second. With `correction` and
    // a word list, its words are then corrected on that crop's scores.
    // Throws std::invalid_argument for counts that differ and
    // std::logic_error when no character model was loaded.
    CtcOutput recognize_pairs(const std::vector<cv::Mat>& first, const std::vector<cv::Mat>& second,
                              const CtcBeamSettings& beam, std::vector<bool>& from_second,
                              const std::function<void()>& between_batches = {},
                              const WordCorrection* correction = nullptr);

    // Whether a mark of `marks` closes line i's reading `texts[i]`, judged
    // on `ends[i]`: an RGB crop of the reading's last characters `lasts[i]`
    // (the end of texts[i], not empty) and of the paper past them (see
    // ctc_closing_mark). Per line: texts the mark, or empty for none (and
    // for a last character the charset lacks); char_probs and char_runs the
    // mark's probability and run on its most likely path after `lasts[i]`;
    // columns_per_step that crop's. Throws std::invalid_argument for counts
    // that differ and std::logic_error when no character model was loaded.
    CtcOutput closing_marks(const std::vector<cv::Mat>& ends, const std::vector<std::string>& lasts,
                            const std::vector<std::string>& texts, std::string_view marks,
                            const CtcBeamSettings& beam, const std::function<void()>& between_batches = {});

    bool dynamic_width() const { return dynamic_width_; }
    bool has_char_model() const { return char_model_ != nullptr; }

private:
    // Runs the model over `crops` in batches (see recognize) and hands each
    // crop's output to `read` as (crop index, its `steps` rows of raw scores,
    // steps, crop columns per step), on the thread that ran its batch.
    void run(const std::vector<cv::Mat>& crops, const std::function<void()>& between_batches,
             const std::function<void(size_t, const float*, int, float)>& read);
    // One crop's reading as recognize makes it.
    void decode(const float* scores, int steps, const WordCorrection* correction, const CtcBeamSettings* beam,
                std::string& text, std::vector<float>& probs, std::vector<CtcRun>& runs) const;

    BatchedModel model_;
    std::unique_ptr<WordList> words_;
    std::unique_ptr<CharLanguageModel> char_model_;
    bool dynamic_width_ = false;
    std::vector<std::string> charset_;
    std::string input_name_;
};

}  // namespace tarq
