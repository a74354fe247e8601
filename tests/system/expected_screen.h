// The screen the firmware should show, built from the image's own font and
// title glyphs and a line of text, without the board's drawing code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace systest {

struct Tables {
  std::vector<std::uint8_t> f6x8;    // 92 glyphs of 6 columns, from ' '
  std::vector<std::uint8_t> f16x16;  // 5 glyphs: 16 columns upper page, 16 lower
};

// Reads the tables' bytes out of the image (F16x16's initial contents from
// its load image in flash). Throws std::runtime_error when they are missing.
Tables read_tables(const std::string& elf_path);

// 64 lines of 128 characters ('#' lit, '.' dark): the five title glyphs on
// pages 0-1 drawn at columns 22, 38, 54, 70, 86, and `line` in the 6x8 font
// on page 3 drawn from column 0, each where the firmware's positioning puts
// it (one column right of an even x); everything else dark.
std::string expected_screen(const Tables& tables, const std::string& line);

// Line-by-line comparison that names the first differing rows.
std::string screen_diff(const std::string& expected, const std::string& actual);

}  // namespace systest
