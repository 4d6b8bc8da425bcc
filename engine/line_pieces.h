// Very long line crops read in pieces. A recogniser's working memory grows with
// the width of its input: a 20000 x 20 strip is a 48 x 68000 input to the
// English recogniser (7.5 GB of runtime memory), and the Vietnamese one
// squeezes any crop into 512 columns. A crop longer than a bound is cut into
// pieces at the gaps between words, each piece is read alone, and the texts
// are joined again.
#pragma once

#include "engine/word_boxes.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace tarq {

// A column range of a crop and whether it starts at a gap free of ink (its
// text then follows the previous piece's after a space).
struct LinePiece {
    cv::Range cols;
    bool after_gap = false;
};

// Pieces of `crop` (8-bit, 3 channels) at most `max_cols` columns wide (at
// least 1), covering every column once, left to right. Each cut is made in the
// middle of the widest run of ink-free columns in the second half of the
// window; with no such run, at the window's end. Ink is what ink_columns
// finds. A crop of at most max_cols columns is one piece.
std::vector<LinePiece> line_pieces(const cv::Mat& crop, int max_cols);

// The pieces' texts joined in order: a space before a piece cut at a gap
// (unless either side already has one there), nothing before a piece cut
// through ink. When `chars` is given it holds each piece's character extents
// (one per byte of its text, in the piece's columns, or none at all for a
// recogniser without them); `joined_chars` then gets them in the crop's
// columns, one per byte of the result, each space put in spanning the gap
// between its neighbours.
std::string join_pieces(const std::vector<LinePiece>& pieces, const std::vector<std::string>& texts,
                        const std::vector<std::vector<AlignedChar>>* chars = nullptr,
                        std::vector<AlignedChar>* joined_chars = nullptr);

}  // namespace tarq
