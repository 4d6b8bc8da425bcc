#include "engine/layout.h"

#include "detection/lost_text.h"
#include "detection/text_box.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <utility>

namespace tarq {

namespace {

constexpr float kSameLineTolerance = 10.0f;
constexpr float kTallCropRatio = 1.5f;
// reach_cut_ink: a mark past a box's end is taken in when it starts at most
// kReachGap box heights from it and is at most kReachMark wide (a full stop,
// a comma, a closing quote or bracket; a word space is wider than the gap).
constexpr float kReachGap = 0.2f;
constexpr float kReachMark = 0.25f;

float edge_length(cv::Point2f a, cv::Point2f b) {
    const double dx = a.x - b.x;
    const double dy = a.y - b.y;
    return static_cast<float>(std::sqrt(dx * dx + dy * dy));
}

cv::Rect2f bounds_of(const FloatBox& box) {
    const auto [left, right] = std::minmax({box[0].x, box[1].x, box[2].x, box[3].x});
    const auto [top, bottom] = std::minmax({box[0].y, box[1].y, box[2].y, box[3].y});
    return {left, top, right - left, bottom - top};
}

}  // namespace

std::vector<bool> grow_to_row(std::vector<FloatBox>& boxes, cv::Size size) {
    constexpr float kGrowRatio = 0.6f;
    constexpr float kRowReach = 8.0f;  // line heights between a box and its line
    std::vector<bool> grown(boxes.size(), false);
    std::vector<cv::Rect2f> bounds(boxes.size());
    std::vector<float> heights(boxes.size(), 0.0f);
    std::vector<bool> upright(boxes.size(), false);
    for (size_t i = 0; i < boxes.size(); ++i) {
        if (boxes[i].size() != 4) continue;
        bounds[i] = bounds_of(boxes[i]);
        heights[i] = edge_length(boxes[i][0], boxes[i][3]);
        upright[i] = !crop_geometry(boxes[i]).rotated;
    }
    const auto gap = [](const cv::Rect2f& a, const cv::Rect2f& b) {
        return std::max({b.x - (a.x + a.width), a.x - (b.x + b.width), 0.0f});
    };
    std::vector<FloatBox> out = boxes;
    for (size_t i = 0; i < boxes.size(); ++i) {
        if (boxes[i].size() != 4 || heights[i] <= 0.0f) continue;
        const float centre = bounds[i].y + 0.5f * bounds[i].height;
        size_t line = boxes.size();
        for (size_t j = 0; j < boxes.size(); ++j) {
            if (j == i || !upright[j]) continue;
            // Low beside the line, or a lone narrow glyph ("1", "l", "|") that
            // crop_box would turn as if it stood for a line of its own.
            if (heights[i] > kGrowRatio * heights[j] && (upright[i] || heights[i] > heights[j])) continue;
            if (centre < bounds[j].y || centre > bounds[j].y + bounds[j].height) continue;
            const float g = gap(bounds[i], bounds[j]);
            if (g <= kRowReach * heights[j] && (line == boxes.size() || g < gap(bounds[i], bounds[line]))) line = j;
        }
        if (line == boxes.size()) continue;
        const float top = bounds[line].y, bottom = bounds[line].y + bounds[line].height;
        float left = 0.5f * heights[line], right = left;
        for (size_t k = 0; k < boxes.size(); ++k) {
            if (k == i || boxes[k].size() != 4) continue;
            if (bounds[k].y > bottom || bounds[k].y + bounds[k].height < top) continue;
            const float before = bounds[i].x - (bounds[k].x + bounds[k].width);
            const float after = bounds[k].x - (bounds[i].x + bounds[i].width);
            if (before >= 0.0f) left = std::min(left, 0.5f * before);
            if (after >= 0.0f) right = std::min(right, 0.5f * after);
        }
        const float x0 = std::max(bounds[i].x - left, 0.0f);
        const float x1 = std::min(bounds[i].x + bounds[i].width + right, static_cast<float>(size.width - 1));
        const float y0 = std::max(top, 0.0f), y1 = std::min(bottom, static_cast<float>(size.height - 1));
        if (x1 <= x0 || y1 <= y0) continue;
        out[i] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
        grown[i] = true;
    }
    boxes = std::move(out);
    return grown;
}

namespace {

constexpr float kMarkInset = 0.25f;  // heights between a box, or a mark, and a look past it

// The marks lone_marks finds in columns [from, to) of `rows` of `image`
// (clipped to it), for a row `h` high: each as the columns of the image it
// covers, left to right. None for a look of under 3 x 3 pixels.
std::vector<std::pair<int, int>> marks_in_look(const cv::Mat& image, float from, float to, cv::Range rows, float h) {
    constexpr float kLeastMark = 0.15f;  // heights: a mark's longer side at least
    constexpr float kMarkGap = 0.3f;     // heights: pieces closer than this are one mark
    constexpr size_t kMostMarks = 4;
    const int x0 = std::max(static_cast<int>(std::ceil(from)), 0);
    const int x1 = std::min(static_cast<int>(std::floor(to)), image.cols);
    const int y0 = std::max(rows.start, 0), y1 = std::min(rows.end, image.rows);
    if (x1 - x0 < 3 || y1 - y0 < 3) return {};
    const cv::Rect look(x0, y0, x1 - x0, y1 - y0);
    const cv::Range middle(static_cast<int>(0.3f * look.height), static_cast<int>(std::ceil(0.7f * look.height)));
    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(ink_mask(image(look)), labels, stats, centroids, 8);
    std::vector<cv::Rect> pieces;
    for (int k = 1; k < count; ++k) {
        const cv::Rect piece(stats.at<int>(k, cv::CC_STAT_LEFT), stats.at<int>(k, cv::CC_STAT_TOP),
                             stats.at<int>(k, cv::CC_STAT_WIDTH), stats.at<int>(k, cv::CC_STAT_HEIGHT));
        if (piece.x == 0 || piece.y == 0 || piece.br().x == look.width || piece.br().y == look.height) continue;
        if (static_cast<float>(std::max(piece.width, piece.height)) < kLeastMark * h) continue;
        // A mark of the row crosses its middle; the marks of the lines above
        // and below (their accents, their descenders) reach only into its edges.
        if (piece.br().y <= middle.start || piece.y >= middle.end) continue;
        pieces.push_back(piece);
    }
    std::sort(pieces.begin(), pieces.end(), [](const cv::Rect& l, const cv::Rect& r) { return l.x < r.x; });
    std::vector<std::pair<int, int>> spans;
    for (const cv::Rect& piece : pieces) {
        if (!spans.empty() && static_cast<float>(x0 + piece.x - spans.back().second) < kMarkGap * h) {
            spans.back().second = std::max(spans.back().second, x0 + piece.br().x);
        } else {
            spans.emplace_back(x0 + piece.x, x0 + piece.br().x);
        }
    }
    if (spans.size() > kMostMarks) return {};
    return spans;
}

}  // namespace

std::vector<FloatBox> unboxed_rows(const cv::Mat& image, const std::vector<FloatBox>& boxes) {
    if (image.empty()) return {};
    // A larger image is looked at shrunk: the search holds several images of
    // its size, and its print is large enough to stay letter-sized.
    const double scale = std::min(1.0, std::sqrt(kUnboxedRowsPixels / static_cast<double>(image.total())));
    cv::Mat grey;
    cv::cvtColor(image, grey, cv::COLOR_RGB2GRAY);
    if (scale < 1.0) {
        cv::Mat shrunk;
        cv::resize(grey, shrunk, cv::Size(), scale, scale, cv::INTER_AREA);
        grey = shrunk;
    }
    std::vector<TextBox> covered;
    covered.reserve(boxes.size());
    for (const FloatBox& box : boxes) {
        TextBox corners;
        for (const cv::Point2f& p : box) corners.emplace_back(cvRound(p.x * scale), cvRound(p.y * scale));
        covered.push_back(std::move(corners));
    }
    std::vector<LostText> rows = find_lost_text(grey, covered);
    if (rows.size() > kMaxUnboxedRows) rows.resize(kMaxUnboxedRows);
    std::vector<FloatBox> out;
    for (const LostText& row : rows) {
        const cv::Rect at = row_as_line(row.bounds, row.mark_height);
        const auto down = [scale](int v) { return static_cast<int>(std::floor(v / scale)); };
        const auto up = [scale](int v) { return static_cast<int>(std::ceil(v / scale)); };
        const cv::Rect b = cv::Rect(cv::Point(down(at.x), down(at.y)), cv::Point(up(at.br().x), up(at.br().y))) &
                           cv::Rect(0, 0, image.cols, image.rows);
        if (b.width <= 0 || b.height <= 0) continue;
        const auto left = static_cast<float>(b.x), top = static_cast<float>(b.y);
        const auto right = static_cast<float>(b.br().x - 1), bottom = static_cast<float>(b.br().y - 1);
        out.push_back({{left, top}, {right, top}, {right, bottom}, {left, bottom}});
    }
    return out;
}

std::vector<FloatBox> lone_marks(const cv::Mat& image, const std::vector<FloatBox>& boxes) {
    constexpr float kReach = 8.0f;       // box heights looked past an end
    constexpr float kMostDrift = 0.15f;  // heights a slanted row may drift over a look
    std::vector<FloatBox> marks;
    if (image.empty()) return marks;
    // Each mark is one more crop to read: an image of texture, boxed all
    // over, must not cost many times the reading of its boxes.
    const size_t most = 2 * boxes.size() + 8;
    std::vector<cv::Rect2f> bounds;
    std::vector<float> heights;
    std::vector<const FloatBox*> corners;
    std::vector<cv::Rect2f> all_bounds;  // turned boxes too: a mark in one is no lone mark
    for (size_t i = 0; i < boxes.size(); ++i) {
        if (boxes[i].size() == 4) all_bounds.push_back(bounds_of(boxes[i]));
        if (boxes[i].size() != 4 || crop_geometry(boxes[i]).rotated) continue;
        const float h = edge_length(boxes[i][0], boxes[i][3]);
        if (h < 4.0f) continue;
        corners.push_back(&boxes[i]);
        bounds.push_back(bounds_of(boxes[i]));
        heights.push_back(h);
    }
    const auto same_row = [&](size_t a, size_t b) {
        const float overlap = std::min(bounds[a].y + bounds[a].height, bounds[b].y + bounds[b].height) -
                              std::max(bounds[a].y, bounds[b].y);
        return overlap >= 0.5f * std::min(bounds[a].height, bounds[b].height);
    };
    // The marks of one look as boxes over `rows`, with up to half a height of
    // paper at each end (half the way to the next mark, an eighth of a height
    // past the look at most), unless a mark's centre lies in a box or in a
    // mark found before. False once `most` marks are found.
    const auto take = [&](const std::vector<std::pair<int, int>>& spans, float from, float to, cv::Range rows,
                          float h) {
        for (size_t m = 0; m < spans.size(); ++m) {
            const auto [left, right] = spans[m];
            const float before = m > 0 ? 0.5f * static_cast<float>(left - spans[m - 1].second) : 0.5f * h;
            const float past = m + 1 < spans.size() ? 0.5f * static_cast<float>(spans[m + 1].first - right) : 0.5f * h;
            const float x0 = std::max({static_cast<float>(left) - std::min(before, 0.5f * h),
                                       from - 0.5f * kMarkInset * h, 0.0f});
            const float x1 = std::min({static_cast<float>(right) + std::min(past, 0.5f * h),
                                       to + 0.5f * kMarkInset * h, static_cast<float>(image.cols - 1)});
            const float y0 = static_cast<float>(std::max(rows.start, 0));
            const float y1 = static_cast<float>(std::min(rows.end, image.rows) - 1);
            const cv::Point2f centre(0.5f * (x0 + x1), 0.5f * (y0 + y1));
            // Two boxes of a row that do not take each other for one (rows
            // meeting too little) both look at the gap between them.
            const bool seen =
                std::any_of(marks.begin(), marks.end(), [&](const FloatBox& k) { return bounds_of(k).contains(centre); }) ||
                std::any_of(all_bounds.begin(), all_bounds.end(), [&](const cv::Rect2f& b) { return b.contains(centre); });
            if (!seen) marks.push_back({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}});
            if (marks.size() >= most) return false;
        }
        return true;
    };
    for (size_t a = 0; a < bounds.size(); ++a) {
        const float h = heights[a];
        const cv::Rect2f& box = bounds[a];
        const FloatBox& q = *corners[a];
        // Looks run level, each over the rows of the box's end it starts from:
        // along a slanted line they would drift into the lines above or
        // below it, so they reach less far.
        const float slope = std::fabs(q[1].y - q[0].y) / std::max(std::fabs(q[1].x - q[0].x), 1.0f);
        const float reach = std::min(kReach, kMostDrift / std::max(slope, 1e-6f)) * h;
        bool first = true;
        float next = std::numeric_limits<float>::max();  // where the next box of the row starts
        for (size_t b = 0; b < bounds.size(); ++b) {
            if (b == a || !same_row(a, b)) continue;
            // A box that reaches past an end, overlapping or not, closes the look there.
            if (bounds[b].x < box.x) first = false;
            if (bounds[b].x + bounds[b].width > box.x + box.width) {
                next = std::min(next, std::max(bounds[b].x, box.x + box.width));
            }
        }
        const auto rows_of = [](cv::Point2f top, cv::Point2f bottom) {
            return cv::Range(static_cast<int>(std::floor(std::min(top.y, bottom.y))),
                             static_cast<int>(std::ceil(std::max(top.y, bottom.y))));
        };
        if (first) {
            const cv::Range rows = rows_of(q[0], q[3]);
            const float from = box.x - reach + kMarkInset * h, to = box.x - kMarkInset * h;
            if (!take(marks_in_look(image, from, to, rows, h), from, to, rows, h)) return marks;
        }
        // Looking right goes on past the last mark a look finds: a row of
        // dashes between two columns runs further than one reach.
        const cv::Range rows = rows_of(q[1], q[2]);
        for (float start = box.x + box.width;;) {
            const float end = std::min(next, start + reach);
            const float from = start + kMarkInset * h, to = end - kMarkInset * h;
            const std::vector<std::pair<int, int>> spans = marks_in_look(image, from, to, rows, h);
            if (!take(spans, from, to, rows, h)) return marks;
            if (spans.empty() || end >= next || end >= static_cast<float>(image.cols)) break;
            start = static_cast<float>(spans.back().second);
        }
    }
    return marks;
}

