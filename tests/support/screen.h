// The panel as a test expects to see it: display memory written through a
// pointer that moves as in the panel's horizontal addressing, the drawings
// of a pass built from the image's tables, the 64 x 128 text form that
// `--screen text` prints ('#' lit, '.' dark), and a diff of two such texts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "board/core/records.h"
#include "tests/support/image_tables.h"

namespace support {

class Screen {
 public:
  static constexpr int kWidth = 128, kHeight = 64, kPages = 8;

  Screen() { ram_.fill(0); }
  // The pointer after the firmware positions at (x, page): its low column
  // nibble goes out with bit 0 set, so the column is x | 1.
  void set_pos(unsigned x, unsigned page) {
    page_ = page & 7;
    column_ = (x | 1u) & 127;
  }
  // A byte at the pointer; past column 127 the pointer goes on at column 0
  // of the next page, and from page 7 back to page 0.
  void data(std::uint8_t byte) {
    ram_[page_ * kWidth + column_] = byte;
    if (++column_ == kWidth) {
      column_ = 0;
      page_ = (page_ + 1) & 7;
    }
  }
  void data(const std::vector<std::uint8_t>& bytes) {
    for (std::uint8_t b : bytes) data(b);
  }
  void fill(std::uint8_t byte) { ram_.fill(byte); }
  void set(int page, int column, std::uint8_t byte) { ram_[page * kWidth + column] = byte; }
  bool lit(int x, int y) const { return ((ram_[(y / 8) * kWidth + x] >> (y % 8)) & 1) != 0; }
  std::uint8_t byte(int page, int column) const { return ram_[page * kWidth + column]; }
  const std::array<std::uint8_t, kPages * kWidth>& ram() const { return ram_; }

  // 64 lines of 128 characters, '#' lit and '.' dark.
  std::string text() const;

 private:
  std::array<std::uint8_t, kPages * kWidth> ram_{};
  unsigned page_ = 0;
  unsigned column_ = 0;
};

// A line of 6x8 text as the firmware draws one that does not wrap:
// character k positioned at x + 6k.
void draw_line(Screen& s, const Tables& t, unsigned x, unsigned page, std::string_view text);
// The five title glyphs of every pass: glyph i at x = 22 + 16 i, pages 0-1.
void draw_title(Screen& s, const Tables& t);
// What a pass leaves on the panel: the title and `line` on page 3 from x = 0.
Screen pass_screen(const Tables& t, const std::string& line);

// What a person sees on the panel, in the text form.
std::string picture_text(const board::Picture& p);

// Empty when the two text screens are equal. Otherwise the count of pixels
// that differ and the whole screen as art with the pages marked: '#' lit as
// expected, '.' dark as expected, 'X' expected lit but dark, 'o' lit but
// expected dark. Texts that are not 64 x 128 screens are shown as they are.
std::string screen_diff(const std::string& expected, const std::string& actual);

}  // namespace support
