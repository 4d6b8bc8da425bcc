// The OCR engine: owns the models, loads each on the first call that needs it,
// and runs the pipeline read -> detect -> order -> crop -> classify ->
// recognise for an image file, for decoded images (whose line crops are read
// together), or for one image that is a single line.
#pragma once

#include "detection/text_detector.h"
#include "engine/word_boxes.h"
#include "runtime/model_session.h"

#include <opencv2/core.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tarq {

class AngleClassifier;
class LabelFont;
class CtcRecognizer;
class Seq2SeqRecognizer;

struct OcrLine {
    std::string text;              // UTF-8, may be empty
    float confidence = 0.0f;
    std::vector<cv::Point> box;    // the line's TextBox corners, input-image pixels
    int angle = 0;                 // 180 when the crop was read turned upside down
    std::vector<OcrWord> words;    // the text's words in reading order (see engine/word_boxes.h)
};

// How the engine decides that a line crop is upside down.
enum class Orientation {
    // The classifier names the candidates; a candidate is turned only when the
    // turned crop reads with a clearly higher recogniser confidence. The
    // classifier alone turns upright lines whose marks below the letters look
    // like marks above them.
    confirmed,
    classifier,  // the classifier alone turns crops it is sure of (p > 0.98)
    off,         // crops are read as cut
};

