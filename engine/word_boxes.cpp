#include "engine/word_boxes.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace tarq {

namespace {

// How far, in characters, a word gap may lie from where the character count
// puts the boundary it replaces.
constexpr float kGapReach = 3.0f;

// Byte ranges [first, end) of the runs of non-space bytes of `text`.
std::vector<std::pair<std::size_t, std::size_t>> word_bytes(const std::string& text) {
    std::vector<std::pair<std::size_t, std::size_t>> words;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        const std::size_t first = i;
        while (i < text.size() && text[i] != ' ') ++i;
        words.emplace_back(first, i);
    }
    return words;
}

// Whether the UTF-8 sequence starting at text[i] is a character that takes
// room of its own: not a continuation byte, not a combining mark
// (U+0300..U+036F, whose lead bytes are CC 80..CD AF).
bool takes_room(const std::string& text, std::size_t i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) return false;
    if (i + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[i + 1]);
        if (byte == 0xCC || (byte == 0xCD && next <= 0xAF)) return false;
    }
    return true;
}

// The middle of the widest run of false flags of `ink` that lies within
// [low, high) (ties: the one nearest `target`), or `target` when there is none.
float widest_gap(const std::vector<bool>& ink, float low, float high, float target) {
    const int n = static_cast<int>(ink.size());
    const int from = std::clamp(static_cast<int>(std::ceil(low)), 0, n);
    const int to = std::clamp(static_cast<int>(std::floor(high)), 0, n);
    float best = target;
    int best_width = 0;
    for (int c = from; c < to;) {
        if (ink[c]) {
            ++c;
            continue;
        }
        const int start = c;
        while (c < to && !ink[c]) ++c;
        const int width = c - start;
        const float middle = 0.5f * static_cast<float>(start + c);
        if (width > best_width || (width == best_width && std::fabs(middle - target) < std::fabs(best - target))) {
            best = middle;
            best_width = width;
        }
    }
    return best;
}

// The ink-free runs [begin, end) of `ink` that have ink on both sides.
std::vector<std::pair<int, int>> inner_gaps(const std::vector<bool>& ink) {
    std::vector<std::pair<int, int>> gaps;
    const int n = static_cast<int>(ink.size());
    int c = 0;
    while (c < n && !ink[c]) ++c;
    while (c < n) {
        while (c < n && ink[c]) ++c;
        const int start = c;
        while (c < n && !ink[c]) ++c;
        if (c < n) gaps.emplace_back(start, c);
    }
    return gaps;
}

// The middles of the `count` widest inner gaps of `ink`, left to right, when
// each lies within `reach` of the boundary `nominal` it replaces; else empty.
std::vector<float> widest_gaps(const std::vector<bool>& ink, const std::vector<float>& nominal, float reach) {
    std::vector<std::pair<int, int>> gaps = inner_gaps(ink);
    if (nominal.empty() || gaps.size() < nominal.size()) return {};
    std::stable_sort(gaps.begin(), gaps.end(), [](const auto& a, const auto& b) {
        return a.second - a.first > b.second - b.first;
    });
    gaps.resize(nominal.size());
    std::sort(gaps.begin(), gaps.end());
    std::vector<float> middles;
    for (std::size_t k = 0; k < gaps.size(); ++k) {
        const float middle = 0.5f * static_cast<float>(gaps[k].first + gaps[k].second);
        if (std::fabs(middle - nominal[k]) > reach) return {};
        middles.push_back(middle);
    }
    return middles;
}

}  // namespace

void trim_spaces(std::string& text, std::vector<AlignedChar>& chars) {
    const size_t first = text.find_first_not_of(' ');
    const size_t end = first == std::string::npos ? 0 : text.find_last_not_of(' ') + 1;
    const size_t begin = first == std::string::npos ? 0 : first;
    if (chars.size() == text.size()) {
        chars.erase(chars.begin() + static_cast<std::ptrdiff_t>(end), chars.end());
        chars.erase(chars.begin(), chars.begin() + static_cast<std::ptrdiff_t>(begin));
    }
    text = text.substr(begin, end - begin);
}

std::vector<WordSpan> aligned_words(const std::string& text, const std::vector<AlignedChar>& chars, float width) {
    if (chars.size() != text.size()) {
        throw std::invalid_argument("aligned_words needs one character position per byte of the text: " +
                                    std::to_string(text.size()) + " bytes, " + std::to_string(chars.size()) +
                                    " positions");
    }
    const auto bytes = word_bytes(text);
    std::vector<WordSpan> words;
    if (bytes.empty()) return words;
    // A word's outer edge is at most one character pitch beyond its outer
    // character: the alignment marks where a character was read, not where
    // its ink begins or ends.
    const float pitch = (chars.back().end - chars.front().begin) / static_cast<float>(chars.size());
    for (const auto& [first, end] : bytes) {
        WordSpan word;
        word.first_byte = first;
        word.end_byte = end;
        word.begin = chars[first].begin;
        word.end = chars[end - 1].end;
        float sum = 0.0f;
        for (std::size_t i = first; i < end; ++i) sum += chars[i].probability;
        word.confidence = sum / static_cast<float>(end - first);
        words.push_back(word);
    }
    for (std::size_t w = 0; w + 1 < words.size(); ++w) {
        const float boundary = 0.5f * (words[w].end + words[w + 1].begin);
        words[w].end = boundary;
        words[w + 1].begin = boundary;
    }
    words.front().begin = std::max(0.0f, words.front().begin - pitch);
    words.back().end = std::min(width, words.back().end + pitch);
    return words;
}

