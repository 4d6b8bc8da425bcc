// Word boxes: placing words along a line and mapping them back to the image.
#include "engine/word_boxes.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Spans = std::vector<std::pair<float, float>>;

Spans extents(const std::vector<tarq::WordSpan>& words) {
    Spans out;
    for (const tarq::WordSpan& w : words) out.emplace_back(w.begin, w.end);
    return out;
}

std::vector<std::string> texts(const std::string& text, const std::vector<tarq::WordSpan>& words) {
    std::vector<std::string> out;
    for (const tarq::WordSpan& w : words) out.push_back(text.substr(w.first_byte, w.end_byte - w.first_byte));
    return out;
}

void expect_spans(const Spans& got, const Spans& want, const std::string& label) {
    ASSERT_EQ(got.size(), want.size()) << label;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i].first, want[i].first, 1e-3f) << label << " word " << i;
        EXPECT_NEAR(got[i].second, want[i].second, 1e-3f) << label << " word " << i;
    }
}

// One aligned character per byte, the i-th at columns [at[i], at[i] + 2).
std::vector<tarq::AlignedChar> chars_at(const std::vector<float>& at, float probability = 0.5f) {
    std::vector<tarq::AlignedChar> chars;
    for (float x : at) chars.push_back({x, x + 2.0f, probability});
    return chars;
}

std::vector<bool> ink_between(int width, const std::vector<std::pair<int, int>>& runs) {
    std::vector<bool> ink(static_cast<size_t>(width), false);
    for (const auto& [from, to] : runs) {
        for (int c = from; c < to; ++c) ink[static_cast<size_t>(c)] = true;
    }
    return ink;
}

tarq::LineFrame frame_of(const tarq::FloatBox& box, int width, int height, bool rotated, int angle) {
    tarq::LineFrame frame;
    frame.box = box;
    frame.size = cv::Size(width, height);
    frame.rotated = rotated;
    frame.angle = angle;
    return frame;
}

}  // namespace

TEST(AlignedWords, SplitHalfwayBetweenWordsAndReachAPitchBeyondTheOuterCharacters) {
    struct Case {
        std::string text;
        std::vector<float> at;
        float width;
        std::vector<std::string> words;
        Spans spans;
    };
    // "ab cd": pitch (52 - 10) / 5 = 8.4; boundary halfway between b's end (22) and c's begin (40).
    const std::vector<Case> cases = {
        {"ab cd", {10, 20, 30, 40, 50}, 100, {"ab", "cd"}, {{1.6f, 31}, {31, 60.4f}}},
        {"  ab  ", {0, 4, 10, 20, 26, 30}, 27, {"ab"}, {{10 - 16 / 3.0f, 27}}},  // pitch 16 / 3; clamped to the width
        {"a  b", {2, 12, 22, 32}, 100, {"a", "b"}, {{0, 18}, {18, 42}}},  // pitch 8; clamped at 0
        {"   ", {0, 10, 20}, 100, {}, {}},
        {"", {}, 100, {}, {}},
    };
    for (const Case& c : cases) {
        const std::vector<tarq::WordSpan> words = tarq::aligned_words(c.text, chars_at(c.at), c.width);
        EXPECT_EQ(texts(c.text, words), c.words) << c.text;
        expect_spans(extents(words), c.spans, c.text);
        for (const tarq::WordSpan& w : words) EXPECT_FLOAT_EQ(w.confidence, 0.5f);
    }
    EXPECT_THROW(tarq::aligned_words("ab", chars_at({1}), 10), std::invalid_argument);
}

