// The poll fast-forward may change host time and nothing else: one pass run
// with it on, and again with it off everywhere but in the long waits (each
// wait still runs its first quarter second in full), must show the same
// transactions at the same picoseconds, the same phases at the same times,
// and end with the same core, RAM and peripheral registers.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "board/core/board.h"
#include "board/harness.h"
#include "board/pass_tracker.h"
#include "board/voltmeter.h"
#include "tests/firmware/fixture.h"

namespace fwtest {
namespace {

using board::Reg;

struct Phase {
  int pass = 0, phase = 0;
  std::uint64_t ps = 0;
  bool operator==(const Phase&) const = default;
};

struct PassTrace {
  std::vector<Phase> phases;
  std::vector<board::I2cTransaction> transactions;
  std::uint64_t end_ps = 0;
  std::vector<std::uint32_t> core;       // r0-r12, sp, lr, pc, xpsr, msp, psp, ...
  std::vector<std::uint8_t> ram;         // all of it
  std::vector<std::uint32_t> registers;  // kRegisters, in order
  std::uint64_t instructions = 0;
};

// Registers of every model the firmware uses, read at the end of the pass
// (with their side effects: nothing runs afterwards).
const std::array<std::uint32_t, 28> kRegisters = {
    kRccCr,
    kRccCfgr,
    kRccAhbenr,
    kRccApb2enr,
    kRccApb1enr,
    kFlashAcr,
    kSysTickCtrl,
    kSysTickLoad,
    kSysTickVal,
    kScbIcsr,
    kAdc1 + kAdcSr,
    kAdc1 + kAdcCr1,
    kAdc1 + kAdcCr2,
    kAdc1 + kAdcSmpr2,
    kAdc1 + kAdcDr,
    kDmaIsr,
    kDmaCcr1,
    kDmaCndtr1,
    kI2c2 + kI2cCr1,
    kI2c2 + kI2cCr2,
    kI2c2 + kI2cSr1,
    kI2c2 + kI2cSr2,
    kI2c2 + kI2cCcr,
    kGpioB + kGpioCrh,
    kGpioB + kGpioOdr,
    kGpioC + kGpioCrl,
    kGpioC + kGpioOdr,
    kGpioC + kGpioIdr,
};

// Runs reset through the end of the first pass. With `fast_forward` false it
// is off except inside DelayS after the wait's first `slice_s`: the drawing,
// the conversions, the bus and the start of every wait run in full.
PassTrace run_pass(bool fast_forward, double slice_s = 0.25) {
  board::Harness h(kElf);
  board::Board& b = h.board();
  PassTrace t;
  h.voltmeter().display_bus().set_transaction_sink(
      [&](const board::I2cTransaction& tx) { t.transactions.push_back(tx); });
  h.voltmeter().input().set_volts(12.65);
  board::PassTracker passes(b);
  b.set_fast_forward(fast_forward);
  std::uint32_t wait_return = 0;  // a wait's return: the fast-forward goes off again
  const auto now_ps = [&] { return b.scheduler().picoseconds(b.scheduler().now()); };
  for (;;) {
    const board::RunResult r = b.run(board::RunLimits::seconds(400, 40'000'000'000));
    if (r.reason != board::StopReason::kBreakpoint) {
      ADD_FAILURE() << "the pass stopped by " << board::to_string(r.reason) << ": " << r.message;
      return t;
    }
    if (wait_return != 0 && r.pc == wait_return) {
      b.remove_breakpoint(wait_return);
      wait_return = 0;
      b.set_fast_forward(false);
    }
    const board::PassTracker::Events e = passes.on_breakpoint(r.pc);
    if (e.pass_ended) break;
    if (!e.phase) continue;
    t.phases.push_back({passes.pass_number(), passes.phase(), now_ps()});
    if (fast_forward) continue;
    // The wait's first slice in full, the rest jumped.
    const board::RunResult s = b.run(board::RunLimits::seconds(slice_s, 40'000'000'000));
    EXPECT_EQ(s.reason, board::StopReason::kBudget) << s.message;
    b.set_fast_forward(true);
    if (passes.phase() < board::PassTracker::kPhasesPerPass) {
      wait_return = h.reg(Reg::kLr) & ~1u;
      b.add_breakpoint(wait_return);
    }
  }
  t.end_ps = now_ps();
  for (int r = 0; r < static_cast<int>(Reg::kCount); ++r) t.core.push_back(h.reg(Reg(r)));
  t.ram.assign(b.ram().begin(), b.ram().end());
  for (std::uint32_t addr : kRegisters) {
    std::uint32_t v = 0;
    EXPECT_TRUE(b.read_memory(addr, &v, 4, board::Board::Access::kWithSideEffects)) << addr;
    t.registers.push_back(v);
  }
  t.instructions = b.counters().instructions;
  return t;
}

TEST(FastForward, ChangesNothingButHostTime) {
  const PassTrace on = run_pass(true);
  const PassTrace off = run_pass(false);
  // The second run did run its polls: many times the instructions.
  EXPECT_GT(off.instructions, 20 * on.instructions);

  ASSERT_EQ(on.phases.size(), 4u);
  EXPECT_EQ(on.phases, off.phases);
  EXPECT_EQ(on.end_ps, off.end_ps);
  ASSERT_EQ(on.transactions.size(), off.transactions.size());
  for (std::size_t i = 0; i < on.transactions.size(); ++i) {
    const board::I2cTransaction &a = on.transactions[i], &c = off.transactions[i];
    EXPECT_EQ(a.start_ps, c.start_ps) << "transaction " << i;
    EXPECT_EQ(a.stop_ps, c.stop_ps) << "transaction " << i;
    ASSERT_EQ(a.frames.size(), c.frames.size()) << "transaction " << i;
    for (std::size_t f = 0; f < a.frames.size(); ++f) {
      EXPECT_EQ(a.frames[f].start_ps, c.frames[f].start_ps)
          << "transaction " << i << " frame " << f;
      EXPECT_EQ(a.frames[f].byte, c.frames[f].byte) << "transaction " << i << " frame " << f;
    }
    if (::testing::Test::HasFailure()) break;  // the first difference tells it
  }
  EXPECT_EQ(on.core, off.core);
  EXPECT_TRUE(on.ram == off.ram) << "RAM differs";
  for (std::size_t i = 0; i < kRegisters.size(); ++i) {
    EXPECT_EQ(on.registers[i], off.registers[i]) << std::hex << "register 0x" << kRegisters[i];
  }
}

}  // namespace
}  // namespace fwtest