void join_marks_to_lines(const cv::Mat& image, std::vector<FloatBox>& lines, std::vector<FloatBox>& marks) {
    if (image.empty()) return;
    const cv::Rect on_image(0, 0, image.cols, image.rows);
    std::vector<FloatBox> left;
    for (FloatBox& mark : marks) {
        const cv::Rect2f b = bounds_of(mark);
        const cv::Rect cut = cv::Rect(cv::Point(static_cast<int>(std::floor(b.x)), static_cast<int>(std::floor(b.y))),
                                      cv::Point(static_cast<int>(std::ceil(b.br().x)) + 1,
                                                static_cast<int>(std::ceil(b.br().y)) + 1)) & on_image;
        const std::vector<bool> ink = mark.size() == 4 && !cut.empty() ? ink_columns(image(cut)) : std::vector<bool>();
        const auto first = std::find(ink.begin(), ink.end(), true);
        if (first == ink.end()) {
            left.push_back(std::move(mark));
            continue;
        }
        // The mark's first and last columns of ink, in the image's columns.
        const int ink_from = cut.x + static_cast<int>(first - ink.begin());
        const int ink_to = cut.x + static_cast<int>(ink.rend() - std::find(ink.rbegin(), ink.rend(), true)) - 1;
        // The widest run of paper in columns [from, to) of the mark's rows: a
        // line's box that starts or ends inside a word leaves the word's ink
        // between it and the mark's box.
        const auto widest_paper = [&](float from, float to) {
            const cv::Rect strip = cv::Rect(cv::Point(static_cast<int>(std::ceil(from)), cut.y),
                                            cv::Point(static_cast<int>(std::ceil(to)), cut.br().y)) & on_image;
            if (strip.empty()) return 0.0f;
            int widest = 0, run = 0;
            for (bool inked : ink_columns(image(strip))) {
                run = inked ? 0 : run + 1;
                widest = std::max(widest, run);
            }
            return static_cast<float>(widest);
        };
        FloatBox* line = nullptr;
        bool at_left = false;  // the mark lies before the line's start
        float nearest = std::numeric_limits<float>::max();
        const float centre = b.y + 0.5f * b.height;
        for (FloatBox& q : lines) {
            if (q.size() != 4 || crop_geometry(q).rotated) continue;
            const float h = edge_length(q[0], q[3]);
            const auto holds = [&](cv::Point2f top, cv::Point2f bottom) {
                return centre >= std::min(top.y, bottom.y) && centre <= std::max(top.y, bottom.y);
            };
            const float start = 0.5f * (q[0].x + q[3].x), end = 0.5f * (q[1].x + q[2].x);
            // The mark's ink reaches past the line's end, from at most a word
            // space of paper away (none where it reaches into the box).
            if (static_cast<float>(ink_from) < start && holds(q[0], q[3])) {
                const float before = widest_paper(static_cast<float>(ink_to + 1), start);
                if (before < kJoinMarkGap * h && before < nearest) line = &q, at_left = true, nearest = before;
            }
            if (static_cast<float>(ink_to) > end && holds(q[1], q[2])) {
                const float after = widest_paper(end, static_cast<float>(ink_from));
                if (after < kJoinMarkGap * h && after < nearest) line = &q, at_left = false, nearest = after;
            }
        }
        if (!line) {
            left.push_back(std::move(mark));
            continue;
        }
        // Each edge runs on along its own direction to the mark's far side.
        FloatBox& q = *line;
        const auto run_to = [](cv::Point2f from, cv::Point2f towards, float x) {
            const cv::Point2f d = towards - from;
            if (std::fabs(d.x) < 1e-3f) return from;
            return cv::Point2f(x, from.y + d.y * (x - from.x) / d.x);
        };
        if (at_left) {
            q[0] = run_to(q[1], q[0], b.x);
            q[3] = run_to(q[2], q[3], b.x);
        } else {
            q[1] = run_to(q[0], q[1], b.br().x);
            q[2] = run_to(q[3], q[2], b.br().x);
        }
    }
    marks = std::move(left);
}

