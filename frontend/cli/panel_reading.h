// Reading the panel as a person does: the characters of a line drawn in the
// firmware's 6x8 font, recognised by comparing each 6-column cell with the
// font's glyphs.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "board/core/records.h"

namespace cli {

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

}  // namespace cli