std::vector<WordSpan> proportional_words(const std::string& text, float confidence, const std::vector<bool>& ink) {
    const auto bytes = word_bytes(text);
    std::vector<WordSpan> words;
    if (bytes.empty()) return words;

    // Character index of every byte: the count of room-taking characters before it.
    std::vector<float> index(text.size() + 1, 0.0f);
    float count = 0.0f;
    for (std::size_t i = 0; i < text.size(); ++i) {
        index[i] = count;
        if (takes_room(text, i)) count += 1.0f;
    }
    index[text.size()] = count;

    const auto first_ink = std::find(ink.begin(), ink.end(), true);
    const auto last_ink = std::find(ink.rbegin(), ink.rend(), true);
    float left = 0.0f, right = static_cast<float>(ink.size());
    if (first_ink != ink.end()) {
        left = static_cast<float>(first_ink - ink.begin());
        right = static_cast<float>(ink.rend() - last_ink);
    }
    const float pitch = count > 0.0f ? (right - left) / count : 0.0f;

    for (const auto& [first, end] : bytes) {
        WordSpan word;
        word.first_byte = first;
        word.end_byte = end;
        word.begin = left + index[first] * pitch;
        word.end = left + index[end] * pitch;
        word.confidence = confidence;
        words.push_back(word);
    }
    std::vector<float> nominal;
    for (std::size_t w = 0; w + 1 < words.size(); ++w) nominal.push_back(0.5f * (words[w].end + words[w + 1].begin));
    // Gaps between words are wider than gaps between letters: when the widest
    // gaps are as many as the boundaries and each lies near its own, they are
    // the boundaries. Otherwise each boundary moves to the widest gap near it.
    std::vector<float> boundaries = widest_gaps(ink, nominal, kGapReach * pitch);
    if (boundaries.empty()) {
        for (std::size_t w = 0; w < nominal.size(); ++w) {
            const float low = std::max(nominal[w] - pitch, words[w].begin);
            const float high = std::min(nominal[w] + pitch, words[w + 1].end);
            boundaries.push_back(widest_gap(ink, low, high, nominal[w]));
        }
    }
    for (std::size_t w = 0; w < boundaries.size(); ++w) {
        words[w].end = boundaries[w];
        words[w + 1].begin = boundaries[w];
    }
    return words;
}

void fit_to_ink(std::vector<WordSpan>& words, const std::vector<bool>& ink) {
    const int n = static_cast<int>(ink.size());
    for (WordSpan& word : words) {
        const int from = std::clamp(static_cast<int>(std::floor(word.begin)), 0, n);
        const int to = std::clamp(static_cast<int>(std::ceil(word.end)), 0, n);
        int first = -1, last = -1;
        for (int c = from; c < to; ++c) {
            if (!ink[static_cast<std::size_t>(c)]) continue;
            if (first < 0) first = c;
            last = c;
        }
        if (first < 0) continue;
        word.begin = std::max(word.begin, static_cast<float>(first));
        word.end = std::min(word.end, static_cast<float>(last + 1));
    }
}

std::vector<cv::Point> span_box(const LineFrame& frame, float begin, float end) {
    const float warp_w = static_cast<float>(frame.size.width), warp_h = static_cast<float>(frame.size.height);
    const float read_w = frame.rotated ? warp_h : warp_w;
    const float read_h = frame.rotated ? warp_w : warp_h;
    std::vector<cv::Point2f> points = {{begin, 0.0f}, {end, 0.0f}, {end, read_h}, {begin, read_h}};
    for (cv::Point2f& p : points) {
        if (frame.angle == 180) p = {read_w - p.x, read_h - p.y};
        // The crop was the warp turned counter-clockwise: its x runs down the
        // warp, its y from the warp's right edge leftwards.
        if (frame.rotated) p = {warp_w - p.y, p.x};
    }
    const cv::Point2f target[4] = {{0.0f, 0.0f}, {warp_w, 0.0f}, {warp_w, warp_h}, {0.0f, warp_h}};
    const cv::Point2f source[4] = {frame.box[0], frame.box[1], frame.box[2], frame.box[3]};
    std::vector<cv::Point2f> mapped;
    cv::perspectiveTransform(points, mapped, cv::getPerspectiveTransform(target, source, cv::DECOMP_LU));

    int x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
    for (std::size_t k = 0; k < 4; ++k) {
        // The line's own corners are the float corners truncated.
        const cv::Point corner(static_cast<int>(frame.box[k].x), static_cast<int>(frame.box[k].y));
        x0 = std::min(x0, corner.x), y0 = std::min(y0, corner.y);
        x1 = std::max(x1, corner.x), y1 = std::max(y1, corner.y);
    }
    std::vector<cv::Point> box;
    box.reserve(4);
    for (const cv::Point2f& p : mapped) {
        box.emplace_back(std::clamp(static_cast<int>(std::lround(p.x)), x0, x1),
                         std::clamp(static_cast<int>(std::lround(p.y)), y0, y1));
    }
    return box;
}

std::vector<OcrWord> line_words(const std::string& text, float confidence, const std::vector<AlignedChar>& chars,
                                const cv::Mat& crop, const LineFrame& frame) {
    std::vector<OcrWord> words;
    if (word_bytes(text).empty() || frame.box.size() < 4) return words;
    const std::vector<bool> ink = ink_columns(crop);
    std::vector<WordSpan> spans = !chars.empty() && chars.size() == text.size()
                                      ? aligned_words(text, chars, static_cast<float>(crop.cols))
                                      : proportional_words(text, confidence, ink);
    fit_to_ink(spans, ink);
    words.reserve(spans.size());
    for (const WordSpan& span : spans) {
        OcrWord word;
        word.text = text.substr(span.first_byte, span.end_byte - span.first_byte);
        word.confidence = span.confidence;
        word.box = span_box(frame, span.begin, span.end);
        words.push_back(std::move(word));
    }
    return words;
}

}  // namespace tarq