std::vector<std::vector<size_t>> join_word_spaces(std::vector<FloatBox>& boxes) {
    std::vector<std::vector<size_t>> parts(boxes.size());
    std::vector<cv::Rect2f> bounds(boxes.size());
    std::vector<float> heights(boxes.size(), 0.0f);  // 0: not a box to join
    const auto measure = [&](size_t i) {
        if (boxes[i].size() != 4) return;
        bounds[i] = bounds_of(boxes[i]);
        if (!crop_geometry(boxes[i]).rotated) {
            heights[i] = std::max(edge_length(boxes[i][0], boxes[i][3]), edge_length(boxes[i][1], boxes[i][2]));
        }
    };
    for (size_t i = 0; i < boxes.size(); ++i) {
        parts[i] = {i};
        measure(i);
    }
    // Whether the boxes of the rows above or below a pair (`side` -1 or +1;
    // centres 0.5 to kWordSpaceRows heights from the pair's) that meet the
    // pair's columns [left, right) leave the paper [from, to) between them
    // clear: a gutter runs on through them. No such box: no gutter.
    const auto gutter = [&](size_t a, size_t b, float from, float to, float left, float right, float centre, float h,
                            int side) {
        bool met = false;
        for (size_t k = 0; k < boxes.size(); ++k) {
            if (k == a || k == b || boxes[k].size() != 4) continue;
            const cv::Rect2f& r = bounds[k];
            const float off = (r.y + 0.5f * r.height - centre) * static_cast<float>(side);
            if (off < 0.5f * h || off > kWordSpaceRows * h || r.br().x <= left || r.x >= right) continue;
            if (r.x <= from && r.br().x >= to) return false;
            met = true;
        }
        return met;
    };
    for (bool joined = true; joined;) {
        joined = false;
        for (size_t a = 0; a < boxes.size(); ++a) {
            for (size_t b = 0; b < boxes.size() && heights[a] > 0.0f;) {
                const cv::Rect2f &ra = bounds[a], &rb = bounds[b];
                const float h = std::min(heights[a], heights[b]);
                const float from = ra.br().x, to = rb.x;
                const float centre = 0.5f * (std::max(ra.y, rb.y) + std::min(ra.br().y, rb.br().y));
                // b starts after a, at most kWordSpace heights past its end
                // (or overlapping it by up to half a height), in a's rows.
                if (b == a || h <= 0.0f || rb.br().x <= ra.br().x || to < from - 0.5f * h || to - from > kWordSpace * h ||
                    std::min(ra.br().y, rb.br().y) - std::max(ra.y, rb.y) < 0.5f * h ||
                    gutter(a, b, from, to, ra.x, rb.br().x, centre, h, -1) ||
                    gutter(a, b, from, to, ra.x, rb.br().x, centre, h, 1)) {
                    ++b;
                    continue;
                }
                std::vector<cv::Point> points;
                for (const FloatBox* q : {&boxes[a], &boxes[b]}) {
                    for (const cv::Point2f& c : *q) {
                        points.emplace_back(static_cast<int>(std::lround(c.x)), static_cast<int>(std::lround(c.y)));
                    }
                }
                const std::array<cv::Point2f, 4> corners = order_corners(min_area_box(points).corners);
                boxes[a] = FloatBox(corners.begin(), corners.end());
                parts[a].insert(parts[a].end(), parts[b].begin(), parts[b].end());
                boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(b));
                parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(b));
                bounds.erase(bounds.begin() + static_cast<std::ptrdiff_t>(b));
                heights.erase(heights.begin() + static_cast<std::ptrdiff_t>(b));
                if (b < a) --a;
                measure(a);
                joined = true;  // a grew: it is tried again against every box
                b = 0;
            }
        }
    }
    return parts;
}

