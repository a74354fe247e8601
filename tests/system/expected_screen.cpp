/*
 * Turns font bytes from a firmware image into a text picture of the panel and compares two such
 * pictures. The bytes are read once into a Tables, which the drawing then indexes without bounds
 * checks, so their sizes are settled at reading.
 */
#include "expected_screen.h"

#include <array>
#include <sstream>
#include <stdexcept>

#include "board/core/elf.h"

namespace systest {

namespace {

// Takes the first size bytes of the symbol, so a larger symbol passes and a smaller one throws.
std::vector<std::uint8_t> symbol_bytes(const board::ElfImage& img, const char* name,
                                       std::size_t size) {
  const board::ElfSymbol* s = img.find(name);
  if (s == nullptr || s->size < size) throw std::runtime_error(std::string("no symbol ") + name);
  const std::uint32_t addr = s->address();
  for (const auto& seg : img.segments) {
    // The first test keeps the unsigned subtraction from wrapping; the second needs the whole
    // range inside the bytes this segment holds.
    if (addr >= seg.virtual_address && addr - seg.virtual_address + size <= seg.bytes.size()) {
      const auto* p = seg.bytes.data() + (addr - seg.virtual_address);
      return {p, p + size};
    }
  }
  throw std::runtime_error(std::string("no initial bytes for ") + name);
}

}  // namespace

Tables read_tables(const std::string& elf_path) {
  static constexpr board::MemoryRegion kRegions[] = {{"flash", 0x08000000, 256 * 1024},
                                                     {"RAM", 0x20000000, 48 * 1024}};
  const board::ElfImage img = board::read_elf(elf_path, kRegions);
  return {symbol_bytes(img, "F6x8", 92 * 6), symbol_bytes(img, "F16x16", 5 * 32)};
}

std::string expected_screen(const Tables& t, const std::string& line) {
  std::array<std::array<char, 128>, 64> px;
  for (auto& row : px) row.fill('.');
  auto put = [&](int page, int x, std::uint8_t column) {
    for (int bit = 0; bit < 8; ++bit) {
      // Bit 0 is the top row of a page: on page 3, bit 0 lands on row 24 and bit 7 on row 31.
      if ((column >> bit) & 1)
        px[static_cast<std::size_t>(page * 8 + bit)][static_cast<std::size_t>(x)] = '#';
    }
  };
  // The firmware's positioning lands on column x OR 1 (its low column
  // nibble goes out with bit 0 set), and every x it draws at is even.
  for (int g = 0; g < 5; ++g) {
    const int x = (22 + 16 * g) | 1;  // 23, 39, 55, 71, 87
    for (int c = 0; c < 16; ++c) {
      put(0, x + c, t.f16x16[static_cast<std::size_t>(32 * g + c)]);
      put(1, x + c, t.f16x16[static_cast<std::size_t>(32 * g + 16 + c)]);
    }
  }
  // The line must hold at most 21 characters, from ' ' to '{': the 21st covers columns 121 to 126,
  // and '{' is glyph 91, the last.
  for (std::size_t k = 0; k < line.size(); ++k) {
    const int glyph = static_cast<unsigned char>(line[k]) - 0x20;
    const int x = static_cast<int>(6 * k) | 1;  // 1, 7, 13, ...
    for (int c = 0; c < 6; ++c) {
      put(3, x + c, t.f6x8[static_cast<std::size_t>(6 * glyph + c)]);
    }
  }
  std::string out;
  for (const auto& row : px) {
    out.append(row.begin(), row.end());
    out += '\n';
  }
  return out;
}

std::string screen_diff(const std::string& expected, const std::string& actual) {
  std::istringstream e(expected), a(actual);
  std::string le, la, report;
  int row = 0, shown = 0;
  for (;;) {
    // Both texts advance before the end test, so the loop runs on until the longer one ends. Rows
    // count from 0, and at most six differences are reported.
    const bool ge = static_cast<bool>(std::getline(e, le));
    const bool ga = static_cast<bool>(std::getline(a, la));
    if (!ge && !ga) break;
    if (le != la && shown < 6) {
      report += "row " + std::to_string(row) + "\n  expected " + le + "\n  actual   " + la + "\n";
      ++shown;
    }
    ++row;
  }
  return report;
}

}  // namespace systest
