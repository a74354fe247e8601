// The image's font, title-glyph and picture tables as the ELF file holds
// them (flash bytes, and the load image of initialised data), so an expected
// screen is built from the very bytes the firmware draws with but not by its
// drawing code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "board/core/elf.h"

namespace support {

// The bytes of an object as the file stores them. Throws std::runtime_error
// when the symbol is missing or has no loadable bytes.
std::vector<std::uint8_t> image_bytes(const board::ElfImage& image, std::string_view symbol);

struct Tables {
  std::vector<std::uint8_t> f6x8;    // 92 glyphs x 6 columns, from ' '
  std::vector<std::uint8_t> f8x16;   // 95 glyphs x 16 bytes (upper page, then lower)
  std::vector<std::uint8_t> f16x16;  // 5 title glyphs x 32 bytes (upper page, then lower)
  std::vector<std::uint8_t> bmp1;    // 128 x 64 picture, page by page

  // Glyph of a character in the 6x8 font: 6 bytes.
  std::vector<std::uint8_t> small(unsigned char c) const;
  // Glyph of a character in the 8x16 font: upper page 8 bytes, lower page 8.
  std::vector<std::uint8_t> large_upper(unsigned char c) const;
  std::vector<std::uint8_t> large_lower(unsigned char c) const;
  // Title glyph n: upper page 16 bytes, lower page 16.
  std::vector<std::uint8_t> title_upper(unsigned n) const;
  std::vector<std::uint8_t> title_lower(unsigned n) const;
};

// Throws std::runtime_error when a table is missing or of another size.
Tables read_tables(const board::ElfImage& image);
Tables read_tables(const std::string& elf_path);

}  // namespace support