std::vector<FloatBox> sort_boxes(std::vector<FloatBox> boxes) {
    std::sort(boxes.begin(), boxes.end(), [](const FloatBox& a, const FloatBox& b) { return a[0].y < b[0].y; });
    for (size_t i = 0; i + 1 < boxes.size(); ++i) {
        for (size_t j = i + 1; j-- > 0;) {
            const cv::Point2f a = boxes[j][0];
            const cv::Point2f b = boxes[j + 1][0];
            if (std::fabs(b.y - a.y) < kSameLineTolerance && a.x > b.x) {
                std::swap(boxes[j], boxes[j + 1]);
            } else {
                break;
            }
        }
    }
    return boxes;
}

std::vector<std::size_t> turned_page_order(const std::vector<FloatBox>& boxes, int width, int height) {
    // Each box turned with the page, its corners renumbered so that corner 0
    // is again the top-left one; corner 4 holds the box's position in the input.
    std::vector<FloatBox> turned;
    turned.reserve(boxes.size());
    const float right = static_cast<float>(width - 1), bottom = static_cast<float>(height - 1);
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        FloatBox box;
        for (int k : {2, 3, 0, 1}) box.emplace_back(right - boxes[i][k].x, bottom - boxes[i][k].y);
        box.emplace_back(static_cast<float>(i), 0.0f);
        turned.push_back(std::move(box));
    }
    std::vector<std::size_t> order;
    order.reserve(boxes.size());
    for (const FloatBox& box : sort_boxes(std::move(turned))) order.push_back(static_cast<std::size_t>(box[4].x));
    return order;
}

