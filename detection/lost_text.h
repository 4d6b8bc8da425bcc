// Words the detector's map left out: rows of letter-sized marks of ink that
// no box covers. The detector's map is weakest on small print with wide gaps
// between the words, where whole words of a clean line can go missing; the
// ink is still plain to see in the image itself.
#pragma once

#include "detection/text_box.h"

#include <opencv2/core.hpp>

#include <vector>

namespace tarq {

// A row of marks no box covers: their bounding rectangle and the median
// height of the marks, in the pixels of the grey image they were found in.
struct LostText {
    cv::Rect bounds;
    int mark_height = 0;
    int marks = 0;
};

constexpr int kLostTextContrast = 40;  // grey levels

// A row of marks `bounds` boxed as the detector boxes a line, about twice
// the marks' height: the bounds with half of `mark_height` (rounded up)
// around them. Not cut to any image.
cv::Rect row_as_line(const cv::Rect& bounds, double mark_height);

// The rows of at least `min_marks` uncovered marks of `grey` (8-bit, one
// channel). Ink is what stands out by more than `contrast` grey levels from
// its surroundings, dark on light when the image's median grey is 128 or
// more, else light on dark. A mark is a connected piece of ink 4-48 pixels
// high, at most 6 x its height + 8 wide (a letter, or a word run together by
// blur; not a rule or a picture), and is covered when its centre lies in one
// of `boxes` (corners in `grey`'s pixels). Marks join a row when they overlap
// by half the lower one's height and the gap between them is at most 1.5
// times the higher one's. Rows come with the most marks first. An empty image
// gives none.
std::vector<LostText> find_lost_text(const cv::Mat& grey, const std::vector<TextBox>& boxes,
                                     int contrast = kLostTextContrast, int min_marks = 3);

}  // namespace tarq
