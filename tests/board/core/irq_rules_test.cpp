// The architecture's rules for interrupts from lines (ARMv7-M B1.5), on the
// crafted image irq_rules: a line that rises while a handler runs preempts
// it only with a higher group priority; a pending interrupt at a return is
// tail-chained (6 cycles, no unstacking); PRIMASK, FAULTMASK and BASEPRI
// hold line interrupts back; WFE sleeps on a clear event register and wakes
// for SEV, an external event, an interrupt, or with SEVONPEND a pend of any
// interrupt; SLEEPONEXIT sleeps on the return to thread mode and wakes into
// the next interrupt; a sleep lasts across the ends of runs. And an
// exception return that fails its checks keeps a pend that came while the
// handler ran.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "board/core/board.h"
#include "board/core/irq_line.h"
#include "board/harness.h"

namespace {

using board::Board;
using board::IrqLine;
using board::Reg;
using board::StopReason;

constexpr std::uint32_t ISER0 = 0xE000E100, ISPR0 = 0xE000E200, IPR0 = 0xE000E400,
                        AIRCR = 0xE000ED0C, SCR = 0xE000ED10, CCR = 0xE000ED14, SHCSR = 0xE000ED24,
                        CFSR = 0xE000ED28;
constexpr std::uint32_t VECTKEY = 0x05FA'0000, SLEEPONEXIT = 1u << 1, SEVONPEND = 1u << 4,
                        NONBASETHRDENA = 1u << 0, USGFAULTENA = 1u << 18, INVPC = 1u << 18;
constexpr std::uint32_t kEnd = 0x100;  // the log's mark of a handler's end

class IrqRules : public ::testing::Test {
 protected:
  board::Harness h{CRAFTED_IMAGE_DIR "/irq_rules.elf"};
  Board& b = h.board();

