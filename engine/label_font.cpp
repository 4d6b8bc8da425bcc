/*
 * Turns UTF-8 text into glyphs blended straight onto an image. The constructor opens one font from
 * the candidate list and keeps it in face_ for the object's lifetime; a null face_ sends draw to
 * OpenCV's own text. Otherwise draw decodes the text into code points, then renders each one and
 * moves a pen along the baseline.
 */
#include "engine/label_font.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace tarq {

namespace {

// Pixel size of the em: about the cap height of OpenCV's simplex font at
// scale 0.4, which the labels used before.
constexpr int kPixelSize = 13;
constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

const std::vector<std::string>& label_font_candidates() {
    static const std::vector<std::string> candidates{
        "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
        "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf",
        "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
        "/usr/share/fonts/truetype/freefont/FreeSans.ttf",
    };
    return candidates;
}

struct LabelFont::Face {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    // The face goes first: closing the library also frees its faces, so the reverse order would
    // release the face twice.
    ~Face() {
        if (face != nullptr) FT_Done_Face(face);
        if (library != nullptr) FT_Done_FreeType(library);
    }
};

LabelFont::LabelFont() {
    auto owned = std::make_unique<Face>();
    if (FT_Init_FreeType(&owned->library) != 0) return;
    for (const std::string& path : label_font_candidates()) {
        if (FT_New_Face(owned->library, path.c_str(), 0, &owned->face) == 0) break;
        owned->face = nullptr;
    }
    // On failure owned frees whatever was opened and face_ stays null. A width of 0 means the same
    // as the height.
    if (owned->face == nullptr || FT_Set_Pixel_Sizes(owned->face, 0, kPixelSize) != 0) return;
    face_ = std::move(owned);
}

// Defaulted here because unique_ptr needs the complete Face to delete it, and the header only
// declares it.
LabelFont::~LabelFont() = default;

std::u32string decode_utf8(const std::string& text) {
    std::u32string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        int length = 0;
        char32_t cp = 0;
        // Continuation bytes (0x80 to 0xBF), 0xC0, 0xC1 and leads above 0xF4 match no branch, so
        // length stays 0 and the byte is invalid.
        if (lead < 0x80) { length = 1; cp = lead; }
        else if (lead >= 0xC2 && lead <= 0xDF) { length = 2; cp = lead & 0x1F; }
        else if (lead >= 0xE0 && lead <= 0xEF) { length = 3; cp = lead & 0x0F; }
        else if (lead >= 0xF0 && lead <= 0xF4) { length = 4; cp = lead & 0x07; }
        bool valid = length > 0 && i + length <= text.size();
        for (int k = 1; valid && k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) valid = false;
            // Each continuation byte adds six bits: C3 A9 gives 3, then 3 * 64 + 41 = 233, U+00E9.
            cp = (cp << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not characters.
        if (valid && ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                      (cp >= 0xD800 && cp <= 0xDFFF))) {
            valid = false;
        }
        if (valid) {
            out.push_back(cp);
            i += length;
        } else {
            out.push_back(kReplacement);
            // Only the lead is skipped, so E2 82 41 gives two replacements and then 'A'.
            ++i;
        }
    }
    return out;
}

void LabelFont::draw(cv::Mat& canvas, const std::string& text, cv::Point origin, const cv::Scalar& colour) const {
    if (text.empty()) return;
    const std::u32string codes = decode_utf8(text);
    if (!face_) {
        std::string ascii;
        for (char32_t c : codes) ascii.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
        cv::putText(canvas, ascii, origin, cv::FONT_HERSHEY_SIMPLEX, 0.4, colour, 1, cv::LINE_AA, false);
        return;
    }
    CV_Assert(canvas.type() == CV_8UC3);
    FT_Face face = face_->face;
    long pen = static_cast<long>(origin.x) * 64;  // 26.6 fixed point
    for (char32_t code : codes) {
        // A glyph that fails to load is skipped without moving the pen.
        if (FT_Load_Char(face, code, FT_LOAD_RENDER) != 0) continue;
        const FT_GlyphSlot glyph = face->glyph;
        const FT_Bitmap& bitmap = glyph->bitmap;
        // The pen keeps its fraction between glyphs and only the drawing position drops it: 640 +
        // 544 = 1184 draws at column 18.
        const int left = static_cast<int>(pen >> 6) + glyph->bitmap_left;
        const int top = origin.y - glyph->bitmap_top;
        for (unsigned row = 0; row < bitmap.rows; ++row) {
            const int y = top + static_cast<int>(row);
            if (y < 0 || y >= canvas.rows) continue;
            // Rows are pitch bytes apart, which can differ from the width.
            const unsigned char* coverage = bitmap.buffer + static_cast<long>(row) * bitmap.pitch;
            cv::Vec3b* pixels = canvas.ptr<cv::Vec3b>(y);
            for (unsigned column = 0; column < bitmap.width; ++column) {
                const int x = left + static_cast<int>(column);
                if (x < 0 || x >= canvas.cols || coverage[column] == 0) continue;
                const double alpha = coverage[column] / 255.0;
                for (int c = 0; c < 3; ++c) {
                    // Coverage 51 gives alpha 0.2, so a channel of 100 under colour 200 becomes
                    // 120.
                    pixels[x][c] = cv::saturate_cast<uchar>(pixels[x][c] * (1.0 - alpha) + colour[c] * alpha);
                }
            }
        }
        pen += glyph->advance.x;
    }
}

}  // namespace tarq
