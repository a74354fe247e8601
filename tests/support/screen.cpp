/*
 * Draws the expected panel from the image's own glyph tables and compares screens as text.
 * Screen::text and picture_text write the same form, one line for each row, which screen_diff
 * parses back into pictures to show where they differ.
 */
#include "tests/support/screen.h"

#include <optional>

#include "frontend/outputs/render.h"

namespace support {

std::string Screen::text() const {
  std::string out;
  out.reserve(kHeight * (kWidth + 1));
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) out += lit(x, y) ? '#' : '.';
    out += '\n';
  }
  return out;
}

void draw_line(Screen& s, const Tables& t, unsigned x, unsigned page, std::string_view text) {
  for (std::size_t k = 0; k < text.size(); ++k) {
    // set_pos sets bit 0 of the column, so from x = 0 the characters start at 1, 7 and 13, still
    // six apart.
    s.set_pos(x + 6 * static_cast<unsigned>(k), page);
    s.data(t.small(static_cast<unsigned char>(text[k])));
  }
}

void draw_title(Screen& s, const Tables& t) {
  for (unsigned i = 0; i < 5; ++i) {
    s.set_pos(22 + 16 * i, 0);
    s.data(t.title_upper(i));
    // Writing the upper half moved the pointer 16 columns on, so it is set back for the lower
    // half.
    s.set_pos(22 + 16 * i, 1);
    s.data(t.title_lower(i));
  }
}

Screen pass_screen(const Tables& t, const std::string& line) {
  Screen s;
  draw_title(s, t);
  draw_line(s, t, 0, 3, line);
  return s;
}

std::string picture_text(const board::Picture& p) {
  std::string out;
  for (int y = 0; y < board::Picture::kHeight; ++y) {
    for (int x = 0; x < board::Picture::kWidth; ++x) out += p.lit(x, y) ? '#' : '.';
    out += '\n';
  }
  return out;
}

std::string screen_diff(const std::string& expected, const std::string& actual) {
  // Equal texts give an empty result even when neither is a valid screen.
  if (expected == actual) return {};
  const board::Result<board::Picture> want = outputs::parse_text(expected);
  const board::Result<board::Picture> got = outputs::parse_text(actual);
  if (!want || !got) {
    return "not two 64 x 128 screens; expected:\n" + expected + "actual:\n" + actual;
  }
  return outputs::picture_diff(*want, *got);
}

}  // namespace support
