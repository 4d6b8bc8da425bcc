// The text detector: a segmentation model (detection.onnx) that gives, per
// pixel of a resized copy of the image, the probability that it is text.
#pragma once

#include "detection/text_box.h"
#include "runtime/model_session.h"

#include <opencv2/core.hpp>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace tarq {

// How detection is tuned. The defaults are the engine's measured choices.
struct DetectionParams {
    int max_side = 960;                 // longest side of the first look at the image, model-input pixels
    float binarize_threshold = 0.3f;    // a map pixel is text when its probability is above this
    BoxParams boxes;                    // contour tests and expansion
    // Border added on every side of the resized image, in model-input pixels.
    // The model finds text that runs up to the image's edge poorly: a tight
    // crop of one line gives a weak map and words without boxes.
    int margin = 32;

    // Second look. When the first look's lines are lower than
    // `min_line_height` model-input pixels (small print, or a large page
    // scaled down to max_side), the image is looked at again at the scale
    // that makes them `line_height` high, at most `max_upscale` times its own
    // size and `max_pixels` in all, in tiles of at most `tile_side` pixels a
    // side overlapping by `tile_overlap`. Lines of the first look that are at
    // least `keep_line_height` high stay as they were found.
    bool second_look = true;
    // 16 rather than 20: lines of 16-20 px (300 dpi pages of 12 pt type) are
    // found as well without it, and its tiles cost a 300 dpi page 4-5 s on
    // one core.
    float min_line_height = 16.0f;
    // 40 rather than 32: small print is boxed more closely, its words less
    // often cut at a line's ends (single lines of 10-15 px type: 0.33 -> 0.28 %
    // CER in English, 0.57 -> 0.54 % in Vietnamese), at no cost to a page.
    float line_height = 40.0f;
    float keep_line_height = 64.0f;
    float max_upscale = 3.0f;
    double max_pixels = 24.0e6;
    int tile_side = 1024;
    int tile_overlap = 128;
    // Tiles hold at most this many pixels (fewer rows where a tile_side-wide
    // tile would hold more, never fewer than tile_overlap + 32): the
    // detector's memory grows with its input. With this bound and the shared
    // arena a 300 dpi page peaks at 323 MiB, against 348 with 1024 x 1024
    // tiles and an arena per session. The first look at max_side 960 with its
    // border (768 x 1024 for an A4 page) is still one tile; 768 x 768 tiles
    // would split it in two and cost a page about 7 % on one core.
    double tile_pixels = 1024.0 * 768.0;

    // A look at lost text. When no second look was needed but rows of
    // letter-sized ink lie outside every box (see find_lost_text), each such
    // row is looked at again with the first look's lines beside it, at the
    // scale that makes its marks half of `line_height` (at most
    // `max_upscale`; once more a quarter closer, or further at that ceiling,
    // when the look finds nothing), and its boxes replace theirs. Small print
    // with wide word gaps loses whole words to a weak map ("The LDAP server
    // provides the account information through" read as "The LDAP :" and
    // "through").
    bool lost_text_look = true;

    // Parts of one line boxed apart (at a wide word space, or around a mark
    // the map missed) are joined when less than this many line heights
    // apart: less than the narrowest gutter the reading order knows between
    // columns (tarq/layout.py). Single lines read whole: 12 character
    // errors fewer over the line sets, none more, pages as before.
    float join_gap = 0.5f;
};

// Size of the model input for an h x w image: rows and columns, multiples of 32
// and at least 32, with the longer side scaled down to max_side when above it.
cv::Size detector_input_size(int h, int w, int max_side);

// Scale of the second look for an image of `pixels` pixels whose first look at
// scale `first_scale` found lines of median height `median_height` (model-input
// pixels; 0 when it found none). 0 when no second look is needed.
double second_look_scale(double first_scale, double median_height, double pixels, const DetectionParams& params);

// Boxes found in an image turned 90 degrees clockwise, given back in the
// pixels of the `rows` x `cols` image before the turn, corners reordered and
// clipped as finalize_boxes leaves them. The detector looks at an image at
// least 8 times taller than wide turned so.
std::vector<TextBox> boxes_turned_back(const std::vector<TextBox>& boxes, int rows, int cols);

// Size of the tiles the detector reads an input of `input` pixels in:
// tile_side (rounded down to a multiple of 32) on each side at most, the
// input's own size where smaller, and fewer rows where the tile would hold
// more than tile_pixels (a multiple of 32, at least tile_overlap + 32).
cv::Size tile_size(cv::Size input, const DetectionParams& params);

// Tiles that cover `extent` pixels: start offsets, each tile at most `tile`
// long (a multiple of 32 unless the extent is shorter), neighbours overlapping
// by at least `overlap`. One tile when the extent fits.
std::vector<int> tile_starts(int extent, int tile, int overlap);

class TextDetector {
public:
    // Opens the model; throws Ort::Exception when it cannot be opened.
    explicit TextDetector(const std::string& model_path, const RuntimeSettings& settings = RuntimeSettings());
    TextDetector(const TextDetector&) = delete;
    TextDetector& operator=(const TextDetector&) = delete;

    // Text boxes of `image` (8-bit, 3 channels, RGB), in image pixels, in
    // contour order. The image is never written. No text gives an empty list.
    //
    // `between_tiles`, when set, runs on the calling thread before each run
    // of the model (a look, or a tile of one); what it throws ends the call.
    // A large page's closer look is tens of tiles, seconds on a few cores.
    std::vector<TextBox> detect(const cv::Mat& image, const DetectionParams& params = DetectionParams(),
                                const std::function<void()>& between_tiles = {}) const;

private:
    // Boxes of `image` resized to `size` (multiples of 32) and bordered by the
    // margin, inferred in tiles when larger than a tile. `resized`, when
    // given, receives the resized image before its border.
    std::vector<TextBox> detect_at(const cv::Mat& image, cv::Size size, const DetectionParams& params,
                                   const std::function<void()>& between_tiles, cv::Mat* resized = nullptr) const;
    // `boxes`, the first look's at `first`, with the rows of lost text of
    // `image` looked at again and their lines' boxes replaced. `at_first` is
    // the image as the first look saw it (RGB, `first` pixels), or empty.
    std::vector<TextBox> look_at_lost_text(const cv::Mat& image, cv::Size first, const cv::Mat& at_first,
                                           std::vector<TextBox> boxes, const DetectionParams& params,
                                           const std::function<void()>& between_tiles) const;
    // Probability map of a bordered, resized image whose sides are multiples of 32.
    cv::Mat probability_map(const cv::Mat& bordered, const DetectionParams& params,
                            const std::function<void()>& between_tiles) const;
    std::vector<float> planes(const cv::Mat& image) const;

    mutable ModelSession model_;
    std::string input_name_;
    const std::array<float, 3> channel_mean_{123.675f, 116.28f, 103.53f};
    const std::array<float, 3> channel_scale_{0.017124753f, 0.017507004f, 0.017429193f};  // 1/58.395, 1/57.12, 1/57.375
};

}  // namespace tarq