CropGeometry crop_geometry(const FloatBox& box) {
    const cv::Point2f p0 = box[0], p1 = box[1], p2 = box[2], p3 = box[3];
    const int width = std::max(static_cast<int>(std::max(edge_length(p2, p3), edge_length(p0, p1))), 1);
    const int height = std::max(static_cast<int>(std::max(edge_length(p1, p2), edge_length(p0, p3))), 1);
    return {cv::Size(width, height), static_cast<float>(height) / static_cast<float>(width) >= kTallCropRatio};
}

FloatBox box_columns(const FloatBox& box, float from, float to) {
    if (box.size() != 4) return box;
    const float width = static_cast<float>(crop_geometry(box).size.width);
    const auto at = [width](cv::Point2f a, cv::Point2f b, float x) { return a + (b - a) * (x / width); };
    return {at(box[0], box[1], from), at(box[0], box[1], to), at(box[3], box[2], to), at(box[3], box[2], from)};
}

bool columns_clear(const std::vector<FloatBox>& boxes, size_t self, float from, float to) {
    const FloatBox span = box_columns(boxes[self], from, to);
    const float quarter = 0.25f * static_cast<float>(crop_geometry(boxes[self]).size.height);
    const cv::Point2f start = 0.5f * (span[0] + span[3]), end = 0.5f * (span[1] + span[2]);
    const cv::Rect2f middle(cv::Point2f(std::min(start.x, end.x), std::min(start.y, end.y) - quarter),
                            cv::Point2f(std::max(start.x, end.x), std::max(start.y, end.y) + quarter));
    for (size_t k = 0; k < boxes.size(); ++k) {
        if (k == self || boxes[k].size() != 4) continue;
        const cv::Rect2f other = bounds_of(boxes[k]);
        if (other.x < middle.x + middle.width && other.x + other.width > middle.x &&
            other.y < middle.y + middle.height && other.y + other.height > middle.y) {
            return false;
        }
    }
    return true;
}

