/*
 * Turns the pixels of a picture back into text by exact comparison with font glyphs. page_column
 * packs eight pixels into a byte in the font's format, read_text_line compares six such bytes at a
 * time, and reading_of_line takes the voltage from a line recognised that way.
 */
#include "frontend/cli/panel_reading.h"

#include <cctype>
#include <cstring>

namespace cli {

namespace {
constexpr int kGlyphWidth = 6;
}

std::uint8_t page_column(const board::Picture& picture, int page, int x) {
  std::uint8_t b = 0;
  for (int bit = 0; bit < 8; ++bit) {
    if (picture.lit(x, page * 8 + bit)) b |= static_cast<std::uint8_t>(1u << bit);
  }
  return b;
}

std::string read_text_line(const board::Picture& picture, int page, int x, int cells,
                           std::span<const std::uint8_t> font6x8, char first_code) {
  std::string text;
  const std::size_t glyphs = font6x8.size() / kGlyphWidth;
  for (int c = 0; c < cells; ++c) {
    std::uint8_t cell[kGlyphWidth];
    for (int i = 0; i < kGlyphWidth; ++i) {
      const int col = x + c * kGlyphWidth + i;
      // Columns past the right edge read as blank, so a line may run over it.
      cell[i] = col < board::Picture::kWidth ? page_column(picture, page, col) : 0;
    }
    char ch = '?';
    for (std::size_t g = 0; g < glyphs; ++g) {
      if (std::memcmp(cell, font6x8.data() + g * kGlyphWidth, kGlyphWidth) == 0) {
        // With first_code ' ' (32), glyph 17 gives 49, which is '1'.
        ch = static_cast<char>(first_code + static_cast<int>(g));
        break;
      }
    }
    text += ch;
  }
  return text;
}

std::string reading_of_line(const std::string& line) {
  // "VOL: " two digits "." six digits " V"
  static constexpr char kShape[] = "VOL: dd.dddddd V";
  if (line.size() != sizeof kShape - 1) return {};
  for (std::size_t i = 0; i < line.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    // A 'd' in the shape stands for one digit; other characters must match exactly.
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return {};
  }
  return line.substr(5);
}

}  // namespace cli
