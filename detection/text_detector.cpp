#include "detection/text_detector.h"

#include "detection/lost_text.h"

#include "runtime/crop_batch.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace tarq {

namespace {

constexpr int kSizeMultiple = 32;
constexpr int kPadBelowSum = 64;     // images whose height + width is smaller are padded to 32 x 32 at least
constexpr int kTurnedStripRatio = 8;  // an image this many times taller than wide is looked at lying down

constexpr size_t kMaxLostRows = 8;   // rows of lost text looked at again in one image
// Marks a row of lost text needs: three alone, two where they go on a line
// the first look boxed (its last word, blurred into one or two marks).
constexpr int kMinLostMarks = 3;
constexpr int kMinLineEndMarks = 2;
// A closer look whose boxes span less of a row of lost text than this has
// boxed only a piece of its line: the row itself is taken as the line.
constexpr double kRowSpannedMin = 0.5;

int snap_to_multiple(int side, float ratio) {
    const int snapped = static_cast<int>(std::round(static_cast<float>(side) * ratio * 0.03125f)) * kSizeMultiple;
    return std::max(snapped, kSizeMultiple);
}

// `size` times `scale`, each side rounded to a multiple of 32 (at least 32).
cv::Size scaled_input_size(cv::Size size, double scale) {
    const auto snapped = [scale](int side) {
        return std::max(static_cast<int>(std::lround(side * scale / kSizeMultiple)) * kSizeMultiple, kSizeMultiple);
    };
    return {snapped(size.width), snapped(size.height)};
}

}  // namespace

cv::Size detector_input_size(int h, int w, int max_side) {
    const int longest = std::max(h, w);
    const float ratio = longest > max_side ? static_cast<float>(max_side) / static_cast<float>(longest) : 1.0f;
    return cv::Size(snap_to_multiple(w, ratio), snap_to_multiple(h, ratio));
}

double second_look_scale(double first_scale, double median_height, double pixels, const DetectionParams& params) {
    if (!params.second_look || pixels <= 0.0) return 0.0;
    const double budget = std::sqrt(params.max_pixels / pixels);
    const double ceiling = std::min(static_cast<double>(params.max_upscale), budget);
    double scale = 0.0;
    if (median_height <= 0.0) {
        // Nothing found in a page that was scaled down a lot: its print may
        // have become too small to see. Look again at full size.
        if (first_scale >= 0.5) return 0.0;
        scale = 1.0;
    } else {
        if (median_height >= params.min_line_height) return 0.0;
        scale = first_scale * params.line_height / median_height;
    }
    scale = std::min(scale, ceiling);
    // A look that would not make the lines clearly larger is not worth its cost.
    return scale >= 1.25 * first_scale ? scale : 0.0;
}

std::vector<TextBox> boxes_turned_back(const std::vector<TextBox>& boxes, int rows, int cols) {
    std::vector<TextBox> back;
    back.reserve(boxes.size());
    for (const TextBox& box : boxes) {
        TextBox turned;
        turned.reserve(box.size());
        // (x, y) of the image turned clockwise is (y, rows - 1 - x) here.
        for (const cv::Point& p : box) turned.emplace_back(p.y, rows - 1 - p.x);
        back.push_back(std::move(turned));
    }
    return finalize_boxes(back, rows, cols);
}

cv::Size tile_size(cv::Size input, const DetectionParams& params) {
    const int tile = std::max(params.tile_side / kSizeMultiple, 1) * kSizeMultiple;
    const int width = std::min(tile, input.width);
    const int by_area = static_cast<int>(params.tile_pixels / std::max(width, 1)) / kSizeMultiple * kSizeMultiple;
    return {width, std::min({tile, input.height, std::max(by_area, params.tile_overlap + kSizeMultiple)})};
}

std::vector<int> tile_starts(int extent, int tile, int overlap) {
    if (extent <= tile) return {0};
    const int step = std::max(tile - overlap, 1);
    const int count = (extent - tile + step - 1) / step + 1;
    std::vector<int> starts(count);
    for (int i = 0; i < count; ++i) {
        starts[i] = static_cast<int>(static_cast<long long>(extent - tile) * i / (count - 1));
    }
    return starts;
}

TextDetector::TextDetector(const std::string& model_path, const RuntimeSettings& settings)
    : model_("Detection", {model_path}, settings), input_name_(read_input_name(model_.session(), 0)) {}

