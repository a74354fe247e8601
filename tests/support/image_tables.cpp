/*
 * Copies the font, title and picture tables out of a firmware ELF image by symbol name and cuts
 * single glyphs from them. read_tables gets each table through image_bytes and throws unless all
 * four have their expected sizes. The glyph methods compute an offset and leave the bounds check
 * to slice.
 */
#include "tests/support/image_tables.h"

#include <stdexcept>

namespace support {

std::vector<std::uint8_t> image_bytes(const board::ElfImage& image, std::string_view symbol) {
  const board::ElfSymbol* s = image.find(symbol);
  if (s == nullptr || s->size == 0) throw std::runtime_error("no object " + std::string(symbol));
  const std::uint32_t addr = s->address();
  for (const board::ElfSegment& seg : image.segments) {
    // The first test keeps the unsigned subtraction from wrapping. The object must lie wholly
    // within the bytes the file stores, so one in zero-filled memory is not found.
    if (addr >= seg.virtual_address && addr - seg.virtual_address + s->size <= seg.bytes.size()) {
      const auto from = seg.bytes.begin() + (addr - seg.virtual_address);
      return {from, from + s->size};
    }
  }
  throw std::runtime_error("no loadable bytes for " + std::string(symbol) + " in the ELF file");
}

Tables read_tables(const board::ElfImage& image) {
  Tables t{image_bytes(image, "F6x8"), image_bytes(image, "F8X16"), image_bytes(image, "F16x16"),
           image_bytes(image, "BMP1")};
  if (t.f6x8.size() != 92 * 6 || t.f8x16.size() != 95 * 16 || t.f16x16.size() != 5 * 32 ||
      t.bmp1.size() != 1024) {
    throw std::runtime_error("the image's tables have unexpected sizes");
  }
  return t;
}

Tables read_tables(const std::string& elf_path) {
  static constexpr board::MemoryRegion kRegions[] = {{"flash", 0x08000000, 256 * 1024},
                                                     {"RAM", 0x20000000, 48 * 1024}};
  return read_tables(board::read_elf(elf_path, kRegions));
}

namespace {
std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& v, std::size_t at, std::size_t n) {
  // Checking at first keeps the subtraction from wrapping.
  if (at > v.size() || n > v.size() - at) throw std::out_of_range("glyph outside its table");
  return {v.begin() + static_cast<std::ptrdiff_t>(at),
          v.begin() + static_cast<std::ptrdiff_t>(at + n)};
}
}  // namespace

std::vector<std::uint8_t> Tables::small(unsigned char c) const {
  // 'A' is 0x41, glyph 33, bytes 198 to 203. A character below ' ' turns into a huge offset, so
  // slice throws.
  return slice(f6x8, 6 * static_cast<std::size_t>(c - 0x20), 6);
}
std::vector<std::uint8_t> Tables::large_upper(unsigned char c) const {
  return slice(f8x16, 16 * static_cast<std::size_t>(c - 0x20), 8);
}
std::vector<std::uint8_t> Tables::large_lower(unsigned char c) const {
  // 'V' is glyph 54: its upper half starts at 864, this lower half at 872.
  return slice(f8x16, 16 * static_cast<std::size_t>(c - 0x20) + 8, 8);
}
std::vector<std::uint8_t> Tables::title_upper(unsigned n) const {
  return slice(f16x16, 32 * static_cast<std::size_t>(n), 16);
}
std::vector<std::uint8_t> Tables::title_lower(unsigned n) const {
  return slice(f16x16, 32 * static_cast<std::size_t>(n) + 16, 16);
}

}  // namespace support
