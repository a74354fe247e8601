/*
 * Replays terminal output onto a grid of code points, one per cell. feed() runs each byte through
 * a small state machine: text goes to put(), and a control sequence collects in params_ until its
 * final byte calls csi(). The parser state lives in members, so a sequence or UTF-8 character may
 * be split between calls. Text, scrolling and erasing all work from the shared cursor r_, c_,
 * which is zero-based and must stay inside the grid.
 */
#include "vt_screen.h"

#include <algorithm>
#include <cstdlib>

namespace systest {

namespace {

// An empty field counts as 0, so "" gives {0} and "5;" gives {5, 0}; the <= in the loop is what
// yields that last field.
std::vector<int> numbers(const std::string& params) {
  std::vector<int> n;
  std::size_t at = 0;
  while (at <= params.size()) {
    const std::size_t semi = std::min(params.find(';', at), params.size());
    n.push_back(semi > at ? std::atoi(params.substr(at, semi - at).c_str()) : 0);
    at = semi + 1;
  }
  return n;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

VtScreen::VtScreen(int columns, int rows)
    : columns_(columns),
      rows_(rows),
      grid_(static_cast<std::size_t>(rows),
            std::u32string(static_cast<std::size_t>(columns), U' ')) {}

void VtScreen::resize(int columns, int rows) {
  // While the alternate screen is shown, saved_main_ has to follow the new size too, because it
  // later replaces grid_ under the same cursor.
  for (Grid* g : {&grid_, &saved_main_}) {
    if (g->empty()) continue;
    g->resize(static_cast<std::size_t>(rows),
              std::u32string(static_cast<std::size_t>(columns), U' '));
    for (auto& line : *g) line.resize(static_cast<std::size_t>(columns), U' ');
  }
  columns_ = columns;
  rows_ = rows;
  r_ = std::min(r_, rows - 1);
  c_ = std::min(c_, columns - 1);
  pending_wrap_ = false;
}

std::string VtScreen::row(int r) const {
  std::u32string line = grid_[static_cast<std::size_t>(r)];
  while (!line.empty() && line.back() == U' ') line.pop_back();
  std::string out;
  for (char32_t c : line) append_utf8(out, c);
  return out;
}

std::string VtScreen::text() const {
  std::string out;
  for (int r = 0; r < rows_; ++r) out += row(r) + "\n";
  return out;
}

// Blanks the half-open range [from, to), clipped to the width; row must already be valid.
void VtScreen::erase(int row, int from, int to) {
  auto& line = grid_[static_cast<std::size_t>(row)];
  for (int c = std::max(from, 0); c < std::min(to, columns_); ++c) {
    line[static_cast<std::size_t>(c)] = U' ';
  }
}

void VtScreen::line_feed() {
  if (r_ + 1 < rows_) {
    ++r_;
    return;
  }
  // On the bottom row the picture scrolls instead: the top row is dropped and r_ stays.
  grid_.erase(grid_.begin());
  grid_.emplace_back(static_cast<std::size_t>(columns_), U' ');
}

void VtScreen::put(char32_t c) {
  // The wrap is deferred: with 80 columns the 80th character leaves c_ at 79, and only the 81st
  // moves to the next row. A full bottom row therefore does not scroll by itself. With autowrap
  // off, the last cell is overwritten.
  if (pending_wrap_ && autowrap_) {
    c_ = 0;
    line_feed();
  }
  pending_wrap_ = false;
  grid_[static_cast<std::size_t>(r_)][static_cast<std::size_t>(c_)] = c;
  if (c_ + 1 < columns_) {
    ++c_;
  } else {
    pending_wrap_ = true;  // the cursor stays on the last column
  }
}

void VtScreen::csi(char final_byte) {
  const bool is_private = !params_.empty() && params_[0] == '?';
  const std::vector<int> n = numbers(is_private ? params_.substr(1) : params_);
  const int first = n.empty() ? 0 : n[0];
  pending_wrap_ = false;
  if (is_private) {
    const bool on = final_byte == 'h';
    if (final_byte != 'h' && final_byte != 'l') return;
    for (int mode : n) {
      if (mode == 7) autowrap_ = on;
      if (mode == 25) cursor_visible_ = on;
      // Acts only on a real change; a repeated 'h' would otherwise save the alternate picture over
      // the main one, and a stray 'l' would restore an empty grid.
      if (mode == 1049 && on != alternate_) {
        if (on) {
          saved_main_ = grid_;
          for (auto& line : grid_) line.assign(static_cast<std::size_t>(columns_), U' ');
        } else {
          grid_ = saved_main_;
          saved_main_.clear();
        }
        alternate_ = on;
      }
    }
    return;
  }
  switch (final_byte) {
    case 'H':
    case 'f': {
      // Positions count from 1, and 0 or a missing value means 1: "5;10" gives r_ = 4, c_ = 9.
      // Larger values stop at the edge.
      const int row = first > 0 ? first : 1;
      const int col = n.size() > 1 && n[1] > 0 ? n[1] : 1;
      r_ = std::min(row, rows_) - 1;
      c_ = std::min(col, columns_) - 1;
      break;
    }
    case 'K':
      if (first == 0) erase(r_, c_, columns_);
      if (first == 1) erase(r_, 0, c_ + 1);
      if (first == 2) erase(r_, 0, columns_);
      break;
    case 'J':
      if (first == 0) {
        erase(r_, c_, columns_);
        for (int r = r_ + 1; r < rows_; ++r) erase(r, 0, columns_);
      } else if (first == 2) {
        for (int r = 0; r < rows_; ++r) erase(r, 0, columns_);
      }
      break;
    default:
      break;  // colours and the rest do not change what is shown
  }
}

void VtScreen::feed(std::string_view bytes) {
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    // Comes before the state switch because continuation bytes belong to a character begun in
    // text. E2 82 AC builds 0x2, 0x82, then 0x20AC, which is put.
    if (utf8_left_ > 0) {
      utf8_ = (utf8_ << 6) | (b & 0x3F);
      if (--utf8_left_ == 0) put(utf8_);
      continue;
    }
    switch (state_) {
      case State::kEscape:
        state_ = b == '[' ? State::kCsi : State::kText;
        params_.clear();
        continue;
      case State::kCsi:
        // Digits, ';' and '?' lie below 0x40, so they collect as parameters.
        if (b >= 0x40 && b <= 0x7E) {
          csi(static_cast<char>(b));
          state_ = State::kText;
        } else {
          params_ += static_cast<char>(b);
        }
        continue;
      case State::kText:
        break;
    }
    if (b == 0x1B) {
      state_ = State::kEscape;
    } else if (b == '\r') {
      c_ = 0;
      pending_wrap_ = false;
    } else if (b == '\n') {
      line_feed();
      pending_wrap_ = false;
    } else if (b == '\b') {
      c_ = std::max(c_ - 1, 0);
      pending_wrap_ = false;
    } else if (b >= 0xF0) {
      utf8_ = b & 0x07;
      utf8_left_ = 3;
    } else if (b >= 0xE0) {
      utf8_ = b & 0x0F;
      utf8_left_ = 2;
    } else if (b >= 0xC0) {
      utf8_ = b & 0x1F;
      utf8_left_ = 1;
    } else if (b >= 0x20 && b < 0x7F) {
      put(b);
    }
  }
}

}  // namespace systest
