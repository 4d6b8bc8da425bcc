// libFuzzer harness: box extraction on arbitrary probability maps.
//
// Input layout: byte 0 and 1 give the map's width and height (1 to 96), bytes
// 2-4 and 5-7 the image's width and height (1 to 2^20, OpenCV's largest image
// side), byte 8 picks how the rest becomes pixels: as bytes scaled to [0, 1],
// or, when odd, as raw 32-bit floats (NaN, infinities and negatives included,
// as a broken model could produce). Missing pixels are 0.
//
// Every box must meet the TextBox invariants: four corners inside the image,
// edges 0-1 and 0-3 at least 4 pixels long, corners ordered (up to the one
// pixel that the final clip can move a coordinate, see below). Any breach
// aborts with the box printed.
#include "detection/text_box.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kMaxMapSide = 96;
constexpr int kMaxImageSide = 1 << 20;

[[noreturn]] void fail(const char* what, const tarq::TextBox& box, int width, int height) {
    std::fprintf(stderr, "invariant broken: %s; image %d x %d; box", what, width, height);
    for (const cv::Point& p : box) std::fprintf(stderr, " (%d, %d)", p.x, p.y);
    std::fprintf(stderr, "\n");
    std::abort();
}

int side(const uint8_t* bytes) {
    const int value = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16);
    return 1 + value % kMaxImageSide;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 9) return 0;
    const int map_w = 1 + data[0] % kMaxMapSide;
    const int map_h = 1 + data[1] % kMaxMapSide;
    const int width = side(data + 2);
    const int height = side(data + 5);
    const bool raw_floats = data[8] & 1;
    data += 9;
    size -= 9;

    cv::Mat map = cv::Mat::zeros(map_h, map_w, CV_32FC1);
    float* pixels = map.ptr<float>(0);
    const size_t count = static_cast<size_t>(map_w) * map_h;
    if (raw_floats) {
        std::memcpy(pixels, data, std::min(size, count * sizeof(float)) / sizeof(float) * sizeof(float));
    } else {
        for (size_t i = 0; i < std::min(size, count); ++i) pixels[i] = static_cast<float>(data[i]) / 255.0f;
    }

    // The detector's mask: 255 where the probability is above 0.8.
    cv::Mat binary, mask;
    cv::threshold(map, binary, static_cast<double>(0.8f), 1.0, cv::THRESH_BINARY);
    binary.convertTo(mask, CV_8UC1, 255.0);

    const std::vector<tarq::TextBox> candidates = tarq::extract_boxes(map, mask, width, height);
    for (const tarq::TextBox& box : candidates) {
        if (box.size() != 4) fail("candidate without 4 corners", box, width, height);
        for (const cv::Point& p : box) {
            if (p.x < 0 || p.x > width || p.y < 0 || p.y > height) fail("candidate outside the image", box, width, height);
        }
    }

    const std::vector<tarq::TextBox> boxes = tarq::finalize_boxes(candidates, height, width);
    if (boxes.size() > candidates.size()) fail("more boxes than candidates", {}, width, height);
    for (const tarq::TextBox& box : boxes) {
        if (box.size() != 4) fail("box without 4 corners", box, width, height);
        for (const cv::Point& p : box) {
            if (p.x < 0 || p.x > width - 1 || p.y < 0 || p.y > height - 1) fail("corner outside the image", box, width, height);
        }
        auto edge2 = [](cv::Point a, cv::Point b) {
            const int64_t dx = a.x - b.x, dy = a.y - b.y;
            return dx * dx + dy * dy;
        };
        // Truncated length > 3 is the same as a squared length of at least 16.
        if (edge2(box[0], box[1]) < 16 || edge2(box[0], box[3]) < 16) fail("edge shorter than 4", box, width, height);

        // Corners are ordered before the clip to [0, W-1] x [0, H-1]; the
        // candidates already lie in [0, W] x [0, H], so the clip moves each
        // coordinate by at most 1 and each x+y or x-y by at most 2.
        constexpr int kClipSlack = 2;
        const auto sum = [](cv::Point p) { return p.x + p.y; };
        const auto diff = [](cv::Point p) { return p.x - p.y; };
        for (int i = 0; i < 4; ++i) {
            if (sum(box[0]) > sum(box[i]) + kClipSlack) fail("corner 0 is not the smallest x+y", box, width, height);
            if (sum(box[2]) < sum(box[i]) - kClipSlack) fail("corner 2 is not the largest x+y", box, width, height);
        }
        if (diff(box[1]) < diff(box[3]) - kClipSlack) fail("corners 1 and 3 swapped", box, width, height);
    }

    // The score of every contour is a mean of map values over a non-empty
    // region, or 0: never outside the values the map holds.
    if (!raw_floats) {
        std::vector<std::vector<cv::Point>> contours;
        cv::findContours(mask, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
        for (const std::vector<cv::Point>& contour : contours) {
            const float score = tarq::region_score(map, contour);
            if (!(score >= 0.0f && score <= 1.0f)) {
                std::fprintf(stderr, "region score %f outside [0, 1]\n", static_cast<double>(score));
                std::abort();
            }
            const tarq::CandidateBox rect = tarq::min_area_box(contour);
            if (!(rect.short_side >= 0.0f)) {
                std::fprintf(stderr, "negative short side %f\n", static_cast<double>(rect.short_side));
                std::abort();
            }
        }
    }
    return 0;
}