cv::Mat crop_box(const cv::Mat& image, const FloatBox& box) {
    const cv::Point2f p0 = box[0], p1 = box[1], p2 = box[2], p3 = box[3];
    const CropGeometry geometry = crop_geometry(box);
    const int width = geometry.size.width;
    const int height = geometry.size.height;

    const cv::Point2f source[4] = {p0, p1, p2, p3};
    const cv::Point2f target[4] = {{0.0f, 0.0f},
                                   {static_cast<float>(width), 0.0f},
                                   {static_cast<float>(width), static_cast<float>(height)},
                                   {0.0f, static_cast<float>(height)}};
    cv::Mat crop;
    // A box of whole-pixel corners whose edges follow the image's rows and
    // columns maps every crop pixel onto one image pixel, where the bicubic
    // weights are 1 and 0: the warp would copy, so the pixels are copied.
    const cv::Rect upright(cv::Point(static_cast<int>(p0.x), static_cast<int>(p0.y)), cv::Size(width, height));
    const bool whole = p0.x == std::floor(p0.x) && p0.y == std::floor(p0.y);
    if (whole && p1 == cv::Point2f(p0.x + width, p0.y) && p2 == cv::Point2f(p0.x + width, p0.y + height) &&
        p3 == cv::Point2f(p0.x, p0.y + height) && (upright & cv::Rect(0, 0, image.cols, image.rows)) == upright) {
        crop = image(upright).clone();
    } else {
        const cv::Mat transform = cv::getPerspectiveTransform(source, target, cv::DECOMP_LU);
        cv::warpPerspective(image, crop, transform, cv::Size(width, height), cv::INTER_CUBIC, cv::BORDER_REPLICATE,
                            cv::Scalar());
    }
    if (geometry.rotated) cv::rotate(crop, crop, cv::ROTATE_90_COUNTERCLOCKWISE);
    return crop;
}

