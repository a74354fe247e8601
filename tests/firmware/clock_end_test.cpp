// The end of the board's clock (18,446,744 s of virtual time, the last whole
// second of 64-bit picoseconds): a run that comes to it ends there with one
// line, as having run its course when it had no length and as a failure
// when passes were still to run; the time it tells never falls back; a
// fault window that would end past what the clock takes is dropped and the
// run goes on. The firmware runs from a clock set close to the end, as
// after days of virtual time.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board/core/time_units.h"
#include "board/voltmeter.h"
#include "frontend/run/commands.h"
#include "frontend/run/frame.h"
#include "frontend/run/run_controller.h"

namespace {

constexpr std::uint64_t kTop = ~std::uint64_t{0};
constexpr std::uint64_t kSecond = board::kPsPerSecond;
const std::string kEndLine = "virtual time reached the clock's limit of 18,446,744 s: the run ends";

// Puts the board's clock at `ps`: its scheduler's state with the time told
// shifted (the cycle count and what is pending stay).
void set_clock(board::Board& b, std::uint64_t ps) {
  board::Scheduler& s = b.scheduler();
  board::Scheduler::State st = s.save();
  st.segment_ps += ps - s.picoseconds(s.now());
  s.restore(st);
}

// The time the run tells, at every frame and tick, in order.
struct Times final : run::Observer {
  explicit Times(const run::RunController*& c) : controller(c) {}
  const run::RunController*& controller;
  std::vector<std::uint64_t> told;
  std::string finished = "(not told)";
  void on_frame(const run::Frame& f) override { told.push_back(f.ps); }
  void on_tick() override { told.push_back(controller->now_ps()); }
  void on_finished(const std::string& why) override { finished = why; }
  int fell_back() const {
    int n = 0;
    for (std::size_t i = 1; i < told.size(); ++i) n += told[i] < told[i - 1] ? 1 : 0;
    return n;
  }
};

class ClockEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(vm.board().load_elf(LARKSPUR_ELF).ok()); }
  board::Voltmeter vm;
};

// --passes 5 from 700 s before the end: start-up and three passes of about
// 206.25 s fit (about 620 s), the fourth would end past it.
TEST_F(ClockEnd, APassesRunThatComesToItFailsThereAfterThePassesItRan) {
  set_clock(vm.board(), board::kClockEndPs - 700 * kSecond);
  run::RunController::Settings settings;
  settings.passes = 5;
  run::RunController controller(vm, settings);
  const run::RunController* c = &controller;
  Times times(c);
  controller.add_observer(&times);
  EXPECT_EQ(controller.run(), run::RunController::Advance::kFailed);
  controller.finish();
  EXPECT_EQ(controller.failure(), kEndLine + " after 3 of its 5 passes");
  EXPECT_EQ(times.finished, controller.failure());
  ASSERT_EQ(controller.passes().size(), 4u);
  EXPECT_TRUE(controller.passes()[2].complete);
  EXPECT_FALSE(controller.passes()[3].complete);
  EXPECT_GE(controller.now_ps(), board::kClockEndPs);
  EXPECT_LT(controller.now_ps() - board::kClockEndPs, kSecond / 1000);  // and the top is further
  ASSERT_FALSE(times.told.empty());
  EXPECT_EQ(times.fell_back(), 0);
}

// A run without a length (the live view, the page, the debugger's desk),
// unpaced: it ends at the clock's end as one that ran its course, and its
// time rises to it without ever falling back.
TEST_F(ClockEnd, ARunWithoutALengthEndsThereHavingRunItsCourse) {
  set_clock(vm.board(), board::kClockEndPs - 1000 * kSecond);
  run::RunController::Settings settings;
  settings.count_passes = false;
  settings.paced = true;
  run::RunController controller(vm, settings);
  const run::RunController* c = &controller;
  Times times(c);
  controller.add_observer(&times);
  controller.apply(run::SetPace{run::Pacing::kUnpaced});
  EXPECT_EQ(controller.run(), run::RunController::Advance::kDone);
  controller.finish();
  EXPECT_EQ(controller.failure(), "");
  EXPECT_EQ(controller.ended_why(), kEndLine);
  EXPECT_EQ(times.finished, kEndLine);
  EXPECT_GE(controller.passes().size(), 4u);  // about 1000 s / 206.25 s
  EXPECT_GE(controller.now_ps(), board::kClockEndPs);
  EXPECT_LT(controller.now_ps() - board::kClockEndPs, kSecond / 1000);  // and the top is further
  ASSERT_GE(times.told.size(), 10u);
  EXPECT_EQ(times.fell_back(), 0);
  EXPECT_GE(times.told.front(), board::kClockEndPs - 1000 * kSecond);
  EXPECT_LE(times.told.back(), controller.now_ps());
  std::uint64_t seen = 0;
  const std::optional<run::Frame> last = controller.frames().take_newer(seen);
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->finished);
  EXPECT_EQ(last->ended, kEndLine);
  EXPECT_EQ(last->ps, controller.now_ps());
  EXPECT_LT(last->ps, kTop);
  // The run stays ended: another go neither runs the board nor wraps.
  const std::uint64_t at = controller.now_ps();
  EXPECT_EQ(controller.advance(), run::RunController::Advance::kDone);
  EXPECT_EQ(controller.now_ps(), at);
}

// The board takes fault windows up to 18,000,000 s. 50 s before that, a
// window of 10 s is taken; the page's window of 100 s, a command from a face
// on another thread, is dropped (no exception, no end of the run), and so
// is one of 50.5 s, with a notice to a face that hears one; the run goes on
// to its pass.
TEST_F(ClockEnd, AFaultWindowPastWhatTheClockTakesIsDroppedAndTheRunGoesOn) {
  set_clock(vm.board(), 17'999'950 * kSecond);
  run::RunController::Settings settings;
  settings.passes = 1;
  run::RunController controller(vm, settings);
  struct Faults final : run::Observer {
    std::vector<std::string> switched;
    void on_fault(board::Fault f, bool on) override {
      switched.push_back(std::string(board::to_string(f)) + (on ? " on" : " off"));
    }
  } faults;
  controller.add_observer(&faults);
  (void)controller.commands().post(run::SetFault{board::Fault::kSdaLow, true, 100});
  // A window that ends in time is taken.
  std::string said;
  EXPECT_TRUE(controller.apply(run::SetFault{board::Fault::kPanelNackData, true, 10}, &said));
  EXPECT_EQ(said, "panel-nack-data on for 10 s\n");
  EXPECT_FALSE(controller.apply(run::SetFault{board::Fault::kSclLow, true, 50.5}, &said));
  EXPECT_EQ(said,
            "scl-low on for 50.5 s dropped: the window would end at 18000000.500 s, past "
            "18000000 s, the latest a fault window may end\n");
  EXPECT_EQ(controller.run(), run::RunController::Advance::kDone) << controller.failure();
  EXPECT_EQ(controller.ended_why(), "");
  ASSERT_EQ(controller.passes().size(), 1u);
  EXPECT_TRUE(controller.passes()[0].complete);
  // Only the window taken switched (on as the command came, off at its end).
  ASSERT_FALSE(faults.switched.empty());
  EXPECT_EQ(faults.switched.front(), "panel-nack-data on");
  EXPECT_EQ(faults.switched.back(), "panel-nack-data off");
  for (const std::string& f : faults.switched) EXPECT_EQ(f.rfind("panel-nack-data", 0), 0u) << f;
}

}  // namespace