TEST(TrimSpaces, DropsOuterSpacesWithTheirAlignment) {
    struct Case {
        std::string text;
        std::string want;
        std::vector<float> want_at;  // the begins of the characters left
    };
    const std::vector<Case> cases = {
        {" tar -xf", "tar -xf", {1, 2, 3, 4, 5, 6, 7}},
        {"ab  ", "ab", {0, 1}},
        {"  a b ", "a b", {2, 3, 4}},
        {"ab", "ab", {0, 1}},
        {"   ", "", {}},
        {"", "", {}},
    };
    for (const Case& c : cases) {
        std::vector<float> at(c.text.size());
        std::iota(at.begin(), at.end(), 0.0f);
        std::string text = c.text;
        std::vector<tarq::AlignedChar> chars = chars_at(at);
        tarq::trim_spaces(text, chars);
        EXPECT_EQ(text, c.want) << c.text;
        std::vector<float> begins;
        for (const tarq::AlignedChar& ch : chars) begins.push_back(ch.begin);
        EXPECT_EQ(begins, c.want_at) << c.text;
    }
    // No alignment (a sequence-to-sequence reading): the text alone.
    std::string text = " xin chào ";
    std::vector<tarq::AlignedChar> none;
    tarq::trim_spaces(text, none);
    EXPECT_EQ(text, "xin chào");
    EXPECT_TRUE(none.empty());
}

TEST(ProportionalWords, ShareTheInkByCharacterCountAndSnapToTheWidestGap) {
    struct Case {
        const char* label;
        std::string text;
        std::vector<bool> ink;
        std::vector<std::string> words;
        Spans spans;
    };
    const std::vector<Case> cases = {
        // Ink [10, 60), 5 characters: pitch 10; the boundary (nominally 35) moves to the gap [30, 35).
        {"gap", "ab cd", ink_between(80, {{10, 30}, {35, 60}}), {"ab", "cd"}, {{10, 32.5f}, {32.5f, 60}}},
        // The widest gap, [40, 50), is the boundary, not the narrow one near where the count puts it (65).
        {"widest gap", "abcdef ij", ink_between(90, {{0, 40}, {50, 70}, {72, 90}}), {"abcdef", "ij"},
         {{0, 45}, {45, 90}}},
        // Two boundaries, one gap far from both: each moves to the gap near it ([30, 35) and none).
        {"near gap", "ab cd ef", ink_between(80, {{0, 30}, {35, 80}}), {"ab", "cd", "ef"},
         {{0, 32.5f}, {32.5f, 55}, {55, 80}}},
        // No gap near the boundary: it stays halfway between the words' shares.
        {"no gap", "ab cd", ink_between(80, {{10, 60}}), {"ab", "cd"}, {{10, 35}, {35, 60}}},
        // Characters, not bytes: "Giờ mở" is 6 characters over 60 columns.
        {"utf-8", "Gi\xe1\xbb\x9d m\xe1\xbb\x9f", ink_between(60, {{0, 60}}), {"Gi\xe1\xbb\x9d", "m\xe1\xbb\x9f"},
         {{0, 35}, {35, 60}}},
        // A combining acute accent takes no room of its own.
        {"combining", "e\xcc\x81 x", ink_between(30, {{0, 30}}), {"e\xcc\x81", "x"}, {{0, 15}, {15, 30}}},
        {"no ink", "ab cd", std::vector<bool>(50, false), {"ab", "cd"}, {{0, 25}, {25, 50}}},
        {"no words", " ", ink_between(50, {{0, 50}}), {}, {}},
    };
    for (const Case& c : cases) {
        const std::vector<tarq::WordSpan> words = tarq::proportional_words(c.text, 0.75f, c.ink);
        EXPECT_EQ(texts(c.text, words), c.words) << c.label;
        expect_spans(extents(words), c.spans, c.label);
        for (const tarq::WordSpan& w : words) EXPECT_FLOAT_EQ(w.confidence, 0.75f) << c.label;
    }
}