struct EngineOptions {
    DetectionParams detection;
    Orientation orientation = Orientation::confirmed;
    // Turned crop is kept when its confidence beats the upright one by more than this.
    float turn_margin = 0.05f;
    // Candidates for a turn: crops whose "180" probability is at least this.
    float turn_candidate_min = 0.5f;
    // An image of fewer lines than this has every line tried turned: reading
    // a few lines twice costs little, and the classifier misses about one
    // upside-down line in ten.
    int try_every_turn_below = 4;
    // A box that ends inside ink or just short of a small mark (a closing
    // full stop, comma or quote) is lengthened to hold it before its crop is
    // cut (see reach_cut_ink). On bench/accuracy.py's sets, character errors
    // over the English lines and pages 171 -> 168 (4 mended, 1 made), over
    // the Vietnamese ones 342 -> 338 (6 mended, 2 made), on a second drawing
    // of the English line sets 8 fewer (none made); on lines on wide paper in
    // six common faces at 14-28 px, 43 -> 35 lines of 144 misread, most of
    // them for a lost full stop. Marks found at half the usual contrast
    // (faint_ink_mask): degraded English lines 0.60 % -> 0.57 % CER, four
    // characters mended and none made over the ten sets. Cut ink followed
    // up to 3 heights out, to the end of the word the box ends inside: over
    // four drawings of the line sets, 9 characters mended and 3 made in
    // English, 11 and none in Vietnamese.
    bool reach_ink = true;
    // Crops are cut down to the rows that hold their ink before they are
    // classified and read (see ink_rows): the box's margins are there to hold
    // every mark, and would otherwise shrink the letters in the recogniser's
    // fixed input height.
    bool trim_crops = true;
    // A trimmed crop read with a confidence below this (or, in English, with
    // characters whose peak probabilities average below 0.95; see
    // reread_whole) is read again whole, as its box holds it, and the more
    // confident reading is kept: the ink mask finds a blurred line's band too
    // narrow and cuts off the tops and tails of its letters. 0: never. On
    // bench/accuracy.py's degraded lines, of which about one in ten reads
    // below 0.9, when the confidence alone decided: CER 1.83 % -> 1.72 %
    // (English) and 2.11 % -> 2.07 % (Vietnamese); the other sets read the
    // same, or a character better.
    float whole_box_below = 0.9f;
    // English words read unsurely that are no word of the weights' word list
    // (words-en.txt, when there) are replaced by a listed word near them that
    // the recogniser's scores find about as likely (see correct_words). On
    // bench/accuracy.py's English sets with the shipped reader: degraded
    // lines 1.43 % -> 1.06 % CER, small print 0.26 % -> 0.17 %; 234 -> 175
    // character errors over the ten sets, no set worse.
    bool correct_words = true;
    // Vietnamese letters read unsurely are read again against the weights'
    // word counts (syllables-vi.txt, when there; see correct_syllables): a
    // letter becomes the same letter with other marks that the recogniser
    // had as a second choice, when the word so spelt is likelier under its
    // scores and the counts together. On bench/accuracy.py's Vietnamese
    // degraded lines 2.00 % -> 0.78 % CER, small print 0.52 % -> 0.31 %; over
    // four drawings of the line sets 645 characters mended and 23 made.
    bool correct_syllables = true;
    // English lines are read by beam search under the weights' character
    // model of English text (lm-en.txt, when there; see ctc_beam_search)
    // rather than greedily, before their words are corrected: where blurred
    // print leaves the recogniser torn between letters, the text around them
    // decides. On bench/accuracy.py's English sets, degraded lines 1.03 % ->
    // 0.60 % CER (87.0 % -> 91.3 % exact), small print 0.16 % -> 0.09 %; 168
    // -> 98 character errors over the ten sets (84 mended, 14 made), and on a
    // second drawing of the line sets 1.27 % -> 0.86 % on degraded lines.
    // With the beam and bonus of CtcBeamSettings, degraded lines 0.43 % ->
    // 0.40 % against the first ones (see there).
    bool language_model = true;
    // An English line under the character model whose reading ends in a
    // letter, a digit, a closing quote or bracket, where ink past its last
    // letters may be a mark (may_end_in_mark), is read again at its end, from its last
    // word to a third of its height past the box, and a full stop, comma,
    // colon or semicolon found there closes it (see ctc_closing_mark): blur
    // pales a closing mark far more than the letters, and a box short of it,
    // or a crop that ends on it, loses it.
    bool closing_marks = true;
    // Rows of letter-sized ink that no box covers once the detector has
    // looked at them closer (see unboxed_rows) are read as lines, kept when
    // read with a confidence of 0.6 or more: pale, blurred print whose map
    // the detector scores as paper at every scale, which is otherwise lost
    // whole. On a second drawing of bench/accuracy.py's degraded English
    // lines, 0.77 % -> 0.50 % CER (a line lost whole read again); every other
    // set, English and Vietnamese, reads as before.
    bool unboxed_rows = true;
    // Crops of light ink on dark paper are read inverted (see dark_on_light):
    // on bench/accuracy.py's colour lines, a third of which are light on
    // dark, CER 0.18 % -> 0.13 % (English) and 0.11 % -> 0.08 % (Vietnamese),
    // and on its degraded lines 3.57 % -> 3.24 % and 2.72 % -> 2.50 %; the
    // other sets read the same.
    bool dark_ink = true;
    // Crops whose ink touches an end get a blank there (see with_clear_ends).
    bool clear_ends = true;
    // A crop more than this many times as wide as it is high is read in
    // pieces cut at word gaps (see line_pieces). The English recogniser's
    // memory grows with the width (80 x 48 columns at most); pieces of fewer
    // columns read it worse (page CER 0.06 % -> 0.16 % at 14). The Vietnamese
    // one squeezes a crop into 512 x 32 and reads a line squeezed less than
    // 1.5 times better: at 24 the page CER of bench/accuracy.py falls from
    // 0.19 % to 0.14 % (300 dpi) and 0.09 % to 0.07 % (150 dpi), with line
    // sets unchanged; at 16 pages gain more, but cuts through short lines
    // cost the tight and small sets 0.03 %.
    float piece_ratio_en = 80.0f;
    float piece_ratio_vi = 24.0f;
    // Vietnamese is read with model_decoder_step.onnx when the weights hold
    // one made with model_decoder.onnx (see Seq2SeqRecognizer): a token costs
    // one decoder position instead of the whole prefix.
    bool step_decoder = true;      // the Vietnamese recogniser opened after a change uses it
    RuntimeSettings runtime;       // models opened after a change use it
};

// A line box's ends as cut for close_lines_en: crops (R, G, B, as cut) of
// the box's first and last `inside` columns, each lengthened past its end
// of the box; either empty where another box lies just past that end, both
// for a box too short or turned by crop_box.
struct LineEnds {
    cv::Mat head;  // lengthened before the box's first column
    cv::Mat tail;  // lengthened past its last
    int inside = 0;
};

// Mean of `probs` summed in index order in float; 0 for an empty list.
float mean_probability(const std::vector<float>& probs);

class OcrEngine {
public:
    // Keeps `weights_dir`; opens nothing and checks nothing. The first
    // engine of the process turns OpenCV's own parallel loops off for the
    // whole process (cv::setNumThreads(1)): the engine shares its work out
    // over threads of its own, sized by its settings, and OpenCV's loops
    // would start a pool of their own, one thread per core, beside them.
    // Their thread pool also kept some hundreds of bytes for every thread that
    // ever called them, never released: an engine on four threads grew by
    // 4-7 KB with every call.
    explicit OcrEngine(std::string weights_dir);
    ~OcrEngine();
    OcrEngine(const OcrEngine&) = delete;
    OcrEngine& operator=(const OcrEngine&) = delete;

