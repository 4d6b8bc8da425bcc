// find_lost_text: rows of letter-sized ink that no box covers, on drawn lines.
#include "detection/lost_text.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <ostream>
#include <string>
#include <vector>

namespace {

using tarq::TextBox;

constexpr int kWidth = 320, kHeight = 48;
const cv::Point kOrigin(10, 30);  // baseline start of the drawn line
const char* const kLine = "lost words of a line";

TextBox rect_box(int x0, int y0, int x1, int y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

// Width of the drawn line in pixels.
int line_width() {
    int baseline = 0;
    return cv::getTextSize(kLine, cv::FONT_HERSHEY_SIMPLEX, 0.5, 1, &baseline).width;
}

struct LostCase {
    const char* name;
    int paper, ink;           // grey levels
    bool draw_line;
    std::vector<TextBox> boxes;
    bool draw_rule;           // a long rule under the line
    int dots;                 // isolated dots drawn at the right
    int blurred_words;        // words blurred into one mark each, 9 px high and 50 wide, drawn in a row
    int expected_rows;
    int min_x, max_x;         // where the found row must lie (bounds.x and bounds.br().x), when one is expected
};
void PrintTo(const LostCase& c, std::ostream* os) { *os << c.name; }

class FindLostText : public ::testing::TestWithParam<LostCase> {};

TEST_P(FindLostText, FindsUncoveredRowsOfMarks) {
    const LostCase& c = GetParam();
    cv::Mat grey(kHeight, kWidth, CV_8UC1, cv::Scalar(c.paper));
    if (c.draw_line) cv::putText(grey, kLine, kOrigin, cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(c.ink), 1, cv::LINE_AA);
    if (c.draw_rule) cv::line(grey, {5, 40}, {kWidth - 5, 40}, cv::Scalar(c.ink), 2);
    for (int i = 0; i < c.dots; ++i) cv::circle(grey, {kWidth - 12, 8 + 12 * i}, 3, cv::Scalar(c.ink), cv::FILLED);
    for (int i = 0; i < c.blurred_words; ++i) {
        cv::rectangle(grey, cv::Rect(kOrigin.x + 60 * i, kOrigin.y - 9, 50, 9), cv::Scalar(c.ink), cv::FILLED);
    }

    const std::vector<tarq::LostText> lost = tarq::find_lost_text(grey, c.boxes);
    ASSERT_EQ(static_cast<int>(lost.size()), c.expected_rows);
    if (c.expected_rows == 1) {
        EXPECT_GE(lost[0].bounds.x, c.min_x);
        EXPECT_LE(lost[0].bounds.br().x, c.max_x);
        EXPECT_GE(lost[0].marks, 3);
        EXPECT_GE(lost[0].mark_height, 4);
        EXPECT_LE(lost[0].mark_height, 14);
        EXPECT_LE(lost[0].bounds.br().y, kOrigin.y + 6);
    }
}

const int kRight = kOrigin.x + line_width();
const int kThird = kOrigin.x + line_width() / 3;

INSTANTIATE_TEST_SUITE_P(
    Cases, FindLostText,
    ::testing::Values(
        LostCase{"no_boxes_the_whole_line", 255, 0, true, {}, false, 0, 0, 1, kOrigin.x - 1, kRight + 1},
        LostCase{"line_covered", 255, 0, true, {rect_box(0, 10, kWidth - 1, 40)}, false, 0, 0, 0, 0, 0},
        // the box covers the first words: only the rest is lost
        LostCase{"end_of_line_lost", 255, 0, true, {rect_box(0, 10, kThird, 40)}, false, 0, 0, 1, kThird - 8, kRight + 1},
        LostCase{"light_on_dark", 30, 220, true, {}, false, 0, 0, 1, kOrigin.x - 1, kRight + 1},
        // blur runs the letters of a small word together into one mark
        LostCase{"blurred_words", 255, 0, false, {}, false, 0, 3, 1, kOrigin.x - 1, kOrigin.x + 171},
        LostCase{"too_faint", 255, 225, true, {}, false, 0, 0, 0, 0, 0},
        // a rule is no letter, and two dots are no row
        LostCase{"rule_and_dots", 255, 0, false, {}, true, 2, 0, 0, 0, 0},
        LostCase{"blank", 255, 0, false, {}, false, 0, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<LostCase>& info) { return std::string(info.param.name); });

TEST(FindLostText, EmptyImageHasNone) { EXPECT_TRUE(tarq::find_lost_text(cv::Mat(), {}).empty()); }

}  // namespace
