#include "tests/support/screen.h"

#include <cstdio>
#include <sstream>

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
    s.set_pos(x + 6 * static_cast<unsigned>(k), page);
    s.data(t.small(static_cast<unsigned char>(text[k])));
  }
}

void draw_title(Screen& s, const Tables& t) {
  for (unsigned i = 0; i < 5; ++i) {
    s.set_pos(22 + 16 * i, 0);
    s.data(t.title_upper(i));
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

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool is_screen(const std::vector<std::string>& lines) {
  if (lines.size() != Screen::kHeight) return false;
  for (const std::string& l : lines) {
    if (l.size() != Screen::kWidth || l.find_first_not_of("#.") != std::string::npos) return false;
  }
  return true;
}

}  // namespace

std::string screen_diff(const std::string& expected, const std::string& actual) {
  if (expected == actual) return {};
  const std::vector<std::string> want = lines_of(expected), got = lines_of(actual);
  if (!is_screen(want) || !is_screen(got)) {
    return "not two 64 x 128 screens; expected:\n" + expected + "actual:\n" + actual;
  }
  int wrong = 0;
  std::string art;
  for (int y = 0; y < Screen::kHeight; ++y) {
    if (y % 8 == 0) art += "   +" + std::string(Screen::kWidth, '-') + "\n";
    char label[8];
    std::snprintf(label, sizeof label, "%2d |", y);
    art += label;
    for (int x = 0; x < Screen::kWidth; ++x) {
      const bool is = got[y][x] == '#';
      const bool should = want[y][x] == '#';
      if (is != should) ++wrong;
      art += is == should ? (is ? '#' : '.') : (should ? 'X' : 'o');
    }
    art += '\n';
  }
  if (wrong == 0) return {};  // the same pixels, written alike but for line ends
  return std::to_string(wrong) +
         " pixels differ ('X' should be lit, 'o' should be dark; pages marked):\n" + art;
}

}  // namespace support
