#include "detection/text_box.h"

#include <clipper2/clipper.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace tarq {

namespace {

constexpr double kPerimeterFloor = 1e-6;
constexpr double kMiterLimit = 2.0;
constexpr int kOffsetPrecision = 2;
constexpr double kArcTolerance = 0.0;
constexpr int kMinFinalEdge = 3;  // edges must be longer than this

// Length of a - b with the differences in float and the root in double,
// truncated to whole pixels.
int edge_pixels(cv::Point a, cv::Point b) {
    const float dx = static_cast<float>(a.x) - static_cast<float>(b.x);
    const float dy = static_cast<float>(a.y) - static_cast<float>(b.y);
    return static_cast<int>(std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy));
}

// The rectangle grown by `distance` on every side, rounded corners, as integer
// points; empty when the offset yields nothing.
std::vector<cv::Point> expand(const std::array<cv::Point2f, 4>& corners, double distance) {
    Clipper2Lib::PathD path;
    for (const cv::Point2f& c : corners) path.emplace_back(c.x, c.y);
    const Clipper2Lib::PathsD grown =
        Clipper2Lib::InflatePaths(Clipper2Lib::PathsD{path}, distance, Clipper2Lib::JoinType::Round,
                                  Clipper2Lib::EndType::Polygon, kMiterLimit, kOffsetPrecision, kArcTolerance);
    std::vector<cv::Point> points;
    if (grown.empty()) return points;
    points.reserve(grown.front().size());
    for (const Clipper2Lib::PointD& p : grown.front()) {
        points.emplace_back(static_cast<int>(std::round(p.x)), static_cast<int>(std::round(p.y)));
    }
    return points;
}

// Whether boxes `first` and `second` lie in one line and overlap along it, in the
// frame of the longer box: their long sides within 10 degrees of each other,
// the other's centre off the longer one's middle line by at most half the
// lower box's height, and their extents along the line overlapping, or apart
// by less than `max_gap` times the lower box's height. Tilted neighbouring
// lines, whose bounding rectangles overlap, lie a line's height apart across
// the line.
bool overlap_in_one_line(const TextBox& first, const TextBox& second, double max_gap) {
    struct Frame {
        cv::Point2d along, centre;
        double height;
    };
    const auto frame = [](const TextBox& box) {
        const cv::Point2d p0 = box[0], p1 = box[1], p3 = box[3];
        const cv::Point2d e1 = p1 - p0, e3 = p3 - p0;
        const bool across = cv::norm(e1) >= cv::norm(e3);
        const cv::Point2d along = across ? e1 : e3;
        const cv::Point2d centre = (cv::Point2d(box[0]) + cv::Point2d(box[1]) + cv::Point2d(box[2]) + cv::Point2d(box[3])) * 0.25;
        return Frame{along / std::max(cv::norm(along), 1e-9), centre, across ? cv::norm(e3) : cv::norm(e1)};
    };
    const auto long_side = [](const TextBox& box) {
        return std::max(cv::norm(cv::Point2d(box[1] - box[0])), cv::norm(cv::Point2d(box[3] - box[0])));
    };
    const bool first_longer = long_side(first) >= long_side(second);
    const TextBox& a = first_longer ? first : second;
    const TextBox& b = first_longer ? second : first;
    const Frame fa = frame(a), fb = frame(b);
    if (std::abs(fa.along.dot(fb.along)) < std::cos(10.0 * CV_PI / 180.0)) return false;
    const cv::Point2d normal(-fa.along.y, fa.along.x);
    if (std::abs((fb.centre - fa.centre).dot(normal)) > 0.5 * std::min(fa.height, fb.height)) return false;
    const auto extent = [&](const TextBox& box) {
        double lo = std::numeric_limits<double>::max(), hi = std::numeric_limits<double>::lowest();
        for (const cv::Point& p : box) {
            const double t = cv::Point2d(p).dot(fa.along);
            lo = std::min(lo, t);
            hi = std::max(hi, t);
        }
        return std::make_pair(lo, hi);
    };
    const auto [a0, a1] = extent(a);
    const auto [b0, b1] = extent(b);
    return std::max(a0, b0) - std::min(a1, b1) < max_gap * std::min(fa.height, fb.height);
}

}  // namespace

