/*
 * Turns panel pixels back into text by packing them into column bytes and looking up whole glyph
 * cells. PanelReader indexes both fonts once, then scans a picture for runs of text, which
 * find_reading() and shown_line() search for a voltage. read_text_line() and reading_of_line()
 * instead handle a line at a known place and of a fixed shape.
 */
#include "frontend/run/panel_reading.h"

#include <cctype>
#include <cstring>
#include <regex>

namespace run {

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
      // Columns past the right edge count as dark, so a cell that is cut off there can still match
      // a glyph.
      cell[i] = col < board::Picture::kWidth ? page_column(picture, page, col) : 0;
    }
    char ch = '?';
    for (std::size_t g = 0; g < glyphs; ++g) {
      if (std::memcmp(cell, font6x8.data() + g * kGlyphWidth, kGlyphWidth) == 0) {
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
  // sizeof counts the terminating NUL; the shape itself is 16 characters.
  if (line.size() != sizeof kShape - 1) return {};
  for (std::size_t i = 0; i < line.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return {};
  }
  return line.substr(5);
}

namespace {

std::uint64_t key6(const std::uint8_t* columns) {
  std::uint64_t k = 0;
  // Six columns fill 48 bits, so different cells never share a key.
  for (int i = 0; i < kGlyphWidth; ++i) k |= std::uint64_t{columns[i]} << (8 * i);
  return k;
}

}  // namespace

PanelReader::PanelReader(std::span<const std::uint8_t> font6x8,
                         std::span<const std::uint8_t> font8x16) {
  // Where two glyphs look alike the first (lower code) is kept.
  for (std::size_t g = 0; g + 1 <= font6x8.size() / kGlyphWidth; ++g) {
    small_.emplace(key6(font6x8.data() + g * kGlyphWidth), static_cast<char>(' ' + g));
  }
  for (std::size_t g = 0; g + 1 <= font8x16.size() / 16; ++g) {
    std::array<std::uint8_t, 16> cell{};
    std::memcpy(cell.data(), font8x16.data() + g * 16, 16);
    large_.emplace(cell, static_cast<char>(' ' + g));
  }
}

// Results come small font first, then large, each by page and then by column; find_reading() takes
// the first match in that order.
std::vector<PanelText> PanelReader::read(const board::Picture& picture) const {
  constexpr int kPages = board::Picture::kHeight / 8;
  constexpr int kWidth = board::Picture::kWidth;
  std::array<std::array<std::uint8_t, kWidth>, kPages> col{};
  for (int p = 0; p < kPages; ++p) {
    for (int x = 0; x < kWidth; ++x) col[p][x] = page_column(picture, p, x);
  }
  std::vector<PanelText> out;
  const auto scan = [&](bool large, int page, int width, auto&& glyph_at) {
    // The search for a start moves one column at a time, since text may begin at any x; inside a
    // run it moves by whole cells.
    for (int x = 0; x + width <= kWidth;) {
      const char first = glyph_at(x);
      // Without a dark column before it, a match could begin in the middle of another character.
      // Large text needs it dark on both pages.
      const bool blank_before =
          x == 0 || (col[page][x - 1] == 0 && (!large || col[page + 1][x - 1] == 0));
      if (first == 0 || first == ' ' || !blank_before) {
        ++x;
        continue;
      }
      std::string text;
      int spaces = 0, letters = 0, at = x;
      // The third space in a row is still appended before the loop ends; the trim below removes
      // it.
      for (; at + width <= kWidth && spaces < 3; at += width) {
        const char c = glyph_at(at);
        if (c == 0) break;
        spaces = c == ' ' ? spaces + 1 : 0;
        letters += c != ' ';
        text += c;
      }
      while (!text.empty() && text.back() == ' ') text.pop_back();
      // A lone match may be chance, so the search resumes one column on; an accepted run is
      // skipped whole.
      if (letters >= 2) {
        out.push_back({page, x, large, text});
        x = at;
      } else {
        ++x;
      }
    }
  };
  for (int p = 0; p < kPages; ++p) {
    if (small_.empty()) break;
    scan(false, p, kGlyphWidth, [&](int x) -> char {
      // The six columns read here stay inside the row because scan() keeps x + width within
      // kWidth.
      const auto it = small_.find(key6(&col[p][x]));
      return it == small_.end() ? 0 : it->second;
    });
  }
  for (int p = 0; p + 1 < kPages; ++p) {
    if (large_.empty()) break;
    scan(true, p, 8, [&](int x) -> char {
      std::array<std::uint8_t, 16> cell{};
      // The upper page's eight columns come first, then the lower page's, as in the font table.
      std::memcpy(cell.data(), &col[p][x], 8);
      std::memcpy(cell.data() + 8, &col[p + 1][x], 8);
      const auto it = large_.find(cell);
      return it == large_.end() ? 0 : it->second;
    });
  }
  return out;
}

ShownReading find_reading(const std::vector<PanelText>& lines) {
  static const std::regex kNumber(R"(([0-9]+\.[0-9]+) ?V\b)");
  for (const PanelText& l : lines) {
    std::smatch m;
    // The space before V is optional on the panel but fixed in the result: "3.30V" gives "3.30 V".
    if (std::regex_search(l.text, m, kNumber)) return {m[1].str() + " V", l.text};
  }
  return {};
}

std::string shown_line(const std::vector<PanelText>& lines) {
  std::string line = find_reading(lines).line;
  // A line with a reading is never empty, so empty means that none was found.
  if (line.empty()) {
    for (const PanelText& t : lines) line += (line.empty() ? "" : " | ") + t.text;
  }
  return line;
}

}  // namespace run
