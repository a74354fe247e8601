// Reading the panel as a person does: the characters of a line drawn in the
// firmware's 6x8 font, recognised by comparing each 6-column cell with the
// font's glyphs.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "board/core/records.h"

namespace run {

// The byte of one column of one page, bit 0 the top pixel: the same format
// the font tables are stored in.
std::uint8_t page_column(const board::Picture& picture, int page, int x);

// `cells` characters from column x of `page`; a cell that matches no glyph
// of the font (glyph k is character first_code + k, 6 bytes each) reads '?'.
std::string read_text_line(const board::Picture& picture, int page, int x, int cells,
                           std::span<const std::uint8_t> font6x8, char first_code = ' ');

// The reading of a "VOL: dd.dddddd V" line, e.g. "12.649999 V"; empty when
// the line does not hold one.
std::string reading_of_line(const std::string& line);

// Text anywhere on the panel in the image's fonts: the 6x8 font on one page,
// the 8x16 font over two (95 glyphs of 16 bytes, upper page first). A run of
// text starts at a glyph other than the space with a dark column before it,
// takes at least two such glyphs, and ends at a cell no glyph matches or at
// three spaces; its trailing spaces are dropped.
struct PanelText {
  int page = 0;  // the upper page of a large line
  int x = 0;
  bool large = false;
  std::string text;
};
class PanelReader {
 public:
  PanelReader(std::span<const std::uint8_t> font6x8, std::span<const std::uint8_t> font8x16);
  std::vector<PanelText> read(const board::Picture& picture) const;
  bool empty() const { return small_.empty() && large_.empty(); }

 private:
  std::unordered_map<std::uint64_t, char> small_;  // six columns -> character
  std::map<std::array<std::uint8_t, 16>, char> large_;
};

// The first "<digits>.<digits> V" in the lines, e.g. "12.649999 V", and the
// line that holds it; empty strings when none does.
struct ShownReading {
  std::string reading;
  std::string line;
};
ShownReading find_reading(const std::vector<PanelText>& lines);

// The line a check holds the panel to: the one with the reading, else every
// line of text, joined by " | ".
std::string shown_line(const std::vector<PanelText>& lines);

}  // namespace run