CandidateBox min_area_box(const std::vector<cv::Point>& points) {
    const cv::RotatedRect rect = cv::minAreaRect(points);
    std::array<cv::Point2f, 4> q;
    rect.points(q.data());
    std::stable_sort(q.begin(), q.end(), [](const cv::Point2f& a, const cv::Point2f& b) { return a.x < b.x; });

    CandidateBox box;
    const bool left_down = q[1].y > q[0].y;
    const bool right_down = q[3].y > q[2].y;
    box.corners[0] = left_down ? q[0] : q[1];
    box.corners[3] = left_down ? q[1] : q[0];
    box.corners[1] = right_down ? q[2] : q[3];
    box.corners[2] = right_down ? q[3] : q[2];
    box.short_side = std::min(rect.size.width, rect.size.height);
    return box;
}

float region_score(const cv::Mat& map, const std::vector<cv::Point>& contour) {
    const int w = map.cols;
    const int h = map.rows;
    int xmin = w, ymin = h, xmax = 0, ymax = 0;
    for (const cv::Point& p : contour) {
        const int cx = std::clamp(p.x, 0, w - 1);
        const int cy = std::clamp(p.y, 0, h - 1);
        xmin = std::min(xmin, cx);
        xmax = std::max(xmax, cx);
        ymin = std::min(ymin, cy);
        ymax = std::max(ymax, cy);
    }
    if (xmax <= xmin || ymax <= ymin) return 0.0f;

    cv::Mat mask = cv::Mat::zeros(ymax - ymin + 1, xmax - xmin + 1, CV_8UC1);
    std::vector<cv::Point> shifted;
    shifted.reserve(contour.size());
    for (const cv::Point& p : contour) shifted.emplace_back(p.x - xmin, p.y - ymin);
    cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{shifted}, cv::Scalar(1), cv::LINE_8, 0, cv::Point());
    const cv::Rect region(xmin, ymin, xmax - xmin + 1, ymax - ymin + 1);
    return static_cast<float>(cv::mean(map(region), mask)[0]);
}

std::array<cv::Point2f, 4> order_corners(const std::array<cv::Point2f, 4>& corners) {
    int imin = 0, imax = 0;
    for (int i = 1; i < 4; ++i) {
        const float s = corners[i].x + corners[i].y;
        if (s < corners[imin].x + corners[imin].y) imin = i;
        if (s > corners[imax].x + corners[imax].y) imax = i;
    }
    std::vector<cv::Point2f> rest;
    for (int i = 0; i < 4; ++i) {
        if (i != imin && i != imax) rest.push_back(corners[i]);
    }
    std::array<cv::Point2f, 4> ordered;
    ordered[0] = corners[imin];
    ordered[2] = corners[imax];
    const bool later_is_right = rest[0].x - rest[0].y <= rest[1].x - rest[1].y;
    ordered[1] = later_is_right ? rest[1] : rest[0];
    ordered[3] = later_is_right ? rest[0] : rest[1];
    return ordered;
}