TEST(FitToInk, CutsEachWordToTheInkInsideItAndLeavesInklessWords) {
    std::vector<tarq::WordSpan> words(3);
    words[0].begin = 0, words[0].end = 50;
    words[1].begin = 50, words[1].end = 100;
    words[2].begin = 100, words[2].end = 120;
    tarq::fit_to_ink(words, ink_between(120, {{10, 21}, {45, 46}, {60, 71}}));
    expect_spans(extents(words), {{10, 46}, {60, 71}, {100, 120}}, "fit");
}

TEST(SpanBox, MapsCropColumnsBackThroughTurnsAndTheWarp) {
    using Corners = std::vector<cv::Point>;
    const tarq::FloatBox upright = {{10, 20}, {110, 20}, {110, 40}, {10, 40}};
    const tarq::FloatBox tall = {{10, 10}, {30, 10}, {30, 110}, {10, 110}};
    const tarq::FloatBox slanted = {{0, 0}, {100, 20}, {100, 40}, {0, 20}};
    const std::vector<std::pair<tarq::LineFrame, Corners>> cases = {
        {frame_of(upright, 100, 20, false, 0), {{35, 20}, {60, 20}, {60, 40}, {35, 40}}},
        // Read turned: the text starts at the box's right end; corners in the reading frame's order.
        {frame_of(upright, 100, 20, false, 180), {{85, 40}, {60, 40}, {60, 20}, {85, 20}}},
        // A tall box is read from its top, the crop's top edge being the box's right side.
        {frame_of(tall, 20, 100, true, 0), {{30, 35}, {30, 60}, {10, 60}, {10, 35}}},
        {frame_of(slanted, 100, 20, false, 0), {{25, 5}, {50, 10}, {50, 30}, {25, 25}}},
    };
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(tarq::span_box(cases[i].first, 25, 50), cases[i].second) << i;
    // Corners beyond the line's own are brought back onto it.
    EXPECT_EQ(tarq::span_box(frame_of(upright, 100, 20, false, 0), -30, 130),
              (Corners{{10, 20}, {110, 20}, {110, 40}, {10, 40}}));
}

TEST(LineWords, BoxTheInkOfEachWordWithOrWithoutAnAlignment) {
    // Two dark bars on white, "words" at columns [20, 71) and [110, 181).
    cv::Mat crop(40, 200, CV_8UC3, cv::Scalar(255, 255, 255));
    cv::rectangle(crop, cv::Point(20, 10), cv::Point(70, 30), cv::Scalar(0, 0, 0), cv::FILLED);
    cv::rectangle(crop, cv::Point(110, 10), cv::Point(180, 30), cv::Scalar(0, 0, 0), cv::FILLED);
    const tarq::LineFrame frame = frame_of({{0, 0}, {200, 0}, {200, 40}, {0, 40}}, 200, 40, false, 0);
    const std::vector<cv::Point> first = {{20, 0}, {71, 0}, {71, 40}, {20, 40}};
    const std::vector<cv::Point> second = {{110, 0}, {181, 0}, {181, 40}, {110, 40}};
    struct Case {
        const char* label;
        std::vector<tarq::AlignedChar> chars;
        float first_confidence;
    };
    const std::vector<Case> cases = {
        {"aligned", chars_at({25, 40, 60, 90, 120, 170}, 0.9f), 0.9f},
        {"proportional", {}, 0.6f},
        {"alignment of another text", chars_at({25, 40}, 0.9f), 0.6f},
    };
    for (const Case& c : cases) {
        const std::vector<tarq::OcrWord> words = tarq::line_words("abc de", 0.6f, c.chars, crop, frame);
        ASSERT_EQ(words.size(), 2u) << c.label;
        EXPECT_EQ(words[0].text, "abc");
        EXPECT_EQ(words[1].text, "de");
        EXPECT_EQ(words[0].box, first) << c.label;
        EXPECT_EQ(words[1].box, second) << c.label;
        EXPECT_FLOAT_EQ(words[0].confidence, c.first_confidence) << c.label;
    }
    EXPECT_TRUE(tarq::line_words("  ", 0.6f, {}, crop, frame).empty());
}
