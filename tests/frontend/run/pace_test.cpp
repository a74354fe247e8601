#include "frontend/run/pace.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace run {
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
  EXPECT_EQ(p.text(), "paused (10x)");
  p.toggle_pause();
  EXPECT_FALSE(p.paused());
  EXPECT_EQ(p.factor(), 10.0);
}

// A speed step while paused (the live view's + and -, the page's faster
// and slower) sets the speed to go on at and stays paused; it once resumed
// the run. Real time and unpaced still run.
TEST(Pace, ASpeedStepWhilePausedStaysPaused) {
  struct Step {
    void (Pace::*change)();
    const char* text;
  };
  const Step steps[] = {{&Pace::faster, "paused (10x)"},  {&Pace::faster, "paused (100x)"},
                        {&Pace::slower, "paused (10x)"},  {&Pace::slower, "paused (1x real time)"},
                        {&Pace::slower, "paused (0.1x)"}, {&Pace::slower, "paused (0.01x)"},
                        {&Pace::faster, "paused (0.1x)"}};
  Pace p;
  p.toggle_pause();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.text);
    (p.*s.change)();
    EXPECT_TRUE(p.paused());
    EXPECT_EQ(p.factor(), 0.0);
    EXPECT_EQ(p.text(), s.text);
  }
  p.toggle_pause();
  EXPECT_FALSE(p.paused());
  EXPECT_EQ(p.factor(), 0.1);
  EXPECT_EQ(p.text(), "0.1x");
  // Running, a step keeps running.
  p.faster();
  EXPECT_FALSE(p.paused());
  EXPECT_EQ(p.factor(), 1.0);
  // Paused, real time and unpaced go on running.
  p.toggle_pause();
  p.unpaced();
  EXPECT_FALSE(p.paused());
  EXPECT_EQ(p.text(), "unpaced");
  p.toggle_pause();
  p.real_time();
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

  // A later pass's reading ends it too (the goal's was never told: a reset,
  // or a debugger moved the firmware on).
  p.chase(6);
  EXPECT_TRUE(p.reading_shown(8));
  EXPECT_FALSE(p.chasing());

  p.chase(2);
  p.toggle_pause();  // stops where it is
  EXPECT_TRUE(p.paused());
  EXPECT_FALSE(p.chasing());

  p.chase(2);
  p.faster();  // ends the run there, at the next speed
  EXPECT_FALSE(p.chasing());
  EXPECT_EQ(p.factor(), 10.0);
}

}  // namespace
}  // namespace run
