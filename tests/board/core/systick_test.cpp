// SysTick: the 24-bit reload, the counter computed from time, COUNTFLAG, both
// clock sources, the length of a polled wait and the exception.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "board/core/board.h"
#include "board/harness.h"

namespace {

using board::Board;

constexpr std::uint32_t CTRL = 0xE000E010, LOAD = 0xE000E014, VAL = 0xE000E018, CALIB = 0xE000E01C;
constexpr std::uint32_t ENABLE = 1, CLKSOURCE = 4, COUNTFLAG = 1u << 16;

// The clock a CTRL value selects: the core clock, or the reference at an
// eighth of it.
const char* clock_of(std::uint32_t ctrl) {
  return (ctrl & CLKSOURCE) != 0 ? "core_clock" : "reference";
}

class SysTickRegs : public ::testing::Test {
 protected:
  Board b;
  std::uint32_t rd(std::uint32_t addr) {
    std::uint32_t v = 0;
    EXPECT_TRUE(b.read_memory(addr, &v, 4, Board::Access::kWithSideEffects));
    return v;
  }
  void wr(std::uint32_t addr, std::uint32_t v) {
    EXPECT_TRUE(b.write_memory(addr, &v, 4, Board::Access::kWithSideEffects));
  }
  void to(board::Cycles t) { b.scheduler().advance_to(t); }
};

TEST_F(SysTickRegs, ReloadKeepsTwentyFourBits) {
  wr(LOAD, 0xFFFFFFFF);
  EXPECT_EQ(rd(LOAD), 0x00FFFFFFu);
  wr(LOAD, 0x01000005);
  EXPECT_EQ(rd(LOAD), 5u);
  EXPECT_EQ(rd(CALIB), 9000u);  // 1 ms of the 9 MHz reference
  EXPECT_EQ(rd(CTRL), 0u);
}

struct Count {
  std::uint32_t ctrl;   // CLKSOURCE bit
  board::Cycles after;  // core cycles after ENABLE
  std::uint32_t val;    // expected counter
};

void PrintTo(const Count& c, std::ostream* os) {
  *os << "CLKSOURCE " << (c.ctrl & CLKSOURCE) / CLKSOURCE << ", " << c.after
      << " cycles after ENABLE: VAL " << c.val;
}

class SysTickCount : public SysTickRegs, public ::testing::WithParamInterface<Count> {};

TEST_P(SysTickCount, CounterFollowsTime) {
  // LOAD 1000 from an empty counter: the first tick reloads, every tick
  // counts down, 0 is followed by a reload.
  wr(LOAD, 1000);
  wr(VAL, 0);
  const board::Cycles t0 = b.scheduler().now();
  wr(CTRL, ENABLE | GetParam().ctrl);
  to(t0 + GetParam().after);
  EXPECT_EQ(rd(VAL), GetParam().val);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SysTickCount,
    ::testing::Values(Count{CLKSOURCE, 0, 0}, Count{CLKSOURCE, 1, 1000}, Count{CLKSOURCE, 2, 999},
                      Count{CLKSOURCE, 1000, 1}, Count{CLKSOURCE, 1001, 0},
                      Count{CLKSOURCE, 1002, 1000}, Count{CLKSOURCE, 1003, 999},
                      Count{CLKSOURCE, 3 * 1001 + 1, 1000}, Count{0, 7, 0}, Count{0, 8, 1000},
                      Count{0, 16, 999}, Count{0, 8 * 1001, 0}, Count{0, 8 * 1001 + 7, 0},
                      Count{0, 8 * 1002, 1000}),
    [](const auto& info) {
      return std::string(clock_of(info.param.ctrl)) + "_after_" + std::to_string(info.param.after);
    });

TEST_F(SysTickRegs, CountflagSetsOnTheCountFromOneAndClearsOnRead) {
  wr(LOAD, 99);
  wr(VAL, 0);
  const board::Cycles t0 = b.scheduler().now();
  wr(CTRL, ENABLE | CLKSOURCE);
  to(t0 + 99);
  EXPECT_EQ(rd(CTRL), ENABLE | CLKSOURCE);  // counter at 1
  to(t0 + 100);
  EXPECT_EQ(rd(CTRL), ENABLE | CLKSOURCE | COUNTFLAG);
  EXPECT_EQ(rd(CTRL), ENABLE | CLKSOURCE);  // the read cleared it
  // Next period: 100 ticks later; a write to VAL clears the flag too.
  to(t0 + 200);
  EXPECT_EQ(b.systick().ctrl() & COUNTFLAG, COUNTFLAG);
  wr(VAL, 12345);
  EXPECT_EQ(rd(CTRL) & COUNTFLAG, 0u);
  EXPECT_EQ(rd(VAL), 0u);
  EXPECT_EQ(b.systick().underflows(), 2u);
}

TEST_F(SysTickRegs, ReloadOfZeroNeverCountsFromOne) {
  wr(LOAD, 0);
  wr(VAL, 0);
  wr(CTRL, ENABLE | CLKSOURCE);
  to(b.scheduler().now() + 1000);
  EXPECT_EQ(rd(CTRL) & COUNTFLAG, 0u);
  EXPECT_EQ(b.systick().next_underflow(), board::kNever);
}

TEST_F(SysTickRegs, StoppedCounterHoldsItsValue) {
  wr(LOAD, 500);
  wr(VAL, 0);
  const board::Cycles t0 = b.scheduler().now();
  wr(CTRL, ENABLE | CLKSOURCE);
  to(t0 + 101);  // 1 reload + 100 counts
  wr(CTRL, CLKSOURCE);
  EXPECT_EQ(rd(VAL), 400u);
  to(t0 + 5000);
  EXPECT_EQ(rd(VAL), 400u);
  EXPECT_EQ(b.systick().next_underflow(), board::kNever);
}

// COUNTFLAG and CALIB are read-only (ARMv7-M B3.3.3, B3.3.6): writes leave them.
TEST_F(SysTickRegs, CountflagAndCalibrationIgnoreWrites) {
  wr(CTRL, COUNTFLAG | CLKSOURCE);
  EXPECT_EQ(rd(CTRL), CLKSOURCE);
  wr(CALIB, 0);
  EXPECT_EQ(rd(CALIB), 9000u);
}

// TICKINT decides whether the count to 0 pends the SysTick exception
// (ARMv7-M B3.3.3); COUNTFLAG sets either way.
TEST_F(SysTickRegs, CountToZeroPendsTheExceptionOnlyWithTickint) {
  constexpr std::uint32_t TICKINT = 2;
  for (const std::uint32_t tickint : {0u, TICKINT}) {
    b.reset();
    wr(LOAD, 9);
    wr(VAL, 0);
    const board::Cycles t0 = b.scheduler().now();
    wr(CTRL, ENABLE | CLKSOURCE | tickint);
    to(t0 + 9);  // reload, then 9 down to 1
    EXPECT_FALSE(b.scb().pending(board::Scb::kSysTick)) << tickint;
    to(t0 + 10);
    EXPECT_EQ(b.scb().pending(board::Scb::kSysTick), tickint != 0) << tickint;
    EXPECT_EQ(b.systick().ctrl() & COUNTFLAG, COUNTFLAG) << tickint;
  }
}

// A write to LOAD leaves the current count; the next reload takes the new
// value (ARMv7-M B3.3.4).
TEST_F(SysTickRegs, NewReloadTakesEffectAtTheNextReload) {
  wr(LOAD, 1000);
  wr(VAL, 0);
  const board::Cycles t0 = b.scheduler().now();
  wr(CTRL, ENABLE | CLKSOURCE);
  to(t0 + 101);
  EXPECT_EQ(rd(VAL), 900u);
  wr(LOAD, 50);
  EXPECT_EQ(rd(VAL), 900u);
  to(t0 + 1000);
  EXPECT_EQ(rd(VAL), 1u);
  to(t0 + 1001);
  EXPECT_EQ(rd(VAL), 0u);
  to(t0 + 1002);
  EXPECT_EQ(rd(VAL), 50u);
  to(t0 + 1002 + 50);
  EXPECT_EQ(rd(VAL), 0u);
  EXPECT_EQ(b.systick().underflows(), 2u);
}

// Switching CLKSOURCE while counting: the count goes on from where it was,
// at the new rate.
TEST_F(SysTickRegs, ClockSourceChangeKeepsTheCount) {
  wr(LOAD, 1000);
  wr(VAL, 0);
  const board::Cycles t0 = b.scheduler().now();
  wr(CTRL, ENABLE | CLKSOURCE);
  to(t0 + 101);
  wr(CTRL, ENABLE);  // the reference: a tick every 8 core cycles
  EXPECT_EQ(rd(VAL), 900u);
  to(t0 + 101 + 8 * 100);
  EXPECT_EQ(rd(VAL), 800u);
}

class SysTickCode : public ::testing::Test {
 protected:
  board::Harness h{CORE_TEST_IMAGE};
  Board& b = h.board();
  // Core cycles a call takes.
  board::Cycles timed_call(const char* fn, std::initializer_list<std::uint32_t> args,
                           board::RunLimits limits = board::RunLimits::seconds(30)) {
    const board::Cycles t0 = b.scheduler().now();
    h.call(fn, args, limits);
    return b.scheduler().now() - t0;
  }
};

struct Wait {
  std::uint32_t load;
  std::uint32_t ctrl;
  board::Cycles cycles;  // (LOAD + 1) ticks of 1 or 8 core cycles
};

void PrintTo(const Wait& w, std::ostream* os) {
  *os << "LOAD " << w.load << ", CLKSOURCE " << (w.ctrl & CLKSOURCE) / CLKSOURCE << ": " << w.cycles
      << " cycles";
}

class PolledWait : public SysTickCode, public ::testing::WithParamInterface<Wait> {};

TEST_P(PolledWait, LastsItsTicksPlusTheRoutine) {
  const Wait& w = GetParam();
  const board::Cycles took = timed_call("systick_wait", {w.load, w.ctrl});
  EXPECT_GE(took, w.cycles);
  EXPECT_LE(took, w.cycles + 30);  // the routine's own instructions
  EXPECT_EQ(b.systick().ctrl() & ENABLE, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PolledWait,
                         ::testing::Values(Wait{999, CLKSOURCE, 1000}, Wait{999, 0, 8000},
                                           Wait{1, CLKSOURCE, 2}, Wait{9, 0, 80},
                                           Wait{0xFFFFFF, 0, 134'217'728},
                                           Wait{0xFFFFFF, CLKSOURCE, 16'777'216}),
                         [](const auto& info) {
                           return "load_" + std::to_string(info.param.load) + "_" +
                                  clock_of(info.param.ctrl);
                         });

TEST_F(SysTickCode, FastForwardAndPlainExecutionAgree) {
  const board::Cycles fast = timed_call("systick_wait", {9999, 0});
  const std::uint64_t fast_insns = b.counters().instructions;
  b.set_fast_forward(false);
  const std::uint64_t before = b.counters().instructions;
  const board::Cycles plain = timed_call("systick_wait", {9999, 0});
  EXPECT_LE(fast > plain ? fast - plain : plain - fast, 6u);  // within one poll iteration
  EXPECT_GT(b.counters().instructions - before, 20'000u);     // every poll executed
  EXPECT_LT(fast_insns, 100u);
}

TEST_F(SysTickCode, PollReadingAConstantRegisterToo) {
  // Two reads per iteration, CALIB then CTRL: still fast-forwarded.
  const std::uint64_t i0 = b.counters().instructions;
  const board::Cycles took = timed_call("systick_wait_and_read", {9999, CALIB - CTRL});
  EXPECT_GE(took, 80'000u);
  EXPECT_LE(took, 80'040u);
  EXPECT_LT(b.counters().instructions - i0, 100u);
}

TEST_F(SysTickCode, PollReadingTheCounterSeesEveryTick) {
  // VAL counts down every 8 cycles: the loop must not skip past a count, so
  // at least one iteration runs per tick.
  const std::uint64_t i0 = b.counters().instructions;
  const board::Cycles took = timed_call("systick_wait_and_read", {9999, VAL - CTRL});
  EXPECT_GE(took, 80'000u);
  EXPECT_LE(took, 80'040u);
  EXPECT_GE(b.counters().instructions - i0, 10'000u * 4);
}

TEST_F(SysTickCode, TickintTakesTheExceptionAtEveryUnderflow) {
  const board::Cycles took = timed_call("tick_exceptions", {999, 5});
  EXPECT_EQ(h.u32("counts", 4 * 15), 5u);
  // Five periods of 1000 cycles; the handler's time overlaps the next period.
  EXPECT_GE(took, 5000u);
  EXPECT_LE(took, 5100u);
}

TEST_F(SysTickCode, WfiSleepsUntilTheTick) {
  const std::uint64_t before = b.counters().instructions;
  const std::uint64_t slept_before = b.counters().sleep_cycles;
  const board::Cycles took = timed_call("wfi_tick", {79'999});
  EXPECT_EQ(h.u32("counts", 4 * 15), 1u);
  EXPECT_GE(took, 80'000u);
  EXPECT_LE(took, 80'060u);
  EXPECT_LT(b.counters().instructions - before, 60u);
  // The counter says how long: all of the call but the few dozen cycles
  // awake around the WFI.
  const std::uint64_t slept = b.counters().sleep_cycles - slept_before;
  EXPECT_GE(slept, 80'000u - 60u);
  EXPECT_LE(slept, took);
}

}  // namespace
