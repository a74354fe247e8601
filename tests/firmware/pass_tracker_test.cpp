// The pass tracker on the real image: the order of its events over two
// passes, the length of a pass, and a DelayS that the main loop did not call.
#include "board/pass_tracker.h"

#include <string>
#include <vector>

#include "fixture.h"

namespace fwtest {
namespace {

class PassTrackerTest : public Firmware {
 protected:
  // Runs to the next stop that means something to the tracker and returns
  // it as text: "start", "phase N name", "end", "extra".
  std::string next_event(board::PassTracker& t) {
    for (;;) {
      const board::RunResult r = b.run(board::RunLimits::seconds(400, 2'000'000'000));
      if (r.reason != board::StopReason::kBreakpoint) return "stopped: " + r.message;
      const board::PassTracker::Events e = t.on_breakpoint(r.pc);
      std::string s;
      if (e.pass_ended) s += "end ";
      if (e.pass_started) s += "start ";
      if (e.phase) s += "phase " + std::to_string(t.phase()) + " " + t.phase_name() + " ";
      if (e.extra_phase) s += "extra ";
      if (!s.empty()) return s.substr(0, s.size() - 1);
    }
  }
};

TEST_F(PassTrackerTest, TwoPassesInOrderEachAsLongAsItsWaits) {
  board::PassTracker t(b);
  EXPECT_FALSE(t.pass_started());
  std::vector<std::string> events;
  for (int i = 0; i < 10; ++i) events.push_back(next_event(t));
  const std::vector<std::string> want = {
      "start", "phase 1 dark", "phase 2 title", "phase 3 label", "phase 4 reading",
      "end",   "phase 1 dark", "phase 2 title", "phase 3 label", "phase 4 reading"};
  EXPECT_EQ(events, want);
  EXPECT_EQ(t.passes_done(), 1);
  // Three waits of 2 s and the 200 s hold, the drawing and the averaging of
  // ten conversions on top: a little over 206 s.
  const double pass_s = static_cast<double>(t.last_pass_ps()) * 1e-12;
  EXPECT_GT(pass_s, 206.0);
  EXPECT_LT(pass_s, 206.5);
}

TEST_F(PassTrackerTest, ADelayCalledFromOutsideTheLoopIsNoPhase) {
  board::PassTracker t(b);
  ASSERT_EQ(next_event(t), "start");
  ASSERT_EQ(next_event(t), "phase 1 dark");
  // A debugger's call of DelayS arrives at its entry with a return address
  // outside main.
  b.set_reg(board::Reg::kPc, t.delay_s());
  b.set_reg(board::Reg::kLr, h.address("DelayInit") | 1u);
  EXPECT_FALSE(t.on_breakpoint(t.delay_s()).any());
  EXPECT_EQ(t.phase(), 1);
}

TEST_F(PassTrackerTest, RestartWaitsForTheFirstPassAgain) {
  board::PassTracker t(b);
  ASSERT_EQ(next_event(t), "start");
  ASSERT_EQ(next_event(t), "phase 1 dark");
  b.reset();
  t.restart();
  EXPECT_FALSE(t.pass_started());
  EXPECT_EQ(next_event(t), "start");
}

}  // namespace
}  // namespace fwtest
