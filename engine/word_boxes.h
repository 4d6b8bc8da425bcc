// Word boxes of a recognised line: where each space-separated word of the
// line's text lies along the line, in image pixels.
//
// Positions along a line are crop columns of the crop as the recogniser read
// it (x from 0 at the start of the text to the crop's width at its end; for a
// line read turned by 180 degrees, of the turned crop). A word's box spans the
// line's full height; only its extent along the line is estimated:
//   - from the recogniser's alignment when it has one (CTC: the steps each
//     character was read from), the boundary between two words halfway
//     between the last character of one and the first of the next;
//   - otherwise (sequence-to-sequence) by dividing the line's inked extent
//     in proportion to character counts, one character per space included,
//     the boundaries then moved to the middles of ink-free gaps (see
//     proportional_words);
// and in both cases each word is then cut down to the columns holding ink.
#pragma once

#include "engine/layout.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace tarq {

struct OcrWord {
    std::string text;           // UTF-8, never empty, holds no space
    float confidence = 0.0f;    // mean probability of its characters, in [0, 1]
    std::vector<cv::Point> box; // 4 corners, image pixels, in the reading frame's TL, TR, BR, BL order
};

// One character's extent along the line, crop columns [begin, end), the
// recogniser's probability for it, and its highest probability over its
// steps (ctc_run_peaks; the probability itself where no steps were kept).
struct AlignedChar {
    float begin = 0.0f;
    float end = 0.0f;
    float probability = 0.0f;
    float peak = 0.0f;
};

// A word of a line's text: its bytes [first_byte, end_byte) of the text and
// its extent along the line, crop columns [begin, end).
struct WordSpan {
    std::size_t first_byte = 0;
    std::size_t end_byte = 0;
    float begin = 0.0f;
    float end = 0.0f;
    float confidence = 0.0f;
};

// Words of `text` (split at runs of ' ') placed by `chars`, one per byte of
// `text` (ASCII): each word from the boundary before it to the boundary
// after it, the first from 0 and the last to `width`. Empty when `text` has
// no word; throws std::invalid_argument when `chars` and `text` differ in size.
std::vector<WordSpan> aligned_words(const std::string& text, const std::vector<AlignedChar>& chars, float width);

// `text` without the spaces before its first character and after its last,
// and `chars` (its alignment, one per byte) without theirs; `chars` of
// another size than `text` (no alignment) is left as it is. A recogniser
// reads a mark it does not know at a line's end as a space ("| tar -xf" as
// " tar -xf"), and a line's text never starts or ends with one.
void trim_spaces(std::string& text, std::vector<AlignedChar>& chars);

// Words of `text` (UTF-8, split at runs of ' ') placed by character count
// over the inked extent of `ink` (one flag per crop column; the whole width
// when no column has ink), every word with `confidence`. The boundaries
// between words then move to the middles of gaps (runs of ink-free columns
// with ink on both sides): to the widest gaps, as many as there are
// boundaries, when each lies within three characters' width of its own;
// else each to the widest gap within one character's width of it, if any.
std::vector<WordSpan> proportional_words(const std::string& text, float confidence, const std::vector<bool>& ink);

// Each word cut down to the ink columns inside its extent; a word with no ink
// inside keeps its extent.
void fit_to_ink(std::vector<WordSpan>& words, const std::vector<bool>& ink);

// Where a line's crop came from: the image quadrilateral that was warped to an
// upright `size` (crop_geometry), then turned 90 degrees counter-clockwise
// when `rotated`. `angle` 180: the recogniser read the crop turned by 180.
struct LineFrame {
    FloatBox box;
    cv::Size size;
    bool rotated = false;
    int angle = 0;
};

// The image quadrilateral of the crop columns [begin, end) of `frame`, full
// height, rounded to whole pixels and kept inside the bounding rectangle of
// `frame.box`.
std::vector<cv::Point> span_box(const LineFrame& frame, float begin, float end);

// The words of a recognised line with their boxes. `chars` is the
// recogniser's alignment (empty: none, the proportional estimate is used;
// also when it does not match `text`); `crop` is the crop as the recogniser
// read it (turned when frame.angle is 180); `confidence` is the line's.
std::vector<OcrWord> line_words(const std::string& text, float confidence, const std::vector<AlignedChar>& chars,
                                const cv::Mat& crop, const LineFrame& frame);

}  // namespace tarq