std::vector<TextBox> extract_boxes(const cv::Mat& map, const cv::Mat& mask, int dest_width, int dest_height,
                                   const BoxParams& params) {
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE, cv::Point(0, 0));

    const float scale_x = static_cast<float>(dest_width);
    const float scale_y = static_cast<float>(dest_height);
    const float map_w = static_cast<float>(mask.cols);
    const float map_h = static_cast<float>(mask.rows);

    std::vector<TextBox> boxes;
    for (const std::vector<cv::Point>& contour : contours) {
        const CandidateBox core = min_area_box(contour);
        if (core.short_side < static_cast<float>(params.min_box_side)) continue;
        if (region_score(map, contour) < params.box_score_min) continue;

        double area = 0.0, perimeter = 0.0;
        for (int i = 0; i < 4; ++i) {
            const cv::Point2d a = core.corners[i];
            const cv::Point2d b = core.corners[(i + 1) % 4];
            area += a.x * b.y - b.x * a.y;
            perimeter += std::hypot(b.x - a.x, b.y - a.y);
        }
        area = std::fabs(area) / 2.0;
        if (perimeter < kPerimeterFloor) continue;

        const std::vector<cv::Point> grown = expand(core.corners, area / perimeter * params.expand_ratio);
        if (grown.empty()) continue;
        const CandidateBox outer = min_area_box(grown);
        if (outer.short_side < static_cast<float>(params.min_box_side + 2)) continue;

        TextBox box;
        box.reserve(4);
        for (const cv::Point2f& c : outer.corners) {
            const float x = std::clamp(std::round(c.x / map_w * scale_x), 0.0f, scale_x);
            const float y = std::clamp(std::round(c.y / map_h * scale_y), 0.0f, scale_y);
            box.emplace_back(static_cast<int>(x), static_cast<int>(y));
        }
        boxes.push_back(std::move(box));
    }
    return boxes;
}

std::vector<TextBox> finalize_boxes(const std::vector<TextBox>& boxes, int dest_height, int dest_width) {
    std::vector<TextBox> result;
    result.reserve(boxes.size());
    for (const TextBox& box : boxes) {
        if (box.size() < 4) continue;
        std::array<cv::Point2f, 4> corners;
        for (int i = 0; i < 4; ++i) corners[i] = cv::Point2f(static_cast<float>(box[i].x), static_cast<float>(box[i].y));
        TextBox clipped;
        clipped.reserve(4);
        for (const cv::Point2f& c : order_corners(corners)) {
            clipped.emplace_back(std::clamp(static_cast<int>(c.x), 0, dest_width - 1),
                                 std::clamp(static_cast<int>(c.y), 0, dest_height - 1));
        }
        if (edge_pixels(clipped[0], clipped[1]) <= kMinFinalEdge || edge_pixels(clipped[0], clipped[3]) <= kMinFinalEdge) {
            continue;
        }
        result.push_back(std::move(clipped));
    }
    return result;
}

namespace {

// Share of the convex polygon `box` that lies inside one or more of
// `covers`, counted in whole pixels of the box's bounding rectangle: the
// covers may overlap one another, which a sum of intersections would count
// twice.
double painted_cover(const std::vector<cv::Point2f>& box, const std::vector<const std::vector<cv::Point2f>*>& covers) {
    const cv::Rect frame = cv::boundingRect(box);
    if (frame.area() <= 0) return 0.0;
    const auto shifted = [&frame](const std::vector<cv::Point2f>& quad) {
        std::vector<cv::Point> points;
        points.reserve(quad.size());
        for (const cv::Point2f& p : quad) {
            points.emplace_back(static_cast<int>(std::lround(p.x)) - frame.x, static_cast<int>(std::lround(p.y)) - frame.y);
        }
        return points;
    };
    cv::Mat inside = cv::Mat::zeros(frame.size(), CV_8UC1), under = cv::Mat::zeros(frame.size(), CV_8UC1);
    cv::fillConvexPoly(inside, shifted(box), cv::Scalar(255));
    for (const std::vector<cv::Point2f>* cover : covers) cv::fillConvexPoly(under, shifted(*cover), cv::Scalar(255));
    const int total = cv::countNonZero(inside);
    return total > 0 ? static_cast<double>(cv::countNonZero(inside & under)) / total : 0.0;
}

}  // namespace

