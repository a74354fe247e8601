/*
 * Checks how the live view picks a panel rendering for a window and lays out its text lines. The
 * fit function chooses between half blocks, braille and a refusal from the window's size and the
 * rendering asked for. The screen function must agree with that choice, so the size sweep uses the
 * first to predict what the second draws. A status with long values stresses the widths, and a
 * shorter one pins the exact text.
 */
#include "frontend/cli/live_view.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace cli {
namespace {

// One window size, with the rendering asked for and the one expected.
struct FitCase {
  LivePanel panel;
  int columns, rows;
  LiveFit fit;
};

// Braille: a 64 x 16 panel in a frame, 66 x 18, two status lines above,
// the keys below (two lines under 106 columns): 66 x 22. Half blocks:
// 128 x 32 in a frame, 130 x 34, with one line of keys: 130 x 37.
TEST(LiveFit, TheLargestRenderingThatFits) {
  const FitCase cases[] = {
      {LivePanel::kFit, 130, 37, LiveFit::kBlocks},
      {LivePanel::kFit, 300, 100, LiveFit::kBlocks},
      {LivePanel::kFit, 129, 60, LiveFit::kBraille},
      {LivePanel::kFit, 200, 36, LiveFit::kBraille},
      {LivePanel::kFit, 80, 24, LiveFit::kBraille},
      {LivePanel::kFit, 66, 22, LiveFit::kBraille},
      {LivePanel::kFit, 65, 40, LiveFit::kTooSmall},
      {LivePanel::kFit, 80, 21, LiveFit::kTooSmall},
      {LivePanel::kBraille, 300, 100, LiveFit::kBraille},
      {LivePanel::kBraille, 65, 22, LiveFit::kTooSmall},
      {LivePanel::kBlocks, 130, 37, LiveFit::kBlocks},
      {LivePanel::kBlocks, 129, 100, LiveFit::kTooSmall},
      {LivePanel::kBlocks, 200, 36, LiveFit::kTooSmall},
  };
  // The cases sit on both sides of each limit. With kFit, 129 columns or 36 rows is one short of
  // half blocks and falls back to braille, while 65 columns or 21 rows is too small for either. A
  // rendering asked for by name has no fallback: kBlocks at 129 x 100 is too small although
  // braille would fit.
  for (const FitCase& c : cases) {
    EXPECT_EQ(live_fit(c.panel, c.columns, c.rows), c.fit)
        << static_cast<int>(c.panel) << " at " << c.columns << "x" << c.rows;
  }
}

// Long values for the fields, to push the status lines towards their widest. The time is
// 9'999'999.999 s in picoseconds, which still fits in an unsigned 64-bit count.
LiveStatus long_status() {
  LiveStatus s;
  s.speed = "to the next reading";
  s.time_ps = 9'999'999'999'000'000'000ULL;
  s.pass = 1'000'000;
  s.phase = "reading";
  s.input = "25.30 V (code 4095)";
  s.reading = "25.293823 V";
  s.leds = {true, true, true};
  return s;
}

// Whatever the window, nothing is drawn past its edge or below its last
// row: the view fits, or a plain message does.
TEST(LiveScreen, NeverWiderOrTallerThanTheWindow) {
  const board::Picture picture;
  const LiveStatus status = long_status();
  for (const LivePanel panel : {LivePanel::kFit, LivePanel::kBraille, LivePanel::kBlocks}) {
    for (int columns = 1; columns <= 150; ++columns) {
      for (int rows = 1; rows <= 45; ++rows) {
        const std::vector<std::string> lines = live_screen(picture, status, panel, columns, rows);
        // The checks below call front(), so an empty result has to stop the test here.
        ASSERT_FALSE(lines.empty()) << columns << "x" << rows;
        ASSERT_LE(static_cast<int>(lines.size()), rows) << columns << "x" << rows;
        for (const std::string& line : lines) {
          // The width is counted in terminal columns, not bytes, because the frame and panel
          // characters take several bytes each in UTF-8.
          ASSERT_LE(text_width(line), columns) << columns << "x" << rows << ": " << line;
        }
        // The expected first line depends on the fit: a status line, or a message cut to the
        // window. At 3 columns the message has to begin with "Ter".
        const bool fits = live_fit(panel, columns, rows) != LiveFit::kTooSmall;
        const std::string begins =
            fits ? "speed " : std::string("Terminal").substr(0, static_cast<std::size_t>(columns));
        EXPECT_EQ(lines.front().rfind(begins, 0), 0u)
            << columns << "x" << rows << ": " << lines.front();
      }
    }
  }
}

// In 80 x 24 the view is braille and takes 22 lines, not padded to the window: status in 0 and 1,
// the frame's top in 2, sixteen panel rows in 3 to 18, its bottom in 19 and the keys in 20 and 21.
TEST(LiveScreen, StatusLinesPanelAndKeys) {
  board::Picture picture;
  LiveStatus s;
  s.speed = "10x";
  s.time_ps = 206'254'290'000'000ULL;
  s.pass = 2;
  s.phase = "reading";
  s.input = "12.65 V (code 2048)";
  s.reading = "12.649999 V";
  s.leds = {true, false, true};
  const std::vector<std::string> lines = live_screen(picture, s, LivePanel::kFit, 80, 24);
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_EQ(lines[0], "speed 10x   206.254 s   pass 2 \u00B7 reading");
  EXPECT_EQ(lines[1],
            "input 12.65 V (code 2048)   reading 12.649999 V   LEDs 1\u25CF 2\u25CB 3\u25CF");
  EXPECT_EQ(lines[2].rfind("\u250C", 0), 0u);
  EXPECT_EQ(text_width(lines[2]), 66);
  EXPECT_EQ(lines[19].rfind("\u2514", 0), 0u);
  EXPECT_EQ(lines[20],
            "Up/Down \u00B10.1 V   Right/Left \u00B11 V   space pause   +/- faster/slower   "
            "r real time");
  EXPECT_EQ(lines[21], "n next reading   q quit");

  // Pass 0 stands for the time before the first pass, and an empty reading for none so far. Both
  // must show as words rather than as a zero or a gap.
  s.pass = 0;
  s.phase.clear();
  s.reading.clear();
  const std::vector<std::string> early = live_screen(picture, s, LivePanel::kBlocks, 130, 37);
  ASSERT_EQ(early.size(), 37u);
  EXPECT_EQ(early[0], "speed 10x   206.254 s   start-up");
  EXPECT_EQ(early[1].rfind("input 12.65 V (code 2048)   reading none yet", 0), 0u) << early[1];
  EXPECT_EQ(text_width(early[2]), 130);
}

}  // namespace
}  // namespace cli
