#include "frontend/cli/live_view.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace cli {
namespace {

TEST(Pace, StepsUpToUnpacedAndDownToAHundredth) {
  Pace p;
  EXPECT_EQ(p.factor(), 1.0);
  EXPECT_EQ(p.text(), "1x real time");
  const std::vector<std::pair<double, std::string>> up = {{10, "10x"},     {100, "100x"},
                                                          {1000, "1000x"}, {10000, "10000x"},
                                                          {0, "unpaced"},  {0, "unpaced"}};
  for (const auto& [factor, text] : up) {
    p.faster();
    EXPECT_EQ(p.factor(), factor) << text;
    EXPECT_EQ(p.text(), text);
  }
  p.real_time();
  EXPECT_EQ(p.factor(), 1.0);
  const std::vector<std::pair<double, std::string>> down = {
      {0.1, "0.1x"}, {0.01, "0.01x"}, {0.01, "0.01x"}};
  for (const auto& [factor, text] : down) {
    p.slower();
    EXPECT_EQ(p.factor(), factor) << text;
    EXPECT_EQ(p.text(), text);
  }
}

TEST(Pace, PauseHoldsAndGoesOnAtTheSameSpeed) {
  Pace p;
  p.faster();
  p.toggle_pause();
  EXPECT_TRUE(p.paused());
  EXPECT_EQ(p.factor(), 0.0);
  EXPECT_EQ(p.text(), "paused");
  p.toggle_pause();
  EXPECT_FALSE(p.paused());
  EXPECT_EQ(p.factor(), 10.0);
  // A change of speed goes on running.
  p.toggle_pause();
  p.slower();
  EXPECT_FALSE(p.paused());
  EXPECT_EQ(p.factor(), 1.0);
}

// n runs unpaced to the reading of a pass still to sample, then the speed
// from before holds again, paused included.
TEST(Pace, NextReadingRunsUnpacedThenComesBack) {
  for (const bool paused : {false, true}) {
    Pace p;
    p.faster();  // 10x
    if (paused) p.toggle_pause();
    p.chase(3);
    EXPECT_TRUE(p.chasing());
    EXPECT_FALSE(p.paused());
    EXPECT_EQ(p.factor(), 0.0);  // unpaced
    EXPECT_EQ(p.text(), "to the next reading");
    EXPECT_FALSE(p.reading_shown(2)) << "an older pass's reading";
    EXPECT_TRUE(p.chasing());
    EXPECT_TRUE(p.reading_shown(3));
    EXPECT_FALSE(p.chasing());
    EXPECT_EQ(p.paused(), paused);
    EXPECT_EQ(p.factor(), paused ? 0.0 : 10.0);
    EXPECT_FALSE(p.reading_shown(4)) << "no chase, nothing ends";
  }
}

TEST(Pace, KeysDuringARunToTheNextReading) {
  Pace p;
  p.chase(3);
  p.chase(5);  // the input changed again: a later pass
  EXPECT_FALSE(p.reading_shown(4));
  EXPECT_TRUE(p.reading_shown(5));

  p.chase(2);
  p.toggle_pause();  // stops where it is
  EXPECT_TRUE(p.paused());
  EXPECT_FALSE(p.chasing());

  p.chase(2);
  p.faster();  // ends the run there, at the next speed
  EXPECT_FALSE(p.chasing());
  EXPECT_EQ(p.factor(), 10.0);
}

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
  for (const FitCase& c : cases) {
    EXPECT_EQ(live_fit(c.panel, c.columns, c.rows), c.fit)
        << static_cast<int>(c.panel) << " at " << c.columns << "x" << c.rows;
  }
}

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
        ASSERT_FALSE(lines.empty()) << columns << "x" << rows;
        ASSERT_LE(static_cast<int>(lines.size()), rows) << columns << "x" << rows;
        for (const std::string& line : lines) {
          ASSERT_LE(text_width(line), columns) << columns << "x" << rows << ": " << line;
        }
        const bool fits = live_fit(panel, columns, rows) != LiveFit::kTooSmall;
        const std::string begins =
            fits ? "speed " : std::string("Terminal").substr(0, static_cast<std::size_t>(columns));
        EXPECT_EQ(lines.front().rfind(begins, 0), 0u)
            << columns << "x" << rows << ": " << lines.front();
      }
    }
  }
}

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
