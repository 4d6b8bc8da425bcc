// Pure geometry of the pipeline: detector input sizes, text boxes from a
// probability map, reading order, line crops and annotation helpers. No model
// is loaded here.
#include "detection/text_box.h"
#include "detection/text_detector.h"
#include "engine/layout.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using tarq::CandidateBox;
using tarq::FloatBox;
using tarq::TextBox;

using Quad = std::array<cv::Point2f, 4>;

constexpr float kCornerTolerance = 1e-3f;

void expect_quad_near(const Quad& actual, const Quad& expected, const std::string& context) {
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(actual[i].x, expected[i].x, kCornerTolerance) << context << ", corner " << i;
        EXPECT_NEAR(actual[i].y, expected[i].y, kCornerTolerance) << context << ", corner " << i;
    }
}

// Truncated Euclidean length, the way box edges are measured.
int edge_pixels(cv::Point a, cv::Point b) {
    return static_cast<int>(std::hypot(static_cast<double>(a.x - b.x), static_cast<double>(a.y - b.y)));
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

// A probability map with `value` over the inclusive pixel rectangle
// [x0, x1] x [y0, y1] and 0 elsewhere, and the matching 0/255 mask.
struct MapAndMask {
    cv::Mat map;
    cv::Mat mask;
};

MapAndMask filled_region(cv::Size size, int x0, int y0, int x1, int y1, float value) {
    MapAndMask m{cv::Mat::zeros(size, CV_32FC1), cv::Mat::zeros(size, CV_8UC1)};
    const cv::Rect r(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
    m.map(r).setTo(value);
    m.mask(r).setTo(255);
    return m;
}

// ---------------------------------------------------------------------------
// detector_input_size

struct InputSizeCase {
    const char* name;
    int height;
    int width;
    int rows;  // expected model input rows (H1)
    int cols;  // expected model input columns (W1)
};
void PrintTo(const InputSizeCase& c, std::ostream* os) { *os << c.name; }

class DetectorInputSize : public ::testing::TestWithParam<InputSizeCase> {};

TEST_P(DetectorInputSize, SnapsToMultiplesOf32AfterScaling) {
    const InputSizeCase& c = GetParam();
    const cv::Size size = tarq::detector_input_size(c.height, c.width, 960);
    EXPECT_EQ(size.height, c.rows);
    EXPECT_EQ(size.width, c.cols);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, DetectorInputSize,
    ::testing::Values(
        // 1080 * 0.5 / 32 = 16.875 -> 17
        InputSizeCase{"w1920_h1080", 1080, 1920, 544, 960},
        InputSizeCase{"w1280_h720", 720, 1280, 544, 960},
        // ratio 960/2000 in float; 500 * ratio / 32 must come out as 7.5 and round up
        InputSizeCase{"w2000_h500", 500, 2000, 256, 960},
        // portrait: the height is the longer side; 3000 * 0.24 / 32 = 22.5 -> 23
        InputSizeCase{"w3000_h4000", 4000, 3000, 960, 736},
        InputSizeCase{"w640_h480_unscaled", 480, 640, 480, 640},
        // exactly the limit is not scaled
        InputSizeCase{"w960_h540_at_limit", 540, 960, 544, 960},
        // not scaled, but snapped: 50/32 -> 2, 100/32 -> 3
        InputSizeCase{"w100_h50", 50, 100, 64, 96},
        // 15/32 rounds to 0, the minimum side of 32 applies
        InputSizeCase{"w300_h15", 15, 300, 32, 288},
        // 48/32 = 1.5 rounds away from zero
        InputSizeCase{"h48_side", 48, 200, 64, 192},
        InputSizeCase{"w48_side", 200, 48, 192, 64},
        // a 40x16 image is padded to 40x32 before the size is computed
        InputSizeCase{"padded_w40_h32", 32, 40, 32, 32}),
    [](const ::testing::TestParamInfo<InputSizeCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// second_look_scale, tile_starts

struct SecondLookCase {
    const char* name;
    double first_scale;
    double median_height;  // model-input pixels, 0 when nothing was found
    double pixels;
    double expected;       // 0: no second look
};
void PrintTo(const SecondLookCase& c, std::ostream* os) { *os << c.name; }

class SecondLookScale : public ::testing::TestWithParam<SecondLookCase> {};

TEST_P(SecondLookScale, LooksCloserOnlyAtSmallPrint) {
    const SecondLookCase& c = GetParam();
    EXPECT_NEAR(tarq::second_look_scale(c.first_scale, c.median_height, c.pixels, tarq::DetectionParams()),
                c.expected, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecondLookScale,
    ::testing::Values(
        SecondLookCase{"lines_high_enough", 1.0, 24.0, 1e6, 0.0},
        SecondLookCase{"small_print_upscaled", 1.0, 14.0, 1e6, 40.0 / 14.0},
        SecondLookCase{"at_the_threshold_no_look", 1.0, 16.0, 1e6, 0.0},
        SecondLookCase{"upscale_capped", 1.0, 4.0, 1e5, 3.0},
        // 8000 x 8000 scaled to 960: the closer look is bounded by the pixel budget
        SecondLookCase{"large_page_within_budget", 0.12, 4.0, 64e6, std::sqrt(24.0 / 64.0)},
        SecondLookCase{"nothing_found_large_page", 0.12, 0.0, 64e6, std::sqrt(24.0 / 64.0)},
        SecondLookCase{"nothing_found_small_image", 1.0, 0.0, 1e5, 0.0},
        // the budget allows a closer look that would make the lines less than
        // 1.25 times higher: skipped
        SecondLookCase{"not_worth_it", 0.5, 10.0, 80e6, 0.0}),
    [](const ::testing::TestParamInfo<SecondLookCase>& info) { return std::string(info.param.name); });

struct TileCase {
    const char* name;
    int extent, tile, overlap;
    std::vector<int> starts;
};
void PrintTo(const TileCase& c, std::ostream* os) { *os << c.name; }

class TileStarts : public ::testing::TestWithParam<TileCase> {};

TEST_P(TileStarts, CoverWithOverlap) {
    const TileCase& c = GetParam();
    const std::vector<int> starts = tarq::tile_starts(c.extent, c.tile, c.overlap);
    EXPECT_EQ(starts, c.starts);
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts.front(), 0);
    if (c.extent > c.tile) {
        EXPECT_EQ(starts.back() + c.tile, c.extent);
    }
    for (size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i - 1] + c.tile - starts[i], c.overlap);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TileStarts,
    ::testing::Values(TileCase{"fits", 1000, 1024, 128, {0}},
                      TileCase{"exactly_one", 1024, 1024, 128, {0}},
                      TileCase{"two", 1600, 1024, 128, {0, 576}},
                      TileCase{"three_even", 2048, 1024, 128, {0, 512, 1024}},
                      TileCase{"four_spread", 3000, 1024, 128, {0, 658, 1317, 1976}}),
    [](const ::testing::TestParamInfo<TileCase>& info) { return std::string(info.param.name); });

struct TileSizeCase {
    const char* name;
    cv::Size input;
    int tile_side;
    double tile_pixels;
    cv::Size expected;
};
void PrintTo(const TileSizeCase& c, std::ostream* os) { *os << c.name; }

class TileSize : public ::testing::TestWithParam<TileSizeCase> {};

TEST_P(TileSize, BoundedBySideAndArea) {
    const TileSizeCase& c = GetParam();
    tarq::DetectionParams params;
    params.tile_side = c.tile_side;
    params.tile_pixels = c.tile_pixels;
    EXPECT_EQ(tarq::tile_size(c.input, params), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TileSize,
    ::testing::Values(
        // an A4 page's first look with its border: one tile
        TileSizeCase{"first_look_whole", {768, 1024}, 1024, 1024.0 * 768.0, {768, 1024}},
        TileSizeCase{"large_input_fewer_rows", {3000, 4000}, 1024, 1024.0 * 768.0, {1024, 768}},
        TileSizeCase{"square_when_the_area_allows", {3000, 4000}, 1024, 1024.0 * 1024.0, {1024, 1024}},
        TileSizeCase{"side_rounded_to_32", {3000, 4000}, 1000, 1.0e7, {992, 992}},
        TileSizeCase{"rows_never_below_overlap_and_32", {3000, 4000}, 1024, 1.0e5, {1024, 160}},
        TileSizeCase{"small_input_itself", {100, 60}, 1024, 1024.0 * 768.0, {100, 60}}),
    [](const ::testing::TestParamInfo<TileSizeCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// order_corners

struct OrderCase {
    const char* name;
    Quad input;
    Quad expected;
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class OrderCorners : public ::testing::TestWithParam<OrderCase> {};

TEST_P(OrderCorners, GivesTextBoxOrder) {
    const OrderCase& c = GetParam();
    expect_quad_near(tarq::order_corners(c.input), c.expected, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrderCorners,
    ::testing::Values(
        // sums 5, 5, 15, 15: the first of each tied pair wins
        OrderCase{"diamond_ties_keep_input_order",
                  {{{0, 5}, {5, 0}, {10, 5}, {5, 10}}},
                  {{{0, 5}, {5, 0}, {10, 5}, {5, 10}}}},
        // rectangle turned by about 27 degrees, given starting at its bottom-right corner
        OrderCase{"rotated_rectangle",
                  {{{40, 40}, {0, 20}, {50, 20}, {10, 0}}},
                  {{{10, 0}, {50, 20}, {40, 40}, {0, 20}}}},
        OrderCase{"rotated_the_other_way",
                  {{{10, 40}, {40, 0}, {0, 20}, {50, 20}}},
                  {{{0, 20}, {40, 0}, {50, 20}, {10, 40}}}},
        // the two middle corners have equal x - y: the later one becomes corner 1
        OrderCase{"equal_differences_later_is_corner_1",
                  {{{0, 0}, {3, 3}, {4, 4}, {10, 10}}},
                  {{{0, 0}, {4, 4}, {10, 10}, {3, 3}}}},
        // all sums 10: corner 0 is also corner 2, and of the three others only
        // the first two are used
        OrderCase{"all_sums_equal",
                  {{{0, 10}, {10, 0}, {5, 5}, {3, 7}}},
                  {{{0, 10}, {10, 0}, {0, 10}, {5, 5}}}}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

TEST(OrderCornersPermutations, EveryPermutationOfAnUprightBoxGivesTlTrBrBl) {
    const Quad upright{{{10, 20}, {50, 20}, {50, 40}, {10, 40}}};
    std::array<int, 4> index{0, 1, 2, 3};
    int permutations = 0;
    do {
        Quad shuffled;
        for (int i = 0; i < 4; ++i) shuffled[i] = upright[index[i]];
        expect_quad_near(tarq::order_corners(shuffled), upright,
                         "permutation " + std::to_string(index[0]) + std::to_string(index[1]) +
                             std::to_string(index[2]) + std::to_string(index[3]));
        ++permutations;
    } while (std::next_permutation(index.begin(), index.end()));
    EXPECT_EQ(permutations, 24);
}

// ---------------------------------------------------------------------------
// min_area_box

struct MinAreaCase {
    const char* name;
    std::vector<cv::Point> points;
    Quad corners;  // A, B, C, D
    float short_side;
};
void PrintTo(const MinAreaCase& c, std::ostream* os) { *os << c.name; }

class MinAreaBox : public ::testing::TestWithParam<MinAreaCase> {};

TEST_P(MinAreaBox, CornersAndShortSide) {
    const MinAreaCase& c = GetParam();
    const CandidateBox box = tarq::min_area_box(c.points);
    expect_quad_near(box.corners, c.corners, c.name);
    EXPECT_NEAR(box.short_side, c.short_side, kCornerTolerance);
}

const Quad kUpright{{{10, 20}, {50, 20}, {50, 40}, {10, 40}}};
const Quad kTiltedDown{{{10, 0}, {50, 20}, {40, 40}, {0, 20}}};  // top edge falls to the right
const Quad kTiltedUp{{{0, 20}, {40, 0}, {50, 20}, {10, 40}}};    // top edge rises to the right

INSTANTIATE_TEST_SUITE_P(
    Rectangles, MinAreaBox,
    ::testing::Values(
        MinAreaCase{"upright_in_order", {{10, 20}, {50, 20}, {50, 40}, {10, 40}}, kUpright, 20.0f},
        MinAreaCase{"upright_reversed", {{10, 40}, {50, 40}, {50, 20}, {10, 20}}, kUpright, 20.0f},
        MinAreaCase{"upright_shuffled_with_inner_points",
                    {{50, 40}, {30, 30}, {10, 20}, {10, 40}, {50, 20}, {20, 25}},
                    kUpright,
                    20.0f},
        MinAreaCase{"upright_tall", {{5, 5}, {5, 45}, {15, 45}, {15, 5}}, Quad{{{5, 5}, {15, 5}, {15, 45}, {5, 45}}},
                    10.0f},
        MinAreaCase{"tilted_down", {{40, 40}, {0, 20}, {10, 0}, {50, 20}}, kTiltedDown, std::sqrt(500.0f)},
        MinAreaCase{"tilted_up", {{50, 20}, {10, 40}, {40, 0}, {0, 20}}, kTiltedUp, std::sqrt(500.0f)}),
    [](const ::testing::TestParamInfo<MinAreaCase>& info) { return std::string(info.param.name); });

TEST(MinAreaBoxDegenerate, PointsAndLinesHaveNoShortSide) {
    const std::vector<std::vector<cv::Point>> contours = {
        {{7, 9}},
        {{3, 4}, {3, 4}},
        {{0, 5}, {30, 5}},
        {{4, 0}, {4, 12}, {4, 6}},
        {{0, 0}, {10, 10}, {20, 20}},
    };
    for (const auto& contour : contours) {
        EXPECT_EQ(tarq::min_area_box(contour).short_side, 0.0f) << "contour of " << contour.size() << " points";
    }
}

// ---------------------------------------------------------------------------
// region_score

TEST(RegionScore, OneRowOrOneColumnScoresZero) {
    const cv::Mat map(20, 30, CV_32FC1, cv::Scalar(1.0f));
    const std::vector<std::vector<cv::Point>> contours = {
        {{2, 5}, {25, 5}},                   // one row
        {{3, 1}, {3, 18}, {3, 9}},           // one column
        {{-5, 2}, {-1, 8}, {-9, 14}},        // left of the map: clamps onto column 0
        {{4, 25}, {12, 40}, {20, 31}},       // below the map: clamps onto the last row
        {{8, 8}},                            // a single point
    };
    for (const auto& contour : contours) {
        EXPECT_EQ(tarq::region_score(map, contour), 0.0f) << "first point " << contour.front();
    }
}

TEST(RegionScore, AveragesOverThePolygonOnly) {
    // A right triangle whose hypotenuse is an exact diagonal, so its filled
    // pixels are x + y <= 20. Values outside the triangle (still inside its
    // bounding rectangle) and outside the rectangle must not count.
    cv::Mat map(30, 30, CV_32FC1);
    double sum = 0.0;
    int count = 0;
    for (int y = 0; y < map.rows; ++y) {
        for (int x = 0; x < map.cols; ++x) {
            float v;
            if (x <= 20 && y <= 20 && x + y <= 20) {
                v = 0.5f + 0.02f * static_cast<float>((x * 7 + y * 3) % 25);
                sum += v;
                ++count;
            } else {
                v = x <= 20 && y <= 20 ? 0.0f : 7.0f;
            }
            map.at<float>(y, x) = v;
        }
    }
    const std::vector<cv::Point> triangle{{0, 0}, {20, 0}, {0, 20}};
    EXPECT_NEAR(tarq::region_score(map, triangle), sum / count, 1e-5);
}

TEST(RegionScore, ContourReachingOutsideTheMapIsClampedToIt) {
    cv::Mat map(20, 20, CV_32FC1, cv::Scalar(0.0f));
    map(cv::Rect(0, 0, 10, 10)).setTo(0.9f);
    const std::vector<cv::Point> square{{-5, -5}, {9, -5}, {9, 9}, {-5, 9}};
    EXPECT_NEAR(tarq::region_score(map, square), 0.9f, 1e-6);
}

TEST(RegionScore, ExactlyPointEightStaysPointEight) {
    const cv::Mat map(40, 60, CV_32FC1, cv::Scalar(0.8f));
    const std::vector<cv::Point> rect{{5, 5}, {50, 5}, {50, 30}, {5, 30}};
    EXPECT_EQ(tarq::region_score(map, rect), 0.8f);
}

// ---------------------------------------------------------------------------
// extract_boxes

// The arithmetic below is worked with these parameters, not the engine's
// defaults, so that the examples stay small round numbers.
const tarq::BoxParams kWorkedParams{3, 0.8f, 1.5};

TEST(ExtractBoxes, EmptyMaskGivesNoBox) {
    const cv::Mat map(64, 96, CV_32FC1, cv::Scalar(0.5f));
    const cv::Mat mask = cv::Mat::zeros(64, 96, CV_8UC1);
    EXPECT_TRUE(tarq::extract_boxes(map, mask, 192, 128).empty());
    EXPECT_TRUE(tarq::finalize_boxes(tarq::extract_boxes(map, mask, 192, 128), 128, 192).empty());
}

TEST(ExtractBoxes, CoreOf100By20GrowsBy12Point5OnEachSide) {
    // 101 x 21 mask pixels: the contour's rectangle runs from (50, 40) to
    // (150, 60), area 2000, perimeter 240, so the offset is 12.5.
    const MapAndMask m = filled_region({300, 120}, 50, 40, 150, 60, 1.0f);
    const std::vector<TextBox> boxes = tarq::extract_boxes(m.map, m.mask, 300, 120, kWorkedParams);
    ASSERT_EQ(boxes.size(), 1u);
    const TextBox& b = boxes[0];
    ASSERT_EQ(b.size(), 4u);
    const std::array<cv::Point2f, 4> expected{{{37.5f, 27.5f}, {162.5f, 27.5f}, {162.5f, 72.5f}, {37.5f, 72.5f}}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(b[i].x, expected[i].x, 1.0) << "corner " << i;
        EXPECT_NEAR(b[i].y, expected[i].y, 1.0) << "corner " << i;
    }
    EXPECT_NEAR(edge_pixels(b[0], b[1]), 125, 1);
    EXPECT_NEAR(edge_pixels(b[0], b[3]), 45, 1);
}

TEST(ExtractBoxes, MapsCornersFromMapToImagePixels) {
    // Core (106, 56)-(146, 66): 40 x 10, offset 400 / 100 * 1.5 = 6, so the
    // expanded rectangle is (100, 50)-(152, 72) in a 960 x 544 map. Scaled to
    // 1920 x 1080: x doubles, y = round(y / 544 * 1080).
    const MapAndMask m = filled_region({960, 544}, 106, 56, 146, 66, 1.0f);
    const std::vector<TextBox> boxes = tarq::extract_boxes(m.map, m.mask, 1920, 1080, kWorkedParams);
    ASSERT_EQ(boxes.size(), 1u);
    const TextBox expected{{200, 99}, {304, 99}, {304, 143}, {200, 143}};
    EXPECT_EQ(boxes[0], expected);
    EXPECT_EQ(tarq::finalize_boxes(boxes, 1080, 1920), std::vector<TextBox>{expected});
}

TEST(ExtractBoxes, ClampsToTheImageAndFinalizeClipsInside) {
    // Two 40 x 10 cores (offset 6) in the corners of a 100 x 50 map: one grows
    // past the top-left, the other past the bottom-right.
    MapAndMask m = filled_region({100, 50}, 0, 0, 40, 10, 1.0f);
    const MapAndMask other = filled_region({100, 50}, 59, 39, 99, 49, 1.0f);
    m.map += other.map;
    m.mask |= other.mask;

    std::vector<TextBox> boxes = tarq::extract_boxes(m.map, m.mask, 100, 50, kWorkedParams);
    ASSERT_EQ(boxes.size(), 2u);
    std::sort(boxes.begin(), boxes.end(), [](const TextBox& a, const TextBox& b) { return a[0].x < b[0].x; });
    // extract_boxes clamps to [0, W] x [0, H], both ends included
    EXPECT_EQ(boxes[0], (TextBox{{0, 0}, {46, 0}, {46, 16}, {0, 16}}));
    EXPECT_EQ(boxes[1], (TextBox{{53, 33}, {100, 33}, {100, 50}, {53, 50}}));

    const std::vector<TextBox> final_boxes = tarq::finalize_boxes(boxes, 50, 100);
    ASSERT_EQ(final_boxes.size(), 2u);
    EXPECT_EQ(final_boxes[0], (TextBox{{0, 0}, {46, 0}, {46, 16}, {0, 16}}));
    EXPECT_EQ(final_boxes[1], (TextBox{{53, 33}, {99, 33}, {99, 49}, {53, 49}}));
}

// ---------------------------------------------------------------------------
// joined_in_line

TextBox upright_box(int x0, int y0, int x1, int y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

// A box `length` x `height` around `centre`, turned by `degrees`.
TextBox turned_box(cv::Point2f centre, float length, float height, float degrees) {
    cv::Point2f corners[4];
    cv::RotatedRect(centre, cv::Size2f(length, height), degrees).points(corners);
    TextBox box;
    for (const cv::Point2f& c : corners) box.emplace_back(static_cast<int>(std::lround(c.x)), static_cast<int>(std::lround(c.y)));
    return tarq::finalize_boxes({box}, 400, 600).at(0);
}

struct JoinCase {
    const char* name;
    std::vector<TextBox> boxes;
    std::vector<cv::Rect> expected;  // bounding rectangles of the boxes left, in order
    double max_gap = 0.0;
};
void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }

class JoinedInLine : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinedInLine, JoinsOnlyOverlappingPartsOfOneLine) {
    const JoinCase& c = GetParam();
    const std::vector<TextBox> joined = tarq::joined_in_line(c.boxes, 400, 600, c.max_gap);
    ASSERT_EQ(joined.size(), c.expected.size());
    for (size_t i = 0; i < joined.size(); ++i) {
        EXPECT_EQ(joined[i].size(), 4u);
        const cv::Rect bounds = cv::boundingRect(joined[i]);
        EXPECT_NEAR(bounds.x, c.expected[i].x, 1) << i;
        EXPECT_NEAR(bounds.y, c.expected[i].y, 1) << i;
        EXPECT_NEAR(bounds.br().x, c.expected[i].br().x, 1) << i;
        EXPECT_NEAR(bounds.br().y, c.expected[i].br().y, 1) << i;
    }
}

const TextBox kTiltedA = turned_box({300, 100}, 400, 20, 8.0f);
const TextBox kTiltedB = turned_box({300, 128}, 400, 20, 8.0f);

INSTANTIATE_TEST_SUITE_P(
    Cases, JoinedInLine,
    ::testing::Values(
        // a line boxed in two parts that share a word
        JoinCase{"overlapping_parts", {upright_box(8, 19, 260, 32), upright_box(236, 17, 480, 34)},
                 {cv::Rect(cv::Point(8, 17), cv::Point(481, 35))}},
        JoinCase{"apart_in_one_line", {upright_box(10, 20, 100, 40), upright_box(120, 20, 200, 40)},
                 {cv::Rect(cv::Point(10, 20), cv::Point(101, 41)), cv::Rect(cv::Point(120, 20), cv::Point(201, 41))}},
        // tilted neighbours whose bounding rectangles overlap by most of their height
        JoinCase{"tilted_neighbour_lines", {kTiltedA, kTiltedB},
                 {cv::boundingRect(kTiltedA), cv::boundingRect(kTiltedB)}},
        // a word as high as it is wide on the next line, touching the line above
        JoinCase{"word_under_a_line", {upright_box(10, 10, 300, 40), upright_box(10, 40, 50, 80)},
                 {cv::Rect(cv::Point(10, 10), cv::Point(301, 41)), cv::Rect(cv::Point(10, 40), cv::Point(51, 81))}},
        // with a gap allowed: parts 8 px apart in a line 20 px high join, and
        // so does a third part that only the joined box reaches
        JoinCase{"parts_within_the_gap", {upright_box(10, 20, 100, 40), upright_box(108, 20, 200, 40)},
                 {cv::Rect(cv::Point(10, 20), cv::Point(201, 41))}, 0.5},
        JoinCase{"chain_of_parts", {upright_box(300, 20, 400, 40), upright_box(10, 20, 100, 40),
                                    upright_box(108, 20, 200, 40), upright_box(206, 20, 294, 40)},
                 {cv::Rect(cv::Point(10, 20), cv::Point(401, 41))}, 0.5},
        JoinCase{"parts_a_gutter_apart", {upright_box(10, 20, 100, 40), upright_box(112, 20, 200, 40)},
                 {cv::Rect(cv::Point(10, 20), cv::Point(101, 41)), cv::Rect(cv::Point(112, 20), cv::Point(201, 41))}, 0.5},
        JoinCase{"tilted_neighbour_lines_with_a_gap", {kTiltedA, kTiltedB},
                 {cv::boundingRect(kTiltedA), cv::boundingRect(kTiltedB)}, 0.5},
        // the next line's first word, below the end of this one
        JoinCase{"next_line_below_the_gap", {upright_box(10, 10, 300, 30), upright_box(305, 32, 360, 52)},
                 {cv::Rect(cv::Point(10, 10), cv::Point(301, 31)), cv::Rect(cv::Point(305, 32), cv::Point(361, 53))}, 0.5}),
    [](const ::testing::TestParamInfo<JoinCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// row_width_covered: how much of a row of lost text the closer look boxed

struct SpanCase {
    const char* name;
    std::vector<TextBox> boxes;
    double covered;
};
void PrintTo(const SpanCase& c, std::ostream* os) { *os << c.name; }

class RowWidthCovered : public ::testing::TestWithParam<SpanCase> {};

TEST_P(RowWidthCovered, CountsEachColumnOnce) {
    const SpanCase& c = GetParam();
    EXPECT_DOUBLE_EQ(tarq::row_width_covered(c.boxes, cv::Rect(100, 20, 200, 20)), c.covered);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RowWidthCovered,
    ::testing::Values(SpanCase{"none", {}, 0.0},
                      // a word of the line: bounding rectangles end one past the last corner
                      SpanCase{"one_word", {upright_box(150, 22, 179, 38)}, 0.15},
                      SpanCase{"overlapping_words", {upright_box(100, 22, 149, 38), upright_box(130, 22, 199, 38)}, 0.5},
                      // only the part inside the row counts, whatever the box's rows
                      SpanCase{"reaching_past_the_row", {upright_box(0, 0, 119, 80), upright_box(280, 30, 399, 32)}, 0.2},
                      SpanCase{"whole_line", {upright_box(90, 18, 310, 42)}, 1.0}),
    [](const ::testing::TestParamInfo<SpanCase>& info) { return std::string(info.param.name); });

TEST(RowWidthCovered, EmptyRowIsCovered) { EXPECT_EQ(tarq::row_width_covered({}, cv::Rect(5, 5, 0, 10)), 1.0); }

TEST(ExtractBoxes, MapCornerAtTheRightEdgeBecomesLastColumn) {
    // A core reaching the right edge of a 960 x 544 map: its expanded corner
    // lies beyond x = 960, which maps to 1920 and is kept there by
    // extract_boxes; finalize_boxes moves it to the last column.
    const MapAndMask m = filled_region({960, 544}, 900, 0, 959, 20, 1.0f);
    const std::vector<TextBox> boxes = tarq::extract_boxes(m.map, m.mask, 1920, 1080, kWorkedParams);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0][1], cv::Point(1920, 0));
    const std::vector<TextBox> final_boxes = tarq::finalize_boxes(boxes, 1080, 1920);
    ASSERT_EQ(final_boxes.size(), 1u);
    EXPECT_EQ(final_boxes[0][1], cv::Point(1919, 0));
}

struct RegionCase {
    const char* name;
    int rows;            // height of the filled mask band, pixels (short side = rows - 1)
    float probability;   // map value inside the band
    bool kept;
};
void PrintTo(const RegionCase& c, std::ostream* os) { *os << c.name; }

class ExtractBoxesRegion : public ::testing::TestWithParam<RegionCase> {};

TEST_P(ExtractBoxesRegion, SizeAndScoreTests) {
    const RegionCase& c = GetParam();
    const MapAndMask m = filled_region({160, 40}, 20, 10, 120, 10 + c.rows - 1, c.probability);
    EXPECT_EQ(tarq::extract_boxes(m.map, m.mask, 160, 40, kWorkedParams).size(), c.kept ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Bands, ExtractBoxesRegion,
    ::testing::Values(RegionCase{"short_side_2_dropped", 3, 1.0f, false},
                      RegionCase{"short_side_3_kept", 4, 1.0f, true},
                      RegionCase{"low_score_dropped", 12, 0.5f, false},
                      RegionCase{"just_below_point_eight_dropped", 12, std::nextafter(0.8f, 0.0f), false},
                      RegionCase{"score_exactly_point_eight_kept", 12, 0.8f, true}),
    [](const ::testing::TestParamInfo<RegionCase>& info) { return std::string(info.param.name); });

TEST(ExtractBoxes, DiagonalBandNarrowerThanThreeIsDropped) {
    // Pixels with |x - y| <= 2: a diagonal band whose minimum-area rectangle is
    // 4 / sqrt(2) = 2.83 wide, though its upright bounding box is large.
    cv::Mat mask = cv::Mat::zeros(80, 80, CV_8UC1);
    for (int x = 10; x <= 60; ++x) {
        for (int y = x - 2; y <= x + 2; ++y) mask.at<uchar>(y, x) = 255;
    }
    const cv::Mat map(80, 80, CV_32FC1, cv::Scalar(1.0f));

    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    ASSERT_EQ(contours.size(), 1u);
    const float short_side = tarq::min_area_box(contours[0]).short_side;
    ASSERT_GT(short_side, 2.5f);
    ASSERT_LT(short_side, 3.0f);

    EXPECT_TRUE(tarq::extract_boxes(map, mask, 80, 80).empty());
}

struct ExpandedCase {
    const char* name;
    int rows;       // core short side = rows - 1
    double offset;  // wanted expansion distance
    bool kept;
};
void PrintTo(const ExpandedCase& c, std::ostream* os) { *os << c.name; }

class ExtractBoxesExpanded : public ::testing::TestWithParam<ExpandedCase> {};

TEST_P(ExtractBoxesExpanded, ExpandedShortSideMustReachFive) {
    // With the default ratio every core that passes the first size test grows
    // past 5, so the ratio is set to give a chosen offset. Corners are
    // rounded to whole pixels, so an offset of 0.4 leaves the core as it was.
    const ExpandedCase& c = GetParam();
    const int x0 = 20, y0 = 10, length = 100, short_side = c.rows - 1;
    const MapAndMask m = filled_region({160, 40}, x0, y0, x0 + length, y0 + short_side, 1.0f);
    const double area_per_perimeter = static_cast<double>(length) * short_side / (2.0 * (length + short_side));
    tarq::BoxParams params;
    params.expand_ratio = c.offset / area_per_perimeter;
    EXPECT_EQ(tarq::extract_boxes(m.map, m.mask, 160, 40, params).size(), c.kept ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, ExtractBoxesExpanded,
    ::testing::Values(ExpandedCase{"core_3_grown_to_5_kept", 4, 1.0, true},
                      ExpandedCase{"core_3_unchanged_dropped", 4, 0.4, false},
                      ExpandedCase{"core_4_unchanged_dropped", 5, 0.4, false},
                      ExpandedCase{"core_5_unchanged_kept", 6, 0.4, true}),
    [](const ::testing::TestParamInfo<ExpandedCase>& info) { return std::string(info.param.name); });

TEST(ExtractBoxes, OneBoxPerRegionInMinAreaCornerOrder) {
    // Every box has A, B, C, D order: upper-left, upper-right, lower-right,
    // lower-left.
    cv::Mat map = cv::Mat::zeros(120, 200, CV_32FC1);
    cv::Mat mask = cv::Mat::zeros(120, 200, CV_8UC1);
    const std::vector<cv::Rect> regions{{10, 10, 60, 12}, {100, 10, 80, 15}, {10, 60, 150, 20}};
    for (const cv::Rect& r : regions) {
        map(r).setTo(0.95f);
        mask(r).setTo(255);
    }
    const std::vector<TextBox> boxes = tarq::extract_boxes(map, mask, 200, 120);
    ASSERT_EQ(boxes.size(), regions.size());
    for (const TextBox& b : boxes) {
        ASSERT_EQ(b.size(), 4u);
        EXPECT_EQ(b[0].y, b[1].y);
        EXPECT_EQ(b[2].y, b[3].y);
        EXPECT_EQ(b[0].x, b[3].x);
        EXPECT_EQ(b[1].x, b[2].x);
        EXPECT_LT(b[0].x, b[1].x);
        EXPECT_LT(b[0].y, b[3].y);
    }
}

// ---------------------------------------------------------------------------
// finalize_boxes

struct FinalizeCase {
    const char* name;
    TextBox input;
    TextBox expected;  // empty when the box is dropped
};
void PrintTo(const FinalizeCase& c, std::ostream* os) { *os << c.name; }

class FinalizeBoxes : public ::testing::TestWithParam<FinalizeCase> {};

TEST_P(FinalizeBoxes, OrdersClipsAndFilters) {
    const FinalizeCase& c = GetParam();
    const std::vector<TextBox> result = tarq::finalize_boxes({c.input}, 40, 60);
    if (c.expected.empty()) {
        EXPECT_TRUE(result.empty());
    } else {
        ASSERT_EQ(result.size(), 1u);
        EXPECT_EQ(result[0], c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, FinalizeBoxes,
    ::testing::Values(
        FinalizeCase{"top_edge_3_dropped", {{0, 0}, {3, 0}, {3, 10}, {0, 10}}, {}},
        FinalizeCase{"top_edge_4_kept", {{0, 0}, {4, 0}, {4, 10}, {0, 10}}, {{0, 0}, {4, 0}, {4, 10}, {0, 10}}},
        FinalizeCase{"left_edge_3_dropped", {{0, 0}, {10, 0}, {10, 3}, {0, 3}}, {}},
        FinalizeCase{"left_edge_4_kept", {{0, 0}, {10, 0}, {10, 4}, {0, 4}}, {{0, 0}, {10, 0}, {10, 4}, {0, 4}}},
        // a tilted top edge of sqrt(13) = 3.61 truncates to 3
        FinalizeCase{"tilted_edge_3_61_dropped", {{10, 10}, {13, 12}, {3, 27}, {0, 25}}, {}},
        // sqrt(17) = 4.12 truncates to 4
        FinalizeCase{"tilted_edge_4_12_kept",
                     {{10, 10}, {14, 11}, {10, 27}, {6, 26}},
                     {{10, 10}, {14, 11}, {10, 27}, {6, 26}}},
        FinalizeCase{"reordered_to_tl_tr_br_bl",
                     {{5, 30}, {5, 10}, {50, 10}, {50, 30}},
                     {{5, 10}, {50, 10}, {50, 30}, {5, 30}}},
        FinalizeCase{"clipped_to_the_image",
                     {{-5, -3}, {70, -3}, {70, 45}, {-5, 45}},
                     {{0, 0}, {59, 0}, {59, 39}, {0, 39}}},
        // 4 long before clipping, 2 after: the edge test is on the clipped box
        FinalizeCase{"too_small_after_clipping", {{57, 0}, {61, 0}, {61, 10}, {57, 10}}, {}}),
    [](const ::testing::TestParamInfo<FinalizeCase>& info) { return std::string(info.param.name); });

TEST(FinalizeBoxesList, SkipsShortBoxesAndKeepsOrder) {
    const TextBox first{{30, 20}, {50, 20}, {50, 30}, {30, 30}};
    const TextBox second{{0, 0}, {20, 0}, {20, 8}, {0, 8}};
    const std::vector<TextBox> boxes{
        {},
        first,
        {{1, 1}, {30, 1}, {30, 20}},  // three corners only
        {{0, 0}, {2, 0}, {2, 2}, {0, 2}},
        second,
    };
    const std::vector<TextBox> result = tarq::finalize_boxes(boxes, 40, 60);
    EXPECT_EQ(result, (std::vector<TextBox>{first, second}));
}

TEST(FinalizeBoxesProperty, RandomBlobMapsGiveValidTextBoxes) {
    std::mt19937 rng(20240611u);
    auto uniform = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto real = [&rng](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };

    size_t total = 0;
    for (int trial = 0; trial < 50; ++trial) {
        const int map_w = uniform(32, 192), map_h = uniform(32, 192);
        cv::Mat map = cv::Mat::zeros(map_h, map_w, CV_32FC1);
        const int blobs = uniform(1, 12);
        for (int i = 0; i < blobs; ++i) {
            // blobs may hang over the edge of the map
            const cv::Point centre(uniform(-10, map_w + 10), uniform(-10, map_h + 10));
            const cv::Size axes(uniform(1, 40), uniform(1, 15));
            const float probability = real(0.6f, 1.0f);
            cv::ellipse(map, centre, axes, real(0.0f, 180.0f), 0.0, 360.0, cv::Scalar(probability), cv::FILLED);
        }
        // speckle: isolated pixels and short lines
        for (int i = 0; i < 10; ++i) {
            const cv::Point p(uniform(0, map_w - 1), uniform(0, map_h - 1));
            cv::line(map, p, p + cv::Point(uniform(0, 6), uniform(0, 6)), cv::Scalar(real(0.81f, 1.0f)));
        }
        cv::Mat mask;
        cv::threshold(map, mask, 0.8f, 1.0, cv::THRESH_BINARY);
        mask.convertTo(mask, CV_8U, 255.0);

        const int dest_w = uniform(8, 2 * map_w + 50), dest_h = uniform(8, 2 * map_h + 50);
        const std::vector<TextBox> extracted = tarq::extract_boxes(map, mask, dest_w, dest_h);
        for (const TextBox& b : extracted) {
            ASSERT_EQ(b.size(), 4u);
            for (const cv::Point& p : b) {
                EXPECT_GE(p.x, 0);
                EXPECT_LE(p.x, dest_w);
                EXPECT_GE(p.y, 0);
                EXPECT_LE(p.y, dest_h);
            }
        }
        const std::vector<TextBox> final_boxes = tarq::finalize_boxes(extracted, dest_h, dest_w);
        EXPECT_LE(final_boxes.size(), extracted.size());
        for (const TextBox& b : final_boxes) {
            ASSERT_EQ(b.size(), 4u) << "trial " << trial;
            for (const cv::Point& p : b) {
                EXPECT_GE(p.x, 0) << "trial " << trial;
                EXPECT_LE(p.x, dest_w - 1) << "trial " << trial;
                EXPECT_GE(p.y, 0) << "trial " << trial;
                EXPECT_LE(p.y, dest_h - 1) << "trial " << trial;
            }
            EXPECT_GE(edge_pixels(b[0], b[1]), 4) << "trial " << trial;
            EXPECT_GE(edge_pixels(b[0], b[3]), 4) << "trial " << trial;
        }
        total += final_boxes.size();
    }
    // the property must not hold only because nothing came out
    EXPECT_GT(total, 50u);
}

// ---------------------------------------------------------------------------
// sort_boxes

// A box whose corner 0 is `origin`, with distinct other corners, so that a box
// moved whole and a box whose corners were touched can be told apart.
FloatBox box_at(cv::Point2f origin) {
    return {origin, origin + cv::Point2f(40, 1), origin + cv::Point2f(41, 12), origin + cv::Point2f(-1, 11)};
}

struct SortCase {
    const char* name;
    std::vector<cv::Point2f> origins;  // corner 0 of each input box
    std::vector<int> order;            // expected output as input indices
};
void PrintTo(const SortCase& c, std::ostream* os) { *os << c.name; }

class SortBoxes : public ::testing::TestWithParam<SortCase> {};

TEST_P(SortBoxes, ReadingOrder) {
    const SortCase& c = GetParam();
    std::vector<FloatBox> input;
    for (const cv::Point2f& o : c.origins) input.push_back(box_at(o));
    std::vector<FloatBox> expected;
    for (int i : c.order) expected.push_back(input[i]);
    EXPECT_EQ(tarq::sort_boxes(input), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SortBoxes,
    ::testing::Values(
        SortCase{"empty", {}, {}},
        SortCase{"one_box", {{7, 3}}, {0}},
        SortCase{"same_line_swapped", {{300, 100}, {50, 105}}, {1, 0}},
        SortCase{"exactly_10_apart_not_swapped", {{300, 100}, {50, 110}}, {0, 1}},
        SortCase{"just_under_10_apart_swapped", {{300, 100}, {50, 109.99f}}, {1, 0}},
        SortCase{"top_to_bottom", {{0, 50}, {0, 10}, {0, 30}}, {1, 2, 0}},
        // the third box is compared only with its new neighbour, 16 above
        SortCase{"neighbours_only", {{200, 0}, {100, 8}, {0, 16}}, {1, 0, 2}},
        SortCase{"run_bubbled_left_to_right", {{30, 0}, {20, 4}, {10, 8}}, {2, 1, 0}},
        SortCase{"two_lines", {{400, 52}, {10, 3}, {200, 0}, {90, 50}}, {1, 2, 3, 0}}),
    [](const ::testing::TestParamInfo<SortCase>& info) { return std::string(info.param.name); });

TEST(TurnedPageOrder, ReadsAnUpsideDownPageFromItsNewTopLeft) {
    // Two lines of two words on a 400 x 200 page turned by 180 degrees: in
    // the input, the page's first word is the box at the bottom right.
    const std::vector<FloatBox> boxes{box_at({20, 20}), box_at({220, 20}), box_at({20, 150}), box_at({220, 150})};
    EXPECT_EQ(tarq::turned_page_order(boxes, 400, 200), (std::vector<std::size_t>{3, 2, 1, 0}));
    EXPECT_TRUE(tarq::turned_page_order({}, 400, 200).empty());
}

// ---------------------------------------------------------------------------
// ink_rows

struct InkCase {
    const char* name;
    int rows;
    std::vector<std::pair<int, int>> ink;  // bands of dark rows [first, last]
    int ink_level;                          // grey of the ink on a 230 background
    cv::Range expected;
};
void PrintTo(const InkCase& c, std::ostream* os) { *os << c.name; }

class InkRows : public ::testing::TestWithParam<InkCase> {};

TEST_P(InkRows, BandOfInkWithAPad) {
    const InkCase& c = GetParam();
    cv::Mat crop(c.rows, 200, CV_8UC3, cv::Scalar(230, 230, 230));
    for (const auto& [first, last] : c.ink) {
        crop(cv::Range(first, last + 1), cv::Range(20, 120)).setTo(cv::Scalar(c.ink_level, c.ink_level, c.ink_level));
    }
    const cv::Range band = tarq::ink_rows(crop);
    EXPECT_EQ(band.start, c.expected.start);
    EXPECT_EQ(band.end, c.expected.end);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InkRows,
    ::testing::Values(
        // 12 rows of ink: a pad of 2 above and below
        InkCase{"line_in_a_tall_box", 60, {{24, 35}}, 20, cv::Range(22, 38)},
        // a mark well above the letters belongs to the band
        InkCase{"mark_above_kept", 60, {{10, 12}, {24, 41}}, 20, cv::Range(5, 47)},
        InkCase{"blank_crop_whole", 40, {}, 20, cv::Range(0, 40)},
        InkCase{"faint_marks_are_not_ink", 40, {{15, 25}}, 200, cv::Range(0, 40)},
        // dropping 3 rows of 30 is not worth a new crop
        InkCase{"nearly_full_whole", 30, {{2, 26}}, 20, cv::Range(0, 30)},
        InkCase{"ink_at_the_edges_clamped", 40, {{0, 3}, {30, 39}}, 20, cv::Range(0, 40)}),
    [](const ::testing::TestParamInfo<InkCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// with_clear_ends

struct ClearEndsCase {
    const char* name;
    int cols;
    std::pair<int, int> ink;  // dark columns [first, last] on a 40-row crop
    int lead, trail;          // blank columns expected on the left and on the right
};
void PrintTo(const ClearEndsCase& c, std::ostream* os) { *os << c.name; }

class ClearEnds : public ::testing::TestWithParam<ClearEndsCase> {};

TEST_P(ClearEnds, BlankOnlyWhereInkTouchesAnEnd) {
    const ClearEndsCase& c = GetParam();
    cv::Mat crop(40, c.cols, CV_8UC3, cv::Scalar(200, 210, 220));
    crop(cv::Range(10, 30), cv::Range(c.ink.first, c.ink.second + 1)).setTo(cv::Scalar(20, 20, 20));
    const tarq::ClearedCrop out = tarq::with_clear_ends(crop);
    ASSERT_EQ(out.crop.rows, crop.rows);
    ASSERT_EQ(out.crop.cols, c.cols + c.lead + c.trail);
    EXPECT_EQ(out.lead, c.lead);
    // The crop itself sits unchanged between the blanks, which are paper-coloured.
    EXPECT_EQ(cv::norm(out.crop.colRange(c.lead, c.lead + c.cols), crop, cv::NORM_INF), 0.0);
    for (const cv::Range blank : {cv::Range(0, c.lead), cv::Range(c.lead + c.cols, out.crop.cols)}) {
        if (blank.size() == 0) continue;
        const cv::Mat paper(crop.rows, blank.size(), CV_8UC3, cv::Scalar(200, 210, 220));
        EXPECT_EQ(cv::norm(out.crop.colRange(blank), paper, cv::NORM_INF), 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClearEnds,
    ::testing::Values(ClearEndsCase{"margin_on_both_ends_unchanged", 100, {5, 90}, 0, 0},
                      // a quarter of the 40 rows
                      ClearEndsCase{"stop_at_the_right_end", 100, {5, 99}, 0, 10},
                      ClearEndsCase{"ink_at_the_left_end", 100, {0, 90}, 10, 0},
                      ClearEndsCase{"ink_across_the_whole_crop", 30, {0, 29}, 10, 10}),
    [](const ::testing::TestParamInfo<ClearEndsCase>& info) { return std::string(info.param.name); });

TEST(ClearEnds, EmptyCropStaysEmpty) {
    const tarq::ClearedCrop out = tarq::with_clear_ends(cv::Mat());
    EXPECT_TRUE(out.crop.empty());
    EXPECT_EQ(out.lead, 0);
}

// ---------------------------------------------------------------------------
// reach_cut_ink

struct ReachCase {
    const char* name;
    std::vector<cv::Rect> marks;  // dark rectangles beside the line's own ink
    int x0, x1;                   // the box's left and right ends (rows 10 to 50: 40 high)
    float want_x0, want_x1;
    int mark_grey = 20;           // the marks' grey; the paper's is about 208, the text's 20
    std::vector<cv::Rect> others = {};  // the page's other boxes
};
void PrintTo(const ReachCase& c, std::ostream* os) { *os << c.name; }

class ReachCutInk : public ::testing::TestWithParam<ReachCase> {};

// A 40-row box reaches 20 columns out, takes a mark starting within 8
// columns of its end and at most 10 wide, and follows ink it cuts up to 120
// columns out.
TEST_P(ReachCutInk, EndsMoveOutOnlyOverMarksTheyCutOrJustMiss) {
    const ReachCase& c = GetParam();
    cv::Mat image(60, 300, CV_8UC3, cv::Scalar(200, 210, 220));
    image(cv::Rect(25, 20, 115, 21)).setTo(cv::Scalar(20, 20, 20));  // the line's text
    for (const cv::Rect& mark : c.marks) image(mark).setTo(cv::Scalar::all(c.mark_grey));
    const auto corners = [](float x0, float y0, float x1, float y1) {
        return FloatBox{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    };
    std::vector<FloatBox> boxes = {corners(float(c.x0), 10.0f, float(c.x1), 50.0f)};
    for (const cv::Rect& r : c.others) {
        boxes.push_back(corners(float(r.x), float(r.y), float(r.br().x), float(r.br().y)));
    }
    const FloatBox& box = boxes[0];
    const FloatBox out = tarq::reach_cut_ink(image, boxes, 0);
    ASSERT_EQ(out.size(), 4u);
    for (int k : {0, 3}) {
        EXPECT_NEAR(out[k].x, c.want_x0, 0.01f);
        EXPECT_EQ(out[k].y, box[k].y);
    }
    for (int k : {1, 2}) {
        EXPECT_NEAR(out[k].x, c.want_x1, 0.01f);
        EXPECT_EQ(out[k].y, box[k].y);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReachCutInk,
    ::testing::Values(ReachCase{"margins_of_paper_unchanged", {}, 20, 150, 20, 150},
                      ReachCase{"stop_cut_by_the_end", {{147, 35, 6, 6}}, 20, 150, 20, 153},
                      ReachCase{"stop_just_past_the_end", {{153, 35, 4, 6}}, 20, 150, 20, 157},
                      // paler than a quarter of the crop's range, as blur leaves a full stop
                      ReachCase{"pale_stop_just_past_the_end", {{153, 35, 4, 6}}, 20, 150, 20, 157, 168},
                      ReachCase{"paper_noise_past_the_end_left_out", {{153, 35, 4, 6}}, 20, 150, 20, 150, 193},
                      ReachCase{"quote_just_before_the_start", {{14, 20, 4, 6}}, 20, 150, 14, 150},
                      ReachCase{"word_past_a_space_left_out", {{160, 20, 16, 21}}, 20, 150, 20, 150},
                      ReachCase{"wide_mark_left_out", {{152, 30, 14, 6}}, 20, 150, 20, 150},
                      ReachCase{"rule_through_the_end_left_out", {{140, 38, 160, 3}}, 20, 150, 20, 150},
                      ReachCase{"rule_past_the_far_reach_left_out", {{140, 38, 135, 3}}, 20, 150, 20, 150},
                      // the rest of a word the box ends inside, and one it starts inside
                      ReachCase{"word_cut_by_the_end", {{140, 20, 60, 21}}, 20, 150, 20, 200},
                      ReachCase{"word_cut_by_the_start", {}, 60, 150, 25, 150},
                      ReachCase{"word_cut_up_to_another_box_left_out", {{140, 20, 60, 21}}, 20, 150, 20, 150, 20,
                                {{185, 10, 40, 40}}},
                      // another row's box does not stop it
                      ReachCase{"box_of_another_row_ignored", {{140, 20, 60, 21}}, 20, 150, 20, 200, 20,
                                {{160, 52, 40, 8}}},
                      // the image ends with the box: nothing past it to look at
                      ReachCase{"ink_at_the_image_edge_unchanged", {{140, 35, 160, 6}}, 20, 300, 20, 300},
                      // a strip of 20 columns inside and 1 past: taller than wide
                      ReachCase{"ink_a_pixel_from_the_image_edge_unchanged", {{140, 35, 160, 6}}, 20, 299, 20, 299}),
    [](const ::testing::TestParamInfo<ReachCase>& info) { return std::string(info.param.name); });

TEST(ReachCutInk, TallAndMalformedBoxesComeBackAsTheyAre) {
    cv::Mat image(200, 60, CV_8UC3, cv::Scalar(255, 255, 255));
    image(cv::Rect(20, 0, 20, 200)).setTo(cv::Scalar(0, 0, 0));
    const FloatBox tall = {{20.0f, 10.0f}, {40.0f, 10.0f}, {40.0f, 190.0f}, {20.0f, 190.0f}};
    EXPECT_EQ(tarq::reach_cut_ink(image, {tall}, 0), tall);
    const FloatBox three = {{0.0f, 0.0f}, {10.0f, 0.0f}, {10.0f, 10.0f}};
    EXPECT_EQ(tarq::reach_cut_ink(image, {three}, 0), three);
}

TEST(MayEndInMark, TellsAMarkAfterTheLastLetterFromPaperAndLetters) {
    // A 40-row crop on white paper: a letter (rows 8-31) at columns 10-24, then
    // whatever `past` draws after it.
    struct Case {
        const char* name;
        cv::Rect past;
        int grey;
        bool expected;
    };
    const Case cases[] = {
        {"paper", {}, 0, false},
        {"full_stop", {30, 27, 4, 4}, 0, true},
        {"comma", {30, 27, 4, 8}, 0, true},
        {"pale_full_stop", {30, 27, 4, 4}, 200, true},  // under half the letter's contrast
        {"letter", {30, 8, 10, 24}, 0, false},
        {"narrow_letter", {30, 8, 3, 24}, 0, false},     // an l or a 1
        {"wide_low_ink", {30, 27, 20, 4}, 0, false},     // a rule, not a mark
        {"pale_paper_speck", {30, 27, 4, 4}, 245, false},
    };
    for (const Case& c : cases) {
        cv::Mat crop(40, 60, CV_8UC3, cv::Scalar(255, 255, 255));
        crop(cv::Rect(10, 8, 15, 24)).setTo(cv::Scalar(0, 0, 0));
        if (!c.past.empty()) crop(c.past).setTo(cv::Scalar(c.grey, c.grey, c.grey));
        EXPECT_EQ(tarq::may_end_in_mark(crop), c.expected) << c.name;
    }
    EXPECT_FALSE(tarq::may_end_in_mark(cv::Mat()));
    EXPECT_FALSE(tarq::may_end_in_mark(cv::Mat(40, 60, CV_8UC3, cv::Scalar(255, 255, 255))));
}

// ---------------------------------------------------------------------------
// grow_to_row

FloatBox rect_float(float x0, float y0, float x1, float y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

struct GrowCase {
    const char* name;
    std::vector<FloatBox> boxes;  // on a 300 x 100 image
    std::vector<FloatBox> want;
    std::vector<bool> grown;
};
void PrintTo(const GrowCase& c, std::ostream* os) { *os << c.name; }

class GrowToRow : public ::testing::TestWithParam<GrowCase> {};

TEST_P(GrowToRow, LowBoxesTakeTheirLinesRows) {
    const GrowCase& c = GetParam();
    std::vector<FloatBox> boxes = c.boxes;
    EXPECT_EQ(tarq::grow_to_row(boxes, cv::Size(300, 100)), c.grown);
    EXPECT_EQ(boxes, c.want);
}

// The line: rows 20-50 (30 high), so a box of at most 18 rows grows, taking
// up to 15 columns of margin at each end.
const FloatBox kLine = rect_float(10, 20, 100, 50);
const FloatBox kDash = rect_float(140, 33, 150, 37);

INSTANTIATE_TEST_SUITE_P(
    Cases, GrowToRow,
    ::testing::Values(
        GrowCase{"none", {}, {}, {}},
        GrowCase{"dash_beside_a_word", {kLine, kDash}, {kLine, rect_float(125, 20, 165, 50)}, {false, true}},
        // 20 px from the line: the margin stops half way to it
        GrowCase{"margin_halved_by_a_close_line", {kLine, rect_float(120, 33, 130, 37)},
                 {kLine, rect_float(110, 20, 145, 50)}, {false, true}},
        GrowCase{"margin_cut_at_the_image_edge", {rect_float(200, 20, 290, 50), rect_float(2, 33, 12, 37)},
                 {rect_float(200, 20, 290, 50), rect_float(0, 20, 27, 50)}, {false, true}},
        // 0.67 of the line's height: a word of short letters, read as cut
        GrowCase{"lowercase_word_unchanged", {kLine, rect_float(140, 28, 170, 48)},
                 {kLine, rect_float(140, 28, 170, 48)}, {false, false}},
        GrowCase{"centre_outside_the_line_unchanged", {kLine, rect_float(140, 52, 150, 56)},
                 {kLine, rect_float(140, 52, 150, 56)}, {false, false}},
        // more than 8 line heights (240 px) away
        GrowCase{"line_too_far_unchanged", {rect_float(0, 20, 20, 50), rect_float(270, 33, 280, 37)},
                 {rect_float(0, 20, 20, 50), rect_float(270, 33, 280, 37)}, {false, false}},
        // 10 wide and 24 high (0.8 of the line): crop_box would turn it, though
        // it is a glyph of the row
        GrowCase{"lone_narrow_glyph_beside_a_word", {kLine, rect_float(140, 22, 150, 46)},
                 {kLine, rect_float(125, 20, 165, 50)}, {false, true}},
        // a standing box is a turned line, not the row's
        GrowCase{"tall_box_is_no_line", {rect_float(10, 0, 30, 90), kDash}, {rect_float(10, 0, 30, 90), kDash},
                 {false, false}},
        GrowCase{"three_corners_ignored", {{{10, 20}, {100, 20}, {100, 50}}, kDash},
                 {{{10, 20}, {100, 20}, {100, 50}}, kDash}, {false, false}}),
    [](const ::testing::TestParamInfo<GrowCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// lone_marks

struct MarkCase {
    const char* name;
    std::vector<FloatBox> boxes;
    std::vector<cv::Rect> ink;     // dark rectangles on the paper
    std::vector<FloatBox> want;
};
void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.name; }

class LoneMarks : public ::testing::TestWithParam<MarkCase> {};

TEST_P(LoneMarks, FindsMarksInTheGapsOfARowOnly) {
    const MarkCase& c = GetParam();
    cv::Mat image(60, 400, CV_8UC3, cv::Scalar::all(220));
    for (const cv::Rect& r : c.ink) image(r).setTo(cv::Scalar::all(20));
    EXPECT_EQ(tarq::lone_marks(image, c.boxes), c.want);
}

// Two words of a row, rows 15-45 (30 high): the gap between them is looked
// at from column 108 to 292, its middle fifth being rows 24-35; a mark's
// box takes 15 columns of paper at each end.
const FloatBox kLeftWord = rect_float(20, 15, 100, 45);
const FloatBox kRightWord = rect_float(300, 15, 380, 45);
const cv::Rect kDashInk(180, 29, 15, 3);
const FloatBox kDashBox = rect_float(165, 15, 210, 44);

INSTANTIATE_TEST_SUITE_P(
    Cases, LoneMarks,
    ::testing::Values(
        MarkCase{"none", {}, {kDashInk}, {}},
        MarkCase{"dash_between_words", {kLeftWord, kRightWord}, {kDashInk}, {kDashBox}},
        // 6 columns apart (under 0.3 heights): one mark
        MarkCase{"double_dash_is_one_mark", {kLeftWord, kRightWord}, {kDashInk, {201, 29, 15, 3}},
                 {rect_float(165, 15, 231, 44)}},
        // 20 columns apart: two, each taking half the paper between them
        MarkCase{"dashes_apart_are_two_marks", {kLeftWord, kRightWord}, {kDashInk, {215, 29, 15, 3}},
                 {rect_float(165, 15, 205, 44), rect_float(205, 15, 245, 44)}},
        MarkCase{"dash_after_the_last_word", {kLeftWord}, {kDashInk}, {kDashBox}},
        // the look from the word ends at 332 (8 heights past it); the next
        // look starts past the mark it found
        MarkCase{"dashes_past_one_reach", {kLeftWord}, {{300, 29, 15, 3}, {380, 29, 15, 3}},
                 {rect_float(285, 15, 330, 44), rect_float(365, 15, 399, 44)}},
        MarkCase{"dash_before_the_first_word", {kRightWord}, {kDashInk}, {kDashBox}},
        MarkCase{"paper_alone_gives_none", {kLeftWord, kRightWord}, {}, {}},
        MarkCase{"speck_left_out", {kLeftWord, kRightWord}, {{180, 30, 3, 3}}, {}},
        // the accent of a letter of the line above, in the look's top rows
        MarkCase{"accent_of_another_line_left_out", {kLeftWord, kRightWord}, {{180, 17, 8, 4}}, {}},
        MarkCase{"stroke_through_the_look_left_out", {kLeftWord, kRightWord}, {{180, 0, 3, 40}}, {}},
        MarkCase{"texture_gives_none", {kLeftWord, kRightWord},
                 {{120, 29, 8, 3}, {140, 29, 8, 3}, {160, 29, 8, 3}, {180, 29, 8, 3}, {200, 29, 8, 3}}, {}},
        // rising 1 in 20: its row drifts 0.15 heights in 3 heights (90 columns)
        MarkCase{"slanted_word_looks_less_far", {{{20, 15}, {100, 11}, {100, 41}, {20, 45}}}, {kDashInk}, {}},
        MarkCase{"turned_box_is_not_looked_past", {rect_float(80, 0, 100, 59)}, {kDashInk}, {}}),
    [](const ::testing::TestParamInfo<MarkCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// join_marks_to_lines

struct MarkJoinCase {
    const char* name;
    std::vector<FloatBox> lines;
    std::vector<FloatBox> marks;
    std::vector<cv::Rect> ink;  // dark rectangles on the paper
    std::vector<FloatBox> want_lines;
    std::vector<FloatBox> want_marks;
};
void PrintTo(const MarkJoinCase& c, std::ostream* os) { *os << c.name; }

class JoinMarksToLines : public ::testing::TestWithParam<MarkJoinCase> {};

TEST_P(JoinMarksToLines, TakesInMarksAWordSpaceFromALine) {
    const MarkJoinCase& c = GetParam();
    cv::Mat image(60, 400, CV_8UC3, cv::Scalar::all(220));
    for (const cv::Rect& r : c.ink) image(r).setTo(cv::Scalar::all(20));
    std::vector<FloatBox> lines = c.lines, marks = c.marks;
    tarq::join_marks_to_lines(image, lines, marks);
    EXPECT_EQ(lines, c.want_lines);
    EXPECT_EQ(marks, c.want_marks);
}

// A line 30 high from column 100 to 300: a word space is under 15 columns.
const FloatBox kJoinLine = rect_float(100, 15, 300, 45);
const FloatBox kMarkBefore = rect_float(60, 15, 95, 45);
const FloatBox kMarkAfter = rect_float(305, 15, 340, 45);

INSTANTIATE_TEST_SUITE_P(
    Cases, JoinMarksToLines,
    ::testing::Values(
        // its ink ends 12 columns before the line
        MarkJoinCase{"word_before_the_line", {kJoinLine}, {kMarkBefore}, {{70, 22, 18, 14}},
                 {rect_float(60, 15, 300, 45)}, {}},
        MarkJoinCase{"word_after_the_line", {kJoinLine}, {kMarkAfter}, {{312, 22, 18, 14}},
                 {rect_float(100, 15, 340, 45)}, {}},
        // 20 columns: more than a word space, a cell of its own
        MarkJoinCase{"mark_a_gutter_away_stays", {kJoinLine}, {kMarkBefore}, {{62, 22, 18, 14}}, {kJoinLine},
                 {kMarkBefore}},
        // the line's box starts inside a word: ink runs on past the mark's
        // box, 8 columns of paper from its ink, up to the line's
        MarkJoinCase{"word_cut_by_the_line_box", {kJoinLine}, {rect_float(60, 15, 85, 45)},
                 {{66, 22, 14, 14}, {88, 22, 12, 14}}, {rect_float(60, 15, 300, 45)}, {}},
        // a row whose ink starts inside the line's box and runs on past it
        MarkJoinCase{"row_running_on_from_the_line", {kJoinLine}, {rect_float(290, 15, 340, 45)}, {{295, 22, 35, 14}},
                 {rect_float(100, 15, 340, 45)}, {}},
        MarkJoinCase{"mark_of_paper_stays", {kJoinLine}, {kMarkBefore}, {}, {kJoinLine}, {kMarkBefore}},
        // its centre (row 50) below the line's rows
        MarkJoinCase{"mark_off_the_line_rows_stays", {kJoinLine}, {rect_float(60, 40, 95, 60)}, {{70, 45, 18, 10}},
                 {kJoinLine}, {rect_float(60, 40, 95, 60)}},
        // the nearer of two lines' ends takes it
        MarkJoinCase{"nearer_line_takes_it", {rect_float(10, 15, 58, 45), kJoinLine}, {kMarkBefore}, {{75, 22, 18, 14}},
                 {rect_float(10, 15, 58, 45), rect_float(60, 15, 300, 45)}, {}},
        // a slanted line's edges run on along their own slope (1 in 20)
        MarkJoinCase{"slanted_line_runs_on_along_its_edges", {{{100, 25}, {300, 15}, {300, 45}, {100, 55}}},
                 {rect_float(60, 25, 95, 55)}, {{70, 32, 18, 14}}, {{{60, 27}, {300, 15}, {300, 45}, {60, 57}}}, {}},
        MarkJoinCase{"turned_line_takes_none", {rect_float(100, 0, 120, 59)}, {kMarkBefore}, {{70, 22, 18, 14}},
                 {rect_float(100, 0, 120, 59)}, {kMarkBefore}}),
    [](const ::testing::TestParamInfo<MarkJoinCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// join_word_spaces

struct WordSpaceCase {
    const char* name;
    std::vector<FloatBox> boxes;
    std::vector<cv::Rect> want;                   // bounding rectangles of the boxes left, in order
    std::vector<std::vector<std::size_t>> parts;  // the input positions joined into each
};
void PrintTo(const WordSpaceCase& c, std::ostream* os) { *os << c.name; }

class JoinWordSpaces : public ::testing::TestWithParam<WordSpaceCase> {};

TEST_P(JoinWordSpaces, JoinsPiecesOfALineButNotColumns) {
    const WordSpaceCase& c = GetParam();
    std::vector<FloatBox> boxes = c.boxes;
    const std::vector<std::vector<std::size_t>> parts = tarq::join_word_spaces(boxes);
    EXPECT_EQ(parts, c.parts);
    ASSERT_EQ(boxes.size(), c.want.size());
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        ASSERT_EQ(boxes[i].size(), 4u);
        const auto [left, right] = std::minmax({boxes[i][0].x, boxes[i][1].x, boxes[i][2].x, boxes[i][3].x});
        const auto [top, bottom] = std::minmax({boxes[i][0].y, boxes[i][1].y, boxes[i][2].y, boxes[i][3].y});
        EXPECT_NEAR(left, c.want[i].x, 1.0f) << i;
        EXPECT_NEAR(top, c.want[i].y, 1.0f) << i;
        EXPECT_NEAR(right, c.want[i].br().x, 1.0f) << i;
        EXPECT_NEAR(bottom, c.want[i].br().y, 1.0f) << i;
    }
}

// Rows 20 high, 30 apart: a word space may be up to 20 columns of paper.
FloatBox row_box(float x0, float x1, int row) { return rect_float(x0, 30.0f * row, x1, 30.0f * row + 20.0f); }
cv::Rect row_rect(int x0, int x1, int row) { return {x0, 30 * row, x1 - x0, 20}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, JoinWordSpaces,
    ::testing::Values(
        WordSpaceCase{"pieces_of_a_line_alone", {row_box(10, 100, 1), row_box(115, 200, 1), row_box(210, 250, 1)},
                      {row_rect(10, 250, 1)}, {{0, 1, 2}}},
        // in any order; the joined box takes the place of the first one given
        WordSpaceCase{"pieces_given_right_to_left", {row_box(115, 200, 1), row_box(10, 100, 1)},
                      {row_rect(10, 200, 1)}, {{1, 0}}},
        WordSpaceCase{"more_than_a_line_height_apart", {row_box(10, 100, 1), row_box(125, 200, 1)},
                      {row_rect(10, 100, 1), row_rect(125, 200, 1)}, {{0}, {1}}},
        // a grown box reaching into the line
        WordSpaceCase{"overlapping_a_little", {row_box(10, 100, 1), row_box(95, 200, 1)}, {row_rect(10, 200, 1)},
                      {{0, 1}}},
        // the lines above and below run through the gap: a word space
        WordSpaceCase{"word_space_inside_a_paragraph",
                      {row_box(10, 240, 0), row_box(10, 100, 1), row_box(115, 240, 1), row_box(10, 230, 2)},
                      {row_rect(10, 240, 0), row_rect(10, 240, 1), row_rect(10, 230, 2)}, {{0}, {1, 2}, {3}}},
        // the same gap in the rows above and below: a gutter
        WordSpaceCase{"two_columns_stay",
                      {row_box(10, 100, 0), row_box(115, 240, 0), row_box(10, 100, 1), row_box(115, 240, 1),
                       row_box(10, 90, 2), row_box(115, 200, 2)},
                      {row_rect(10, 100, 0), row_rect(115, 240, 0), row_rect(10, 100, 1), row_rect(115, 240, 1),
                       row_rect(10, 90, 2), row_rect(115, 200, 2)},
                      {{0}, {1}, {2}, {3}, {4}, {5}}},
        // a heading across both columns above, the gutter below
        WordSpaceCase{"columns_under_a_heading_stay",
                      {row_box(10, 240, 0), row_box(10, 100, 1), row_box(115, 240, 1), row_box(10, 100, 2),
                       row_box(115, 240, 2)},
                      {row_rect(10, 240, 0), row_rect(10, 100, 1), row_rect(115, 240, 1), row_rect(10, 100, 2),
                       row_rect(115, 240, 2)},
                      {{0}, {1}, {2}, {3}, {4}}},
        // the last row of a column: only the left column's line above it
        WordSpaceCase{"a_column_ending_stays",
                      {row_box(10, 100, 0), row_box(10, 100, 1), row_box(115, 240, 1)},
                      {row_rect(10, 100, 0), row_rect(10, 100, 1), row_rect(115, 240, 1)}, {{0}, {1}, {2}}},
        // rows meeting over less than half a height
        WordSpaceCase{"off_each_others_rows", {row_box(10, 100, 1), rect_float(110, 41, 200, 61)},
                      {row_rect(10, 100, 1), cv::Rect(110, 41, 90, 20)}, {{0}, {1}}},
        WordSpaceCase{"turned_box_stays", {row_box(10, 100, 1), rect_float(110, 10, 125, 60)},
                      {row_rect(10, 100, 1), cv::Rect(110, 10, 15, 50)}, {{0}, {1}}}),
    [](const ::testing::TestParamInfo<WordSpaceCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// unboxed_rows

// A row of `marks` letter-sized marks, 8 x 10 and 4 apart, from (x, y).
std::vector<cv::Rect> row_of_marks(int x, int y, int marks) {
    std::vector<cv::Rect> out;
    for (int k = 0; k < marks; ++k) out.emplace_back(x + 12 * k, y, 8, 10);
    return out;
}

struct RowCase {
    const char* name;
    std::vector<FloatBox> boxes;
    std::vector<std::vector<cv::Rect>> rows;  // dark marks on the paper
    std::vector<FloatBox> want;
};
void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

class UnboxedRows : public ::testing::TestWithParam<RowCase> {};

TEST_P(UnboxedRows, BoxesRowsOfInkNoBoxCovers) {
    const RowCase& c = GetParam();
    cv::Mat image(200, 400, CV_8UC3, cv::Scalar::all(220));
    for (const std::vector<cv::Rect>& row : c.rows) {
        for (const cv::Rect& r : row) image(r).setTo(cv::Scalar::all(20));
    }
    EXPECT_EQ(tarq::unboxed_rows(image, c.boxes), c.want);
}

std::vector<std::vector<cv::Rect>> rows_of_marks(int count) {
    std::vector<std::vector<cv::Rect>> rows;
    for (int k = 0; k < count; ++k) rows.push_back(row_of_marks(50, 5 + 20 * k, 3 + k));
    return rows;
}

std::vector<FloatBox> boxes_of_rows(int count, int first) {
    // Most marks first; half the marks' height (5) around them.
    std::vector<FloatBox> boxes;
    for (int k = first; k >= first - count + 1; --k) {
        const float right = 50.0f + 12.0f * static_cast<float>(k + 3 - 1) + 8.0f;
        boxes.push_back(rect_float(45, static_cast<float>(20 * k), right + 4, static_cast<float>(20 * k + 19)));
    }
    return boxes;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnboxedRows,
    ::testing::Values(
        RowCase{"paper", {}, {}, {}},
        RowCase{"a_row_no_box_covers", {}, {row_of_marks(50, 25, 5)}, {rect_float(45, 20, 110, 39)}},
        RowCase{"a_row_a_box_covers", {rect_float(40, 15, 120, 45)}, {row_of_marks(50, 25, 5)}, {}},
        RowCase{"cut_to_the_image", {}, {row_of_marks(0, 2, 5)}, {rect_float(0, 0, 60, 16)}},
        RowCase{"two_marks_are_no_row", {}, {row_of_marks(50, 25, 2)}, {}},
        RowCase{"at_most_eight_rows", {}, rows_of_marks(9), boxes_of_rows(8, 8)}),
    [](const ::testing::TestParamInfo<RowCase>& info) { return std::string(info.param.name); });

TEST(UnboxedRows, ALargeImageIsLookedAtShrunkAndItsRowsBoxedInItsPixels) {
    cv::Mat image(2000, 2400, CV_8UC3, cv::Scalar::all(220));  // 4.8 M pixels
    const cv::Rect marks(1500, 1200, 12 * 4 + 8, 10);
    for (const cv::Rect& r : row_of_marks(marks.x, marks.y, 5)) image(r).setTo(cv::Scalar::all(20));
    const std::vector<FloatBox> rows = tarq::unboxed_rows(image, {});
    ASSERT_EQ(rows.size(), 1u);
    const cv::Rect box = cv::boundingRect(rows[0]);
    EXPECT_EQ(box & marks, marks);
    EXPECT_LE(box.width, marks.width + 14);
    EXPECT_LE(box.height, marks.height + 14);
}

// ---------------------------------------------------------------------------
// drop_contained_boxes

TextBox rect_box(int x0, int y0, int x1, int y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

struct ContainedCase {
    const char* name;
    std::vector<TextBox> boxes;
    std::vector<int> kept;  // input indices
};
void PrintTo(const ContainedCase& c, std::ostream* os) { *os << c.name; }

class DropContainedBoxes : public ::testing::TestWithParam<ContainedCase> {};

TEST_P(DropContainedBoxes, KeepsLinesDropsStrayMarks) {
    const ContainedCase& c = GetParam();
    std::vector<TextBox> expected;
    for (int i : c.kept) expected.push_back(c.boxes[i]);
    EXPECT_EQ(tarq::drop_contained_boxes(c.boxes), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DropContainedBoxes,
    ::testing::Values(
        ContainedCase{"empty", {}, {}},
        ContainedCase{"mark_inside_its_line", {rect_box(0, 0, 300, 40), rect_box(100, 2, 108, 10)}, {0}},
        ContainedCase{"mark_half_outside_kept", {rect_box(0, 0, 300, 40), rect_box(100, 35, 108, 45)}, {0, 1}},
        // neighbouring lines overlap by a fifth of their height: both stay
        ContainedCase{"overlapping_lines_kept", {rect_box(0, 0, 300, 40), rect_box(0, 32, 200, 72)}, {0, 1}},
        // on a turned page the bounding rectangle of a long line holds the
        // short line under its end; the line itself does not
        ContainedCase{"short_line_under_a_slanted_long_line",
                      {{{0, 100}, {1000, 0}, {1000, 30}, {0, 130}}, rect_box(850, 35, 1000, 63)}, {0, 1}},
        // a short word wholly inside a box only 3 times its size stays
        ContainedCase{"similar_size_kept", {rect_box(0, 0, 120, 40), rect_box(10, 2, 50, 38)}, {0, 1}},
        // a mark in the gap between two words, 30 % under one's box and 40 %
        // under the other's: together they hold it
        ContainedCase{"mark_between_two_words", {rect_box(0, 0, 100, 40), rect_box(103, 0, 300, 40),
                                                  rect_box(97, 5, 107, 25)}, {0, 1}},
        // the same share under two boxes that overlap there counts once
        ContainedCase{"mark_under_two_overlapping_lines", {rect_box(0, 0, 300, 40), rect_box(0, 0, 300, 40),
                                                           rect_box(260, 25, 320, 55)}, {0, 1, 2}},
        // a short word between two others, a third of it under their boxes
        ContainedCase{"short_word_between_two_kept", {rect_box(0, 0, 100, 40), rect_box(120, 0, 300, 40),
                                                      rect_box(95, 10, 125, 30)}, {0, 1, 2}}),
    [](const ::testing::TestParamInfo<ContainedCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// crop_box

// Every pixel distinct over the region the tests crop.
cv::Mat patterned_image(int rows, int cols) {
    cv::Mat image(rows, cols, CV_8UC3);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            image.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x), static_cast<uchar>(y),
                                                  static_cast<uchar>((x * 3 + y * 5) % 256));
        }
    }
    return image;
}

FloatBox upright(float x, float y, float w, float h) { return {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}; }

struct CropCase {
    const char* name;
    FloatBox box;
    int cols;
    int rows;
};
void PrintTo(const CropCase& c, std::ostream* os) { *os << c.name; }

class CropBox : public ::testing::TestWithParam<CropCase> {};

TEST_P(CropBox, SizeAndTurn) {
    const CropCase& c = GetParam();
    const cv::Mat image = patterned_image(120, 200);
    const cv::Mat before = image.clone();
    const cv::Mat crop = tarq::crop_box(image, c.box);
    EXPECT_EQ(crop.cols, c.cols);
    EXPECT_EQ(crop.rows, c.rows);
    EXPECT_EQ(crop.type(), CV_8UC3);
    EXPECT_TRUE(same_pixels(image, before)) << "the source image was written";
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, CropBox,
    ::testing::Values(CropCase{"all_corners_equal", {{5, 5}, {5, 5}, {5, 5}, {5, 5}}, 1, 1},
                      CropCase{"ratio_exactly_1_5_turned", upright(10, 10, 20, 30), 30, 20},
                      CropCase{"ratio_below_1_5_not_turned", upright(10, 10, 20, 29), 20, 29},
                      CropCase{"wide_box", upright(40, 20, 100, 30), 100, 30},
                      // width from the longer of top (40) and bottom (60), height
                      // from the longer side edge (sqrt(500) = 22.36)
                      CropCase{"trapezoid_longer_edges", {{60, 10}, {100, 10}, {110, 30}, {50, 30}}, 60, 22},
                      // truncation, not rounding: 10.9 x 5.9 -> 10 x 5
                      CropCase{"fractional_sides_truncated", upright(3.0f, 4.0f, 10.9f, 5.9f), 10, 5}),
    [](const ::testing::TestParamInfo<CropCase>& info) { return std::string(info.param.name); });

TEST(BoxColumns, CutsAndLengthensTheEdgesByTheCropsColumns) {
    // A crop 100 columns wide (the longer, top edge); the bottom edge is 80
    // long and slanted, so each edge moves by its own share.
    const FloatBox box = {{10, 20}, {110, 20}, {100, 40}, {20, 40}};
    struct Case {
        float from, to;
        FloatBox expected;
    };
    const Case cases[] = {
        {0, 100, box},
        {60, 100, {{70, 20}, {110, 20}, {100, 40}, {68, 40}}},
        {100, 130, {{110, 20}, {140, 20}, {124, 40}, {100, 40}}},  // past the end
        {-20, 10, {{-10, 20}, {20, 20}, {28, 40}, {4, 40}}},       // before the start
    };
    for (const Case& c : cases) {
        const FloatBox got = tarq::box_columns(box, c.from, c.to);
        ASSERT_EQ(got.size(), 4u);
        for (size_t k = 0; k < 4; ++k) {
            EXPECT_NEAR(got[k].x, c.expected[k].x, 1e-4) << c.from << ".." << c.to << " corner " << k;
            EXPECT_NEAR(got[k].y, c.expected[k].y, 1e-4) << c.from << ".." << c.to << " corner " << k;
        }
    }
    const FloatBox three = {{0, 0}, {10, 0}, {10, 5}};
    EXPECT_EQ(tarq::box_columns(three, 2, 4), three);
}

TEST(ColumnsClear, OnlyABoxInTheMiddleRowsPastTheEndCounts) {
    // A line 100 x 20 at (10, 20); its columns 100-106 lie at x 110-116 past
    // its end, their middle rows at y 25-35.
    const FloatBox line = rect_float(10, 20, 110, 40);
    struct Case {
        const char* name;
        FloatBox other;
        bool clear;
    };
    const Case cases[] = {
        {"next_word", rect_float(114, 20, 150, 40), false},
        {"far_word", rect_float(120, 20, 150, 40), true},
        {"line_below", rect_float(10, 36, 150, 56), true},   // its top in the rows' margin only
        {"line_under_the_end", rect_float(10, 34, 150, 54), false},
        {"mark_of_three_corners", {{112, 28}, {115, 28}, {115, 32}}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tarq::columns_clear({line, c.other}, 0, 100, 106), c.clear) << c.name;
    }
    EXPECT_TRUE(tarq::columns_clear({line}, 0, 100, 106));
}

TEST(CropBoxContent, UprightBoxIsCopiedWithCorner0AtTopLeft) {
    const cv::Mat image = patterned_image(120, 200);
    const cv::Mat crop = tarq::crop_box(image, upright(40, 20, 100, 30));
    ASSERT_EQ(crop.size(), cv::Size(100, 30));
    EXPECT_EQ(crop.at<cv::Vec3b>(0, 0), image.at<cv::Vec3b>(20, 40));
    EXPECT_TRUE(same_pixels(crop, image(cv::Rect(40, 20, 100, 30))));
}

TEST(CropBoxContent, TallCropIsTurnedCounterClockwise) {
    const cv::Mat image = patterned_image(120, 200);
    const cv::Mat crop = tarq::crop_box(image, upright(30, 40, 20, 40));
    cv::Mat expected;
    cv::rotate(image(cv::Rect(30, 40, 20, 40)), expected, cv::ROTATE_90_COUNTERCLOCKWISE);
    ASSERT_EQ(crop.size(), cv::Size(40, 20));
    // the box's top-right pixel ends up at the crop's top-left
    EXPECT_EQ(crop.at<cv::Vec3b>(0, 0), image.at<cv::Vec3b>(40, 49));
    EXPECT_TRUE(same_pixels(crop, expected));
}

TEST(CropBoxContent, WholePixelUprightBoxesCutAsTheWarpWould) {
    // Such boxes are copied instead of warped; the copy must be the warp's
    // result to the last bit, at the image's edges too, and a box reaching
    // past them is still warped with the border replicated.
    const cv::Mat image = patterned_image(120, 200);
    for (const FloatBox& box : {upright(40, 20, 100, 30), upright(0, 0, 200, 120), upright(150, 90, 50, 30),
                                upright(7, 9, 1, 1), upright(180, 100, 40, 30), upright(-5, 10, 60, 20)}) {
        const cv::Point2f source[4] = {box[0], box[1], box[2], box[3]};
        const float w = box[1].x - box[0].x, h = box[3].y - box[0].y;
        const cv::Point2f target[4] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
        cv::Mat warped;
        cv::warpPerspective(image, warped, cv::getPerspectiveTransform(source, target, cv::DECOMP_LU),
                            cv::Size(static_cast<int>(w), static_cast<int>(h)), cv::INTER_CUBIC, cv::BORDER_REPLICATE);
        EXPECT_TRUE(same_pixels(tarq::crop_box(image, box), warped)) << box[0] << " " << w << " x " << h;
    }
}

TEST(CropBoxContent, SubPixelBoxIsResampledBicubic) {
    // A sharp step from 0 to 200 sampled half a pixel off the grid: the cubic
    // kernel overshoots beside the step, where linear interpolation could not
    // leave [0, 200].
    cv::Mat image(60, 200, CV_8UC3, cv::Scalar::all(0));
    image.colRange(90, 200).setTo(cv::Scalar::all(200));
    const cv::Mat crop = tarq::crop_box(image, upright(40.5f, 20.0f, 100.0f, 30.0f));
    ASSERT_EQ(crop.size(), cv::Size(100, 30));
    double low = 0.0, high = 0.0;
    cv::minMaxLoc(crop.reshape(1), &low, &high);
    EXPECT_GT(high, 200.0);
    EXPECT_EQ(crop.at<cv::Vec3b>(15, 49)[0], 100);  // halfway between columns 89 and 90
}

// ---------------------------------------------------------------------------
// annotated_output_path and labels

struct PathCase {
    const char* name;
    const char* input;
    const char* annotated;
    const char* expected;
};
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class AnnotatedOutputPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(AnnotatedOutputPath, DerivedOrGiven) {
    const PathCase& c = GetParam();
    EXPECT_EQ(tarq::annotated_output_path(c.input, c.annotated), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, AnnotatedOutputPath,
    ::testing::Values(PathCase{"in_directory", "scans/page.jpg", "", "scans/page_annotated.png"},
                      PathCase{"bare_name", "page.jpg", "", "page_annotated.png"},
                      PathCase{"only_last_extension_dropped", "a/b.c.tiff", "", "a/b.c_annotated.png"},
                      PathCase{"no_extension", "notes", "", "notes_annotated.png"},
                      PathCase{"absolute_always_png", "/abs/dir/img.PNG", "", "/abs/dir/img_annotated.png"},
                      PathCase{"given_path_unchanged", "scans/page.jpg", "out/result.jpg", "out/result.jpg"},
                      PathCase{"given_bare_name_unchanged", "scans/page.jpg", "x", "x"}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

struct LabelCase {
    const char* name;
    std::vector<cv::Point> corners;
    cv::Point origin;  // where the label's baseline must start
};
void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.name; }

class LabelOrigin : public ::testing::TestWithParam<LabelCase> {};

TEST_P(LabelOrigin, TwoPixelsAboveTheBoxRaisedToZero) {
    EXPECT_EQ(tarq::label_origin(GetParam().corners), GetParam().origin);
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, LabelOrigin,
    ::testing::Values(LabelCase{"touching_the_top", {{10, 0}, {60, 0}, {60, 20}, {10, 20}}, {10, 0}},
                      LabelCase{"one_pixel_from_the_top", {{10, 1}, {60, 1}, {60, 20}, {10, 20}}, {10, 0}},
                      // tilted: the bounding rectangle's top-left, not corner 0
                      LabelCase{"tilted_box", {{20, 30}, {70, 25}, {72, 40}, {22, 45}}, {20, 23}}),
    [](const ::testing::TestParamInfo<LabelCase>& info) { return std::string(info.param.name); });

// Rows and columns of `canvas` that hold any ink.
cv::Rect ink_bounds(const cv::Mat& canvas) {
    cv::Mat gray;
    cv::cvtColor(canvas, gray, cv::COLOR_BGR2GRAY);
    std::vector<cv::Point> ink;
    cv::findNonZero(gray, ink);
    return ink.empty() ? cv::Rect() : cv::boundingRect(ink);
}

cv::Rect drawn_label(const std::string& text, cv::Point origin = {20, 40}) {
    static const tarq::LabelFont font;
    cv::Mat canvas = cv::Mat::zeros(60, 200, CV_8UC3);
    font.draw(canvas, text, origin, cv::Scalar(200, 200, 0));
    return ink_bounds(canvas);
}

TEST(LabelFont, DrawsOnTheBaselineInTheLabelColour) {
    const tarq::LabelFont font;
    ASSERT_TRUE(font.has_face()) << "no label font installed (tools/setup.sh installs fonts-dejavu-core)";
    cv::Mat canvas = cv::Mat::zeros(60, 200, CV_8UC3);
    font.draw(canvas, "HA", {20, 40}, cv::Scalar(200, 200, 0));
    const cv::Rect ink = ink_bounds(canvas);
    EXPECT_NEAR(ink.x, 20, 2);
    EXPECT_EQ(ink.y + ink.height, 40);  // capitals sit on the baseline
    EXPECT_GE(ink.height, 8);
    // Full coverage gives the label colour itself; red stays 0 everywhere.
    std::vector<cv::Mat> planes;
    cv::split(canvas, planes);
    double blue_max = 0.0, red_max = 0.0;
    cv::minMaxLoc(planes[0], nullptr, &blue_max);
    cv::minMaxLoc(planes[2], nullptr, &red_max);
    EXPECT_EQ(blue_max, 200.0);
    EXPECT_EQ(red_max, 0.0);
}

TEST(LabelFont, VietnameseMarksAreDrawnNotReplaced) {
    // A mark above the capital reaches higher than the bare letter, and one
    // below reaches under the baseline; a replacement '?' would do neither.
    const cv::Rect bare = drawn_label("E");
    const cv::Rect above = drawn_label("\xe1\xbb\x84");  // U+1EC4 E with circumflex and tilde
    const cv::Rect below = drawn_label("\xe1\xba\xb8");  // U+1EB8 E with dot below
    EXPECT_LT(above.y, bare.y - 3);
    EXPECT_GT(below.y + below.height, bare.y + bare.height + 1);
}

TEST(LabelFont, EmptyTextDrawsNothingAndBadBytesDoNotStopTheLabel) {
    EXPECT_EQ(drawn_label("").area(), 0);
    const cv::Rect with_bad_byte = drawn_label("A\xff");
    EXPECT_GT(with_bad_byte.width, drawn_label("A").width);  // U+FFFD takes the bad byte's place
    const cv::Rect off_canvas = drawn_label("clipped", {-30, 5});
    EXPECT_EQ(off_canvas.x, 0);
}

struct Utf8Case {
    const char* name;
    std::string bytes;
    std::u32string codes;
};
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class DecodeUtf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(DecodeUtf8, OneReplacementPerBadByte) { EXPECT_EQ(tarq::decode_utf8(GetParam().bytes), GetParam().codes); }

INSTANTIATE_TEST_SUITE_P(
    Sequences, DecodeUtf8,
    ::testing::Values(Utf8Case{"ascii", "Ab 1", U"Ab 1"},
                      Utf8Case{"vietnamese", "Gi\xe1\xbb\x9d", U"Gi\u1edd"},
                      Utf8Case{"four_bytes", "\xf0\x9f\x98\x80", U"\U0001F600"},
                      Utf8Case{"truncated", "a\xe1\xbb", U"a\ufffd\ufffd"},
                      Utf8Case{"overlong", "\xc0\xaf", U"\ufffd\ufffd"},
                      Utf8Case{"surrogate", "\xed\xa0\x80", U"\ufffd\ufffd\ufffd"},
                      Utf8Case{"stray_continuation", "\x80x", U"\ufffdx"}),
    [](const ::testing::TestParamInfo<Utf8Case>& info) { return std::string(info.param.name); });

}  // namespace

TEST(BoxesTurnedBack, ABoxOfTheLyingStripLandsOnTheStandingOneInCornerOrder) {
    // A 10 x 100 strip lying down (the 100 x 10 one turned clockwise).
    const std::vector<tarq::TextBox> lying = {
        {{20, 2}, {60, 2}, {60, 7}, {20, 7}},
        {{0, 0}, {99, 0}, {99, 9}, {0, 9}},  // the whole strip
    };
    const std::vector<tarq::TextBox> expected = {
        {{2, 39}, {7, 39}, {7, 79}, {2, 79}},
        {{0, 0}, {9, 0}, {9, 99}, {0, 99}},
    };
    EXPECT_EQ(tarq::boxes_turned_back(lying, 100, 10), expected);
}

// ---------------------------------------------------------------------------
// dark_on_light

struct PolarityCase {
    const char* name;
    cv::Scalar paper, ink;  // R, G, B; ink covers a band of 12 of 40 rows
    bool inverted;
};
void PrintTo(const PolarityCase& c, std::ostream* os) { *os << c.name; }

class DarkOnLight : public ::testing::TestWithParam<PolarityCase> {};

TEST_P(DarkOnLight, OnlyLightInkIsInverted) {
    const PolarityCase& c = GetParam();
    cv::Mat crop(40, 120, CV_8UC3, c.paper);
    crop(cv::Range(14, 26), cv::Range(10, 110)).setTo(c.ink);
    const cv::Mat out = tarq::dark_on_light(crop);
    cv::Mat expected;
    if (c.inverted) cv::bitwise_not(crop, expected);
    else expected = crop;
    ASSERT_EQ(out.size(), crop.size());
    EXPECT_EQ(cv::norm(out, expected, cv::NORM_INF), 0.0);
    EXPECT_EQ(out.data == crop.data, !c.inverted);  // an unchanged crop is shared, not copied
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DarkOnLight,
    ::testing::Values(PolarityCase{"black_on_white", {255, 255, 255}, {0, 0, 0}, false},
                      PolarityCase{"white_on_dark_blue", {20, 30, 120}, {250, 250, 250}, true},
                      PolarityCase{"yellow_on_dark_green", {10, 70, 20}, {240, 220, 40}, true},
                      PolarityCase{"dark_red_on_pink", {250, 200, 200}, {120, 0, 0}, false},
                      // too faint to be ink: nothing to judge by
                      PolarityCase{"no_ink", {40, 40, 40}, {60, 60, 60}, false}),
    [](const ::testing::TestParamInfo<PolarityCase>& info) { return std::string(info.param.name); });

TEST(DarkOnLight, EmptyCropStaysEmpty) { EXPECT_TRUE(tarq::dark_on_light(cv::Mat()).empty()); }
