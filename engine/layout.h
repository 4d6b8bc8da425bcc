// Reading order and line crops: the steps between detection and recognition.
// Float boxes are TextBox corners as float points, in the detector's corner
// order; only the first four corners are read.
#pragma once

#include "engine/label_font.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace tarq {

using FloatBox = std::vector<cv::Point2f>;

// Boxes in reading order: ascending corner-0 y, then neighbours whose corner-0
// y differ by less than 10 pixels bubbled into left-to-right order. Boxes move
// whole; corners are never changed.
std::vector<FloatBox> sort_boxes(std::vector<FloatBox> boxes);

// Boxes much lower than a line beside them in their row, grown to that line's
// rows: a lone dash, bullet, full stop or short word that the detector boxes
// alone fills the recogniser's input height when its crop is cut to it, and a
// dash read so comes out a "5" or an "m". A box is grown when it is at most
// 0.6 times as high as an upright box (one crop_box does not turn), or when
// crop_box would turn it (a lone "1" or "l") and it is no higher than that
// box, and that box's rows hold its centre and its nearer end is at most 8 of
// that box's heights from it; the nearest such box is its line. The grown box
// is the axis-aligned rectangle over the line's rows and its own columns, with
// half the line's height added at each end, less where a box whose rows meet
// those rows lies closer than twice that (the margin then stops half way to
// it), cut to the `size` image. Heights are the corner-0-to-3 edge; boxes of
// other than 4 corners neither grow nor serve as a line. Returns, per box,
// whether it was grown. No boxes: none.
std::vector<bool> grow_to_row(std::vector<FloatBox>& boxes, cv::Size size);

// Marks the detector left unboxed in the gaps of a row: a table's lone dash,
// a bullet, a lone letter in a code block. Each upright 4-corner box (one
// crop_box does not turn) is looked past at its right end, and at its left
// end when no box of its row starts before it. A look runs level over the
// rows of the box's end it starts from, from a quarter of the box's height
// past it to a quarter short of where the next box of its row starts (one
// whose rows meet at least half of the lower box's; a box overlapping the end
// leaves nothing to look at), 8 heights at most, less where the image ends
// and where the box's slant would take its row more than 0.15 heights off
// the look's rows. A look to the right that finds a mark and ends short of
// the next box goes on from the last mark it found, as far again. Ink is as
// ink_mask finds it in the look. Pieces of ink that touch the look's edges (a
// rule, a picture, another line's letters), that stay out of the middle two
// fifths of its rows (the accents and tails of the lines above and below), or
// whose longer side is under 0.15 heights (a speck, a full stop) are left
// out; pieces less than 0.3 heights apart are one mark, and a look of more
// than 4 marks is texture and gives none. Each mark comes back as an
// axis-aligned box over the look's rows and the mark's columns with up to
// half a height of paper at each end (half the way to the next mark, an
// eighth of a height past the look at most), unless its centre lies in a box
// (turned ones too) or in a mark found before. At most 2 marks a box and 8
// more are found (the first ones, box by box). Boxes in any order; no boxes or
// an empty image: none.
std::vector<FloatBox> lone_marks(const cv::Mat& image, const std::vector<FloatBox>& boxes);

// Marks lone_marks or unboxed_rows found beside `lines` (axis-aligned, 4
// corners) whose ink reaches past an end of one of them (an upright box of 4
// corners whose rows there hold the mark's centre) with less than
// kJoinMarkGap heights of paper between them (the nearest such end) are words
// of that line the detector cut off at a word space, or the rest of a word
// its box ends inside, which read alone lose the line's context and break it
// in two. The paper is the widest run of inkless columns, in the mark's rows,
// from the mark's ink to the line's box: none where the ink reaches into it.
// Each such line is lengthened along its edges over the mark's box, and the
// mark is taken out of `marks`; marks are taken in their order, each against
// the lines as the marks before it left them. Ink is as ink_columns finds it,
// in the mark's box and in the columns between it and the line; a mark with
// none, and any box of other than 4 corners, stays as it is. Both lists keep
// their order.
constexpr float kJoinMarkGap = 0.5f;
void join_marks_to_lines(const cv::Mat& image, std::vector<FloatBox>& lines, std::vector<FloatBox>& marks);