    // Lines of the image at `filepath`, one per detected box, in reading order.
    //
    // Before any work the request is checked (engine/request_checks.h): the
    // image path names a regular file, `lang` is "vi" or "en" (byte for byte),
    // and with `save_annotated` the output path, `annotated_path` or else
    // <stem>_annotated.png next to the input, can take the image. With
    // `save_annotated` and at least one box, the image with boxes and texts
    // drawn is written there. A write that fails even so is reported in
    // `*annotation_error` with the lines returned as usual, or, when
    // `annotation_error` is null, thrown as std::runtime_error.
    //
    // Throws std::runtime_error "Cannot read image: " + path or "Unsupported
    // language: " + lang, the checks' refusals, whatever the interruption
    // check throws, and passes on every model, image library and vocabulary
    // exception; models loaded before a failure stay loaded.
    //
    // `image_size`, when given, receives the decoded image's size in pixels.
    //
    // Calls on one engine from several threads run one at a time, in turn.
    std::vector<OcrLine> extract(const std::string& filepath, const std::string& lang, bool save_annotated,
                                 const std::string& annotated_path, std::string* annotation_error = nullptr,
                                 cv::Size* image_size = nullptr);

    // Called between the stages of a call, between the detector's tiles and
    // between batches of lines; whatever it throws abandons the call (the
    // engine stays usable). Set it
    // before the engine is shared between threads.
    void set_interrupt_check(std::function<void()> check) { interrupt_check_ = std::move(check); }

    // Lines of each image, as extract gives them for a file holding it. The
    // images are 8-bit, 3-channel, in R, G, B order, and are taken over (the
    // pipeline converts in place). The crops of all images go to the
    // classifier and the recogniser together, so each model runs over a batch
    // drawn from every image. `lang` is checked as extract checks it. Throws
    // std::invalid_argument for an empty image or one that is not CV_8UC3.
    std::vector<std::vector<OcrLine>> extract_images(std::vector<cv::Mat> rgb_images, const std::string& lang);
    std::vector<OcrLine> extract_image(cv::Mat rgb, const std::string& lang);

    // The whole of `rgb` (8-bit R, G, B, not empty) read as one line, with no
    // detection: trimmed and turned as a detected line would be. The box is the
    // image's corners (0, 0), (w - 1, 0), (w - 1, h - 1), (0, h - 1).
    OcrLine read_line(cv::Mat rgb, const std::string& lang);

    // Draws the lines' outlines and texts on `canvas` (8-bit B, G, R), as the
    // annotated image of extract is drawn.
    void draw_lines(cv::Mat& canvas, const std::vector<OcrLine>& lines);

    const std::string& weights_dir() const { return weights_dir_; }

