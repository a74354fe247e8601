// What a terminal shows after a program's output: a small emulator of the
// part of a VT100/xterm that full-screen programs use (cursor addressing,
// erasing, line wrap and its pending state at the right edge, scrolling,
// the alternate screen, cursor visibility), so a test can look at the
// window as a user would instead of at the bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace systest {

class VtScreen {
 public:
  VtScreen(int columns, int rows);

  void feed(std::string_view bytes);
  // The window changes size; what no longer fits is cut off.
  void resize(int columns, int rows);

  int columns() const { return columns_; }
  int rows() const { return rows_; }
  // Row r as UTF-8, trailing blanks removed.
  std::string row(int r) const;
  // Row r cell by cell, blanks included.
  const std::u32string& cells(int r) const { return grid_[static_cast<std::size_t>(r)]; }
  // Every row, each ended by '\n'.
  std::string text() const;
  bool alternate() const { return alternate_; }
  bool cursor_visible() const { return cursor_visible_; }

 private:
  using Grid = std::vector<std::u32string>;
  void put(char32_t c);
  void line_feed();
  void csi(char final_byte);
  void erase(int row, int from, int to);

  int columns_, rows_;
  Grid grid_, saved_main_;
  int r_ = 0, c_ = 0;
  bool pending_wrap_ = false;  // the last column was written: the next character wraps
  bool autowrap_ = true;
  bool alternate_ = false;
  bool cursor_visible_ = true;
  // Parser state.
  enum class State { kText, kEscape, kCsi } state_ = State::kText;
  std::string params_;
  char32_t utf8_ = 0;
  int utf8_left_ = 0;
};

}  // namespace systest
