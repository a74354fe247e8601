// Faults on a schedule (Voltmeter::schedule_fault): each switches at its
// virtual time whatever the core clock does meanwhile, windows of one kind
// add up, and a window does not change how long the firmware's bounded waits
// last.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <ostream>
#include <stdexcept>

#include "board/core/board.h"
#include "board/core/rcc.h"
#include "tests/faults/fault_support.h"

namespace faults {
namespace {

using board::Fault;

constexpr std::uint32_t kRccCfgr = board::kRccBase + board::rcc::Cfgr::kRegister.offset;
constexpr std::uint32_t kCfgrSw = board::rcc::Cfgr::kSw.mask();  // 00 = HSI

bool powered(Rig& rig) {
  return rig.v().panel().powered();
}

TEST(ScheduleFault, SwitchesAtItsTimesAndOverlappingWindowsAddUp) {
  Rig rig(2048);
  rig.v().schedule_fault(Fault::kPanelPowerLoss, 1.0, 2.0);
  rig.v().schedule_fault(Fault::kPanelPowerLoss, 1.5, 3.0);
  const struct {
    double t;
    bool powered;
  } samples[] = {{0.999, true},  {1.001, false}, {1.999, false},
                 {2.001, false}, {2.999, false}, {3.001, true}};
  for (const auto& s : samples) {
    rig.run_until(s.t);
    EXPECT_EQ(powered(rig), s.powered) << "at " << s.t << " s";
  }
}

TEST(ScheduleFault, AWindowFromNowStartsAtOnceAndOneWithoutEndLastsToTheEnd) {
  Rig rig(2048);
  rig.v().schedule_fault(Fault::kPanelAbsent, 0.0);
  rig.v().schedule_fault(Fault::kPanelPowerLoss, 0.0, 0.05);  // over before OLED_Init sends
  EXPECT_FALSE(powered(rig));                                 // before anything ran
  // The panel never answers: OLED_Init's commands give up at once.
  rig.next_pass();
  EXPECT_TRUE(powered(rig));
  rig.run_until(300.0);
  // The set-up at start-up, then a new set-up at each of the two passes
  // begun by 300 s: each refused at its first command.
  EXPECT_EQ(rig.faults("i2c_addr_timeouts"), 3u);
  EXPECT_EQ(rig.faults("panel_reinits"), 2u);
}

TEST(ScheduleFault, KeepsItsTimeWhenTheCoreClockChanges) {
  Rig rig(2048);
  rig.run_to("main");  // the clock now runs at 72 MHz
  const double t0 = rig.h.seconds();
  rig.v().schedule_fault(Fault::kPanelPowerLoss, t0 + 1.0, t0 + 2.0);
  // Back to the 8 MHz HSI: the same number of core cycles now lasts nine
  // times longer.
  rig.h.write_u32(kRccCfgr, rig.h.read_u32(kRccCfgr) & ~kCfgrSw);
  ASSERT_EQ(rig.h.board().clocks().frequencies().hclk, 8'000'000u);
  rig.run_until(t0 + 0.999);
  EXPECT_TRUE(powered(rig));
  rig.run_until(t0 + 1.001);
  EXPECT_FALSE(powered(rig));
  rig.run_until(t0 + 2.001);
  EXPECT_TRUE(powered(rig));
}

// A switch fires at the first core cycle at or after its time. Right after
// the change to 72 MHz (HSE 8 MHz x 9) cycle k of the new clock starts
// floor(k * 125,000 / 9) ps after the change: 1 at 13,888, 2 at 27,777, 72 at
// 1 us. A time 13,001 to 13,888 ps on is cycle 1; rounded up to whole
// nanoseconds before it became cycles, it was once cycle 2.
struct SwitchAt {
  std::uint64_t after_ps;  // from the change of clock
  board::Cycles cycle;     // of the new clock, from the change
};

TEST(ScheduleFault, SwitchesAtTheFirstCycleAtOrAfterItsTime) {
  const SwitchAt cases[] = {{1, 1},        {13'001, 1},     {13'500, 1},    {13'888, 1},
                            {13'889, 2},   {27'000, 2},     {27'777, 2},    {27'778, 3},
                            {999'999, 72}, {1'000'000, 72}, {1'000'001, 73}};
  for (const SwitchAt& c : cases) {
    board::Voltmeter v;
    board::Board& b = v.board();
    board::Scheduler& s = b.scheduler();
    const auto rcc = [&b](std::uint32_t offset, std::uint32_t value) {
      ASSERT_TRUE(b.write_memory(board::kRccBase + offset, &value, 4,
                                 board::Board::Access::kWithSideEffects));
    };
    using board::rcc::Cfgr;
    using board::rcc::Cr;
    rcc(Cr::kRegister.offset, Cr::kHsion.mask() | Cr::kHseon.mask());
    s.advance_to(s.now() + s.cycles_for_ns(board::Rcc::kHseStartupNs));
    const std::uint32_t pll = Cfgr::kPllsrc.mask() | Cfgr::kPllmul.place(7) | Cfgr::kPpre1.place(4);
    rcc(Cfgr::kRegister.offset, pll);
    rcc(Cr::kRegister.offset, Cr::kHsion.mask() | Cr::kHseon.mask() | Cr::kPllon.mask());
    s.advance_to(s.now() + s.cycles_for_ns(board::Rcc::kPllLockNs));
    rcc(Cfgr::kRegister.offset, pll | Cfgr::kSw.place(2));
    ASSERT_EQ(b.clocks().frequencies().hclk, 72'000'000u);
    const board::Cycles change = s.now();
    ASSERT_EQ(s.clock_since(), change);
    const std::uint64_t change_ps = s.picoseconds(change);

    board::Cycles fired = board::kNever;
    v.set_fault_sink([&](Fault, bool on) {
      if (on) fired = s.now();
    });
    v.schedule_fault(Fault::kSdaLow, board::seconds_from_picoseconds(change_ps + c.after_ps));
    s.advance_to(change + 200);
    EXPECT_EQ(fired, change + c.cycle) << c.after_ps << " ps after the change";
  }
}

TEST(ScheduleFault, RefusesWindowsThatAreNotTimes) {
  Rig rig(2048);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double from, to;
  } bad[] = {{-1.0, 2.0},
             {3.0, 2.0},
             {nan, 2.0},
             {1.0, nan},
             {board::Voltmeter::kToTheEnd, board::Voltmeter::kToTheEnd}};
  for (const auto& w : bad) {
    EXPECT_THROW(rig.v().schedule_fault(Fault::kSdaLow, w.from, w.to), std::invalid_argument)
        << w.from << " to " << w.to;
  }
  EXPECT_TRUE(rig.v().display_bus().sda());  // nothing was switched
}

// A pending switch is a passive event: the board never fast-forwards a poll
// loop to it. The firmware's bounded waits count polls, so a wait that runs
// out while the end of the window is pending must still last its count of
// polls (a few ms for the panel link, ten times 2^18 polls for the
// readings), not until the window ends seconds later.
struct StretchCase {
  const char* name;
  Fault fault;
  double from, to;    // seconds from the start of the pass the fault hits
  double at_most;     // longest that pass may grow
  const char* field;  // the record's count of waits that ran out
};

void PrintTo(const StretchCase& c, std::ostream* os) {
  *os << board::to_string(c.fault) << " from " << c.from << " s to " << c.to << " s: at most "
      << c.at_most << " s longer, counted in " << c.field;
}

class ScheduledWindow : public ::testing::TestWithParam<StretchCase> {};

TEST_P(ScheduledWindow, DoesNotStretchTheBoundedWaitsItCauses) {
  const StretchCase& c = GetParam();
  Rig reference(2048);
  const double first = reference.next_pass();
  const double normal = reference.next_pass() - first;

  Rig rig(2048);
  const double s1 = rig.next_pass();
  rig.v().schedule_fault(c.fault, s1 + c.from, s1 + c.to);
  const double s2 = rig.next_pass();
  EXPECT_LE(s2 - s1, normal + c.at_most);
  EXPECT_GE(rig.faults(c.field), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ScheduledWindow,
    ::testing::Values(
        // Over the title and the label; the rest of the pass is dropped.
        StretchCase{"PanelAbsent", Fault::kPanelAbsent, 1.0, 5.0, 0.02, "i2c_addr_timeouts"},
        StretchCase{"PanelNackData", Fault::kPanelNackData, 1.0, 5.0, 0.02, "i2c_byte_timeouts"},
        StretchCase{"SdaLow", Fault::kSdaLow, 1.0, 5.0, 0.02, "i2c_busy_timeouts"},
        StretchCase{"SclLow", Fault::kSclLow, 1.0, 5.0, 0.02, "i2c_busy_timeouts"},
        // Over the readings at the start of the pass, and long after.
        StretchCase{"AdcEocStuck", Fault::kAdcEocStuck, -0.01, 5.0, 10 * 262144 * 20 / 72e6,
                    "adc_eoc_timeouts"}),
    [](const auto& info) { return std::string(info.param.name); });

// Found with a stepped input: a bounded wait on the panel link was once
// fast-forwarded to the ADC's re-plan at the input's next change, 300 s
// away, and the pass overran by minutes. With noise the input changes
// every millisecond: no wait may stretch to the next one either.
struct InputCase {
  const char* name;
  bool noise;
};

void PrintTo(const InputCase& c, std::ostream* os) {
  *os << c.name;
}

class BoundedWaitWithAChangingInput : public ::testing::TestWithParam<InputCase> {};

TEST_P(BoundedWaitWithAChangingInput, RunsOutAfterItsPolls) {
  Rig reference(2048);
  const double first = reference.next_pass();
  const double normal = reference.next_pass() - first;

  Rig rig(2048);
  const double s1 = rig.next_pass();
  rig.v().input().set_series({{0.0, 2048}, {s1 + 300.0, 1000}}, board::InputUnit::kRawCode);
  if (GetParam().noise) rig.v().input().set_noise(board::AnalogInput::kBoardInput, 0.3, 7);
  rig.v().schedule_fault(Fault::kPanelAbsent, s1 + 1.0, s1 + 5.0);
  const double s2 = rig.next_pass();
  EXPECT_LE(s2 - s1, normal + 0.02);
  EXPECT_GE(rig.faults("i2c_addr_timeouts"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Inputs, BoundedWaitWithAChangingInput,
                         ::testing::Values(InputCase{"StepFarAhead", false},
                                           InputCase{"NoisyAndAStep", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A long list of windows, armed at reset and re-armed at every change of
// the core clock during start-up: each switch is found in the queue by its
// time, not by a scan of all the others, so a pass runs as it does without
// them. The windows lie beyond the pass and leave it untouched.
TEST(ScheduleFault, ManyWindowsLeaveAPassAsItWas) {
  Rig rig(2048);
  constexpr int kWindows = 240'000;
  for (int i = 0; i < kWindows; ++i) {
    const double from = 1000.0 + i * 0.01;
    rig.v().schedule_fault(Fault::kPanelNackData, from, from + 0.005);
  }
  rig.next_pass();
  rig.next_pass();  // one whole pass, its reading drawn
  EXPECT_EQ(rig.faults("i2c_byte_timeouts"), 0u);
  EXPECT_EQ(rig.faults("panel_reinits"), 0u);
  EXPECT_EQ(screen_diff(pass_screen(read_tables(kElf), reading_line(2048u)).text(),
                        picture_text(rig.v().picture())),
            "");
}

// The windows that stand are those still to close: to come, open now, or
// open to the end of the run.
TEST(ScheduleFault, CountsTheWindowsThatStand) {
  Rig rig(2048);
  EXPECT_EQ(rig.v().fault_windows(), 0u);
  rig.v().schedule_fault(Fault::kPanelPowerLoss, 1.0, 2.0);
  rig.v().schedule_fault(Fault::kPanelPowerLoss, 1.5, 3.0);
  rig.v().schedule_fault(Fault::kPanelNackData, 0.0);
  rig.v().schedule_fault(Fault::kPanelNackData, 4.0);
  const struct {
    double t;
    std::size_t standing;
  } samples[] = {{0.5, 4}, {1.7, 4}, {2.5, 3}, {3.5, 2}, {4.5, 2}};
  for (const auto& s : samples) {
    rig.run_until(s.t);
    EXPECT_EQ(rig.v().fault_windows(), s.standing) << "at " << s.t << " s";
  }
}

// Windows that come and go for as long as the run lasts (a page that adds
// them) hold no more than those standing: the switches of closed windows
// are let go.
TEST(ScheduleFault, ClosedWindowsAreLetGo) {
  Rig rig(2048);
  rig.run_to("main");
  std::size_t most = 0;
  for (int i = 0; i < 5'000; ++i) {
    const double t = rig.h.seconds();
    rig.v().schedule_fault(Fault::kPanelNackData, t + 0.0001, t + 0.0002);
    most = std::max(most, rig.v().fault_switches_held());
    rig.run_until(t + 0.0005);
  }
  EXPECT_EQ(rig.v().fault_windows(), 0u);
  // Two switches for the one standing, and those of closed windows not yet
  // looked over: never thousands.
  EXPECT_LT(most, 200u);
}

// A snapshot taken while a window stands brings it back when restored,
// however many windows came and went, and were let go, in between.
TEST(ScheduleFault, ASnapshotBringsBackTheWindowsItSaw) {
  Rig rig(2048);
  rig.run_to("main");
  const double t0 = rig.h.seconds();
  rig.v().schedule_fault(Fault::kPanelPowerLoss, t0 + 0.01, t0 + 0.02);
  const auto snap = rig.h.board().snapshot();
  rig.run_until(t0 + 0.03);
  EXPECT_TRUE(powered(rig));
  for (int i = 0; i < 500; ++i) {
    const double t = rig.h.seconds();
    rig.v().schedule_fault(Fault::kPanelNackData, t + 0.0001, t + 0.0002);
    rig.run_until(t + 0.0005);
  }
  ASSERT_LT(rig.v().fault_switches_held(), 200u);
  rig.h.board().restore(*snap);
  EXPECT_EQ(rig.v().fault_windows(), 1u);
  rig.run_until(t0 + 0.015);
  EXPECT_FALSE(powered(rig));
  rig.run_until(t0 + 0.025);
  EXPECT_TRUE(powered(rig));
  EXPECT_EQ(rig.v().fault_windows(), 0u);
}

// Taken while a window stands, a snapshot brings it back standing: restored
// after the window closed, the fault is on again and goes off at the
// window's end.
TEST(ScheduleFault, ASnapshotInsideAWindowBringsItBackOpen) {
  Rig rig(2048);
  rig.run_to("main");
  const double t0 = rig.h.seconds();
  rig.v().schedule_fault(Fault::kPanelPowerLoss, t0 + 0.01, t0 + 0.02);
  rig.run_until(t0 + 0.015);
  ASSERT_FALSE(powered(rig));
  const auto snap = rig.h.board().snapshot();
  rig.run_until(t0 + 0.025);
  EXPECT_TRUE(powered(rig));
  rig.h.board().restore(*snap);
  EXPECT_FALSE(powered(rig));
  rig.run_until(t0 + 0.0199);
  EXPECT_FALSE(powered(rig));
  rig.run_until(t0 + 0.0201);
  EXPECT_TRUE(powered(rig));
  EXPECT_EQ(rig.v().fault_windows(), 0u);
}

}  // namespace
}  // namespace faults
