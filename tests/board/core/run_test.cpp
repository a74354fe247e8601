// Run control: budgets, the poll fast-forward, hang reports, breakpoints,
// single steps, calls and memory by symbol.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "board/core/board.h"
#include "board/harness.h"

namespace {

using board::Board;
using board::Reg;
using board::StopReason;

class Run : public ::testing::Test {
 protected:
  board::Harness h{CORE_TEST_IMAGE};
  Board& b = h.board();

  board::RunResult call(const char* fn, std::initializer_list<std::uint32_t> args,
                        const board::RunLimits& limits) {
    const std::vector<std::uint32_t> a(args);
    return b.call_function(h.address(fn), a, limits);
  }
};

// Seconds from outside become picoseconds of the 64-bit clock, exactly where
// the decimal value is exact, and nothing outside 0 s to 1.8e7 s.
TEST(VirtualClock, SecondsFromOutsideBecomePicosecondsOrNothing) {
  struct Case {
    double seconds;
    std::optional<std::uint64_t> ps;
  };
  const Case cases[] = {
      {0.0, 0},
      {4e-13, 0},  // rounds to nothing: a caller must refuse it as a duration
      {1e-12, 1},
      {206.05, 206'050'000'000'000ull},
      {9.3e6, 9'300'000'000'000'000'000ull},  // beyond what a signed 64-bit count holds
      {1e7, 10'000'000'000'000'000'000ull},
      {1.8e7, 18'000'000'000'000'000'000ull},
      {1.8000001e7, std::nullopt},
      {1e300, std::nullopt},
      {-1e-12, std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(board::picoseconds_from_seconds(c.seconds), c.ps) << c.seconds << " s";
  }
}

TEST_F(Run, VirtualTimeBudgetEndsARunOnTime) {
  const std::uint64_t t0 = b.scheduler().nanoseconds();
  const board::RunResult r = call("spin", {}, board::RunLimits::seconds(0.010));
  EXPECT_EQ(r.reason, StopReason::kBudget);
  EXPECT_EQ(r.pc, h.address("spin"));
  const std::uint64_t took = b.scheduler().nanoseconds() - t0;
  EXPECT_GE(took, 10'000'000u);
  EXPECT_LE(took, 10'000'250u);  // two cycles at 8 MHz
}

TEST_F(Run, BudgetIsVirtualTimeAcrossAClockSwitch) {
  // 8 MHz until the PLL runs, 72 MHz after: the budget is in seconds, not in
  // cycles of the clock at the start.
  const std::uint64_t t0 = b.scheduler().nanoseconds();
  const board::RunResult r = call("clock_72mhz_then_spin", {}, board::RunLimits::seconds(0.010));
  EXPECT_EQ(r.reason, StopReason::kBudget) << r.message;
  EXPECT_EQ(b.scheduler().hz(), 72'000'000u);
  const std::uint64_t took = b.scheduler().nanoseconds() - t0;
  EXPECT_GE(took, 10'000'000u);
  EXPECT_LE(took, 10'000'030u);
  EXPECT_EQ(b.diagnostics().count(board::Severity::kGuestError), 0u);
}

// Puts the board's clock at `ps` from now on: the state of its scheduler
// with the time told shifted (the cycle count and what is pending stay).
void set_clock(board::Scheduler& s, std::uint64_t ps) {
  board::Scheduler::State st = s.save();
  st.segment_ps += ps - s.picoseconds(s.now());
  s.restore(st);
}

// The board runs up to the clock's end and no further, whatever the budget:
// a run there stops at once, and time is never told past the top.
TEST_F(Run, ARunStopsAtTheClocksEnd) {
  set_clock(b.scheduler(), board::kClockEndPs - 5 * board::kPsPerSecond);
  // delay_seconds polls SysTick a second at a time: the fast-forward jumps.
  const board::RunResult r = call("delay_seconds", {100}, board::RunLimits::seconds(1000));
  EXPECT_EQ(r.reason, StopReason::kBudget) << r.message;
  const std::uint64_t at = b.scheduler().picoseconds(b.scheduler().now());
  EXPECT_GE(at, board::kClockEndPs);
  EXPECT_LE(at, board::kClockEndPs + 1'000'000);  // within a microsecond
  EXPECT_GE(b.systick().underflows(), 4u);
  EXPECT_LE(b.systick().underflows(), 5u);
  // A run from there, with any budget or none, a step too, goes nowhere.
  const board::Cycles stood = b.scheduler().now();
  for (const board::RunLimits limits : {board::RunLimits{}, board::RunLimits{~0ull, 1'000'000}}) {
    const board::RunResult again = b.run(limits);
    EXPECT_EQ(again.reason, StopReason::kBudget) << again.message;
    EXPECT_EQ(b.scheduler().now(), stood);
  }
  EXPECT_EQ(b.step().reason, StopReason::kBudget);
  EXPECT_EQ(b.scheduler().now(), stood);
}

TEST_F(Run, InstructionCapEndsARunawayRun) {
  const std::uint64_t before = b.counters().instructions;
  const board::RunResult r = call("spin", {}, board::RunLimits{1'000'000'000'000, 5000});
  EXPECT_EQ(r.reason, StopReason::kInstructionLimit);
  EXPECT_GE(b.counters().instructions - before, 5000u);
  EXPECT_LE(b.counters().instructions - before, 5002u);
}

TEST_F(Run, TwoHundredSecondPollCostsFewInstructions) {
  const board::Cycles t0 = b.scheduler().now();
  const std::uint64_t i0 = b.counters().instructions;
  const board::RunResult r = call("delay_seconds", {200}, board::RunLimits::seconds(210));
  ASSERT_EQ(r.reason, StopReason::kReturned) << r.message;
  const board::Cycles took = b.scheduler().now() - t0;
  // 200 periods of 1 000 000 ticks of 8 cycles, plus the loop around them.
  EXPECT_GE(took, 1'600'000'000u);
  EXPECT_LE(took, 1'600'000'000u + 200 * 40);
  EXPECT_LT(b.counters().instructions - i0, 20'000u);
  EXPECT_GE(b.counters().fast_forward_jumps, 200u);
  EXPECT_EQ(b.systick().underflows(), 200u);
}

TEST_F(Run, PollOnWhichNothingCanActIsReportedAsAHang) {
  b.set_hang_threshold(1000);
  const board::RunResult r = call("poll_forever", {}, board::RunLimits::seconds(1));
  ASSERT_EQ(r.reason, StopReason::kHang) << r.message;
  EXPECT_NE(r.message.find("SysTick+0x0 (0xE000E010)"), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("poll_forever"), std::string::npos) << r.message;
  ASSERT_TRUE(b.last_hang().has_value());
  EXPECT_EQ(b.last_hang()->address, 0xE000E010u);
  const std::uint32_t fn = h.address("poll_forever");
  EXPECT_GE(b.last_hang()->pc, fn);
  EXPECT_LT(b.last_hang()->pc, fn + 12);
  // About 1000 iterations of three instructions at 8 MHz.
  EXPECT_GT(b.last_hang()->time_ps, 300'000'000u);
  EXPECT_LT(b.last_hang()->time_ps, 1'000'000'000u);
}

TEST_F(Run, PollWithAnEventComingIsNoHang) {
  b.set_hang_threshold(100);
  b.set_fast_forward(false);
  const board::RunResult r = call("systick_wait", {9999, 0}, board::RunLimits::seconds(1));
  EXPECT_EQ(r.reason, StopReason::kReturned) << r.message;
}

// A register read beside a poll: always 0x1234, counts its reads, and says
// (or cannot say) what a read would return without making it.
class Beside final : public board::Peripheral {
 public:
  enum class Tells { kNothing, kSame, kOther };
  explicit Beside(Tells tells) : tells_(tells) {}
  std::string_view name() const override { return "beside"; }
  void reset() override {}
  std::uint32_t read(std::uint32_t, unsigned) override {
    ++reads;
    return 0x1234;
  }
  void write(std::uint32_t, std::uint32_t, unsigned) override {}
  std::optional<std::uint32_t> read_without_effects(std::uint32_t, unsigned) override {
    if (tells_ == Tells::kNothing) return std::nullopt;
    return tells_ == Tells::kSame ? 0x1234u : 0x4321u;
  }
  int reads = 0;

 private:
  Tells tells_;
};

struct BesideCase {
  Beside::Tells tells;
  int first_reads;  // of the other register, until the poll sees COUNTFLAG
  int later_reads;  // the same wait again, its loop now known
};

const char* tells_name(Beside::Tells t) {
  switch (t) {
    case Beside::Tells::kNothing:
      return "nothing";
    case Beside::Tells::kSame:
      return "same";
    case Beside::Tells::kOther:
      return "other";
  }
  return "?";
}

void PrintTo(const BesideCase& c, std::ostream* os) {
  *os << "tells " << tells_name(c.tells) << ", " << c.first_reads << " then " << c.later_reads
      << " reads";
}

class PollWithASecondRead : public ::testing::TestWithParam<BesideCase> {};

// The jump itself (one, landing on the underflow) is the behaviour; the
// number of reads made before it is a performance guard: it pins how soon
// the proof of an idle loop succeeds, which no result of the firmware shows.
TEST_P(PollWithASecondRead, JumpsAtTheFirstReadOnlyWhenTheOtherIsKnownToRepeat) {
  // The loop reads CTRL, then the other register. The first time, two
  // iterations must take the same path, and two more show the same stride
  // (time and registers) before a jump (at CTRL in the fifth, which then
  // sees COUNTFLAG): five reads. Once the path is known, and the
  // other register known to repeat, the loop is idle after one iteration and
  // the jump comes at CTRL in the second: two reads. Otherwise the second
  // iteration's read of it must be seen first: three.
  board::Harness h{CORE_TEST_IMAGE};
  Board& b = h.board();
  constexpr std::uint32_t kBase = 0x5000'0000;
  auto& beside = b.add_model<Beside>(kBase, 0x400, board::Gate::kAlwaysOn, GetParam().tells);
  for (const int expected : {GetParam().first_reads, GetParam().later_reads}) {
    beside.reads = 0;
    const board::Cycles t0 = b.scheduler().now();
    const std::uint64_t jumps0 = b.counters().fast_forward_jumps;
    h.call("systick_wait_then_read", {9999, kBase}, board::RunLimits::seconds(1));
    const board::Cycles took = b.scheduler().now() - t0;
    EXPECT_EQ(beside.reads, expected) << "performance guard: reads before the jump";
    EXPECT_EQ(b.counters().fast_forward_jumps - jumps0, 1u);
    // 10 000 ticks of 8 cycles either way: the jump lands on the underflow.
    EXPECT_GE(took, 80'000u);
    EXPECT_LE(took, 80'040u);
  }
}

INSTANTIATE_TEST_SUITE_P(Tells, PollWithASecondRead,
                         ::testing::Values(BesideCase{Beside::Tells::kSame, 5, 2},
                                           BesideCase{Beside::Tells::kNothing, 5, 3},
                                           BesideCase{Beside::Tells::kOther, 5, 3}),
                         [](const auto& info) {
                           return std::string("tells_") + tells_name(info.param.tells);
                         });

TEST(Snapshot, RefusedWhileAModelKeepsNoState) {
  board::Harness h{CORE_TEST_IMAGE};
  EXPECT_NO_THROW(h.board().snapshot());
  h.board().add_model<Beside>(0x5000'0000, 0x400, board::Gate::kAlwaysOn, Beside::Tells::kSame);
  EXPECT_THROW(h.board().snapshot(), std::logic_error);
}

TEST(PollProof, TwoCallsOfAReadingRoutineAreNoPoll) {
  // The same instruction reads the same value twice with nothing written in
  // between, but from two call sites: no loop, so time must not jump to the
  // SysTick underflow 16 million cycles away.
  board::Harness h{CORE_TEST_IMAGE};
  Board& b = h.board();
  constexpr std::uint32_t kBase = 0x5000'0000;
  auto& beside = b.add_model<Beside>(kBase, 0x400, board::Gate::kAlwaysOn, Beside::Tells::kSame);
  const std::uint32_t load = 0xFF'FFFF, enable = 1;
  ASSERT_TRUE(b.write_memory(0xE000E014, &load, 4, Board::Access::kWithSideEffects));
  ASSERT_TRUE(b.write_memory(0xE000E010, &enable, 4, Board::Access::kWithSideEffects));
  const board::Cycles t0 = b.scheduler().now();
  const board::RunResult r = b.call_function(
      h.address("load_twice"), std::vector<std::uint32_t>{kBase}, board::RunLimits::seconds(10));
  ASSERT_EQ(r.reason, StopReason::kReturned) << r.message;
  EXPECT_EQ(beside.reads, 2);
  EXPECT_EQ(b.counters().fast_forward_jumps, 0u);
  EXPECT_LT(b.scheduler().now() - t0, 100u);
}

TEST_F(Run, StopRequestEndsTheRun) {
  b.request_stop();
  const board::RunResult r = call("spin", {}, board::RunLimits::seconds(1));
  EXPECT_EQ(r.reason, StopReason::kStopRequested);
  // Only that run.
  EXPECT_EQ(call("spin", {}, board::RunLimits::seconds(0.001)).reason, StopReason::kBudget);
}

TEST_F(Run, RunToSymbolAndResumeFromTheBreakpoint) {
  const board::RunResult r = h.run_to_main();
  EXPECT_EQ(r.pc, h.address("main"));
  EXPECT_TRUE(h.pc_in("main"));
  EXPECT_EQ(h.reg(Reg::kLr) & ~1u, h.address("Reset_Handler") + 4);  // bl main returns here
  // main loops on itself: the next hit is the next iteration.
  b.add_breakpoint(h.address("main"));
  const std::uint64_t i0 = b.counters().instructions;
  EXPECT_EQ(b.run().reason, StopReason::kBreakpoint);
  EXPECT_EQ(b.counters().instructions - i0, 1u);
  b.remove_breakpoint(h.address("main"));
  EXPECT_EQ(b.run(board::RunLimits::seconds(0.001)).reason, StopReason::kBudget);
}

// A run stopped between two blocks resumes where it stopped: many short runs
// must leave the core as one long run does. A breakpoint anywhere (here on a
// handler that never runs) must change nothing about that.
enum class SliceEnd { kBudget, kStopRequest };

const char* slice_end_name(SliceEnd e) {
  return e == SliceEnd::kBudget ? "Budget" : "StopRequest";
}

void PrintTo(SliceEnd e, std::ostream* os) {
  *os << slice_end_name(e);
}

// delay_seconds(5) returning into spin, sliced into 25 runs of 0.1 s each.
void start_delay(board::Harness& h) {
  Board& b = h.board();
  b.add_breakpoint(h.address("BusFault_Handler"));
  b.set_reg(Reg::kR0, 5);
  b.set_reg(Reg::kLr, h.address("spin") | 1u);
  b.set_reg(Reg::kPc, h.address("delay_seconds"));
}

class SlicedRun : public ::testing::TestWithParam<SliceEnd> {};

TEST_P(SlicedRun, ResumesExactlyWhereItStopped) {
  constexpr int kSlices = 25;
  board::Harness sliced{CORE_TEST_IMAGE};
  Board& b = sliced.board();
  start_delay(sliced);
  const std::uint32_t sp0 = sliced.reg(Reg::kSp);
  board::Event stop([&b] { b.request_stop(); });
  for (int i = 0; i < kSlices; ++i) {
    if (GetParam() == SliceEnd::kBudget) {
      const board::RunResult r = b.run(board::RunLimits::seconds(0.1));
      ASSERT_EQ(r.reason, StopReason::kBudget) << "run " << i << ": " << r.message;
    } else {
      b.scheduler().schedule_in(stop, b.scheduler().cycles_for_ns(100'000'000));
      const board::RunResult r = b.run(board::RunLimits::seconds(10));
      ASSERT_EQ(r.reason, StopReason::kStopRequested) << "run " << i << ": " << r.message;
    }
  }

  board::Harness whole{CORE_TEST_IMAGE};
  start_delay(whole);
  ASSERT_EQ(whole.board().run(board::RunLimits::seconds(2.5)).reason, StopReason::kBudget);

  // Two of the five one-second periods are over: the third is being polled,
  // with delay_seconds's push {r4, lr} on the stack once.
  EXPECT_EQ(sliced.reg(Reg::kPc), sliced.address("systick_wait") + 14);  // the poll's ldr
  EXPECT_EQ(sliced.reg(Reg::kSp), sp0 - 8);
  EXPECT_EQ(sliced.reg(Reg::kR4), 3u);
  EXPECT_EQ(b.systick().underflows(), 2u);
  for (int i = static_cast<int>(Reg::kR0); i <= static_cast<int>(Reg::kLr); ++i) {
    EXPECT_EQ(sliced.reg(static_cast<Reg>(i)), whole.reg(static_cast<Reg>(i))) << "register " << i;
  }
  EXPECT_EQ(sliced.reg(Reg::kXpsr), whole.reg(Reg::kXpsr));
  // Each stop may overrun its limit by the few instructions of one block.
  const std::uint64_t whole_ns = whole.board().scheduler().nanoseconds();
  const std::uint64_t sliced_ns = b.scheduler().nanoseconds();
  EXPECT_GE(whole_ns, 2'500'000'000u);
  EXPECT_GE(sliced_ns, whole_ns);
  EXPECT_LE(sliced_ns, whole_ns + kSlices * 1'000u);
}

INSTANTIATE_TEST_SUITE_P(Stops, SlicedRun,
                         ::testing::Values(SliceEnd::kBudget, SliceEnd::kStopRequest),
                         [](const auto& info) { return slice_end_name(info.param); });

TEST_F(Run, RunToAFunctionThatIsNeverReachedFails) {
  h.default_limits = board::RunLimits::seconds(0.001);
  EXPECT_THROW(h.run_to("add3"), board::HarnessError);
}

TEST_F(Run, StepExecutesOneInstruction) {
  const std::uint32_t add3 = h.address("add3");
  b.set_reg(Reg::kPc, add3);
  b.set_reg(Reg::kR0, 1);
  b.set_reg(Reg::kR1, 2);
  b.set_reg(Reg::kR2, 30);
  EXPECT_EQ(b.step().reason, StopReason::kStep);
  EXPECT_EQ(h.reg(Reg::kPc), add3 + 2);
  EXPECT_EQ(h.reg(Reg::kR0), 3u);
  EXPECT_EQ(b.step().reason, StopReason::kStep);
  EXPECT_EQ(h.reg(Reg::kPc), add3 + 4);
  EXPECT_EQ(h.reg(Reg::kR0), 33u);
}

TEST_F(Run, StepOntoABreakpointedInstructionExecutesIt) {
  const std::uint32_t add3 = h.address("add3");
  b.add_breakpoint(add3);
  b.set_reg(Reg::kPc, add3);
  b.set_reg(Reg::kR0, 5);
  b.set_reg(Reg::kR1, 6);
  EXPECT_EQ(b.step().reason, StopReason::kStep);
  EXPECT_EQ(h.reg(Reg::kR0), 11u);
}

// A step from a breakpoint leaves nothing behind: the next run that reaches
// the breakpoint stops there.
TEST_F(Run, BreakpointSteppedFromStopsTheNextRunThatReachesIt) {
  const std::uint32_t add3 = h.address("add3");
  b.add_breakpoint(add3);
  b.set_reg(Reg::kPc, add3);
  b.set_reg(Reg::kLr, add3 | 1u);  // its bx lr comes back to add3
  ASSERT_EQ(b.step().reason, StopReason::kStep);
  ASSERT_EQ(b.step().reason, StopReason::kStep);
  const board::RunResult r = b.run(board::RunLimits::seconds(0.001));
  EXPECT_EQ(r.reason, StopReason::kBreakpoint);
  EXPECT_EQ(r.pc, add3);
}

// it_blocks (see the image's source): the offsets of its instructions in
// order, and what it returns for an argument.
constexpr std::uint32_t kItOffsets[] = {0, 2, 4, 6, 8, 10, 12, 14, 18, 20, 24, 26};
struct ItCase {
  std::uint32_t a;
  std::uint32_t result;
};
constexpr ItCase kItCases[] = {{5, 9}, {3, 0x16}, {7, 10}};

// Starts it_blocks(a) by hand, returning into spin.
std::uint32_t start_it_blocks(board::Harness& h, std::uint32_t a) {
  Board& b = h.board();
  const std::uint32_t fn = h.address("it_blocks");
  b.set_reg(Reg::kXpsr, board::kXpsrT);
  b.set_reg(Reg::kPc, fn);
  b.set_reg(Reg::kR0, a);
  b.set_reg(Reg::kLr, h.address("spin") | 1u);
  return fn;
}

// Every instruction is one step, those whose condition fails too, and each
// counts as one instruction.
TEST_F(Run, StepGoesThroughItBlocksOneInstructionAtATime) {
  for (const ItCase& c : kItCases) {
    const std::uint32_t fn = start_it_blocks(h, c.a);
    for (std::size_t i = 1; i < std::size(kItOffsets); ++i) {
      const std::uint64_t before = b.counters().instructions;
      ASSERT_EQ(b.step().reason, StopReason::kStep);
      EXPECT_EQ(h.reg(Reg::kPc), fn + kItOffsets[i]) << "a = " << c.a << ", step " << i;
      EXPECT_EQ(b.counters().instructions - before, 1u) << "a = " << c.a << ", step " << i;
    }
    EXPECT_EQ(h.reg(Reg::kR0), c.result) << "a = " << c.a;
    ASSERT_EQ(b.step().reason, StopReason::kStep);  // bx lr
    EXPECT_EQ(h.reg(Reg::kPc), h.address("spin"));
  }
}

// The chip's breakpoint unit matches the address, whatever the condition.
TEST_F(Run, BreakpointInsideAnItBlockStopsWhetherOrNotItsConditionPasses) {
  for (const ItCase& c : kItCases) {
    for (std::uint32_t off : {6u, 8u, 12u, 14u, 20u}) {
      const std::uint32_t fn = start_it_blocks(h, c.a);
      b.clear_breakpoints();
      b.add_breakpoint(fn + off);
      const board::RunResult r = b.run(board::RunLimits::seconds(0.001));
      EXPECT_EQ(r.reason, StopReason::kBreakpoint) << "a = " << c.a << ", +" << off;
      EXPECT_EQ(r.pc, fn + off) << "a = " << c.a << ", +" << off;
      // Resumed from there, it finishes as it would have without the stop.
      EXPECT_EQ(b.run(board::RunLimits::seconds(0.001)).reason, StopReason::kBudget);
      EXPECT_EQ(h.reg(Reg::kR0), c.result) << "a = " << c.a << ", +" << off;
      EXPECT_TRUE(h.pc_in("spin"));
    }
  }
}

// Two breakpoints in one block, the second behind a failed condition: a run
// resumed from the first stops at the second.
TEST_F(Run, RunResumedInsideAnItBlockStopsAtTheNextBreakpointThere) {
  const std::uint32_t fn = start_it_blocks(h, 5);  // addeq runs, addne does not
  b.add_breakpoint(fn + 6);
  b.add_breakpoint(fn + 8);
  EXPECT_EQ(b.run(board::RunLimits::seconds(0.001)).pc, fn + 6);
  const board::RunResult r = b.run(board::RunLimits::seconds(0.001));
  EXPECT_EQ(r.reason, StopReason::kBreakpoint);
  EXPECT_EQ(r.pc, fn + 8);
  EXPECT_EQ(b.run(board::RunLimits::seconds(0.001)).reason, StopReason::kBudget);
  EXPECT_EQ(h.reg(Reg::kR0), 9u);
}

// Runs it_blocks(5) from its start: it stops at each of offs in turn, then
// ends in spin with its result, 9.
void expect_stops_at(board::Harness& h, std::initializer_list<std::uint32_t> offs,
                     const char* when) {
  Board& b = h.board();
  const std::uint32_t fn = start_it_blocks(h, 5);
  for (const std::uint32_t off : offs) {
    const board::RunResult r = b.run(board::RunLimits::seconds(0.001));
    EXPECT_EQ(r.reason, StopReason::kBreakpoint) << when << ": +" << off;
    EXPECT_EQ(r.pc, fn + off) << when;
  }
  EXPECT_EQ(b.run(board::RunLimits::seconds(0.001)).reason, StopReason::kBudget) << when;
  EXPECT_TRUE(h.pc_in("spin")) << when;
  EXPECT_EQ(h.reg(Reg::kR0), 9u) << when;
}

// A debugger may set a breakpoint on every instruction, and takes them all
// out at every stop: however many there are, each set, taken out or cleared
// is one, at once; a run stops at each one set and at no other.
TEST_F(Run, FiftyThousandBreakpointsSetTakenOutAndCleared) {
  constexpr std::uint32_t kMany = 50'000;  // every halfword of the first 100 KB of flash
  constexpr std::uint32_t kFar = 40'000;   // from here on, where it_blocks never goes
  const auto at = [](std::uint32_t i) { return board::kFlashBase + 2 * i; };
  const std::uint32_t fn = h.address("it_blocks");
  ASSERT_LT(fn, at(kFar));
  // Once through without any, so that its code is translated before they are set.
  expect_stops_at(h, {}, "none set");
  for (std::uint32_t i = 0; i < kMany; ++i) b.add_breakpoint(at(i));
  // Every instruction stops the run (those whose condition fails too), then spin.
  {
    const std::uint32_t start = start_it_blocks(h, 3);
    for (std::size_t i = 1; i < std::size(kItOffsets); ++i) {
      const board::RunResult r = b.run(board::RunLimits::seconds(0.001));
      ASSERT_EQ(r.reason, StopReason::kBreakpoint) << "step " << i;
      EXPECT_EQ(r.pc, start + kItOffsets[i]);
    }
    const board::RunResult r = b.run(board::RunLimits::seconds(0.001));
    EXPECT_EQ(r.reason, StopReason::kBreakpoint);
    EXPECT_EQ(r.pc, h.address("spin"));
    EXPECT_EQ(h.reg(Reg::kR0), 0x16u);
  }
  // Taken out one by one, all but two in it_blocks (the second behind a
  // failed condition) and those far away.
  for (std::uint32_t i = 0; i < kFar; ++i) {
    if (at(i) != fn + 8 && at(i) != fn + 20) b.remove_breakpoint(at(i));
  }
  EXPECT_FALSE(b.has_breakpoint(fn + 6));
  EXPECT_TRUE(b.has_breakpoint(fn + 8));
  expect_stops_at(h, {8, 20}, "two and the far ones left");
  for (std::uint32_t i = kFar; i < kMany; ++i) b.remove_breakpoint(at(i));
  expect_stops_at(h, {8, 20}, "two left");
  b.remove_breakpoint(fn + 8);
  expect_stops_at(h, {20}, "one left");

  // All set again and cleared at once, as when the debugger leaves.
  for (std::uint32_t i = 0; i < kMany; ++i) b.add_breakpoint(at(i));
  b.clear_breakpoints();
  EXPECT_FALSE(b.has_breakpoint(fn + 20));
  expect_stops_at(h, {}, "cleared");
}

// WFI: the step sleeps until the tick and ends at the handler's first
// instruction; the handler's return is one more step, back after the WFI.
TEST_F(Run, StepAtWfiEndsInTheWakingHandlerAndReturnsFromIt) {
  const std::uint32_t fn = h.address("wfi_tick");
  b.set_reg(Reg::kPc, fn);
  b.set_reg(Reg::kR0, 7'999);
  b.set_reg(Reg::kLr, h.address("spin") | 1u);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(b.step().reason, StopReason::kStep);
  ASSERT_EQ(h.reg(Reg::kPc), fn + 12);  // at the wfi
  const std::uint64_t t0 = b.scheduler().now();
  ASSERT_EQ(b.step().reason, StopReason::kStep);
  EXPECT_EQ(h.reg(Reg::kPc), h.address("SysTick_Handler"));
  EXPECT_GE(b.scheduler().now() - t0, 7'000u);  // slept until the tick
  EXPECT_EQ(h.reg(Reg::kXpsr) & 0x1FF, 15u);
  std::uint32_t steps = 0;
  while (h.reg(Reg::kXpsr) & 0x1FF) {
    ASSERT_EQ(b.step().reason, StopReason::kStep);
    ASSERT_LT(++steps, 20u);
  }
  EXPECT_EQ(h.reg(Reg::kPc), fn + 14);  // the instruction after the wfi
}

// WFI with nothing that could wake the core: it sleeps, as the chip does,
// and the run ends at its limit (it is not a hang).
TEST_F(Run, WfiWithNothingToWakeSleepsToTheEndOfTheRun) {
  const std::uint32_t fn = h.address("sleep_forever");
  b.set_reg(Reg::kPc, fn);
  const board::RunResult r = b.run(board::RunLimits::seconds(0.5));
  EXPECT_EQ(r.reason, StopReason::kBudget) << r.message;
  EXPECT_GE(b.scheduler().picoseconds(b.scheduler().now()), 500'000'000'000u);
  EXPECT_LT(b.counters().instructions, 10u);  // slept, not spun
  EXPECT_LT(h.reg(Reg::kPc) - fn, 4u);        // at the wfi or the branch back to it
}

// Watchpoints: which accesses of store_to (a word store) and load_from (a
// word load) at saved+4 stop the run, by the watchpoint's kind and range.
TEST_F(Run, WatchpointStopsOnAnAccessOfItsKindThatTouchesItsRange) {
  using board::WatchKind;
  struct Case {
    WatchKind kind;
    std::uint32_t offset, length;  // of the watched range in saved
    const char* fn;
    bool stops;
  };
  const Case cases[] = {
      {WatchKind::kWrite, 4, 4, "store_to", true},  {WatchKind::kWrite, 4, 4, "load_from", false},
      {WatchKind::kRead, 4, 4, "load_from", true},  {WatchKind::kRead, 4, 4, "store_to", false},
      {WatchKind::kAccess, 4, 4, "store_to", true}, {WatchKind::kAccess, 4, 4, "load_from", true},
      {WatchKind::kWrite, 7, 1, "store_to", true},  {WatchKind::kWrite, 5, 2, "store_to", true},
      {WatchKind::kWrite, 3, 1, "store_to", false}, {WatchKind::kWrite, 8, 2, "store_to", false},
      {WatchKind::kWrite, 1, 3, "store_to", false}, {WatchKind::kWrite, 2, 3, "store_to", true},
  };
  const std::uint32_t saved = h.address("saved");
  h.run_to_main();
  for (const Case& c : cases) {
    ASSERT_TRUE(b.add_watchpoint(saved + c.offset, c.length, c.kind));
    b.set_reg(Reg::kPc, h.address(c.fn));
    b.set_reg(Reg::kR0, saved + 4);
    b.set_reg(Reg::kR1, 0x600DF00D);
    b.set_reg(Reg::kLr, h.address("spin") | 1u);
    const board::RunResult r = b.run(board::RunLimits::seconds(0.001));
    const std::string what = std::string(c.fn) + " watched +" + std::to_string(c.offset) + "/" +
                             std::to_string(c.length);
    if (c.stops) {
      EXPECT_EQ(r.reason, StopReason::kWatchpoint) << what;
      ASSERT_TRUE(b.last_watch().has_value()) << what;
      EXPECT_EQ(b.last_watch()->address, saved + c.offset) << what;
      EXPECT_EQ(b.last_watch()->kind, c.kind) << what;
      // Right after the instruction that made the access (both are one
      // 16-bit load or store, then bx lr), with the access done.
      EXPECT_EQ(r.pc, h.address(c.fn) + 2) << what;
    } else {
      EXPECT_EQ(r.reason, StopReason::kBudget) << what;
      EXPECT_FALSE(b.last_watch().has_value()) << what;
    }
    EXPECT_TRUE(b.remove_watchpoint(saved + c.offset, c.length, c.kind)) << what;
  }
  EXPECT_EQ(h.u32("saved", 4), 0x600DF00Du);  // the store went through each time
}

// The core's four comparators, 1 to 4 bytes each.
TEST_F(Run, FourWatchpointsOfOneToFourBytes) {
  const std::uint32_t saved = h.address("saved");
  EXPECT_FALSE(b.add_watchpoint(saved, 0, board::WatchKind::kWrite));
  EXPECT_FALSE(b.add_watchpoint(saved, 5, board::WatchKind::kWrite));
  for (std::uint32_t n = 1; n <= 4; ++n) {
    EXPECT_TRUE(b.add_watchpoint(saved + 4 * n, n, board::WatchKind::kRead)) << n;
  }
  EXPECT_FALSE(b.add_watchpoint(saved + 20, 4, board::WatchKind::kWrite));
  EXPECT_FALSE(b.remove_watchpoint(saved + 4, 2, board::WatchKind::kRead));  // not set
  EXPECT_TRUE(b.remove_watchpoint(saved + 4, 1, board::WatchKind::kRead));
  EXPECT_TRUE(b.add_watchpoint(saved + 20, 4, board::WatchKind::kWrite));
}

// The DMA controller writes RAM past the core: as on the chip, a watchpoint
// does not see it.
TEST_F(Run, WatchpointDoesNotSeeAnotherBusMastersWrite) {
  const std::uint32_t saved = h.address("saved");
  h.run_to_main();
  ASSERT_TRUE(b.add_watchpoint(saved, 4, board::WatchKind::kAccess));
  ASSERT_TRUE(b.bus_write(saved, 4, 0x12345678));
  EXPECT_EQ(h.u32("saved", 0), 0x12345678u);
  EXPECT_EQ(b.run(board::RunLimits::seconds(0.001)).reason, StopReason::kBudget);
  EXPECT_FALSE(b.last_watch().has_value());
}

TEST_F(Run, CallLeavesTheCoreRegistersAsTheyWere) {
  h.run_to_main();
  const std::uint32_t regs[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  for (int i = 0; i < 6; ++i) b.set_reg(static_cast<Reg>(i), regs[i]);
  b.set_reg(Reg::kR12, 0xCC);
  const std::uint32_t sp = h.reg(Reg::kSp), pc = h.reg(Reg::kPc), lr = h.reg(Reg::kLr);
  EXPECT_EQ(h.call("add3", {1, 2, 3}), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(h.reg(static_cast<Reg>(i)), regs[i]) << "r" << i;
  EXPECT_EQ(h.reg(Reg::kR12), 0xCCu);
  EXPECT_EQ(h.reg(Reg::kSp), sp);
  EXPECT_EQ(h.reg(Reg::kPc), pc);
  EXPECT_EQ(h.reg(Reg::kLr), lr);
  EXPECT_EQ(h.reg(Reg::kXpsr) & 0x1FF, 0u);
}

TEST_F(Run, CallThatNeverReturnsIsAnError) {
  h.default_limits = board::RunLimits::seconds(0.001);
  try {
    h.call("spin");
    FAIL() << "returned";
  } catch (const board::HarnessError& e) {
    EXPECT_NE(std::string(e.what()).find("calling spin: stopped by budget at spin"),
              std::string::npos)
        << e.what();
  }
}

TEST_F(Run, MemoryBySymbol) {
  h.set_u32("saved", 0xA1B2C3D4, 8);
  EXPECT_EQ(h.u32("saved", 8), 0xA1B2C3D4u);
  EXPECT_EQ(h.u16("saved", 10), 0xA1B2u);
  EXPECT_EQ(h.u8("saved", 8), 0xD4u);
  h.set_f32("saved", 1.5f, 12);
  EXPECT_EQ(h.u32("saved", 12), 0x3FC00000u);
  EXPECT_EQ(h.f32("saved", 12), 1.5f);
  h.set_bytes("saved", {1, 2, 3}, 0);
  EXPECT_EQ(h.bytes("saved", 4), (std::vector<std::uint8_t>{1, 2, 3, 0}));
  EXPECT_THROW(h.u32("handler_sp", 4), board::HarnessError);  // past its 4 bytes
  EXPECT_THROW(h.read_u32(0x60000000), board::HarnessError);
}

TEST_F(Run, ModelRegistersNeedSideEffectsAllowed) {
  std::uint32_t v = 0;
  EXPECT_FALSE(b.read_memory(0xE000ED00, &v, 4));
  EXPECT_TRUE(b.read_memory(0xE000ED00, &v, 4, Board::Access::kWithSideEffects));
  EXPECT_EQ(v, 0x411FC231u);  // CPUID: Cortex-M3 r1p1
}

}  // namespace
