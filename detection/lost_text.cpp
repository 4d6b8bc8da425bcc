#include "detection/lost_text.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tarq {

namespace {

constexpr int kBackgroundSide = 15;  // wider than any stroke of letters up to 48 px high
constexpr int kMinMarkHeight = 4;
constexpr int kMaxMarkHeight = 48;
constexpr int kMinMarkArea = 6;
// Blurred small print runs a word's letters together: a word of eight to ten
// letters is about six times as wide as its marks are high.
constexpr int kMaxMarkAspect = 6;

int median_grey(const cv::Mat& grey) {
    int histogram[256] = {};
    for (int r = 0; r < grey.rows; ++r) {
        const uchar* row = grey.ptr<uchar>(r);
        for (int x = 0; x < grey.cols; ++x) ++histogram[row[x]];
    }
    const size_t half = grey.total() / 2;
    size_t seen = 0;
    for (int v = 0; v < 256; ++v) {
        seen += static_cast<size_t>(histogram[v]);
        if (seen > half) return v;
    }
    return 255;
}

int find_root(std::vector<int>& parent, int i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
}

}  // namespace

cv::Rect row_as_line(const cv::Rect& bounds, double mark_height) {
    const int grow = static_cast<int>(std::ceil(0.5 * mark_height));
    return cv::Rect(bounds.x - grow, bounds.y - grow, bounds.width + 2 * grow, bounds.height + 2 * grow);
}

std::vector<LostText> find_lost_text(const cv::Mat& grey, const std::vector<TextBox>& boxes, int contrast,
                                     int min_marks) {
    if (grey.empty()) return {};
    CV_Assert(grey.type() == CV_8UC1);

    // Ink against a background that is the image with every thinner feature
    // closed over (dark ink) or opened away (light ink).
    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(kBackgroundSide, kBackgroundSide));
    cv::Mat background, ink;
    if (median_grey(grey) >= 128) {
        cv::morphologyEx(grey, background, cv::MORPH_CLOSE, kernel, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
        cv::subtract(background, grey, ink);
    } else {
        cv::morphologyEx(grey, background, cv::MORPH_OPEN, kernel, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
        cv::subtract(grey, background, ink);
    }
    cv::threshold(ink, ink, contrast, 255, cv::THRESH_BINARY);

    cv::Mat covered = cv::Mat::zeros(grey.size(), CV_8UC1);
    for (const TextBox& box : boxes) cv::fillPoly(covered, std::vector<std::vector<cv::Point>>{box}, cv::Scalar(255));
    // On most pages the boxes hold nearly all the ink, and too little is left
    // outside them for any row of marks: finding the marks would cost more
    // than all the rest.
    cv::Mat outside;
    cv::bitwise_and(ink, ~covered, outside);
    if (cv::countNonZero(outside) < min_marks * kMinMarkArea) return {};

    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(ink, labels, stats, centroids, 8, CV_32S);
    std::vector<cv::Rect> marks;
    for (int i = 1; i < count; ++i) {
        const cv::Rect r(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                         stats.at<int>(i, cv::CC_STAT_WIDTH), stats.at<int>(i, cv::CC_STAT_HEIGHT));
        if (r.height < kMinMarkHeight || r.height > kMaxMarkHeight || r.width > kMaxMarkAspect * r.height + 8 ||
            stats.at<int>(i, cv::CC_STAT_AREA) < kMinMarkArea) {
            continue;
        }
        if (covered.at<uchar>(r.y + r.height / 2, r.x + r.width / 2) == 0) marks.push_back(r);
    }

    std::sort(marks.begin(), marks.end(), [](const cv::Rect& a, const cv::Rect& b) { return a.x < b.x; });
    std::vector<int> parent(marks.size());
    std::iota(parent.begin(), parent.end(), 0);
    for (size_t i = 0; i < marks.size(); ++i) {
        const cv::Rect& a = marks[i];
        // Marks further right than the widest gap any mark may bridge end the search.
        for (size_t j = i + 1; j < marks.size() && marks[j].x <= a.x + a.width + kMaxMarkHeight * 3 / 2; ++j) {
            const cv::Rect& b = marks[j];
            const int overlap = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
            const int gap = b.x - (a.x + a.width);
            if (2 * overlap >= std::min(a.height, b.height) && 2 * gap <= 3 * std::max(a.height, b.height)) {
                parent[find_root(parent, static_cast<int>(j))] = find_root(parent, static_cast<int>(i));
            }
        }
    }

    std::vector<std::vector<int>> rows(marks.size());
    for (size_t i = 0; i < marks.size(); ++i) rows[find_root(parent, static_cast<int>(i))].push_back(static_cast<int>(i));
    std::vector<LostText> lost;
    for (const std::vector<int>& row : rows) {
        if (static_cast<int>(row.size()) < min_marks) continue;
        LostText text;
        text.bounds = marks[row[0]];
        std::vector<int> heights;
        for (int i : row) {
            text.bounds |= marks[i];
            heights.push_back(marks[i].height);
        }
        std::nth_element(heights.begin(), heights.begin() + heights.size() / 2, heights.end());
        text.mark_height = heights[heights.size() / 2];
        text.marks = static_cast<int>(row.size());
        lost.push_back(text);
    }
    std::stable_sort(lost.begin(), lost.end(), [](const LostText& a, const LostText& b) { return a.marks > b.marks; });
    return lost;
}

}  // namespace tarq
