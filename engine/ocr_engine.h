// The OCR engine: owns the models, loads each on the first call that needs it,
// and runs the pipeline read -> detect -> order -> crop -> classify ->
// recognise for one image file.
#pragma once

#include <opencv2/core.hpp>

#include <memory>
#include <string>
#include <vector>

namespace tarq {

class TextDetector;
class AngleClassifier;
class CtcRecognizer;
class Seq2SeqRecognizer;

struct OcrLine {
    std::string text;              // UTF-8, may be empty
    float confidence = 0.0f;
    std::vector<cv::Point> box;    // the line's TextBox corners, input-image pixels
};

// Mean of `probs` summed in index order in float; 0 for an empty list.
float mean_probability(const std::vector<float>& probs);

class OcrEngine {
public:
    // Keeps `weights_dir`; opens nothing and checks nothing.
    explicit OcrEngine(std::string weights_dir);
    ~OcrEngine();
    OcrEngine(const OcrEngine&) = delete;
    OcrEngine& operator=(const OcrEngine&) = delete;

    // Lines of the image at `filepath`, one per detected box, in reading order.
    // `lang` is "vi" or "en" (byte for byte), examined only once a box is found.
    // With `save_annotated`, writes the image with boxes and texts drawn to
    // `annotated_path`, or next to the input as <stem>_annotated.png; a failed
    // write is ignored. Throws std::runtime_error "Cannot read image: " + path
    // or "Unsupported language: " + lang, and passes on every model, image
    // library and vocabulary exception; models loaded before a failure stay
    // loaded.
    std::vector<OcrLine> extract(const std::string& filepath, const std::string& lang, bool save_annotated,
                                 const std::string& annotated_path);

    const std::string& weights_dir() const { return weights_dir_; }

private:
    TextDetector& get_detector();
    AngleClassifier& get_classifier();
    CtcRecognizer& get_recognizer_en();
    Seq2SeqRecognizer& get_recognizer_vi();
    std::string model_path(const char* file_name) const;

    std::string weights_dir_;
    std::unique_ptr<TextDetector> detector_;
    std::unique_ptr<AngleClassifier> classifier_;
    std::unique_ptr<CtcRecognizer> recognizer_en_;
    std::unique_ptr<Seq2SeqRecognizer> recognizer_vi_;
};

}  // namespace tarq
