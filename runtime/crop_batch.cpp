#include "runtime/crop_batch.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <numeric>

namespace tarq {

namespace {

float aspect_ratio(const cv::Mat& crop) { return static_cast<float>(crop.cols) / static_cast<float>(crop.rows); }

}  // namespace

std::vector<std::size_t> indices_by_aspect_ratio(const std::vector<cv::Mat>& crops) {
    std::vector<std::size_t> order(crops.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(),
              [&crops](std::size_t a, std::size_t b) { return aspect_ratio(crops[a]) < aspect_ratio(crops[b]); });
    return order;
}

void append_planes(const cv::Mat& image, int block_width, std::vector<float>& out) {
    CV_Assert(image.type() == CV_32FC3 && image.cols <= block_width);
    const std::size_t plane = static_cast<std::size_t>(image.rows) * block_width;
    const std::size_t start = out.size();
    out.resize(start + 3 * plane, 0.0f);
    // Headers over the planes, block_width floats a row, for split to fill in place.
    const std::size_t row_bytes = static_cast<std::size_t>(block_width) * sizeof(float);
    std::vector<cv::Mat> planes;
    for (int c = 0; c < 3; ++c) planes.emplace_back(image.rows, image.cols, CV_32F, out.data() + start + c * plane, row_bytes);
    cv::split(image, planes);
}

void append_line_block(const cv::Mat& crop, int resized_width, int height, int block_width, std::vector<float>& out) {
    CV_Assert(crop.type() == CV_8UC3 && resized_width <= block_width);
    cv::Mat resized;
    cv::resize(crop, resized, cv::Size(resized_width, height), 0, 0, cv::INTER_LINEAR);
    // (x / 255 - 0.5) / 0.5 in float, as a float matrix's scale, subtraction
    // and division round it, written straight into the planes: one pass, and
    // no float copy of the crop. u * 2 - 1 equals (u - 0.5) * 2 in binary
    // floating point (doubling is exact), fused or not. An 8-bit value has
    // 256 results, so they are worked out once and looked up.
    static const std::array<float, 256> to_range = [] {
        const float to_unit = static_cast<float>(1.0 / 255.0);
        std::array<float, 256> table{};
        for (int v = 0; v < 256; ++v) table[v] = static_cast<float>(v) * to_unit * 2.0f - 1.0f;
        return table;
    }();
    const std::size_t plane = static_cast<std::size_t>(height) * block_width;
    const std::size_t start = out.size();
    out.resize(start + 3 * plane, 0.0f);
    for (int r = 0; r < height; ++r) {
        const uchar* pixel = resized.ptr<uchar>(r);
        float* planes[3];
        for (int c = 0; c < 3; ++c) planes[c] = out.data() + start + c * plane + static_cast<std::size_t>(r) * block_width;
        for (int x = 0; x < resized_width; ++x, pixel += 3) {
            for (int c = 0; c < 3; ++c) planes[c][x] = to_range[pixel[c]];
        }
    }
}

}  // namespace tarq