std::vector<float> TextDetector::planes(const cv::Mat& image) const {
    // (v - mean[c]) * scale[c], in float as the model was trained, written
    // straight into the planes in one pass.
    const size_t plane = image.total();
    std::vector<float> out(3 * plane);
    for (int r = 0; r < image.rows; ++r) {
        const uchar* pixel = image.ptr<uchar>(r);
        float* planes[3];
        for (int c = 0; c < 3; ++c) planes[c] = out.data() + c * plane + static_cast<size_t>(r) * image.cols;
        for (int x = 0; x < image.cols; ++x, pixel += 3) {
            for (int c = 0; c < 3; ++c) planes[c][x] = (static_cast<float>(pixel[c]) - channel_mean_[c]) * channel_scale_[c];
        }
    }
    return out;
}

cv::Mat TextDetector::probability_map(const cv::Mat& bordered, const DetectionParams& params,
                                      const std::function<void()>& between_tiles) const {
    const cv::Size tile = tile_size(bordered.size(), params);
    const int tile_w = tile.width, tile_h = tile.height;
    const std::vector<int> xs = tile_starts(bordered.cols, tile_w, params.tile_overlap);
    const std::vector<int> ys = tile_starts(bordered.rows, tile_h, params.tile_overlap);

    cv::Mat map;
    double ratio = 0.0;  // map pixels per input pixel, the same for every tile
    for (size_t ty = 0; ty < ys.size(); ++ty) {
        for (size_t tx = 0; tx < xs.size(); ++tx) {
            if (between_tiles) between_tiles();
            const cv::Mat part = bordered(cv::Rect(xs[tx], ys[ty], tile_w, tile_h)).clone();
            std::vector<float> input = planes(part);
            const Ort::Value output = run_float_input(model_.session(), input_name_, input, {1, 3, tile_h, tile_w},
                                                      "output");
            const std::vector<int64_t> shape = tensor_shape(output);
            if (shape.size() != 4) {
                throw std::runtime_error("Detection model output must have 4 dimensions [N, C, H, W], got " +
                                         std::to_string(shape.size()));
            }
            const int64_t h2 = shape[2], w2 = shape[3];
            if (h2 <= 0 || w2 <= 0 || h2 > INT32_MAX || w2 > INT32_MAX ||
                tensor_element_count(output) < static_cast<size_t>(h2 * w2)) {
                throw std::runtime_error("Detection model output " + shape_text(shape) +
                                         " does not hold an H x W probability map");
            }
            const cv::Mat tile_map(static_cast<int>(h2), static_cast<int>(w2), CV_32FC1,
                                   const_cast<float*>(tensor_data(output, "Detection model output")));
            if (xs.size() == 1 && ys.size() == 1) return tile_map.clone();
            if (map.empty()) {
                ratio = static_cast<double>(w2) / tile_w;
                map = cv::Mat::zeros(static_cast<int>(std::lround(bordered.rows * ratio)),
                                     static_cast<int>(std::lround(bordered.cols * ratio)), CV_32FC1);
            }
            if (std::lround(tile_w * ratio) != w2 || std::lround(tile_h * ratio) != h2) {
                throw std::runtime_error("Detection model output " + shape_text(shape) +
                                         " is not in proportion to its input " + shape_text({1, 3, tile_h, tile_w}));
            }
            // Each tile gives the map where it is nearer its own middle than a
            // neighbour's: halfway through the overlap on every inner side.
            const auto owned = [&](const std::vector<int>& starts, size_t i, int length, int extent) {
                const int begin = i == 0 ? 0 : (starts[i] + starts[i - 1] + length) / 2;
                const int end = i + 1 == starts.size() ? extent : (starts[i + 1] + starts[i] + length) / 2;
                return std::make_pair(begin, end);
            };
            const auto [x0, x1] = owned(xs, tx, tile_w, bordered.cols);
            const auto [y0, y1] = owned(ys, ty, tile_h, bordered.rows);
            const cv::Rect target(static_cast<int>(std::lround(x0 * ratio)), static_cast<int>(std::lround(y0 * ratio)),
                                  static_cast<int>(std::lround(x1 * ratio) - std::lround(x0 * ratio)),
                                  static_cast<int>(std::lround(y1 * ratio) - std::lround(y0 * ratio)));
            const cv::Rect source(target.x - static_cast<int>(std::lround(xs[tx] * ratio)),
                                  target.y - static_cast<int>(std::lround(ys[ty] * ratio)), target.width, target.height);
            tile_map(source & cv::Rect(0, 0, tile_map.cols, tile_map.rows)).copyTo(map(target));
        }
    }
    return map;
}

