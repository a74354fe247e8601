// Ways of showing the panel's picture: the 64x128 text form for scripts,
// framed terminal views with braille or half-block characters, and PNG
// files drawn the way an OLED looks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/core/records.h"
#include "board/core/result.h"

namespace outputs {

using board::Picture;

// Exactly 64 lines of 128 characters, '#' for a lit pixel and '.' for a dark
// one, each line ended by '\n'.
std::string render_text(const Picture& picture);

// The text form read back: 64 lines of 128 '#' (lit) or '.' (dark), each
// ended by '\n' (the last may lack it). Anything else fails, saying where.
board::Result<Picture> parse_text(std::string_view text);

// Empty when the two look alike (lit or dark pixel by pixel). Otherwise the
// count of pixels that differ and the whole screen as art with the pages
// marked: '#' lit as expected, '.' dark as expected, 'X' expected lit but
// dark, 'o' lit but expected dark.
std::string picture_diff(const Picture& expected, const Picture& actual);

// One braille cell covers 2x4 pixels: 64 cells across, 16 rows.
// The returned code point is U+2800 plus the dot bits of the cell whose top
// left pixel is (2 * col, 4 * row).
char32_t braille_cell(const Picture& picture, int col, int row);

// One half-block cell covers 1x2 pixels: 128 cells across, 32 rows.
// Returns ' ', U+2580 (upper half), U+2584 (lower half) or U+2588 (full).
char32_t half_block_cell(const Picture& picture, int col, int row);

enum class TermGlyphs { kBraille, kHalfBlock };

// The panel in a box-drawing frame, the caption set into the top edge,
// each line ended by '\n'. Width: 66 columns (braille) or 130 (half-block).
std::string render_framed(const Picture& picture, TermGlyphs glyphs, std::string_view caption);

// How a PNG of the panel looks: each panel pixel becomes a scale x scale
// square with a one-pixel dark gap on its right and bottom edges (for scale
// 3 and up), on a glass border of `border` pixels.
struct PngStyle {
  int scale = 4;
  int border = 8;
};

// A PNG text chunk (tEXt): a keyword of 1 to 79 printable Latin-1
// characters and its text, both written as given.
struct PngText {
  std::string keyword;
  std::string text;
};

// The picture as the bytes of an 8-bit RGB PNG file with the given text
// chunks (what write_png writes). Fails if a keyword is not one PNG allows.
board::Result<std::string> png_bytes(const Picture& picture, const PngStyle& style = {},
                                     const std::vector<PngText>& text = {});

// Writes the picture as an 8-bit RGB PNG with the given text chunks. Fails
// with the reason if the file cannot be written or a keyword is not one PNG
// allows.
board::Status write_png(const Picture& picture, const std::string& path, const PngStyle& style = {},
                        const std::vector<PngText>& text = {});

// Colour of a panel pixel of brightness v (0 = dark glass), as written to PNG.
struct Rgb {
  unsigned char r, g, b;
  bool operator==(const Rgb&) const = default;
};
Rgb oled_colour(std::uint8_t v);
Rgb glass_colour();

// UTF-8 encoding of one code point.
void append_utf8(std::string& out, char32_t cp);

}  // namespace outputs