FloatBox reach_cut_ink(const cv::Mat& image, const std::vector<FloatBox>& boxes, size_t self) {
    const FloatBox& box = boxes[self];
    if (box.size() != 4 || image.empty()) return box;
    const CropGeometry geometry = crop_geometry(box);
    const float top_length = edge_length(box[0], box[1]), bottom_length = edge_length(box[3], box[2]);
    if (geometry.rotated || top_length < 1.0f || bottom_length < 1.0f) return box;
    const cv::Point2f top = (box[1] - box[0]) / top_length, bottom = (box[2] - box[3]) / bottom_length;
    const float height = static_cast<float>(geometry.size.height);
    // How far corner `p` can move along `u` and stay on the image.
    const auto room = [&](cv::Point2f p, cv::Point2f u) {
        float t = std::numeric_limits<float>::max();
        if (u.x > 0.0f) t = std::min(t, (static_cast<float>(image.cols) - p.x) / u.x);
        if (u.x < 0.0f) t = std::min(t, -p.x / u.x);
        if (u.y > 0.0f) t = std::min(t, (static_cast<float>(image.rows) - p.y) / u.y);
        if (u.y < 0.0f) t = std::min(t, -p.y / u.y);
        return std::max(t, 0.0f);
    };
    const float reach = std::floor(0.5f * height);
    const float left = std::floor(std::min({reach, room(box[0], -top), room(box[3], -bottom)}));
    const float right = std::floor(std::min({reach, room(box[1], top), room(box[2], bottom)}));
    // Each end is looked at in a strip of `back` columns inside the box and
    // those past it, whose ink is found against the strip's own paper.
    const float back = std::min(reach, std::floor(0.5f * std::min(top_length, bottom_length)));
    const int gap = std::max(1, static_cast<int>(kReachGap * height));
    const int mark = std::max(1, static_cast<int>(kReachMark * height));
    // Columns the end at column `inside` of `strip` moves out by, a step of
    // `step` (-1 left, +1 right) at a time: through ink it cuts, or over a
    // small mark just past it. -1 when the ink it cuts runs on to the strip's
    // outer end.
    const auto moved = [&](const FloatBox& strip, int inside, int step) {
        // A strip cut short by the image's edge can be tall enough for
        // crop_box to turn it; its columns must run along the box.
        cv::Mat crop = crop_box(image, strip);
        if (crop_geometry(strip).rotated) cv::rotate(crop, crop, cv::ROTATE_90_CLOCKWISE);
        const cv::Mat mask = faint_ink_mask(crop).rowRange(ink_rows(crop));
        const auto on = [&](int col) { return col >= 0 && col < mask.cols; };
        const auto inked = [&](int col) { return cv::countNonZero(mask.col(col)) > 0; };
        if (!on(inside)) return 0;
        const bool cut = inked(inside);
        int col = inside + step;
        if (!cut) {
            while (on(col) && !inked(col) && std::abs(col - inside) <= gap) col += step;
            if (!on(col) || !inked(col) || std::abs(col - inside) > gap) return 0;
        }
        const int from = col;
        while (on(col) && inked(col)) col += step;
        if (!on(col)) return cut ? -1 : 0;
        if (!cut && std::abs(col - from) > mark) return 0;
        return std::abs(col - step - inside);
    };
    // Each end looked at `past` columns beyond it.
    const auto at_left = [&](float past) {
        return moved({box[0] - top * past, box[0] + top * back, box[3] + bottom * back, box[3] - bottom * past},
                     static_cast<int>(past), -1);
    };
    const auto at_right = [&](float past) {
        return moved({box[1] - top * back, box[1] + top * past, box[2] + bottom * past, box[2] - bottom * back},
                     static_cast<int>(back) - 1, 1);
    };
    const float word = std::floor(kReachWord * height);
    const float width = static_cast<float>(geometry.size.width);
    int moved_left = left < 1.0f ? 0 : at_left(left);
    if (moved_left < 0) {
        const float far = std::floor(std::min({word, room(box[0], -top), room(box[3], -bottom)}));
        moved_left = far > left ? at_left(far) : 0;
        if (moved_left > 0 && !columns_clear(boxes, self, -static_cast<float>(moved_left), 0.0f)) moved_left = 0;
    }
    int moved_right = right < 1.0f ? 0 : at_right(right);
    if (moved_right < 0) {
        const float far = std::floor(std::min({word, room(box[1], top), room(box[2], bottom)}));
        moved_right = far > right ? at_right(far) : 0;
        if (moved_right > 0 && !columns_clear(boxes, self, width, width + static_cast<float>(moved_right))) {
            moved_right = 0;
        }
    }
    const float grow_left = static_cast<float>(std::max(moved_left, 0));
    const float grow_right = static_cast<float>(std::max(moved_right, 0));
    if (grow_left == 0.0f && grow_right == 0.0f) return box;
    return {box[0] - top * grow_left, box[1] + top * grow_right, box[2] + bottom * grow_right,
            box[3] - bottom * grow_left};
}

namespace {

struct InkSplit {
    cv::Mat gray;
    cv::Mat mask;        // 255 on ink
    int background = 0;  // the median grey
};

// Ink differs from the median grey by more than max(least, range / share).
InkSplit split_ink(const cv::Mat& crop, int least = 40, int share = 4) {
    InkSplit split;
    cv::cvtColor(crop, split.gray, cv::COLOR_RGB2GRAY);
    const cv::Mat& gray = split.gray;
    // The median is the value at index size / 2 of the sorted greys, read off
    // their histogram.
    int counts[256] = {};
    for (int r = 0; r < gray.rows; ++r) {
        const uchar* row = gray.ptr<uchar>(r);
        for (int c = 0; c < gray.cols; ++c) ++counts[row[c]];
    }
    const size_t middle = gray.total() / 2;
    size_t below = 0;
    int low = -1, high = 0;
    split.background = -1;
    for (int v = 0; v < 256; ++v) {
        if (counts[v] == 0) continue;
        if (low < 0) low = v;
        high = v;
        below += static_cast<size_t>(counts[v]);
        if (split.background < 0 && below > middle) split.background = v;
    }
    const int limit = std::max(least, (high - low) / share);
    cv::Mat distance;
    cv::absdiff(gray, cv::Scalar(split.background), distance);
    cv::compare(distance, cv::Scalar(limit), split.mask, cv::CMP_GT);
    return split;
}

}  // namespace

