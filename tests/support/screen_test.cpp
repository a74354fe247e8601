// The kit's screen diff: what a failing screen test shows.
#include "tests/support/screen.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string dark() {
  std::string s;
  for (int y = 0; y < 64; ++y) s += std::string(128, '.') + "\n";
  return s;
}

// Row y of the art: a page rule above every eighth row, then "yy |" and the
// 128 pixels.
std::string art_row(const std::string& diff, int y) {
  const std::size_t at = diff.find(std::string(y < 10 ? " " : "") + std::to_string(y) + " |");
  return at == std::string::npos ? "" : diff.substr(at + 4, 128);
}

TEST(ScreenDiff, EqualScreensGiveNothing) {
  EXPECT_EQ(support::screen_diff(dark(), dark()), "");
}

TEST(ScreenDiff, MarksMissingAndExtraPixelsWhereTheyAre) {
  std::string want = dark(), got = dark();
  want[9 * 129 + 3] = '#';    // lit at (3, 9), shown dark
  got[40 * 129 + 127] = '#';  // dark at (127, 40), shown lit
  const std::string diff = support::screen_diff(want, got);
  EXPECT_EQ(diff.rfind("2 pixels differ", 0), 0u) << diff;
  EXPECT_EQ(art_row(diff, 9), "...X" + std::string(124, '.'));
  EXPECT_EQ(art_row(diff, 40), std::string(127, '.') + "o");
}

TEST(ScreenDiff, TextThatIsNoScreenIsShownAsItIs) {
  const std::string diff = support::screen_diff(dark(), "reading 12.649999 V\n");
  EXPECT_NE(diff.find("not two 64 x 128 screens"), std::string::npos) << diff;
  EXPECT_NE(diff.find("reading 12.649999 V"), std::string::npos) << diff;
}

TEST(ExpectedScreen, BytesPastTheLastColumnGoOnAtTheNextPage) {
  support::Screen s;
  s.set_pos(126, 7);  // column 127 of the last page
  s.data({0x01, 0x80});
  EXPECT_TRUE(s.lit(127, 56));
  EXPECT_TRUE(s.lit(0, 7));  // page 0, column 0, bit 7
}

}  // namespace
