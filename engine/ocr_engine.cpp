#include "engine/ocr_engine.h"

#include "classification/angle_classifier.h"
#include "detection/text_detector.h"
#include "engine/label_font.h"
#include "engine/layout.h"
#include "engine/request_checks.h"
#include "recognition/ctc_recognizer.h"
#include "recognition/seq2seq_recognizer.h"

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

OcrEngine::OcrEngine(std::string weights_dir) : weights_dir_(std::move(weights_dir)) {}

// Models are released newest-field first, as their declaration order implies
// in reverse: Vietnamese, English, classifier, detector.
OcrEngine::~OcrEngine() = default;

std::string OcrEngine::model_path(const char* file_name) const {
    return (std::filesystem::path(weights_dir_) / file_name).string();
}

void OcrEngine::set_options(const EngineOptions& options) {
    const std::lock_guard<std::mutex> lock(call_mutex_);  // never under a running call
    if (options.runtime.intra_op_threads != options_.runtime.intra_op_threads) {
        recognizer_vi_.reset();
        recognizer_en_.reset();
        classifier_.reset();
        detector_.reset();
    }
    options_ = options;
}

std::string OcrEngine::model_file(const char* file_name) const {
    std::string path = model_path(file_name);
    check_model_file(path);
    return path;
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

CtcRecognizer& OcrEngine::get_recognizer_en() {
    if (!recognizer_en_) {
        recognizer_en_ = std::make_unique<CtcRecognizer>(model_file("recognition.onnx"), options_.runtime);
    }
    return *recognizer_en_;
}

Seq2SeqRecognizer& OcrEngine::get_recognizer_vi() {
    if (!recognizer_vi_) {
        const std::string encoder = model_file("model_encoder.onnx");
        const std::string decoder = model_file("model_decoder.onnx");
        const std::string vocab = model_path("vocab.json");
        recognizer_vi_ = std::make_unique<Seq2SeqRecognizer>(encoder, decoder, vocab, options_.runtime);
    }
    return *recognizer_vi_;
}

void OcrEngine::recognize(const std::string& lang, const std::vector<cv::Mat>& crops, std::vector<std::string>& texts,
                          std::vector<float>& confidences) {
    if (lang == "vi") {
        Seq2SeqOutput out = get_recognizer_vi().recognize(crops, interrupt_check_);
        texts = std::move(out.texts);
        confidences = std::move(out.confidences);
    } else if (lang == "en") {
        CtcOutput out = get_recognizer_en().recognize(crops, interrupt_check_);
        texts = std::move(out.texts);
        confidences.clear();
        confidences.reserve(out.char_probs.size());
        for (const std::vector<float>& probs : out.char_probs) confidences.push_back(mean_probability(probs));
    } else {
        throw std::runtime_error("Unsupported language: " + lang);
    }
    texts.resize(crops.size());
    confidences.resize(crops.size(), 0.0f);
}

void OcrEngine::confirm_turns(const std::string& lang, const std::vector<cv::Mat>& crops,
                              const std::vector<size_t>& candidates, float margin, std::vector<std::string>& texts,
                              std::vector<float>& confidences, std::vector<int>& angles) {
    if (candidates.empty()) return;
    std::vector<cv::Mat> turned(candidates.size());
    for (size_t k = 0; k < candidates.size(); ++k) cv::rotate(crops[candidates[k]], turned[k], cv::ROTATE_180);
    std::vector<std::string> turned_texts;
    std::vector<float> turned_confidences;
    recognize(lang, turned, turned_texts, turned_confidences);
    for (size_t k = 0; k < candidates.size(); ++k) {
        const size_t i = candidates[k];
        if (turned_confidences[k] > confidences[i] + margin) {
            texts[i] = std::move(turned_texts[k]);
            confidences[i] = turned_confidences[k];
            angles[i] = 180;
        }
    }
}

std::vector<OcrLine> OcrEngine::extract(const std::string& filepath, const std::string& lang, bool save_annotated,
                                        const std::string& annotated_path, std::string* annotation_error) {
    const std::lock_guard<std::mutex> lock(call_mutex_);
    check_no_nul("filepath", filepath);
    check_no_nul("lang", lang);
    check_no_nul("annotated_path", annotated_path);
    check_image_path(filepath);
    check_language(lang);
    const std::string output_path = save_annotated ? annotated_output_path(filepath, annotated_path) : std::string();
    if (save_annotated) check_annotated_path(filepath, output_path);

    cv::Mat rgb = cv::imread(filepath, cv::IMREAD_COLOR);
    if (rgb.empty()) throw std::runtime_error("Cannot read image: " + filepath);
    // Only the final write reads the canvas, so it exists only when one is asked for.
    cv::Mat canvas = save_annotated ? rgb.clone() : cv::Mat();
    if (save_annotated && !label_font_) label_font_ = std::make_unique<LabelFont>();
    // Nothing reads the image as read after this, so it is converted where it
    // lies: the call then holds one decoded copy instead of two through
    // detection and recognition (36 MB for a 12-megapixel photo).
    cv::cvtColor(rgb, rgb, cv::COLOR_BGR2RGB);

    interruption_point();
    const std::vector<TextBox> boxes = get_detector().detect(rgb, options_.detection);
    interruption_point();

    std::vector<FloatBox> float_boxes;
    float_boxes.reserve(boxes.size());
    for (const TextBox& box : boxes) {
        FloatBox corners;
        corners.reserve(box.size());
        for (const cv::Point& p : box) corners.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
        float_boxes.push_back(std::move(corners));
    }
    const std::vector<FloatBox> sorted = sort_boxes(float_boxes);

    std::vector<std::vector<cv::Point>> corners(sorted.size());
    for (size_t i = 0; i < sorted.size(); ++i) {
        for (size_t k = 0; k < 4 && k < sorted[i].size(); ++k) {
            corners[i].emplace_back(static_cast<int>(sorted[i][k].x), static_cast<int>(sorted[i][k].y));
        }
        if (save_annotated) draw_outline(canvas, corners[i]);
    }

    std::vector<cv::Mat> crops;
    crops.reserve(sorted.size());
    for (const FloatBox& box : sorted) {
        cv::Mat crop = crop_box(rgb, box);
        if (options_.trim_crops) crop = crop.rowRange(ink_rows(crop)).clone();
        crops.push_back(std::move(crop));
    }

    std::vector<OcrLine> lines;
    if (crops.empty()) return lines;

    std::vector<int> angles(crops.size(), 0);
    std::vector<std::string> texts;
    std::vector<float> confidences;
    if (options_.orientation == Orientation::classifier) {
        const std::vector<AngleResult> turned = get_classifier().classify(crops);
        interruption_point();
        for (size_t i = 0; i < crops.size(); ++i) {
            if (turned[i].label == "180" && turned[i].score > get_classifier().rotate_threshold) angles[i] = 180;
        }
        recognize(lang, crops, texts, confidences);
    } else if (options_.orientation == Orientation::confirmed) {
        const std::vector<AngleResult> scores = get_classifier().score(crops);
        interruption_point();
        recognize(lang, crops, texts, confidences);
        std::vector<size_t> candidates, others;
        for (size_t i = 0; i < crops.size(); ++i) {
            const float p180 = scores[i].label == "180" ? scores[i].score : 1.0f - scores[i].score;
            const bool few_lines = crops.size() < static_cast<size_t>(options_.try_every_turn_below);
            (few_lines || p180 >= options_.turn_candidate_min ? candidates : others).push_back(i);
        }
        confirm_turns(lang, crops, candidates, options_.turn_margin, texts, confidences, angles);
        // Most of the page reads better turned: it is upside down, and a line
        // the classifier missed is turned as soon as it reads any better so.
        if (2 * static_cast<size_t>(std::count(angles.begin(), angles.end(), 180)) > crops.size()) {
            confirm_turns(lang, crops, others, 0.0f, texts, confidences, angles);
        }
    } else {
        recognize(lang, crops, texts, confidences);
    }

    // Most lines read upside down: the page itself is, and its reading order
    // runs from what is now the bottom right.
    std::vector<size_t> order(sorted.size());
    std::iota(order.begin(), order.end(), size_t{0});
    if (2 * static_cast<size_t>(std::count(angles.begin(), angles.end(), 180)) > angles.size()) {
        order = turned_page_order(sorted, rgb.cols, rgb.rows);
    }

    lines.reserve(sorted.size());
    for (size_t i : order) {
        OcrLine line;
        line.text = texts[i];
        line.confidence = confidences[i];
        line.box = std::move(corners[i]);
        line.angle = angles[i];
        if (save_annotated) draw_label(canvas, *label_font_, line.box, line.text);
        lines.push_back(std::move(line));
    }

    if (save_annotated) {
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
