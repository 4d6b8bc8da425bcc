#include "engine/line_pieces.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <string>
#include <utility>
#include <vector>

namespace {

// A white 10-row crop of `width` columns with black ink over the given column
// ranges, in two of its rows: ink is the minority, as in a line of text.
cv::Mat crop_with_ink(int width, const std::vector<std::pair<int, int>>& inked) {
    cv::Mat crop(10, width, CV_8UC3, cv::Scalar(255, 255, 255));
    for (const auto& [begin, end] : inked) crop.colRange(begin, end).rowRange(4, 6).setTo(cv::Scalar(0, 0, 0));
    return crop;
}

struct Cut {
    int begin, end;
    bool after_gap;
};

}  // namespace

TEST(LinePieces, CutsInTheWidestGapOfEachWindowsSecondHalfElseAtItsEnd) {
    struct Case {
        const char* what;
        int width;
        std::vector<std::pair<int, int>> ink;
        int max_cols;
        std::vector<Cut> pieces;
    };
    const std::vector<Case> cases = {
        {"short enough: one piece", 50, {{0, 50}}, 50, {{0, 50, false}}},
        {"gaps 60-64 and 70-80: cut in the wider", 120, {{0, 60}, {64, 70}, {80, 120}}, 100,
         {{0, 75, false}, {75, 120, true}}},
        {"a gap in the first half does not count", 120, {{0, 20}, {40, 120}}, 100, {{0, 100, false}, {100, 120, false}}},
        {"solid ink: hard cuts", 250, {{0, 250}}, 100, {{0, 100, false}, {100, 200, false}, {200, 250, false}}},
        {"a blank crop is cut in its windows' blank second halves", 250, {}, 100,
         {{0, 75, false}, {75, 150, true}, {150, 250, true}}},
    };
    for (const Case& c : cases) {
        const std::vector<tarq::LinePiece> got = tarq::line_pieces(crop_with_ink(c.width, c.ink), c.max_cols);
        ASSERT_EQ(got.size(), c.pieces.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].cols.start, c.pieces[i].begin) << c.what << ", piece " << i;
            EXPECT_EQ(got[i].cols.end, c.pieces[i].end) << c.what << ", piece " << i;
            EXPECT_EQ(got[i].after_gap, c.pieces[i].after_gap) << c.what << ", piece " << i;
        }
    }
    EXPECT_THROW(tarq::line_pieces(crop_with_ink(10, {}), 0), std::invalid_argument);
}

TEST(JoinPieces, ASpaceOnlyWhereTheCutWasAGapAndNoneIsThere) {
    struct Case {
        std::vector<bool> after_gap;
        std::vector<std::string> texts;
        std::string joined;
    };
    const std::vector<Case> cases = {
        {{false, true}, {"read", "me"}, "read me"},
        {{false, false}, {"rea", "d me"}, "read me"},   // cut through a word
        {{false, true}, {"read ", "me"}, "read me"},    // the reader kept the space itself
        {{false, true, true}, {"a", "", "b"}, "a b"},   // an empty piece adds nothing
        {{false, true}, {"", "me"}, "me"},
    };
    for (const Case& c : cases) {
        std::vector<tarq::LinePiece> pieces;
        for (bool gap : c.after_gap) pieces.push_back({cv::Range(0, 1), gap});
        EXPECT_EQ(tarq::join_pieces(pieces, c.texts), c.joined);
    }
    EXPECT_THROW(tarq::join_pieces({}, {"a"}), std::invalid_argument);
}

TEST(JoinPieces, CharacterExtentsComeBackInCropColumnsWithTheSpacePutIn) {
    const std::vector<tarq::LinePiece> pieces = {{cv::Range(0, 50), false}, {cv::Range(50, 100), true}};
    const std::vector<std::vector<tarq::AlignedChar>> chars = {{{0, 10, 0.9f}, {10, 20, 0.8f}},
                                                               {{5, 10, 0.7f}, {10, 15, 0.6f}}};
    std::vector<tarq::AlignedChar> joined;
    EXPECT_EQ(tarq::join_pieces(pieces, {"ab", "cd"}, &chars, &joined), "ab cd");
    const std::vector<std::pair<float, float>> expected = {{0, 10}, {10, 20}, {20, 55}, {55, 60}, {60, 65}};
    ASSERT_EQ(joined.size(), expected.size());
    for (size_t i = 0; i < joined.size(); ++i) {
        EXPECT_FLOAT_EQ(joined[i].begin, expected[i].first) << i;
        EXPECT_FLOAT_EQ(joined[i].end, expected[i].second) << i;
    }
}
