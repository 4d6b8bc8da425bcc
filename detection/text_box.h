// Text boxes: the quadrilaterals the detector finds, and the pure geometry that
// turns a probability map into them.
//
// Coordinates are pixels, x to the right and y downwards. Map coordinates are
// those of the detector's probability map (W2 columns x H2 rows); image
// coordinates are those of the image handed to the detector (W0 x H0).
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <vector>

namespace tarq {

// Four integer corners in image pixels. In every box the detector returns:
// 0 <= x <= W0-1 and 0 <= y <= H0-1; corner order as order_corners() gives it
// (top-left, top-right, bottom-right, bottom-left for an upright box); edges
// 0-1 and 0-3 at least 4 pixels long.
using TextBox = std::vector<cv::Point>;

// A minimum-area rectangle: corners upper-left, upper-right, lower-right,
// lower-left for an upright rectangle, and the shorter of its two sides.
struct CandidateBox {
    std::array<cv::Point2f, 4> corners;
    float short_side = 0.0f;
};

// Tuning of box extraction; the defaults are the engine's measured choices.
// The expansion must carry the box past the marks above and below the letters
// and the final punctuation, which the model's text core leaves out.
struct BoxParams {
    int min_box_side = 3;         // smallest short side of a contour's rectangle
    float box_score_min = 0.6f;   // smallest mean probability of a region
    double expand_ratio = 2.0;    // offset distance = area / perimeter * ratio
};

// Minimum-area rectangle of `points` (at least one point).
CandidateBox min_area_box(const std::vector<cv::Point>& points);

// Mean of `map` (CV_32FC1) over the filled polygon `contour`, computed inside
// the contour's bounding rectangle clamped to the map. 0 for a region one row
// or one column wide.
float region_score(const cv::Mat& map, const std::vector<cv::Point>& contour);

// Corners reordered: 0 = smallest x+y, 2 = largest (earliest index on ties);
// of the other two, 1 has the larger x-y (the later one on a tie), 3 the other.
std::array<cv::Point2f, 4> order_corners(const std::array<cv::Point2f, 4>& corners);

// One candidate box per contour of `mask` that passes the size and score tests,
// expanded outward with rounded corners and scaled from map coordinates to a
// dest_width x dest_height image. `map` is CV_32FC1, `mask` CV_8UC1 (0/255) of
// the same size. Corners in min_area_box order; boxes in contour order. An
// empty mask gives an empty list.
std::vector<TextBox> extract_boxes(const cv::Mat& map, const cv::Mat& mask, int dest_width, int dest_height,
                                   const BoxParams& params = BoxParams());

// Orders each box's corners, clips them to the image and drops boxes whose
// 0-1 or 0-3 edge is shorter than 4 pixels. Order of the survivors is kept.
std::vector<TextBox> finalize_boxes(const std::vector<TextBox>& boxes, int dest_height, int dest_width);

// Drops every box of which more than `covered` of the area lies inside a box
// at least `size_ratio` times its area, or inside several such boxes together:
// a mark or a dot that the model scored apart from the line it belongs to (or
// in the gap between two words of it), which would otherwise be read as a
// line of its own. Order of the survivors is kept.
std::vector<TextBox> drop_contained_boxes(const std::vector<TextBox>& boxes, double covered = 0.5,
                                          double size_ratio = 4.0);

// `boxes` with every two that overlap along one line, or lie in it less than
// `max_gap` times the lower one's height apart, joined into the smallest
// rectangle around both, then finalised as finalize_boxes does. Two boxes are
// in one line when, in the frame of the one with the longer long side, the
// long sides are within 10 degrees of each other and the other's centre lies
// off its middle line by at most half the lower box's height. A detector that
// boxes a line in two overlapping parts would have their shared words read
// twice; one that boxes it in parts apart, at a wide word space, gives one
// line as several and loses a mark between them. Neighbouring lines, tilted
// or not, lie a line's height apart across the line and stay apart. The
// order of the boxes left is kept; a box joined takes the place of the first
// of its parts.
std::vector<TextBox> joined_in_line(std::vector<TextBox> boxes, int dest_height, int dest_width, double max_gap = 0.0);

// Share (0-1) of the columns of `row` that lie under the bounding rectangle of
// at least one of `boxes`, each column counted once. An empty row gives 1.
double row_width_covered(const std::vector<TextBox>& boxes, const cv::Rect& row);

}  // namespace tarq
