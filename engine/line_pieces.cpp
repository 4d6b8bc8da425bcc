#include "engine/line_pieces.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace tarq {

std::vector<LinePiece> line_pieces(const cv::Mat& crop, int max_cols) {
    if (max_cols < 1) throw std::invalid_argument("line_pieces: expected max_cols >= 1, got " + std::to_string(max_cols));
    if (crop.cols <= max_cols) return {LinePiece{cv::Range(0, crop.cols), false}};
    if (crop.type() != CV_8UC3) throw std::invalid_argument("line_pieces: expected an 8-bit 3-channel crop");
    const std::vector<bool> ink = ink_columns(crop);
    std::vector<LinePiece> pieces;
    int start = 0;
    bool after_gap = false;
    while (crop.cols - start > max_cols) {
        const int end = start + max_cols;
        // Widest ink-free run in the window's second half; cut in its middle.
        int best_begin = -1, best_length = 0;
        for (int c = start + max_cols / 2; c < end;) {
            if (ink[static_cast<size_t>(c)]) {
                ++c;
                continue;
            }
            int run_end = c;
            while (run_end < end && !ink[static_cast<size_t>(run_end)]) ++run_end;
            if (run_end - c > best_length) {
                best_begin = c;
                best_length = run_end - c;
            }
            c = run_end;
        }
        const int cut = best_length > 0 ? std::max(best_begin + best_length / 2, start + 1) : end;
        pieces.push_back({cv::Range(start, cut), after_gap});
        after_gap = best_length > 0;
        start = cut;
    }
    pieces.push_back({cv::Range(start, crop.cols), after_gap});
    return pieces;
}

std::string join_pieces(const std::vector<LinePiece>& pieces, const std::vector<std::string>& texts,
                        const std::vector<std::vector<AlignedChar>>* chars, std::vector<AlignedChar>* joined_chars) {
    if (pieces.size() != texts.size() || (chars != nullptr && chars->size() != pieces.size())) {
        throw std::invalid_argument("join_pieces: " + std::to_string(pieces.size()) + " pieces for " +
                                    std::to_string(texts.size()) + " texts");
    }
    bool aligned = chars != nullptr && joined_chars != nullptr;
    for (size_t i = 0; aligned && i < texts.size(); ++i) aligned = (*chars)[i].size() == texts[i].size();
    if (joined_chars != nullptr) joined_chars->clear();
    std::string joined;
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string& text = texts[i];
        const float offset = static_cast<float>(pieces[i].cols.start);
        const bool spaced = (!joined.empty() && joined.back() == ' ') || (!text.empty() && text.front() == ' ');
        if (pieces[i].after_gap && !joined.empty() && !text.empty() && !spaced) {
            joined += ' ';
            if (aligned) {
                const AlignedChar& before = joined_chars->back();
                const float after = (*chars)[i].front().begin + offset;
                joined_chars->push_back({before.end, std::max(before.end, after), before.probability, before.peak});
            }
        }
        joined += text;
        if (aligned) {
            for (const AlignedChar& c : (*chars)[i]) {
                joined_chars->push_back({c.begin + offset, c.end + offset, c.probability, c.peak});
            }
        }
    }
    return joined;
}

}  // namespace tarq