std::vector<TextBox> TextDetector::detect_at(const cv::Mat& image, cv::Size size, const DetectionParams& params,
                                             const std::function<void()>& between_tiles, cv::Mat* resized) const {
    const int h0 = image.rows, w0 = image.cols;
    cv::Mat work = image;  // shares the caller's pixels; every change below makes a new matrix
    int dest_w = w0, dest_h = h0;
    if (params.margin == 0 && work.rows + work.cols < kPadBelowSum) {
        // Without a border the model needs at least 32 x 32; the picture keeps
        // its own scale in the top-left corner, and boxes are mapped back over
        // the padded size.
        cv::Mat padded = cv::Mat::zeros(std::max(work.rows, kSizeMultiple), std::max(work.cols, kSizeMultiple),
                                        work.type());
        work.copyTo(padded(cv::Rect(0, 0, work.cols, work.rows)));
        work = padded;
        dest_w = work.cols;
        dest_h = work.rows;
        size = detector_input_size(work.rows, work.cols, params.max_side);
    }
    cv::Mat bordered;
    cv::resize(work, bordered, size, 0, 0, cv::INTER_LINEAR);
    if (resized != nullptr) *resized = bordered;  // shares the pixels; the border below makes a new matrix
    // The border brings both sides to multiples of 32 again.
    const int margin = params.margin;
    const auto rounded_up = [](int v) { return (v + kSizeMultiple - 1) / kSizeMultiple * kSizeMultiple; };
    const int extra_w = rounded_up(size.width + 2 * margin) - size.width - 2 * margin;
    const int extra_h = rounded_up(size.height + 2 * margin) - size.height - 2 * margin;
    if (margin > 0 || extra_w > 0 || extra_h > 0) {
        cv::copyMakeBorder(bordered, bordered, margin, margin + extra_h, margin, margin + extra_w, cv::BORDER_REPLICATE);
    }

    const cv::Mat full_map = probability_map(bordered, params, between_tiles);
    // Only the part of the map over the image proper is read: the border is
    // there to help the model, and text it finds there is the image's edge
    // replicated.
    const double ry = static_cast<double>(full_map.rows) / bordered.rows;
    const double rx = static_cast<double>(full_map.cols) / bordered.cols;
    const cv::Rect inner(static_cast<int>(std::lround(margin * rx)), static_cast<int>(std::lround(margin * ry)),
                         static_cast<int>(std::lround(size.width * rx)), static_cast<int>(std::lround(size.height * ry)));
    if (inner.width <= 0 || inner.height <= 0 || (inner & cv::Rect(0, 0, full_map.cols, full_map.rows)) != inner) {
        throw std::runtime_error("Detection model output [" + std::to_string(full_map.rows) + " x " +
                                 std::to_string(full_map.cols) + "] is too small for an input of " +
                                 std::to_string(bordered.rows) + " x " + std::to_string(bordered.cols));
    }
    const cv::Mat map = full_map(inner);
    cv::Mat binary, mask;
    cv::threshold(map, binary, static_cast<double>(params.binarize_threshold), 1.0, cv::THRESH_BINARY);
    binary.convertTo(mask, CV_8UC1, 255.0);
    return drop_contained_boxes(finalize_boxes(extract_boxes(map, mask, dest_w, dest_h, params.boxes), h0, w0));
}

