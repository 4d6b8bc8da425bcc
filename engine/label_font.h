// Text labels on the annotated image, drawn with a TrueType face so that
// Vietnamese letters with their marks come out as they were read.
#pragma once

#include <opencv2/core.hpp>

#include <memory>
#include <string>
#include <vector>

namespace tarq {

// Font files tried in order; the first that opens is used.
const std::vector<std::string>& label_font_candidates();

class LabelFont {
public:
    // Opens the first candidate that loads. When none does, labels fall back
    // to OpenCV's built-in font, which has ASCII only: other characters are
    // drawn as '?'.
    LabelFont();
    ~LabelFont();
    LabelFont(const LabelFont&) = delete;
    LabelFont& operator=(const LabelFont&) = delete;

    // Draws UTF-8 `text` on the BGR canvas with its baseline's left end at
    // `origin` (pixels), in `colour`, anti-aliased; glyphs outside the canvas
    // are clipped. Invalid UTF-8 bytes are drawn as U+FFFD. Empty text draws
    // nothing.
    void draw(cv::Mat& canvas, const std::string& text, cv::Point origin, const cv::Scalar& colour) const;

    bool has_face() const { return face_ != nullptr; }

private:
    struct Face;
    std::unique_ptr<Face> face_;
};

// Code points of UTF-8 `text`; each invalid or truncated sequence gives one
// U+FFFD and decoding resumes at the next byte.
std::u32string decode_utf8(const std::string& text);

}  // namespace tarq