cv::Mat ink_mask(const cv::Mat& crop) { return split_ink(crop).mask; }

std::vector<bool> ink_columns(const cv::Mat& crop) {
    if (crop.empty()) return {};
    cv::Mat columns;
    cv::reduce(ink_mask(crop), columns, 0, cv::REDUCE_MAX);
    std::vector<bool> ink(static_cast<std::size_t>(crop.cols));
    for (int c = 0; c < crop.cols; ++c) ink[static_cast<std::size_t>(c)] = columns.at<uchar>(0, c) != 0;
    return ink;
}

cv::Mat faint_ink_mask(const cv::Mat& crop) { return split_ink(crop, 20, 8).mask; }

bool may_end_in_mark(const cv::Mat& crop) {
    constexpr float kMarkWidth = 0.3f;   // of the crop's height
    constexpr float kMarkHeight = 0.35f; // of its ink rows
    if (crop.empty()) return false;
    const auto inked = [](const cv::Mat& mask, int c) { return cv::countNonZero(mask.col(c)) > 0; };
    const auto last_column = [&](const cv::Mat& mask) {
        int c = mask.cols - 1;
        while (c >= 0 && !inked(mask, c)) --c;
        return c;
    };
    const cv::Mat mask = ink_mask(crop);
    const int last = last_column(mask);
    if (last < 0) return false;
    if (last_column(faint_ink_mask(crop)) > last + 1) return true;
    int first = last;
    while (first > 0 && inked(mask, first - 1)) --first;
    if (static_cast<float>(last - first + 1) > kMarkWidth * static_cast<float>(crop.rows)) return false;
    const auto row_span = [](const cv::Mat& m) {
        int top = -1, bottom = -1;
        for (int r = 0; r < m.rows; ++r) {
            if (cv::countNonZero(m.row(r)) == 0) continue;
            if (top < 0) top = r;
            bottom = r;
        }
        return bottom - top + 1;
    };
    return static_cast<float>(row_span(mask.colRange(first, last + 1))) <= kMarkHeight * static_cast<float>(row_span(mask));
}

cv::Mat dark_on_light(const cv::Mat& crop) {
    if (crop.empty()) return crop;
    const InkSplit split = split_ink(crop);
    if (cv::countNonZero(split.mask) == 0 || cv::mean(split.gray, split.mask)[0] <= split.background) return crop;
    cv::Mat inverted;
    cv::bitwise_not(crop, inverted);
    return inverted;
}

cv::Range ink_rows(const cv::Mat& crop) {
    const cv::Range whole(0, crop.rows);
    if (crop.empty()) return whole;
    const cv::Mat mask = ink_mask(crop);
    int first = -1, last = -1;
    for (int r = 0; r < mask.rows; ++r) {
        if (cv::countNonZero(mask.row(r)) > 0) {
            if (first < 0) first = r;
            last = r;
        }
    }
    if (first < 0) return whole;
    const int pad = std::max(2, (last - first + 1) / 6);
    const cv::Range band(std::max(first - pad, 0), std::min(last + pad + 1, crop.rows));
    return band.size() * 10 <= crop.rows * 9 ? band : whole;
}

ClearedCrop with_clear_ends(const cv::Mat& crop) {
    if (crop.empty()) return {crop, 0};
    const cv::Mat mask = ink_mask(crop);
    const bool left = cv::countNonZero(mask.col(0)) > 0;
    const bool right = cv::countNonZero(mask.col(mask.cols - 1)) > 0;
    if (!left && !right) return {crop, 0};
    cv::Mat paper;
    cv::bitwise_not(mask, paper);
    const cv::Scalar colour = cv::countNonZero(paper) > 0 ? cv::mean(crop, paper) : cv::mean(crop);
    const int pad = std::max(2, crop.rows / 4);
    cv::Mat out;
    cv::copyMakeBorder(crop, out, 0, 0, left ? pad : 0, right ? pad : 0, cv::BORDER_CONSTANT, colour);
    return {out, left ? pad : 0};
}

void draw_outline(cv::Mat& canvas, const std::vector<cv::Point>& corners) {
    cv::polylines(canvas, corners, true, cv::Scalar(0, 255, 0), 2, cv::LINE_8, 0);
}

cv::Point label_origin(const std::vector<cv::Point>& corners) {
    const cv::Rect bounds = cv::boundingRect(corners);
    return cv::Point(bounds.x, std::max(bounds.y - 2, 0));
}

void draw_label(cv::Mat& canvas, const LabelFont& font, const std::vector<cv::Point>& corners,
                const std::string& text) {
    font.draw(canvas, text, label_origin(corners), cv::Scalar(200, 200, 0));
}

std::string annotated_output_path(const std::string& filepath, const std::string& annotated_path) {
    if (!annotated_path.empty()) return annotated_path;
    const std::filesystem::path input(filepath);
    return (input.parent_path() / (input.stem().string() + "_annotated.png")).string();
}

}  // namespace tarq