std::vector<TextBox> drop_contained_boxes(const std::vector<TextBox>& boxes, double covered, double size_ratio) {
    // The quadrilaterals themselves, not their upright bounding rectangles: on
    // a slightly turned page the rectangle of a long line also covers the
    // start of the short line under it.
    std::vector<std::vector<cv::Point2f>> quads;
    std::vector<double> areas;
    quads.reserve(boxes.size());
    for (const TextBox& box : boxes) {
        std::vector<cv::Point2f> quad(box.begin(), box.end());
        std::vector<cv::Point2f> hull;
        cv::convexHull(quad, hull);
        areas.push_back(cv::contourArea(hull));
        quads.push_back(std::move(hull));
    }
    std::vector<TextBox> kept;
    kept.reserve(boxes.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
        bool inside = false;
        double summed = 0.0;  // over the larger boxes that reach into this one
        std::vector<const std::vector<cv::Point2f>*> covers;
        for (size_t j = 0; j < boxes.size() && !inside && areas[i] > 0.0; ++j) {
            if (j == i || areas[j] < size_ratio * areas[i]) continue;
            std::vector<cv::Point2f> common;
            const double shared = cv::intersectConvexConvex(quads[i], quads[j], common, true);
            if (shared <= 0.0) continue;
            inside = shared > covered * areas[i];
            summed += shared;
            covers.push_back(&quads[j]);
        }
        // A mark in the gap between two words, half under each of their
        // boxes, is no line of its own either.
        if (!inside && covers.size() > 1 && summed > covered * areas[i]) inside = painted_cover(quads[i], covers) > covered;
        if (!inside) kept.push_back(boxes[i]);
    }
    return kept;
}

double row_width_covered(const std::vector<TextBox>& boxes, const cv::Rect& row) {
    if (row.width <= 0) return 1.0;
    std::vector<char> under(static_cast<size_t>(row.width), 0);
    for (const TextBox& box : boxes) {
        const cv::Rect b = cv::boundingRect(box);
        for (int x = std::max(b.x, row.x); x < std::min(b.br().x, row.br().x); ++x) under[x - row.x] = 1;
    }
    return static_cast<double>(std::count(under.begin(), under.end(), 1)) / row.width;
}

std::vector<TextBox> joined_in_line(std::vector<TextBox> boxes, int dest_height, int dest_width, double max_gap) {
    // Boxes whose upright rectangles, grown by more than the gap allowed,
    // stay apart cannot be in one line: a cheap test that keeps a page of
    // hundreds of boxes from costing the full test for every pair.
    const auto reach = [max_gap](const TextBox& box) {
        const cv::Rect r = cv::boundingRect(box);
        const int grow = static_cast<int>(std::ceil((std::max(max_gap, 0.0) + 1.0) * std::min(r.width, r.height))) + 2;
        return cv::Rect(r.x - grow, r.y - grow, r.width + 2 * grow, r.height + 2 * grow);
    };
    std::vector<cv::Rect> reaches;
    for (const TextBox& box : boxes) reaches.push_back(reach(box));
    for (bool joined = true; joined;) {
        joined = false;
        for (size_t i = 0; i < boxes.size(); ++i) {
            for (size_t j = i + 1; j < boxes.size();) {
                if ((reaches[i] & reaches[j]).empty() || !overlap_in_one_line(boxes[i], boxes[j], max_gap)) {
                    ++j;
                    continue;
                }
                std::vector<cv::Point> points = boxes[i];
                points.insert(points.end(), boxes[j].begin(), boxes[j].end());
                TextBox both;
                for (const cv::Point2f& c : min_area_box(points).corners) {
                    both.emplace_back(static_cast<int>(std::lround(c.x)), static_cast<int>(std::lround(c.y)));
                }
                boxes[i] = std::move(both);
                reaches[i] = reach(boxes[i]);
                boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(j));
                reaches.erase(reaches.begin() + static_cast<std::ptrdiff_t>(j));
                joined = true;  // box i grew: another pass tries it against the boxes before it
            }
        }
    }
    return finalize_boxes(boxes, dest_height, dest_width);
}


}  // namespace tarq