  // Runs the thread code `fn` from its start, or on from where the core is.
  board::RunResult run(double seconds = 0.001) { return b.run(board::RunLimits::seconds(seconds)); }
  void start(const char* fn) { b.set_reg(Reg::kPc, h.address(fn)); }
  // Runs to the breakpoint at `label`, which is then taken away.
  void run_to(const char* label) {
    b.add_breakpoint(h.address(label));
    const board::RunResult r = run();
    b.remove_breakpoint(h.address(label));
    ASSERT_EQ(r.reason, StopReason::kBreakpoint) << r.message;
    ASSERT_EQ(r.pc, h.address(label));
  }
  std::vector<std::uint32_t> log() const {
    std::vector<std::uint32_t> v;
    for (std::uint32_t i = 0; i < h.u32("log_len"); ++i) v.push_back(h.u32("log", 4 * i));
    return v;
  }
  std::uint32_t scs(std::uint32_t addr) const { return h.read_u32(addr); }
  void set_scs(std::uint32_t addr, std::uint32_t v) { h.write_u32(addr, v); }
  void priority(int irq, std::uint32_t p) {
    const std::uint32_t word = IPR0 + 4 * static_cast<std::uint32_t>(irq / 4);
    const unsigned shift = 8 * static_cast<unsigned>(irq % 4);
    set_scs(word, (scs(word) & ~(0xFFu << shift)) | p << shift);
  }
  // A cause that comes and goes: the pend is latched.
  void rise_and_fall(int irq) {
    IrqLine line(b.scb(), irq);
    line.set(true);
    line.set(false);
  }
};

// ---- Preemption

struct PreemptCase {
  const char* name;
  std::uint32_t prigroup;
  std::uint32_t running, rising;   // priority bytes of IRQ 2 (running) and IRQ 3 (rising)
  std::vector<std::uint32_t> log;  // exceptions 18 and 19, their entries and ends
};

void PrintTo(const PreemptCase& c, std::ostream* os) {
  *os << c.name;
}

class Preemption : public IrqRules, public ::testing::WithParamInterface<PreemptCase> {};

// IRQ 3 rises while IRQ 2's handler runs. A higher group priority (a lower
// number) preempts: 19 runs inside 18. An equal or lower one waits for the
// end of 18, and so does one that differs only in its subpriority (PRIGROUP
// 5: bits 7:6 the group, 5:4 the subpriority).
TEST_P(Preemption, OnlyAHigherGroupPriorityPreemptsARunningHandler) {
  const PreemptCase& c = GetParam();
  set_scs(AIRCR, VECTKEY | c.prigroup << 8);
  priority(2, c.running);
  priority(3, c.rising);
  set_scs(ISER0, 1u << 2 | 1u << 3);
  start("idle");
  rise_and_fall(2);
  run_to("log_body");
  ASSERT_EQ(b.current_exception(), 18);
  rise_and_fall(3);
  ASSERT_EQ(run().reason, StopReason::kBudget);
  EXPECT_EQ(log(), c.log);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Preemption,
    ::testing::Values(
        PreemptCase{"higher", 0, 0x80, 0x40, {18, 19, 19 | kEnd, 18 | kEnd}},
        PreemptCase{"equal", 0, 0x80, 0x80, {18, 18 | kEnd, 19, 19 | kEnd}},
        PreemptCase{"lower", 0, 0x40, 0x80, {18, 18 | kEnd, 19, 19 | kEnd}},
        PreemptCase{"higher_group_prigroup5", 5, 0x80, 0x40, {18, 19, 19 | kEnd, 18 | kEnd}},
        PreemptCase{"subpriority_only", 5, 0x50, 0x40, {18, 18 | kEnd, 19, 19 | kEnd}}),
    [](const ::testing::TestParamInfo<PreemptCase>& i) { return std::string(i.param.name); });

// ---- Tail-chaining

// IRQ 4 and 5 both pending: 4 runs its BX LR (1 cycle), and 5 is taken at
// that return without unstacking and stacking again: 6 cycles (Cortex-M3),
// not a return (10) and an entry (12). Its handler gets the EXC_RETURN of
// 4's return and the frame 4 was taken on, which the last return unstacks:
// the thread's registers come back as they were.
TEST_F(IrqRules, APendingInterruptIsTailChainedOnTheFrameAlreadyStacked) {
  priority(4, 0x40);
  priority(5, 0x80);
  set_scs(ISER0, 1u << 4 | 1u << 5);
  start("idle");
  b.set_reg(Reg::kR0, 0xA0);
  b.set_reg(Reg::kR1, 0xA1);
  b.set_reg(Reg::kR2, 0xA2);
  b.set_reg(Reg::kR3, 0xA3);
  b.set_reg(Reg::kR12, 0xAC);
  const std::uint32_t thread_sp = h.reg(Reg::kSp);
  rise_and_fall(5);
  rise_and_fall(4);
  b.add_breakpoint(h.address("Quick_Handler"));
  ASSERT_EQ(run().reason, StopReason::kBreakpoint);
  ASSERT_EQ(b.current_exception(), 20);
  const board::Cycles first = b.scheduler().now();
  const std::uint32_t frame = h.reg(Reg::kSp);
  EXPECT_EQ(frame, thread_sp - 32);
  ASSERT_EQ(run().reason, StopReason::kBreakpoint);
  EXPECT_EQ(b.current_exception(), 21);
  EXPECT_EQ(b.scheduler().now() - first, 1u + 6u);
  EXPECT_EQ(b.counters().tail_chains, 1u);
  EXPECT_EQ(h.reg(Reg::kLr), 0xFFFF'FFF9u);
  EXPECT_EQ(h.reg(Reg::kSp), frame);
  b.remove_breakpoint(h.address("Quick_Handler"));
  ASSERT_EQ(run().reason, StopReason::kBudget);
  EXPECT_EQ(b.current_exception(), 0);
  EXPECT_EQ(h.reg(Reg::kSp), thread_sp);
  EXPECT_EQ(h.reg(Reg::kR0), 0xA0u);
  EXPECT_EQ(h.reg(Reg::kR1), 0xA1u);
  EXPECT_EQ(h.reg(Reg::kR2), 0xA2u);
  EXPECT_EQ(h.reg(Reg::kR3), 0xA3u);
  EXPECT_EQ(h.reg(Reg::kR12), 0xACu);
}

// ---- Masking

struct MaskCase {
  const char* name;
  Reg mask;
  std::uint32_t value;
  std::uint32_t priority;  // of IRQ 2
  bool taken;              // while the mask is set
};

void PrintTo(const MaskCase& c, std::ostream* os) {
  *os << c.name;
}

class Masking : public IrqRules, public ::testing::WithParamInterface<MaskCase> {};

// PRIMASK and FAULTMASK hold back every line interrupt, whatever its
// priority; BASEPRI those whose priority is not higher than it. Once the
// mask is gone, the latched pend is taken.
TEST_P(Masking, HoldsBackALineInterruptUntilTheMaskGoes) {
  const MaskCase& c = GetParam();
  priority(2, c.priority);
  set_scs(ISER0, 1u << 2);
  start("idle");
  b.set_reg(c.mask, c.value);
  rise_and_fall(2);
  ASSERT_EQ(run().reason, StopReason::kBudget);
  const std::vector<std::uint32_t> taken{18, 18 | kEnd};
  EXPECT_EQ(log(), c.taken ? taken : std::vector<std::uint32_t>());
  EXPECT_EQ(scs(ISPR0), c.taken ? 0u : 1u << 2);
  b.set_reg(c.mask, 0);
  ASSERT_EQ(run().reason, StopReason::kBudget);
  EXPECT_EQ(log(), (std::vector<std::uint32_t>{18, 18 | kEnd}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Masking,
    ::testing::Values(MaskCase{"primask_highest", Reg::kPrimask, 1, 0x00, false},
                      MaskCase{"faultmask_highest", Reg::kFaultmask, 1, 0x00, false},
                      MaskCase{"basepri_equal", Reg::kBasepri, 0x40, 0x40, false},
                      MaskCase{"basepri_lower", Reg::kBasepri, 0x40, 0x80, false},
                      MaskCase{"basepri_higher", Reg::kBasepri, 0x40, 0x30, true}),
    [](const ::testing::TestParamInfo<MaskCase>& i) { return std::string(i.param.name); });

// ---- WFE, SEV and the event register

// Out of reset the event register is clear: WFE sleeps, asleep the core
// runs nothing while time goes on, and the sleep lasts across the end of
// the run. An external event wakes it once: one count, then it sleeps again.
TEST_F(IrqRules, WfeSleepsUntilAnExternalEvent) {
  start("wfe_loop");
  ASSERT_EQ(run().reason, StopReason::kBudget);
  EXPECT_TRUE(b.asleep());
  const std::uint64_t instructions = b.counters().instructions;
  const board::Cycles asleep = b.counters().sleep_cycles;
  EXPECT_LT(instructions, 5u);
  EXPECT_GE(asleep, 7'990u);  // most of 1 ms at the 8 MHz HSI
  ASSERT_EQ(run().reason, StopReason::kBudget);
  EXPECT_EQ(h.u32("wakes"), 0u);
  EXPECT_EQ(b.counters().instructions, instructions);
  EXPECT_EQ(b.counters().sleep_cycles, asleep + 8'000u);
  b.send_event();
  ASSERT_EQ(run().reason, StopReason::kBudget);
  EXPECT_EQ(h.u32("wakes"), 1u);
  EXPECT_TRUE(b.asleep());
  EXPECT_FALSE(b.event_register());
}

// SEV sets the event register: the first WFE uses it up and goes on, the
// second sleeps.
TEST_F(IrqRules, SevLetsTheNextWfeGoOnAndOnlyThatOne) {
  start("sev_wfe");
  ASSERT_EQ(run().reason, StopReason::kBudget);
  EXPECT_EQ(h.u32("wakes"), 1u);
  EXPECT_TRUE(b.asleep());
}

struct WfeWake {
  const char* name;
  bool sevonpend, enabled;
  std::uint32_t wakes;     // counted after the pend
  std::uint32_t log_size;  // handler entries and ends
};

void PrintTo(const WfeWake& c, std::ostream* os) {
  *os << c.name;
}

class WfePend : public IrqRules, public ::testing::WithParamInterface<WfeWake> {};

// A line rises while the core sleeps in WFE. A disabled interrupt wakes it
// only with SEVONPEND (and is not taken); an enabled one is taken, and the
// return from its handler sets the event register too: the WFE after the
// first count goes on, the third sleeps.
TEST_P(WfePend, WakesTheCoreAsSevonpendAndTheEnableSay) {
  const WfeWake& c = GetParam();
  if (c.sevonpend) set_scs(SCR, SEVONPEND);
  if (c.enabled) set_scs(ISER0, 1u << 2);
  start("wfe_loop");
  ASSERT_EQ(run().reason, StopReason::kBudget);
  ASSERT_TRUE(b.asleep());
  rise_and_fall(2);
  ASSERT_EQ(run().reason, StopReason::kBudget);
  EXPECT_EQ(h.u32("wakes"), c.wakes);
  EXPECT_EQ(log().size(), c.log_size);
  EXPECT_TRUE(b.asleep());
}

INSTANTIATE_TEST_SUITE_P(Table, WfePend,
                         ::testing::Values(WfeWake{"disabled", false, false, 0, 0},
                                           WfeWake{"disabled_sevonpend", true, false, 1, 0},
                                           WfeWake{"enabled", false, true, 2, 2},
                                           WfeWake{"enabled_sevonpend", true, true, 2, 2}),
                         [](const ::testing::TestParamInfo<WfeWake>& i) {
                           return std::string(i.param.name);
                         });

// ---- Sleep on exit

// With SLEEPONEXIT the return to thread mode sleeps instead: the thread's
// loop stops counting, and the next interrupt is taken from the sleep.
TEST_F(IrqRules, SleepOnExitSleepsAtTheReturnToThreadAndWakesIntoTheNextInterrupt) {
  set_scs(ISER0, 1u << 2);
  set_scs(SCR, SLEEPONEXIT);
  start("count_loop");
  ASSERT_EQ(run().reason, StopReason::kBudget);
  EXPECT_FALSE(b.asleep());
  ASSERT_GT(h.u32("turns"), 0u);
  rise_and_fall(2);
  ASSERT_EQ(run().reason, StopReason::kBudget);
  EXPECT_TRUE(b.asleep());
  const std::uint32_t turns = h.u32("turns");
  ASSERT_EQ(run().reason, StopReason::kBudget);
  EXPECT_EQ(h.u32("turns"), turns);
  rise_and_fall(2);
  ASSERT_EQ(run().reason, StopReason::kBudget);
  EXPECT_EQ(log(), (std::vector<std::uint32_t>{18, 18 | kEnd, 18, 18 | kEnd}));
  EXPECT_EQ(h.u32("turns"), turns);
  EXPECT_TRUE(b.asleep());
  // Without it, the thread runs on after the next one.
  set_scs(SCR, 0);
  rise_and_fall(2);
  ASSERT_EQ(run().reason, StopReason::kBudget);
  EXPECT_GT(h.u32("turns"), turns);
  EXPECT_FALSE(b.asleep());
}

// ---- A return that fails its checks

struct BadReturn {
  const char* name;
  bool nested;        // IRQ 1 preempts IRQ 0's handler
  std::uint32_t ccr;  // NONBASETHRDENA or not
  std::uint32_t exc_return;
};

void PrintTo(const BadReturn& c, std::ostream* os) {
  *os << c.name;
}

class FailedReturn : public IrqRules, public ::testing::WithParamInterface<BadReturn> {};

// IRQ 1's line rises again while its handler runs; the handler then returns
// with an EXC_RETURN the core refuses (UsageFault, INVPC) under BASEPRI 0x40,
// so nothing is tail-chained first. The pend that came stays pending.
TEST_P(FailedReturn, KeepsThePendThatCameWhileTheHandlerRan) {
  const BadReturn& c = GetParam();
  set_scs(SHCSR, USGFAULTENA);  // UsageFault at priority 0
  set_scs(CCR, c.ccr);
  priority(0, 0x80);
  priority(1, 0x40);
  set_scs(ISER0, 1u << 0 | 1u << 1);
  h.set_u32("bad_lr", c.exc_return);
  start("idle");
  if (c.nested) {
    rise_and_fall(0);
    run_to("outer_body");
  }
  rise_and_fall(1);
  run_to("bad_body");
  ASSERT_EQ(b.current_exception(), 17);
  rise_and_fall(1);
  ASSERT_EQ(run().reason, StopReason::kBudget);
  EXPECT_TRUE(h.pc_in("UsageFault_Handler")) << b.describe_address(h.reg(Reg::kPc));
  EXPECT_EQ(scs(CFSR), INVPC);
  EXPECT_EQ(scs(ISPR0), 1u << 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailedReturn,
    ::testing::Values(
        // To thread mode with IRQ 0 still active and NONBASETHRDENA clear.
        BadReturn{"to_thread_nested", true, 0, 0xFFFF'FFF9},
        // Allowed by NONBASETHRDENA, but the frame is IRQ 0's (IPSR 16).
        BadReturn{"to_thread_frame_of_a_handler", true, NONBASETHRDENA, 0xFFFF'FFF9},
        // To handler mode with nothing else active.
        BadReturn{"to_handler_alone", false, 0, 0xFFFF'FFF1},
        // No EXC_RETURN at all.
        BadReturn{"reserved_kind", false, 0, 0xFFFF'FFF5}),
    [](const ::testing::TestParamInfo<BadReturn>& i) { return std::string(i.param.name); });

}  // namespace