namespace {

// Box heights (edge 0-3) in model-input pixels at `scale`.
std::vector<double> line_heights(const std::vector<TextBox>& boxes, double scale) {
    std::vector<double> heights;
    heights.reserve(boxes.size());
    for (const TextBox& b : boxes) heights.push_back(std::hypot(b[3].x - b[0].x, b[3].y - b[0].y) * scale);
    return heights;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

}  // namespace

std::vector<TextBox> TextDetector::detect(const cv::Mat& image, const DetectionParams& params,
                                          const std::function<void()>& between_tiles) const {
    if (image.empty() || image.type() != CV_8UC3) {
        throw std::invalid_argument("TextDetector::detect: expected a non-empty 8-bit 3-channel image");
    }
    if (params.margin < 0 || params.max_side < kSizeMultiple || params.tile_side < kSizeMultiple ||
        params.tile_overlap < 0 || params.tile_overlap >= params.tile_side) {
        throw std::invalid_argument("TextDetector::detect: expected margin >= 0, max_side >= 32, tile_side >= 32 "
                                    "and 0 <= tile_overlap < tile_side");
    }
    if (image.rows >= kTurnedStripRatio * image.cols) {
        // A strip standing up holds lines that run along it, which the model,
        // trained on lines that run across, splits into pieces. It is looked
        // at lying down, and the boxes are turned back.
        cv::Mat lying;
        cv::rotate(image, lying, cv::ROTATE_90_CLOCKWISE);
        return boxes_turned_back(detect(lying, params, between_tiles), image.rows, image.cols);
    }
    const cv::Size first = detector_input_size(image.rows, image.cols, params.max_side);
    cv::Mat at_first;
    std::vector<TextBox> boxes =
        detect_at(image, first, params, between_tiles, params.lost_text_look ? &at_first : nullptr);

    const double first_scale = static_cast<double>(first.width) / image.cols;
    const std::vector<double> heights = line_heights(boxes, first_scale);
    const double scale = second_look_scale(first_scale, median(heights),
                                           static_cast<double>(image.rows) * image.cols, params);
    if (scale <= 0.0) {
        if (params.lost_text_look) {
            boxes = look_at_lost_text(image, first, at_first, std::move(boxes), params, between_tiles);
        }
        return joined_in_line(std::move(boxes), image.rows, image.cols, params.join_gap);
    }

    DetectionParams closer = params;
    closer.max_side = std::numeric_limits<int>::max();
    std::vector<TextBox> found = detect_at(image, scaled_input_size(image.size(), scale), closer, between_tiles);
    // Large print was seen whole the first time and may fall apart at the
    // closer scale; small print comes from the closer look.
    std::vector<TextBox> merged;
    for (size_t i = 0; i < boxes.size(); ++i) {
        if (heights[i] >= params.keep_line_height) merged.push_back(boxes[i]);
    }
    const size_t kept = merged.size();
    for (const TextBox& box : found) {
        const cv::Rect bounds = cv::boundingRect(box);
        bool overlaps = false;
        for (size_t k = 0; k < kept && !overlaps; ++k) {
            overlaps = (bounds & cv::boundingRect(merged[k])).area() > 0.5 * bounds.area();
        }
        if (!overlaps) merged.push_back(box);
    }
    return joined_in_line(std::move(merged), image.rows, image.cols, params.join_gap);
}

std::vector<TextBox> TextDetector::look_at_lost_text(const cv::Mat& image, cv::Size first, const cv::Mat& at_first,
                                                   std::vector<TextBox> boxes, const DetectionParams& params,
                                                   const std::function<void()>& between_tiles) const {
    const double fx = static_cast<double>(first.width) / image.cols;
    const double fy = static_cast<double>(first.height) / image.rows;
    cv::Mat grey;
    if (at_first.size() == first) {
        cv::cvtColor(at_first, grey, cv::COLOR_RGB2GRAY);
    } else {
        // A tiny image the first look padded rather than resized.
        cv::Mat resized;
        cv::resize(image, resized, first, 0, 0, cv::INTER_LINEAR);
        cv::cvtColor(resized, grey, cv::COLOR_RGB2GRAY);
    }
    std::vector<TextBox> boxes_at_first;
    boxes_at_first.reserve(boxes.size());
    for (const TextBox& box : boxes) {
        TextBox scaled;
        for (const cv::Point& p : box) {
            scaled.emplace_back(static_cast<int>(std::lround(p.x * fx)), static_cast<int>(std::lround(p.y * fy)));
        }
        boxes_at_first.push_back(std::move(scaled));
    }
    std::vector<LostText> lost = find_lost_text(grey, boxes_at_first, kLostTextContrast, kMinLineEndMarks);
    if (lost.empty()) return boxes;
    if (lost.size() > kMaxLostRows) lost.resize(kMaxLostRows);

    // Each row of lost text grows over the first look's boxes of its line, so
    // that the line is looked at whole and no word is cut at the look's edge.
    struct Row {
        cv::Rect bounds;          // image pixels
        double mark_height;       // image pixels
        std::vector<size_t> lines;  // first-look boxes it replaces
    };
    std::vector<cv::Rect> line_bounds;
    for (const TextBox& box : boxes) line_bounds.push_back(cv::boundingRect(box));
    std::vector<bool> taken(boxes.size(), false);
    std::vector<Row> rows;
    for (const LostText& text : lost) {
        const int x0 = static_cast<int>(std::floor(text.bounds.x / fx));
        const int y0 = static_cast<int>(std::floor(text.bounds.y / fy));
        const int x1 = static_cast<int>(std::ceil(text.bounds.br().x / fx));
        const int y1 = static_cast<int>(std::ceil(text.bounds.br().y / fy));
        Row row{cv::Rect(x0, y0, x1 - x0, y1 - y0), text.mark_height / fy, {}};
        const int reach = static_cast<int>(std::ceil(4.0 * row.mark_height));
        for (bool grown = true; grown;) {
            grown = false;
            for (size_t k = 0; k < boxes.size(); ++k) {
                const cv::Rect& b = line_bounds[k];
                const int overlap = std::min(b.br().y, row.bounds.br().y) - std::max(b.y, row.bounds.y);
                const int gap = std::max(b.x - row.bounds.br().x, row.bounds.x - b.br().x);
                if (taken[k] || 2 * overlap < std::min(b.height, row.bounds.height) || gap > reach) continue;
                row.bounds |= b;
                row.lines.push_back(k);
                taken[k] = true;
                grown = true;
            }
        }
        if (text.marks < kMinLostMarks && row.lines.empty()) continue;
        auto same = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return (r.bounds & row.bounds).area() > 0; });
        if (same == rows.end()) {
            rows.push_back(std::move(row));
        } else {
            same->bounds |= row.bounds;
            same->mark_height = std::min(same->mark_height, row.mark_height);
            same->lines.insert(same->lines.end(), row.lines.begin(), row.lines.end());
        }
    }

    DetectionParams closer = params;
    closer.max_side = std::numeric_limits<int>::max();
    const double first_scale = fx;
    std::vector<bool> replaced(boxes.size(), false);
    std::vector<TextBox> found_all;
    // All the looks together read at most as many pixels as the first look
    // did (at least one tile's worth): an image of texture rather than text
    // may show rows of marks everywhere, and must not cost many times a page.
    double pixels_left = std::max(static_cast<double>(first.area()), params.tile_pixels);
    for (const Row& row : rows) {
        // The marks' line as the detector boxes it is about twice their height.
        const double line = 2.0 * row.mark_height;
        const int pad = static_cast<int>(std::ceil(line));
        const cv::Rect look = cv::Rect(row.bounds.x - pad, row.bounds.y - pad, row.bounds.width + 2 * pad,
                                       row.bounds.height + 2 * pad) & cv::Rect(0, 0, image.cols, image.rows);
        if (look.width <= 0 || look.height <= 0) continue;
        const double ceiling = std::min(static_cast<double>(params.max_upscale),
                                        std::sqrt(params.max_pixels / look.area()));
        const double scale = std::min(std::max(params.line_height / line, first_scale), ceiling);
        // The map of blurred print at the edge of what the detector scores
        // changes with the scale: a look that finds nothing in the row is
        // taken once more, a quarter closer (a quarter further at the ceiling).
        const double again = 1.25 * scale <= ceiling ? 1.25 * scale : scale / 1.25;
        bool looked = false;
        std::vector<TextBox> kept;
        for (const double at : {scale, again}) {
            const cv::Size input = scaled_input_size(look.size(), at);
            if (input.area() > pixels_left) break;
            pixels_left -= input.area();
            looked = true;
            for (TextBox& box : detect_at(image(look), input, closer, between_tiles)) {
                for (cv::Point& p : box) p += look.tl();
                const cv::Rect b = cv::boundingRect(box);
                if (row.bounds.contains(cv::Point(b.x + b.width / 2, b.y + b.height / 2))) kept.push_back(std::move(box));
            }
            if (!kept.empty()) break;
        }
        if (!looked) continue;
        // Blurred print at the edge of what the map scores: the detector sees
        // text in the row (at either look) but boxes a word of it. The row's
        // marks are the line, boxed as the detector boxes lines, about twice
        // their height.
        if ((!kept.empty() || !row.lines.empty()) && row_width_covered(kept, row.bounds) < kRowSpannedMin) {
            const cv::Rect b = row_as_line(row.bounds, row.mark_height) & cv::Rect(0, 0, image.cols, image.rows);
            kept = {TextBox{b.tl(), cv::Point(b.br().x - 1, b.y), cv::Point(b.br().x - 1, b.br().y - 1),
                            cv::Point(b.x, b.br().y - 1)}};
        }
        if (kept.empty()) continue;
        for (size_t k : row.lines) replaced[k] = true;
        for (TextBox& box : kept) found_all.push_back(std::move(box));
    }
    std::vector<TextBox> merged;
    for (size_t k = 0; k < boxes.size(); ++k) {
        if (!replaced[k]) merged.push_back(std::move(boxes[k]));
    }
    for (TextBox& box : joined_in_line(std::move(found_all), image.rows, image.cols)) merged.push_back(std::move(box));
    return drop_contained_boxes(merged);
}

}  // namespace tarq