// Boxes of one row (upright, 4 corners) that only a word space keeps apart,
// joined: each pair where the second starts after the first, at most
// kWordSpace of the lower one's heights past its end (or overlapping it by
// up to half a height), their rows meeting over half that height, becomes
// the smallest rectangle around both. The detector boxes some lines in
// pieces at their wider spaces (monospace print, "." between quotes, a lone
// dash), and a piece read alone loses the line's context. A gap that wide
// can also be the gutter between two columns, or between a table's cells:
// the rows above and below tell them apart. Where boxes of those rows (their
// centres half a height to kWordSpaceRows heights from the pair's) meet the
// pair's columns on a side, one of them must run through the gap, as a word
// space has print above and below it and a gutter has none; a pair with no
// such boxes on either side (a line alone) is joined. Turned boxes and boxes
// of other than 4 corners are left as they are. Returns, for each box left,
// in `boxes`' new order, the input positions of the boxes joined into it
// (its own first).
constexpr float kWordSpace = 1.0f;
constexpr float kWordSpaceRows = 2.5f;
std::vector<std::vector<std::size_t>> join_word_spaces(std::vector<FloatBox>& boxes);

// Rows of letter-sized ink in `image` (RGB) that no box covers (see
// find_lost_text: at least three marks each, standing out by its contrast
// from the paper), at most kMaxUnboxedRows of them, the rows with the most
// marks first: pale or blurred print that the detector's map scores as
// paper at every scale it looks at. Each row comes back as an axis-aligned
// box over its marks with half their median height around them, cut to the
// image. An image of more than kUnboxedRowsPixels is looked at shrunk to
// that many. No rows, or an empty image: none.
constexpr size_t kMaxUnboxedRows = 8;
constexpr double kUnboxedRowsPixels = 4.0e6;
std::vector<FloatBox> unboxed_rows(const cv::Mat& image, const std::vector<FloatBox>& boxes);

// Reading order of boxes on a page that is upside down: the positions of
// `boxes` (in a width x height image) in the order sort_boxes gives them once
// the page is turned by 180 degrees. The boxes themselves are not changed.
std::vector<std::size_t> turned_page_order(const std::vector<FloatBox>& boxes, int width, int height);

// How crop_box cuts `box`: the size of the perspective warp (at least 1 x 1)
// and whether the warped crop is then turned 90 degrees counter-clockwise.
struct CropGeometry {
    cv::Size size;
    bool rotated = false;
};
CropGeometry crop_geometry(const FloatBox& box);

// A new axis-aligned crop of `image` under the quadrilateral `box` (perspective
// warp, bicubic, replicated border), at least 1 x 1, turned 90 degrees
// counter-clockwise when at least 1.5 times taller than wide.
cv::Mat crop_box(const cv::Mat& image, const FloatBox& box);

// The quadrilateral under columns [from, to) of crop_box's crop of `box` (4
// corners): its top and bottom edges cut at those fractions of the crop's
// width, or lengthened along their lines past the box's ends (from below 0,
// to past the width). Any box but one of 4 corners comes back as it is.
FloatBox box_columns(const FloatBox& box, float from, float to);

// boxes[self] (4 corners in crop_box's order, on `image`, 8-bit with 3
// channels) lengthened along its edges at each end that cuts through ink, out
// to the first column past it without ink, or that stops just short of a
// small mark, out to the mark's far side: a detector's box often ends inside
// or just before a line's closing full stop, comma or quote, and half a mark,
// or none, is read as none; the box of a blurred line sometimes ends inside
// a word, whose rest is then lost. A mark is taken when it starts within a
// fifth of the box's height of the end (closer than a word space) and is at
// most a quarter of it wide. Ink is as faint_ink_mask finds it in a strip
// across each end, reaching half the box's height inside it and as far past
// it (less where the image ends), in the rows of the strip's ink (ink_rows).
// Cut ink that runs on to the strip's outer end is followed in a strip
// reaching kReachWord heights past the end: the end moves out to the first
// column without ink there, unless that takes it over the bounds of another
// of `boxes` (see columns_clear: the line's next piece, boxed apart); ink
// that runs on further is a rule or more text blurred into one, and the end
// stays. A box that crop_box turns (a tall one), one whose ends do neither,
// and any box but one of 4 corners come back as they are.
constexpr float kReachWord = 3.0f;
FloatBox reach_cut_ink(const cv::Mat& image, const std::vector<FloatBox>& boxes, std::size_t self);

