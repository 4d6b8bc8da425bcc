#include "engine/ocr_engine.h"

#include "classification/angle_classifier.h"
#include "detection/text_detector.h"
#include "engine/label_font.h"
#include "engine/layout.h"
#include "engine/line_pieces.h"
#include "engine/request_checks.h"
#include "recognition/ctc_beam.h"
#include "recognition/ctc_recognizer.h"
#include "recognition/seq2seq_recognizer.h"
#include "recognition/word_correction.h"
#include "runtime/parallel_work.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <stdexcept>
#include <utility>

namespace tarq {

float mean_probability(const std::vector<float>& probs) {
    if (probs.empty()) return 0.0f;
    float sum = 0.0f;
    for (float p : probs) sum += p;
    return sum / static_cast<float>(probs.size());
}

namespace {

// An English line whose characters' peak probabilities (AlignedChar::peak)
// average below this is read again whole as well, whatever its confidence.
// The confidence, a mean of the probabilities at which characters begin, is
// about 0.94 on clear and on blurred print alike, and picks one blurred line
// in ten; the peaks fall on blurred print and hardly ever on clear pages. On
// bench/accuracy.py's degraded English lines over six drawings, 533 -> 526
// character errors, no drawing worse; pages read in the same time.
constexpr float kWholeBoxPeaksBelowEn = 0.95f;

float mean_peak(const std::vector<AlignedChar>& chars) {
    if (chars.empty()) return 0.0f;
    float sum = 0.0f;
    for (const AlignedChar& c : chars) sum += c.peak;
    return sum / static_cast<float>(chars.size());
}

// `crop` with light ink on dark paper turned dark on light, under `dark_ink`
// (see dark_on_light).
cv::Mat as_read(const cv::Mat& crop, bool dark_ink) { return dark_ink ? dark_on_light(crop) : crop; }

// The canvas encoded in the format of the output path's extension and written
// there; empty on success, else what failed.
std::string write_annotated(const cv::Mat& canvas, const std::string& output_path) {
    std::vector<unsigned char> encoded;
    try {
        if (!cv::imencode(std::filesystem::path(output_path).extension().string(), canvas, encoded)) {
            return "the image could not be encoded";
        }
    } catch (const cv::Exception& e) {
        return e.what();
    }
    return write_file(output_path, encoded);
}

}  // namespace

OcrEngine::OcrEngine(std::string weights_dir) : weights_dir_(std::move(weights_dir)) {
    // Once, before any engine can be running a call: OpenCV's setting may
    // not change while one of its parallel loops runs.
    static const bool opencv_serial = [] {
        cv::setNumThreads(1);
        return true;
    }();
    (void)opencv_serial;
}

// Models are released newest-field first, as their declaration order implies
// in reverse: Vietnamese, English, classifier, detector.
OcrEngine::~OcrEngine() = default;

std::string OcrEngine::model_path(const char* file_name) const {
    return (std::filesystem::path(weights_dir_) / file_name).string();
}

void OcrEngine::set_options(const EngineOptions& options) {
    const std::lock_guard<std::recursive_mutex> lock(call_mutex_);  // never under a running call
    if (options.runtime.intra_op_threads != options_.runtime.intra_op_threads ||
        options.runtime.cpu_arena != options_.runtime.cpu_arena ||
        options.runtime.memory_pattern != options_.runtime.memory_pattern) {
        recognizer_vi_.reset();
        recognizer_en_.reset();
        classifier_.reset();
        detector_.reset();
        work_threads_ = 0;
    }
    if (options.step_decoder != options_.step_decoder) recognizer_vi_.reset();
    options_ = options;
}

std::string OcrEngine::model_file(const char* file_name) const {
    std::string path = model_path(file_name);
    check_model_file(path);
    return path;
}

int OcrEngine::work_threads() {
    if (work_threads_ == 0) work_threads_ = inference_thread_count(options_.runtime);
    return work_threads_;
}

TextDetector& OcrEngine::get_detector() {
    if (!detector_) detector_ = std::make_unique<TextDetector>(model_file("detection.onnx"), options_.runtime);
    return *detector_;
}

AngleClassifier& OcrEngine::get_classifier() {
    if (!classifier_) {
        classifier_ = std::make_unique<AngleClassifier>(model_file("classification.onnx"), options_.runtime);
    }
    return *classifier_;
}

std::string OcrEngine::optional_file(const char* name) const {
    // Anything but a regular file is left alone.
    const std::string path = model_path(name);
    std::error_code missing;
    return std::filesystem::is_regular_file(path, missing) ? path : std::string();
}

CtcRecognizer& OcrEngine::get_recognizer_en() {
    if (!recognizer_en_) {
        recognizer_en_ = std::make_unique<CtcRecognizer>(model_file("recognition.onnx"), options_.runtime,
                                                         optional_file("words-en.txt"), optional_file("lm-en.txt"));
    }
    return *recognizer_en_;
}

Seq2SeqRecognizer& OcrEngine::get_recognizer_vi() {
    if (!recognizer_vi_) {
        const std::string encoder = model_file("model_encoder.onnx");
        const std::string decoder = model_file("model_decoder.onnx");
        const std::string vocab = model_path("vocab.json");
        const std::string step = optional_file("model_decoder_step.onnx");
        recognizer_vi_ = std::make_unique<Seq2SeqRecognizer>(encoder, decoder, vocab, options_.runtime,
                                                             options_.step_decoder ? step : std::string(),
                                                             optional_file("syllables-vi.txt"));
    }
    return *recognizer_vi_;
}

namespace {

// The pieces recognize reads `crop` in, each at most `ratio` times as wide as
// the crop is high.
std::vector<LinePiece> pieces_of(const cv::Mat& crop, float ratio) {
    return line_pieces(crop, std::max(static_cast<int>(ratio * static_cast<float>(crop.rows)), 1));
}

}  // namespace

void OcrEngine::recognize(const std::string& lang, const std::vector<cv::Mat>& crops, std::vector<std::string>& texts,
                          std::vector<float>& confidences, std::vector<std::vector<AlignedChar>>& aligned) {
    const float ratio = lang == "vi" ? options_.piece_ratio_vi : options_.piece_ratio_en;
    std::vector<std::vector<LinePiece>> cuts(crops.size());
    std::vector<cv::Mat> pieces;
    pieces.reserve(crops.size());
    for (size_t i = 0; i < crops.size(); ++i) {
        cuts[i] = pieces_of(crops[i], ratio);
        for (const LinePiece& piece : cuts[i]) pieces.push_back(crops[i].colRange(piece.cols));
    }
    if (pieces.size() == crops.size()) {
        recognize_whole(lang, crops, texts, confidences, aligned);
        return;
    }
    std::vector<std::string> piece_texts;
    std::vector<float> piece_confidences;
    std::vector<std::vector<AlignedChar>> piece_aligned;
    recognize_whole(lang, pieces, piece_texts, piece_confidences, piece_aligned);
    texts.assign(crops.size(), std::string());
    confidences.assign(crops.size(), 0.0f);
    aligned.assign(crops.size(), {});
    size_t next = 0;
    for (size_t i = 0; i < crops.size(); ++i) {
        const auto at = [next](auto& all) { return all.begin() + static_cast<std::ptrdiff_t>(next); };
        const auto count = static_cast<std::ptrdiff_t>(cuts[i].size());
        const std::vector<std::string> these_texts(at(piece_texts), at(piece_texts) + count);
        const std::vector<std::vector<AlignedChar>> these_chars(at(piece_aligned), at(piece_aligned) + count);
        texts[i] = join_pieces(cuts[i], these_texts, &these_chars, &aligned[i]);
        // Each piece's confidence counts by its width.
        double weighted = 0.0;
        for (const LinePiece& piece : cuts[i]) weighted += static_cast<double>(piece_confidences[next++]) * piece.cols.size();
        confidences[i] = static_cast<float>(weighted / std::max(crops[i].cols, 1));
    }
}

namespace {

// A reading of `cleared.crop` (with_clear_ends of a crop `cols` wide) as a
// reading of the crop as it came. A blank may be read as a space, and a
// line's text neither starts nor ends with one; character extents go back to
// the crop's own columns.
void restore_ends(const ClearedCrop& cleared, int cols, std::string& text, std::vector<AlignedChar>& chars) {
    if (cleared.crop.cols == cols) return;
    const bool per_byte = chars.size() == text.size();
    const size_t first = std::min(text.find_first_not_of(' '), text.size());
    const size_t end = text.find_last_not_of(' ') + 1;  // 0 when all spaces
    text = end > first ? text.substr(first, end - first) : std::string();
    if (per_byte) {
        chars = end > first ? std::vector<AlignedChar>(chars.begin() + static_cast<std::ptrdiff_t>(first),
                                                       chars.begin() + static_cast<std::ptrdiff_t>(end))
                            : std::vector<AlignedChar>();
    }
    const float lead = static_cast<float>(cleared.lead), width = static_cast<float>(cols);
    for (AlignedChar& c : chars) {
        c.begin = std::clamp(c.begin - lead, 0.0f, width);
        c.end = std::clamp(c.end - lead, 0.0f, width);
    }
}

// Where crop i's characters were read, in its columns, from `out`.
std::vector<AlignedChar> aligned_chars(const CtcOutput& out, size_t i) {
    std::vector<AlignedChar> chars;
    const float columns = out.columns_per_step[i];
    for (size_t k = 0; k < out.char_runs[i].size(); ++k) {
        const CtcRun& run = out.char_runs[i][k];
        const float probability = out.char_probs[i][k];
        const float peak = k < out.char_peaks[i].size() ? out.char_peaks[i][k] : probability;
        chars.push_back({static_cast<float>(run.first_step) * columns, static_cast<float>(run.last_step + 1) * columns,
                         probability, peak});
    }
    return chars;
}

}  // namespace

void OcrEngine::recognize_whole(const std::string& lang, const std::vector<cv::Mat>& crops,
                                std::vector<std::string>& texts, std::vector<float>& confidences,
                                std::vector<std::vector<AlignedChar>>& aligned) {
    aligned.clear();
    if (!options_.clear_ends) {
        recognize_read(lang, crops, texts, confidences, aligned);
        return;
    }
    std::vector<ClearedCrop> cleared(crops.size());
    std::vector<cv::Mat> read_crops(crops.size());
    run_parallel(crops.size(), work_threads(), [&](size_t i) {
        cleared[i] = with_clear_ends(crops[i]);
        read_crops[i] = cleared[i].crop;
    });
    recognize_read(lang, read_crops, texts, confidences, aligned);
    for (size_t i = 0; i < cleared.size(); ++i) restore_ends(cleared[i], crops[i].cols, texts[i], aligned[i]);
}

void OcrEngine::recognize_read(const std::string& lang, const std::vector<cv::Mat>& crops,
                               std::vector<std::string>& texts, std::vector<float>& confidences,
                               std::vector<std::vector<AlignedChar>>& aligned) {
    if (lang == "vi") {
        const SyllableCorrection correction;
        Seq2SeqOutput out = get_recognizer_vi().recognize(crops, interrupt_check_,
                                                          options_.correct_syllables ? &correction : nullptr);
        texts = std::move(out.texts);
        confidences = std::move(out.confidences);
    } else if (lang == "en") {
        const WordCorrection correction;
        const CtcBeamSettings beam;
        CtcOutput out = get_recognizer_en().recognize(crops, interrupt_check_,
                                                      options_.correct_words ? &correction : nullptr,
                                                      options_.language_model ? &beam : nullptr);
        texts = std::move(out.texts);
        confidences.clear();
        confidences.reserve(out.char_probs.size());
        for (const std::vector<float>& probs : out.char_probs) confidences.push_back(mean_probability(probs));
        aligned.resize(out.char_runs.size());
        for (size_t i = 0; i < out.char_runs.size(); ++i) aligned[i] = aligned_chars(out, i);
    } else {
        throw std::runtime_error("Unsupported language: " + lang);
    }
    texts.resize(crops.size());
    confidences.resize(crops.size(), 0.0f);
    aligned.resize(crops.size());
}

std::vector<bool> OcrEngine::keep_surer_readings(const std::string& lang, const std::vector<size_t>& lines,
                                                 const std::vector<cv::Mat>& alternatives, float margin,
                                                 std::vector<std::string>& texts, std::vector<float>& confidences,
                                                 std::vector<std::vector<AlignedChar>>& aligned) {
    std::vector<bool> kept(lines.size(), false);
    if (lines.empty()) return kept;
    std::vector<std::string> other_texts;
    std::vector<float> other_confidences;
    std::vector<std::vector<AlignedChar>> other_aligned;
    recognize(lang, alternatives, other_texts, other_confidences, other_aligned);
    for (size_t k = 0; k < lines.size(); ++k) {
        const size_t i = lines[k];
        if (other_confidences[k] > confidences[i] + margin) {
            texts[i] = std::move(other_texts[k]);
            confidences[i] = other_confidences[k];
            aligned[i] = std::move(other_aligned[k]);
            kept[k] = true;
        }
    }
    return kept;
}

void OcrEngine::confirm_turns(const std::string& lang, const std::vector<cv::Mat>& crops,
                              const std::vector<size_t>& candidates, float margin, std::vector<std::string>& texts,
                              std::vector<float>& confidences, std::vector<int>& angles,
                              std::vector<std::vector<AlignedChar>>& aligned) {
    std::vector<cv::Mat> turned(candidates.size());
    for (size_t k = 0; k < candidates.size(); ++k) cv::rotate(crops[candidates[k]], turned[k], cv::ROTATE_180);
    const std::vector<bool> kept = keep_surer_readings(lang, candidates, turned, margin, texts, confidences, aligned);
    for (size_t k = 0; k < candidates.size(); ++k) {
        if (kept[k]) angles[candidates[k]] = 180;
    }
}

void OcrEngine::reread_whole(const std::string& lang, std::vector<cv::Mat>& crops, const std::vector<cv::Mat>& wholes,
                             const std::vector<int>& angles, std::vector<std::string>& texts,
                             std::vector<float>& confidences, std::vector<std::vector<AlignedChar>>& aligned) {
    std::vector<size_t> lines;
    std::vector<cv::Mat> again;
    for (size_t i = 0; i < crops.size(); ++i) {
        const bool unsure = confidences[i] < options_.whole_box_below ||
                            (lang == "en" && options_.whole_box_below > 0.0f &&
                             mean_peak(aligned[i]) < kWholeBoxPeaksBelowEn);
        if (wholes[i].empty() || !unsure) continue;
        lines.push_back(i);
        again.push_back(as_read(wholes[i], options_.dark_ink));
        if (angles[i] == 180) {
            cv::Mat turned;
            cv::rotate(again.back(), turned, cv::ROTATE_180);
            again.back() = turned;
        }
    }
    if (lang == "en" && options_.language_model && get_recognizer_en().has_char_model()) {
        // English lines are read from both crops together, but for those
        // read in pieces: the pieces of two crops need not match.
        const auto in_pieces = [this](const cv::Mat& crop) {
            return pieces_of(crop, options_.piece_ratio_en).size() > 1;
        };
        std::vector<size_t> paired, single;
        std::vector<cv::Mat> second, single_again;
        for (size_t k = 0; k < lines.size(); ++k) {
            const bool pieces = in_pieces(crops[lines[k]]) || in_pieces(again[k]);
            (pieces ? single : paired).push_back(lines[k]);
            (pieces ? single_again : second).push_back(std::move(again[k]));
        }
        read_pairs_en(paired, crops, second, texts, confidences, aligned);
        lines.swap(single);
        again.swap(single_again);
    }
    const std::vector<bool> kept = keep_surer_readings(lang, lines, again, 0.0f, texts, confidences, aligned);
    for (size_t k = 0; k < lines.size(); ++k) {
        if (kept[k]) crops[lines[k]] = std::move(again[k]);
    }
}

void OcrEngine::read_pairs_en(const std::vector<size_t>& lines, std::vector<cv::Mat>& crops,
                              std::vector<cv::Mat>& second, std::vector<std::string>& texts,
                              std::vector<float>& confidences, std::vector<std::vector<AlignedChar>>& aligned) {
    if (lines.empty()) return;
    std::vector<ClearedCrop> first_cleared(lines.size()), second_cleared(lines.size());
    std::vector<cv::Mat> first_read(lines.size()), second_read(lines.size());
    const auto cleared = [this](const cv::Mat& crop) {
        return options_.clear_ends ? with_clear_ends(crop) : ClearedCrop{crop, 0};
    };
    run_parallel(lines.size(), work_threads(), [&](size_t k) {
        first_cleared[k] = cleared(crops[lines[k]]);
        second_cleared[k] = cleared(second[k]);
        first_read[k] = first_cleared[k].crop;
        second_read[k] = second_cleared[k].crop;
    });
    const WordCorrection correction;
    const CtcBeamSettings beam;
    std::vector<bool> from_second;
    const CtcOutput out = get_recognizer_en().recognize_pairs(first_read, second_read, beam, from_second,
                                                              interrupt_check_,
                                                              options_.correct_words ? &correction : nullptr);
    for (size_t k = 0; k < lines.size(); ++k) {
        const size_t i = lines[k];
        texts[i] = out.texts[k];
        aligned[i] = aligned_chars(out, k);
        confidences[i] = mean_probability(out.char_probs[k]);
        if (from_second[k]) {
            restore_ends(second_cleared[k], second[k].cols, texts[i], aligned[i]);
            crops[i] = std::move(second[k]);
        } else {
            restore_ends(first_cleared[k], crops[i].cols, texts[i], aligned[i]);
        }
    }
}

namespace {

constexpr float kLeastUndetectedConfidence = 0.6f;

// One image's boxes in reading order and their crops.
struct PageLines {
    std::vector<FloatBox> sorted;
    std::vector<bool> undetected;  // found by lone_marks or unboxed_rows, not by the detector
    std::vector<std::vector<cv::Point>> corners;
    std::vector<cv::Mat> crops;
    std::vector<cv::Mat> wholes;  // see cut_line
    std::vector<LineEnds> ends;
};

// A line crop as the recognisers read it (`read`): with `trim`, cut down to
// the rows that hold its ink (see ink_rows), and as_read. `whole`: the crop
// as it was cut, when trimming cut rows off it (else empty), for reading it
// again whole.
struct CutLine {
    cv::Mat read;
    cv::Mat whole;
};

CutLine cut_line(const cv::Mat& crop, bool trim, bool dark_ink) {
    const cv::Range band = trim ? ink_rows(crop) : cv::Range(0, crop.rows);
    if (band.size() == crop.rows) return {as_read(crop, dark_ink), cv::Mat()};
    return {as_read(crop.rowRange(band).clone(), dark_ink), crop};
}

// A closing mark is looked for past a line's box on a crop of its last
// kEndWindow heights at most (the last word of most lines) and kEndReach
// heights past its end: room for a full stop or comma, less than a word
// space and the word after it.
constexpr float kEndWindow = 6.0f;
constexpr float kEndReach = 0.3f;

// boxes[i]'s ends on `rgb` (see LineEnds).
LineEnds cut_ends(const cv::Mat& rgb, const std::vector<FloatBox>& boxes, size_t i) {
    LineEnds ends;
    if (boxes[i].size() != 4) return ends;
    const CropGeometry geometry = crop_geometry(boxes[i]);
    const auto width = static_cast<float>(geometry.size.width), height = static_cast<float>(geometry.size.height);
    if (geometry.rotated || width < height) return ends;
    const float inside = std::min(width, std::floor(kEndWindow * height));
    const float reach = std::max(1.0f, std::round(kEndReach * height));
    ends.inside = static_cast<int>(inside);
    if (columns_clear(boxes, i, width, width + reach)) {
        ends.tail = crop_box(rgb, box_columns(boxes[i], width - inside, width + reach));
    }
    if (columns_clear(boxes, i, -reach, 0.0f)) ends.head = crop_box(rgb, box_columns(boxes[i], -reach, inside));
    return ends;
}

// Crops are cut on `threads` threads side by side; under `reach_ink` a box
// that ends inside ink is lengthened to hold it first (see reach_cut_ink).
PageLines order_and_crop(const cv::Mat& rgb, const std::vector<TextBox>& boxes, const EngineOptions& options,
                         int threads) {
    std::vector<FloatBox> float_boxes;
    float_boxes.reserve(boxes.size());
    for (const TextBox& box : boxes) {
        FloatBox corners;
        corners.reserve(box.size());
        for (const cv::Point& p : box) corners.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
        float_boxes.push_back(std::move(corners));
    }
    // A box grown to its row's height, and a mark found beside the boxes, is
    // read at that height: its ink rows are the mark alone.
    std::vector<bool> grown = grow_to_row(float_boxes, rgb.size());
    // A mark within a word space of a line's end is a word of that line.
    std::vector<FloatBox> marks = lone_marks(rgb, float_boxes);
    join_marks_to_lines(rgb, float_boxes, marks);
    // Rows of ink the detector saw nothing in are read as lines, cut to
    // their ink; a row within a word space of a line's end is the rest of
    // that line.
    std::vector<FloatBox> rows;
    if (options.unboxed_rows) {
        std::vector<FloatBox> seen = float_boxes;
        seen.insert(seen.end(), marks.begin(), marks.end());
        rows = unboxed_rows(rgb, seen);
        join_marks_to_lines(rgb, float_boxes, rows);
    }
    std::vector<bool> detected(float_boxes.size(), true);
    for (FloatBox& mark : marks) float_boxes.push_back(std::move(mark));
    grown.resize(float_boxes.size(), true);
    for (FloatBox& row : rows) float_boxes.push_back(std::move(row));
    grown.resize(float_boxes.size(), false);
    detected.resize(float_boxes.size(), false);
    // Pieces of one line a word space apart are read as one line: a line
    // holding a detector's box is read as detected ones are, and cut to its
    // ink rows unless every piece is read at its row's height (marks, boxes
    // grown to their row).
    {
        const std::vector<std::vector<size_t>> parts = join_word_spaces(float_boxes);
        std::vector<bool> joined_grown(parts.size(), true), joined_detected(parts.size(), false);
        for (size_t i = 0; i < parts.size(); ++i) {
            for (size_t k : parts[i]) {
                joined_grown[i] = joined_grown[i] && grown[k];
                joined_detected[i] = joined_detected[i] || detected[k];
            }
        }
        grown = std::move(joined_grown);
        detected = std::move(joined_detected);
    }
    // Corner 4 carries each box's input position through the sort, which
    // moves boxes whole and reads only their first four corners.
    for (size_t i = 0; i < float_boxes.size(); ++i) float_boxes[i].emplace_back(static_cast<float>(i), 0.0f);
    PageLines page;
    page.sorted = sort_boxes(float_boxes);
    std::vector<bool> trim(page.sorted.size());
    page.undetected.resize(page.sorted.size());
    for (size_t i = 0; i < page.sorted.size(); ++i) {
        const auto from = static_cast<size_t>(page.sorted[i].back().x);
        trim[i] = options.trim_crops && !grown[from];
        page.undetected[i] = !detected[from];
        page.sorted[i].pop_back();
    }
    page.corners.resize(page.sorted.size());
    page.crops.resize(page.sorted.size());
    page.wholes.resize(page.sorted.size());
    const std::vector<FloatBox> found = page.sorted;  // each box reaches out against the others as found
    run_parallel(page.sorted.size(), threads, [&](size_t i) {
        if (options.reach_ink) page.sorted[i] = reach_cut_ink(rgb, found, i);
        CutLine line = cut_line(crop_box(rgb, page.sorted[i]), trim[i], options.dark_ink);
        page.crops[i] = std::move(line.read);
        page.wholes[i] = std::move(line.whole);
    });
    page.ends.resize(page.sorted.size());
    run_parallel(page.sorted.size(), threads, [&](size_t i) {
        if (!page.undetected[i]) page.ends[i] = cut_ends(rgb, page.sorted, i);
    });
    for (size_t i = 0; i < page.sorted.size(); ++i) {
        for (size_t k = 0; k < 4 && k < page.sorted[i].size(); ++k) {
            page.corners[i].emplace_back(static_cast<int>(page.sorted[i][k].x), static_cast<int>(page.sorted[i][k].y));
        }
    }
    return page;
}

void check_rgb_image(const cv::Mat& image, const char* what) {
    if (image.empty()) throw std::invalid_argument(std::string(what) + " must not be empty");
    if (image.type() != CV_8UC3) {
        throw std::invalid_argument(std::string(what) + " must be 8-bit with 3 channels, got " +
                                    std::to_string(image.channels()) + " channel(s) of depth " +
                                    std::to_string(image.depth()));
    }
}

}  // namespace

void OcrEngine::read_crops(const std::string& lang, std::vector<cv::Mat>& crops, const std::vector<cv::Mat>& wholes,
                           const std::vector<LineEnds>& ends, const std::vector<size_t>& page_ends,
                           std::vector<std::string>& texts, std::vector<float>& confidences, std::vector<int>& angles,
                           std::vector<std::vector<AlignedChar>>& aligned) {
    angles.assign(crops.size(), 0);
    if (options_.orientation == Orientation::classifier) {
        const std::vector<AngleResult> turned = get_classifier().classify(crops);
        interruption_point();
        for (size_t i = 0; i < crops.size(); ++i) {
            if (turned[i].label == "180" && turned[i].score > get_classifier().rotate_threshold) angles[i] = 180;
        }
        recognize(lang, crops, texts, confidences, aligned);
    } else if (options_.orientation == Orientation::confirmed) {
        const std::vector<AngleResult> scores = get_classifier().score(crops);
        interruption_point();
        recognize(lang, crops, texts, confidences, aligned);
        std::vector<size_t> candidates, others;
        size_t page_begin = 0;
        for (size_t page_end : page_ends) {
            const bool few_lines = page_end - page_begin < static_cast<size_t>(options_.try_every_turn_below);
            for (size_t i = page_begin; i < page_end; ++i) {
                const float p180 = scores[i].label == "180" ? scores[i].score : 1.0f - scores[i].score;
                (few_lines || p180 >= options_.turn_candidate_min ? candidates : others).push_back(i);
            }
            page_begin = page_end;
        }
        confirm_turns(lang, crops, candidates, options_.turn_margin, texts, confidences, angles, aligned);
        // Most of a page reads better turned: it is upside down, and a line
        // the classifier missed is turned as soon as it reads any better so.
        std::vector<size_t> retry;
        size_t begin = 0;
        for (size_t end : page_ends) {
            const auto first = angles.begin() + static_cast<std::ptrdiff_t>(begin);
            const auto last = angles.begin() + static_cast<std::ptrdiff_t>(end);
            if (2 * static_cast<size_t>(std::count(first, last, 180)) > end - begin) {
                for (size_t i : others) {
                    if (i >= begin && i < end) retry.push_back(i);
                }
            }
            begin = end;
        }
        confirm_turns(lang, crops, retry, 0.0f, texts, confidences, angles, aligned);
        // The crops of lines read turned are left as they were read.
        for (size_t i = 0; i < crops.size(); ++i) {
            if (angles[i] == 180) cv::rotate(crops[i], crops[i], cv::ROTATE_180);
        }
    } else {
        recognize(lang, crops, texts, confidences, aligned);
    }
    interruption_point();
    reread_whole(lang, crops, wholes, angles, texts, confidences, aligned);
    if (lang == "en") close_lines_en(crops, ends, angles, texts, confidences, aligned);
    for (size_t i = 0; i < texts.size() && i < aligned.size(); ++i) trim_spaces(texts[i], aligned[i]);
}

namespace {

// What a closing mark may follow: a line that ends in any other character
// (a hyphen, a mark) is left as read.
bool may_close(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '"' || c == '\'' ||
           c == ')' || c == ']' || c == '}' || c == '`';
}

}  // namespace

void OcrEngine::close_lines_en(const std::vector<cv::Mat>& crops, const std::vector<LineEnds>& ends,
                               const std::vector<int>& angles, std::vector<std::string>& texts,
                               std::vector<float>& confidences, std::vector<std::vector<AlignedChar>>& aligned) {
    if (!options_.closing_marks || !options_.language_model || !get_recognizer_en().has_char_model()) return;
    // Per line looked at: the columns of its crop where the crop read
    // starts, and what with_clear_ends put before it.
    std::vector<size_t> lines;
    std::vector<float> starts;
    std::vector<int> leads;
    std::vector<cv::Mat> parts;
    std::vector<std::string> lasts, whole_texts;
    for (size_t i = 0; i < crops.size(); ++i) {
        const std::string& text = texts[i];
        const std::vector<AlignedChar>& chars = aligned[i];
        if (text.empty() || chars.size() != text.size() || !may_close(text.back())) continue;
        cv::Mat end;  // a new buffer when turned: the ends are shared, not copied
        if (angles[i] != 180) end = ends[i].tail;
        else if (!ends[i].head.empty()) cv::rotate(ends[i].head, end, cv::ROTATE_180);
        if (end.empty()) continue;
        // Paper past the last letter, the end of most lines, is not read again.
        if (!may_end_in_mark(end)) continue;
        // The end's column 0 is this column of the crop read, counted along
        // the reading.
        const float offset = static_cast<float>(crops[i].cols - ends[i].inside);
        // The last word from halfway across the gap before it; in a word
        // longer than the end holds, from halfway between the first two
        // characters wholly in it.
        size_t first = text.rfind(' ');
        first = first == std::string::npos ? 0 : first + 1;
        const auto start_of = [&](size_t k) {
            if (k == 0) return 0.0f;
            size_t before = k - 1;
            while (before > 0 && text[before] == ' ') --before;
            return 0.5f * (chars[before].end + chars[k].begin);
        };
        while (first < text.size() && start_of(first) < offset) ++first;
        if (first == text.size()) continue;
        const int from = std::clamp(static_cast<int>(start_of(first) - offset), 0, end.cols - 1);
        const CutLine cut = cut_line(end.colRange(from, end.cols), options_.trim_crops, options_.dark_ink);
        const ClearedCrop cleared = options_.clear_ends ? with_clear_ends(cut.read) : ClearedCrop{cut.read, 0};
        lines.push_back(i);
        starts.push_back(offset + static_cast<float>(from));
        leads.push_back(cleared.lead);
        parts.push_back(cleared.crop);
        lasts.push_back(text.substr(first));
        whole_texts.push_back(text);
    }
    if (lines.empty()) return;
    const CtcBeamSettings beam;
    const CtcOutput out =
        get_recognizer_en().closing_marks(parts, lasts, whole_texts, ".,:;", beam, interrupt_check_);
    for (size_t k = 0; k < lines.size(); ++k) {
        if (out.texts[k].empty()) continue;
        const size_t i = lines[k];
        const CtcRun run = out.char_runs[k].front();
        const float columns = out.columns_per_step[k], width = static_cast<float>(crops[i].cols);
        const auto column = [&](int step) {
            return std::clamp(starts[k] + static_cast<float>(step) * columns - static_cast<float>(leads[k]), 0.0f,
                              width);
        };
        const float probability = out.char_probs[k].front();
        const auto count = static_cast<float>(texts[i].size());
        confidences[i] = (confidences[i] * count + probability) / (count + 1.0f);
        texts[i] += out.texts[k];
        aligned[i].push_back({column(run.first_step), column(run.last_step + 1), probability, probability});
    }
}

std::vector<std::vector<OcrLine>> OcrEngine::extract_images(std::vector<cv::Mat> rgb_images, const std::string& lang) {
    const std::lock_guard<std::recursive_mutex> lock(call_mutex_);
    check_language(lang);
    for (const cv::Mat& image : rgb_images) check_rgb_image(image, "Image");
    std::vector<PageLines> pages;
    pages.reserve(rgb_images.size());
    std::vector<cv::Size> sizes;
    std::vector<cv::Mat> crops, wholes;
    std::vector<LineEnds> ends;
    std::vector<size_t> page_ends;
    for (cv::Mat& rgb : rgb_images) {
        pages.push_back(order_and_crop(rgb, get_detector().detect(rgb, options_.detection, interrupt_check_), options_,
                                       work_threads()));
        crops.insert(crops.end(), pages.back().crops.begin(), pages.back().crops.end());
        wholes.insert(wholes.end(), pages.back().wholes.begin(), pages.back().wholes.end());
        ends.insert(ends.end(), pages.back().ends.begin(), pages.back().ends.end());
        pages.back().crops.clear();
        pages.back().wholes.clear();
        pages.back().ends.clear();
        page_ends.push_back(crops.size());
        sizes.push_back(rgb.size());
        rgb.release();  // only the crops are read from here on
    }

    std::vector<std::string> texts;
    std::vector<float> confidences;
    std::vector<int> angles;
    std::vector<std::vector<AlignedChar>> aligned;
    interruption_point();
    if (!crops.empty()) read_crops(lang, crops, wholes, ends, page_ends, texts, confidences, angles, aligned);

    std::vector<std::vector<OcrLine>> results(pages.size());
    size_t first = 0;  // this page's first crop in the batch
    for (size_t p = 0; p < pages.size(); ++p) {
        PageLines& page = pages[p];
        const size_t count = page.sorted.size();
        // Most lines read upside down: the page itself is, and its reading
        // order runs from what is now the bottom right.
        std::vector<size_t> order(count);
        std::iota(order.begin(), order.end(), size_t{0});
        const auto page_angles = angles.begin() + static_cast<std::ptrdiff_t>(first);
        if (2 * static_cast<size_t>(std::count(page_angles, page_angles + static_cast<std::ptrdiff_t>(count), 180)) >
            count) {
            order = turned_page_order(page.sorted, sizes[p].width, sizes[p].height);
        }
        results[p].reserve(count);
        for (size_t i : order) {
            // A box the detector did not find, read unsurely, holds a speck,
            // a fragment or texture, not a mark or a line: it is left out.
            if (page.undetected[i] &&
                (texts[first + i].empty() || confidences[first + i] < kLeastUndetectedConfidence)) {
                continue;
            }
            OcrLine line;
            line.text = texts[first + i];
            line.confidence = confidences[first + i];
            line.box = std::move(page.corners[i]);
            line.angle = angles[first + i];
            const CropGeometry geometry = crop_geometry(page.sorted[i]);
            line.words = line_words(line.text, line.confidence, aligned[first + i], crops[first + i],
                                    {page.sorted[i], geometry.size, geometry.rotated, line.angle});
            results[p].push_back(std::move(line));
        }
        first += count;
    }
    return results;
}

std::vector<OcrLine> OcrEngine::extract_image(cv::Mat rgb, const std::string& lang) {
    std::vector<cv::Mat> images;
    images.push_back(std::move(rgb));
    return std::move(extract_images(std::move(images), lang).front());
}

OcrLine OcrEngine::read_line(cv::Mat rgb, const std::string& lang) {
    const std::lock_guard<std::recursive_mutex> lock(call_mutex_);
    check_language(lang);
    check_rgb_image(rgb, "Line image");
    CutLine cut = cut_line(rgb, options_.trim_crops, options_.dark_ink);
    std::vector<cv::Mat> crops{std::move(cut.read)};
    const std::vector<cv::Mat> wholes{std::move(cut.whole)};
    // The crop is the image itself, never turned by 90 degrees.
    const int right = rgb.cols - 1;
    const int bottom = rgb.rows - 1;
    const FloatBox corners = {{0.0f, 0.0f}, {static_cast<float>(right), 0.0f},
                              {static_cast<float>(right), static_cast<float>(bottom)}, {0.0f, static_cast<float>(bottom)}};
    const std::vector<LineEnds> ends{cut_ends(rgb, {corners}, 0)};
    std::vector<std::string> texts;
    std::vector<float> confidences;
    std::vector<int> angles;
    std::vector<std::vector<AlignedChar>> aligned;
    read_crops(lang, crops, wholes, ends, {crops.size()}, texts, confidences, angles, aligned);
    OcrLine line;
    line.text = std::move(texts.front());
    line.confidence = confidences.front();
    line.angle = angles.front();
    line.box = {{0, 0}, {right, 0}, {right, bottom}, {0, bottom}};
    line.words = line_words(line.text, line.confidence, aligned.front(), crops.front(),
                            {corners, rgb.size(), false, line.angle});
    return line;
}

void OcrEngine::draw_lines(cv::Mat& canvas, const std::vector<OcrLine>& lines) {
    const std::lock_guard<std::recursive_mutex> lock(call_mutex_);
    if (!label_font_) label_font_ = std::make_unique<LabelFont>();
    for (const OcrLine& line : lines) draw_outline(canvas, line.box);
    for (const OcrLine& line : lines) draw_label(canvas, *label_font_, line.box, line.text);
}

std::vector<OcrLine> OcrEngine::extract(const std::string& filepath, const std::string& lang, bool save_annotated,
                                        const std::string& annotated_path, std::string* annotation_error,
                                        cv::Size* image_size) {
    const std::lock_guard<std::recursive_mutex> lock(call_mutex_);
    check_no_nul("filepath", filepath);
    check_no_nul("lang", lang);
    check_no_nul("annotated_path", annotated_path);
    check_image_path(filepath);
    check_language(lang);
    const std::string output_path = save_annotated ? annotated_output_path(filepath, annotated_path) : std::string();
    if (save_annotated) check_annotated_path(filepath, output_path);

    cv::Mat rgb = cv::imread(filepath, cv::IMREAD_COLOR);
    if (rgb.empty()) throw std::runtime_error("Cannot read image: " + filepath);
    if (image_size != nullptr) *image_size = rgb.size();
    // Only the final write reads the canvas, so it exists only when one is asked for.
    cv::Mat canvas = save_annotated ? rgb.clone() : cv::Mat();
    if (save_annotated && !label_font_) label_font_ = std::make_unique<LabelFont>();
    // Nothing reads the image as read after this, so it is converted where it
    // lies: the call then holds one decoded copy instead of two through
    // detection and recognition (36 MB for a 12-megapixel photo).
    cv::cvtColor(rgb, rgb, cv::COLOR_BGR2RGB);

    std::vector<OcrLine> lines = extract_image(std::move(rgb), lang);
    if (lines.empty()) return lines;
    if (save_annotated) {
        draw_lines(canvas, lines);
        const std::string failure = write_annotated(canvas, output_path);
        if (!failure.empty()) {
            const std::string message = "Cannot write annotated image to " + output_path + ": " + failure;
            if (annotation_error == nullptr) throw std::runtime_error(message);
            *annotation_error = message;
        }
    }
    return lines;
}

}  // namespace tarq