    const EngineOptions& options() const { return options_; }
    // Takes effect from the next call (a call running on another thread ends
    // first). A change of the runtime settings releases the loaded models,
    // which the next call opens again with them.
    void set_options(const EngineOptions& options);

private:
    TextDetector& get_detector();
    AngleClassifier& get_classifier();
    CtcRecognizer& get_recognizer_en();
    Seq2SeqRecognizer& get_recognizer_vi();
    // Threads for the work of a call that runs side by side: the inference
    // thread count of the runtime settings, found once for each setting.
    int work_threads();
    std::string model_path(const char* file_name) const;
    // model_path(file_name) for an ONNX file, refused when it is there but not a regular file.
    std::string model_file(const char* file_name) const;
    // model_path(file_name) for an optional file, empty when it is not a regular file.
    std::string optional_file(const char* file_name) const;
    // Reads `alternatives[k]`, another crop of line `lines[k]`, and keeps each
    // reading (text, confidence, character positions) whose confidence beats
    // the line's by more than `margin`; says which were kept.
    std::vector<bool> keep_surer_readings(const std::string& lang, const std::vector<size_t>& lines,
                                          const std::vector<cv::Mat>& alternatives, float margin,
                                          std::vector<std::string>& texts, std::vector<float>& confidences,
                                          std::vector<std::vector<AlignedChar>>& aligned);
    // Reads the `candidates` among `crops` turned by 180 degrees and keeps the
    // turned reading (text, confidence, angle 180) of each whose confidence
    // beats the upright one by more than `margin`.
    void confirm_turns(const std::string& lang, const std::vector<cv::Mat>& crops,
                       const std::vector<size_t>& candidates, float margin, std::vector<std::string>& texts,
                       std::vector<float>& confidences, std::vector<int>& angles,
                       std::vector<std::vector<AlignedChar>>& aligned);
    // Texts and confidences of `crops` by the recogniser of `lang`, one per
    // crop, and where each character was read when the recogniser knows
    // (English), else an empty list. Crops longer than the language's piece
    // ratio are read in pieces.
    void recognize(const std::string& lang, const std::vector<cv::Mat>& crops, std::vector<std::string>& texts,
                   std::vector<float>& confidences, std::vector<std::vector<AlignedChar>>& aligned);
    // The same, each crop read whole (with a blank added at an end its ink
    // touches, under clear_ends; character positions stay in the crop's own
    // columns).
    void recognize_whole(const std::string& lang, const std::vector<cv::Mat>& crops, std::vector<std::string>& texts,
                         std::vector<float>& confidences, std::vector<std::vector<AlignedChar>>& aligned);
    // The same, each crop handed to the recogniser as it is.
    void recognize_read(const std::string& lang, const std::vector<cv::Mat>& crops, std::vector<std::string>& texts,
                        std::vector<float>& confidences, std::vector<std::vector<AlignedChar>>& aligned);
    // Texts, confidences, angles and character positions of upright-cut line
    // crops (R, G, B) under the orientation setting; a crop read turned is
    // left turned, as it was read. The crops may come from several images:
    // image k's are those before page_ends[k] and from page_ends[k - 1] on,
    // and whether an image is upside down is judged on its own crops.
    // `wholes[i]`, when not empty, is crop i as cut, before trimming and
    // inverting (see whole_box_below); a crop read from it is left in `crops`.
    // `ends[i]` are line i's box ends (see close_lines_en).
    void read_crops(const std::string& lang, std::vector<cv::Mat>& crops, const std::vector<cv::Mat>& wholes,
                    const std::vector<LineEnds>& ends, const std::vector<size_t>& page_ends,
                    std::vector<std::string>& texts, std::vector<float>& confidences, std::vector<int>& angles,
                    std::vector<std::vector<AlignedChar>>& aligned);
    // Reads again, whole, the crops read below whole_box_below (English ones
    // also when their characters' peaks average below 0.95) that have a
    // whole one, turned as they were read. An English line under the
    // character model is read from both crops together (read_pairs_en); any
    // other keeps the more confident reading with its crop.
    void reread_whole(const std::string& lang, std::vector<cv::Mat>& crops, const std::vector<cv::Mat>& wholes,
                      const std::vector<int>& angles, std::vector<std::string>& texts,
                      std::vector<float>& confidences, std::vector<std::vector<AlignedChar>>& aligned);
    // English lines `lines` read from two crops together (see
    // CtcRecognizer::recognize_pairs): crops[lines[k]] and second[k], each
    // with a blank added at an end its ink touches under clear_ends. A line
    // read on its second crop is left with that crop in `crops`.
    void read_pairs_en(const std::vector<size_t>& lines, std::vector<cv::Mat>& crops, std::vector<cv::Mat>& second,
                       std::vector<std::string>& texts, std::vector<float>& confidences,
                       std::vector<std::vector<AlignedChar>>& aligned);

    // Under closing_marks, a full stop, comma, colon or semicolon added to
    // each English line it closes (CtcRecognizer::closing_marks), read on its
    // box's end (`ends[i]`; the head turned for a line read turned) from its
    // last word, or the last characters of a longer one, on. `crops` are the
    // crops the lines were read from, `aligned` their characters' columns.
    void close_lines_en(const std::vector<cv::Mat>& crops, const std::vector<LineEnds>& ends,
                        const std::vector<int>& angles, std::vector<std::string>& texts,
                        std::vector<float>& confidences, std::vector<std::vector<AlignedChar>>& aligned);

    void interruption_point() const {
        if (interrupt_check_) interrupt_check_();
    }

    std::string weights_dir_;
    EngineOptions options_;
    std::function<void()> interrupt_check_;
    int work_threads_ = 0;  // 0 until work_threads() first finds it
    // Held for the whole of each call; recursive because the public calls
    // build on one another (extract on extract_image on extract_images).
    std::recursive_mutex call_mutex_;
    std::unique_ptr<TextDetector> detector_;
    std::unique_ptr<AngleClassifier> classifier_;
    std::unique_ptr<CtcRecognizer> recognizer_en_;
    std::unique_ptr<Seq2SeqRecognizer> recognizer_vi_;
    std::unique_ptr<LabelFont> label_font_;  // opened by the first call that annotates
};

}  // namespace tarq