// Where `crop` (8-bit, 3 channels, not empty) holds ink: an 8-bit mask, 255
// where a pixel differs from the crop's median grey by more than a quarter of
// its range (and by at least 40 levels), else 0.
cv::Mat ink_mask(const cv::Mat& crop);

// Which columns of `crop` (8-bit, 3 channels) hold ink (see ink_mask). An
// empty crop has none.
std::vector<bool> ink_columns(const cv::Mat& crop);

// ink_mask at half its contrast: more than an eighth of the range from the
// median grey, and at least 20 levels. Blur pales a full stop or a comma far
// more than the strokes of the letters beside it.
cv::Mat faint_ink_mask(const cv::Mat& crop);

// Whether the middle half of the rows of boxes[self] (4 corners) over its
// crop columns [from, to) (see box_columns; axis-aligned bounds) meets the
// bounds of no other box of 4 corners: a box there starts the line's next
// word or the next column, not a mark.
bool columns_clear(const std::vector<FloatBox>& boxes, std::size_t self, float from, float to);

// Whether `crop` (8-bit, 3 channels) may end in a mark after its last
// letter: faint_ink_mask finds ink two columns or more past the last that
// ink_mask finds ink in (a mark blur has paled), or the last run of columns
// ink_mask finds ink in is at most 0.3 of the crop's height wide and 0.35 of
// its ink rows high (a full stop or a comma, not a letter). False for a crop
// without ink.
bool may_end_in_mark(const cv::Mat& crop);

// The rows of `crop` (8-bit, 3 channels) that hold its ink, with a pad of a
// sixth of the ink's height above and below: the band a recogniser should read
// so that the letters fill as much of its fixed input height as they can
// (ink as ink_mask finds it). A crop with no ink, or whose
// band would drop fewer than a tenth of its rows, comes back whole.
cv::Range ink_rows(const cv::Mat& crop);

// `crop` (8-bit, 3 channels) as dark ink on light paper: a crop whose ink is
// on average lighter than its paper (ink as ink_mask finds it, paper its
// median grey) comes back with every channel inverted; any other crop, one
// without ink and an empty one, come back as they are (shared, not copied).
// Light print on dark paper is the rarer kind in what the recognisers learnt
// from, and they read it worse.
cv::Mat dark_on_light(const cv::Mat& crop);

// `crop` (8-bit, 3 channels) with a blank of a quarter of its height (at
// least 2 pixels) added on each end whose outer column holds ink, in the mean
// colour of the crop's pixels that are not ink (ink as ink_mask finds it);
// `lead` is the width added on the left. A crop with no ink at either end, or
// an empty one, comes back as it is (shared, not copied). A box that ends on a
// full stop leaves a recogniser no blank after it, and the stop is then lost.
struct ClearedCrop {
    cv::Mat crop;
    int lead = 0;
};
ClearedCrop with_clear_ends(const cv::Mat& crop);

// Annotated image. The canvas is BGR; corners are the integer box corners.
void draw_outline(cv::Mat& canvas, const std::vector<cv::Point>& corners);
// The label's baseline starts at the left edge of the corners' bounding
// rectangle, 2 pixels above its top (at 0 when that is above the canvas).
cv::Point label_origin(const std::vector<cv::Point>& corners);
void draw_label(cv::Mat& canvas, const LabelFont& font, const std::vector<cv::Point>& corners,
                const std::string& text);

// `annotated_path` when not empty, else the input's stem + "_annotated.png" in
// the input's directory.
std::string annotated_output_path(const std::string& filepath, const std::string& annotated_path);

}  // namespace tarq
