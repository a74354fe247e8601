// The System Control Space as software sees it: reset values, the NVIC's
// set/clear pairs, four-bit priorities, the AIRCR key, and an interrupt
// taken through the NVIC.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "board/core/board.h"
#include "board/core/format.h"
#include "board/harness.h"

namespace {

using board::Board;
using board::Reg;

class Scs : public ::testing::Test {
 protected:
  board::Harness h{CORE_TEST_IMAGE};
  Board& b = h.board();
  std::uint32_t rd(std::uint32_t addr) { return h.read_u32(addr); }
  void wr(std::uint32_t addr, std::uint32_t v) { h.write_u32(addr, v); }
};

struct ResetValue {
  std::uint32_t addr;
  std::uint32_t value;
};

void PrintTo(const ResetValue& c, std::ostream* os) {
  *os << board::hex(c.addr) << " reads " << board::hex(c.value);
}

class ScsReset : public Scs, public ::testing::WithParamInterface<ResetValue> {};

TEST_P(ScsReset, RegisterHasItsResetValue) {
  EXPECT_EQ(rd(GetParam().addr), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScsReset,
                         ::testing::Values(ResetValue{0xE000E004, 1},           // ICTR: 64 lines
                                           ResetValue{0xE000ED00, 0x411FC231},  // CPUID
                                           ResetValue{0xE000ED08, 0},           // VTOR
                                           ResetValue{0xE000ED0C, 0xFA050000},  // AIRCR
                                           ResetValue{0xE000ED10, 0},           // SCR
                                           ResetValue{0xE000ED14, 0},           // CCR: r1p1
                                           ResetValue{0xE000ED18, 0},           // SHPR1
                                           ResetValue{0xE000ED24, 0},           // SHCSR
                                           ResetValue{0xE000ED28, 0},           // CFSR
                                           ResetValue{0xE000ED2C, 0},           // HFSR
                                           ResetValue{0xE000E100, 0},           // ISER0
                                           ResetValue{0xE000E200, 0}),          // ISPR0
                         [](const auto& info) { return board::hex(info.param.addr); });

struct Masked {
  std::uint32_t addr;
  std::uint32_t write;
  std::uint32_t read;  // what is kept
};

void PrintTo(const Masked& c, std::ostream* os) {
  *os << board::hex(c.write) << " written to " << board::hex(c.addr) << " reads back as "
      << board::hex(c.read);
}

class ScsBits : public Scs, public ::testing::WithParamInterface<Masked> {};

TEST_P(ScsBits, KeepOnlyTheImplementedBits) {
  wr(GetParam().addr, GetParam().write);
  EXPECT_EQ(rd(GetParam().addr), GetParam().read);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScsBits,
    ::testing::Values(Masked{0xE000E104, 0xFFFFFFFF, 0x0FFFFFFF},  // ISER1: IRQ 32-59 exist
                      Masked{0xE000E204, 0xFFFFFFFF, 0x0FFFFFFF},  // ISPR1
                      Masked{0xE000E400, 0xFFFFFFFF, 0xF0F0F0F0},  // IPR0: four bits each
                      Masked{0xE000E438, 0xFFFFFFFF, 0xF0F0F0F0},  // IPR14: IRQ 56-59
                      Masked{0xE000E43C, 0xFFFFFFFF, 0},           // IRQ 60-63 do not exist
                      Masked{0xE000ED18, 0xFFFFFFFF, 0x00F0F0F0},  // SHPR1: 4, 5, 6
                      Masked{0xE000ED1C, 0xFFFFFFFF, 0xF0000000},  // SHPR2: SVCall
                      Masked{0xE000ED20, 0xFFFFFFFF, 0xF0F000F0},  // SHPR3: 12, 14, 15
                      Masked{0xE000ED08, 0x08000080, 0x08000080},  // VTOR
                      Masked{0xE000ED08, 0x2000007F, 0x20000000},
                      Masked{0xE000ED0C, 0x05FA0300, 0xFA050300},   // AIRCR PRIGROUP, key
                      Masked{0xE000ED0C, 0x00000300, 0xFA050000},   // no key: ignored
                      Masked{0xE000ED14, 0x0000031B, 0x0000031B},   // CCR
                      Masked{0xE000ED24, 0x00070000, 0x00070000}),  // SHCSR enables
    [](const auto& info) {
      return board::hex(info.param.addr) + "_write_" + board::hex(info.param.write);
    });

TEST_F(Scs, SetAndClearRegistersArePairs) {
  wr(0xE000E100, (1u << 3) | (1u << 31));  // ISER0
  EXPECT_EQ(rd(0xE000E100), (1u << 3) | (1u << 31));
  EXPECT_EQ(rd(0xE000E180), (1u << 3) | (1u << 31));  // ICER0 reads the same
  wr(0xE000E180, 1u << 31);
  EXPECT_EQ(rd(0xE000E100), 1u << 3);
  wr(0xE000E200, 1u << 7);  // ISPR0
  EXPECT_EQ(rd(0xE000E280), 1u << 7);
  wr(0xE000E280, 1u << 7);  // ICPR0
  EXPECT_EQ(rd(0xE000E200), 0u);
}

TEST_F(Scs, PriorityBytesAreByteAccessible) {
  const std::uint8_t byte = 0xA7;
  ASSERT_TRUE(b.write_memory(0xE000E405, &byte, 1, Board::Access::kWithSideEffects));
  EXPECT_EQ(rd(0xE000E404), 0x0000A000u);
  EXPECT_EQ(b.scb().group_priority(board::Scb::kIrq0 + 5), 0xA0);
}

TEST_F(Scs, EnabledPendingInterruptIsTakenThroughTheNvic) {
  h.run_to_main();
  wr(0xE000E100, 1u << 3);  // enable IRQ 3
  wr(0xE000E200, 1u << 3);  // pend it
  const board::RunResult r = b.run(board::RunLimits::seconds(0.001));
  EXPECT_EQ(r.reason, board::StopReason::kBudget);
  EXPECT_TRUE(h.pc_in("Default_Handler"));
  EXPECT_EQ(h.reg(Reg::kXpsr) & 0x1FFu, 19u);
  EXPECT_EQ(rd(0xE000E300), 1u << 3);       // IABR0: active
  EXPECT_EQ(rd(0xE000E200), 0u);            // no longer pending
  EXPECT_EQ(rd(0xE000ED04) & 0x1FFu, 19u);  // ICSR.VECTACTIVE
}

TEST_F(Scs, DisabledInterruptStaysPending) {
  h.run_to_main();
  wr(0xE000E200, 1u << 3);
  b.run(board::RunLimits::seconds(0.001));
  EXPECT_TRUE(h.pc_in("main"));
  EXPECT_EQ(rd(0xE000E200), 1u << 3);
  EXPECT_EQ(rd(0xE000ED04) & (1u << 22), 1u << 22);  // ISRPENDING
}

TEST_F(Scs, HigherPriorityPendingExceptionGoesFirst) {
  // PendSV at priority 0x80, SysTick at 0x40: both pended at once, SysTick's
  // handler runs first; from inside it, PendSV (lower) waits for its return.
  wr(0xE000ED20, 0x40800000);
  h.run_to_main();
  wr(0xE000ED04, (1u << 28) | (1u << 26));  // PENDSVSET, PENDSTSET
  b.add_breakpoint(h.address("SysTick_Handler"));
  b.add_breakpoint(h.address("PendSV_Handler"));
  board::RunResult r = b.run(board::RunLimits::seconds(0.001));
  EXPECT_EQ(r.pc, h.address("SysTick_Handler"));
  EXPECT_EQ(rd(0xE000ED04) & (1u << 28), 1u << 28);  // PendSV still pending
  r = b.run(board::RunLimits::seconds(0.001));
  EXPECT_EQ(r.pc, h.address("PendSV_Handler"));
  EXPECT_EQ(h.u32("counts", 4 * 15), 1u);   // SysTick's handler had finished
  EXPECT_EQ(h.reg(Reg::kLr), 0xFFFFFFF9u);  // entered as from thread mode
}

}  // namespace

// CFSR is three registers in one word (MemManage byte, BusFault byte,
// UsageFault half-word): each part is written on its own, and a 1 clears
// only the flags of the lanes written.
TEST_F(Scs, FaultStatusPartsClearByTheirOwnLanes) {
  b.scb().record_fault(board::scb::Cfsr::kDaccviol.mask() | board::scb::Cfsr::kPreciserr.mask() |
                       board::scb::Cfsr::kDivbyzero.mask());
  const std::uint32_t all = 0x02000202;  // DACCVIOL, PRECISERR, DIVBYZERO
  ASSERT_EQ(rd(0xE000ED28), all);
  std::uint8_t bfsr = 0;
  ASSERT_TRUE(b.read_memory(0xE000ED29, &bfsr, 1, Board::Access::kWithSideEffects));
  EXPECT_EQ(bfsr, 0x02);  // PRECISERR in the BusFault byte
  const std::uint8_t ones = 0xFF;
  ASSERT_TRUE(b.write_memory(0xE000ED29, &ones, 1, Board::Access::kWithSideEffects));
  EXPECT_EQ(rd(0xE000ED28), 0x02000002u);           // the other parts keep their flags
  const std::uint8_t ufsr_clear[2] = {0x00, 0x02};  // DIVBYZERO is bit 9 of UFSR
  ASSERT_TRUE(b.write_memory(0xE000ED2A, ufsr_clear, 2, Board::Access::kWithSideEffects));
  EXPECT_EQ(rd(0xE000ED28), 0x00000002u);
}

// A narrow write to a register that takes words only changes nothing and is
// reported, as in every model.
TEST_F(Scs, NarrowWriteToAWordRegisterIsIgnoredAndReported) {
  const std::size_t before = b.diagnostics().count(board::Severity::kGuestError);
  const std::uint8_t byte = 0x80;
  ASSERT_TRUE(b.write_memory(0xE000ED08, &byte, 1, Board::Access::kWithSideEffects));  // VTOR
  EXPECT_EQ(rd(0xE000ED08), 0u);
  ASSERT_EQ(b.diagnostics().count(board::Severity::kGuestError), before + 1);
  EXPECT_NE(b.diagnostics().all().back().text.find("VTOR: it takes words only"), std::string::npos)
      << b.diagnostics().all().back().text;
}

namespace {

// The exception state on its own: what the NVIC chooses to take and what
// ICSR and SHCSR show of it (ARMv7-M B1.5.4, B3.2.4, B3.2.13).
class ExceptionState : public ::testing::Test {
 protected:
  board::Diagnostics d;
  board::Scb scb{d, {}, {}};

  // Offsets in the System Control Space (0xE000E000).
  void scs(std::uint32_t offset, std::uint32_t v) { scb.write(offset, v, 4); }
  std::uint32_t scs(std::uint32_t offset) { return scb.read(offset, 4); }
  void priority(int n, std::uint8_t p) {
    if (n >= board::Scb::kIrq0) {
      scb.nvic().write(0x300 + static_cast<std::uint32_t>(n - board::Scb::kIrq0), p, 1);  // IPR
    } else {
      scb.write(0xD18 + static_cast<std::uint32_t>(n - 4), p, 1);  // SHPR1-3
    }
  }
  void enable_irq(int n) {
    const auto irq = static_cast<std::uint32_t>(n - board::Scb::kIrq0);
    scb.nvic().write(4 * (irq / 32), 1u << (irq % 32), 4);  // ISER
  }
};

constexpr int kIrq3 = board::Scb::kIrq0 + 3, kIrq5 = board::Scb::kIrq0 + 5,
              kIrq7 = board::Scb::kIrq0 + 7, kIrq40 = board::Scb::kIrq0 + 40;

// Pending and active exceptions with their priority bytes; n 0: none.
struct Exc {
  int n = 0;
  std::uint8_t priority = 0;
};
constexpr std::uint32_t kPrimask = 0x100, kFaultmask = 0x200;  // beside BASEPRI's byte

// Priorities are bytes of which this part keeps bits 7:4. PRIGROUP g splits
// a byte into the group priority, bits 7:g+1, and the subpriority below.
// A pending exception preempts only with a group priority lower than the
// execution priority; among those pending the lowest group priority goes
// first, then the lowest subpriority, then the lowest exception number.
// ICSR.VECTPENDING names that one whatever masks it.
TEST_F(ExceptionState, TakesTheHighestPriorityPendingExceptionThatPreempts) {
  constexpr int kNmi = board::Scb::kNmi, kHardFault = board::Scb::kHardFault,
                kSysTick = board::Scb::kSysTick;
  const struct {
    const char* what;
    std::uint32_t prigroup;
    Exc pending[2];
    Exc active[2];
    std::uint32_t masks;  // BASEPRI, kPrimask, kFaultmask
    int taken;            // 0: none
    int vectpending;
  } cases[] = {
      {"equal priorities: lower number", 0, {{kIrq5, 0x40}, {kIrq3, 0x40}}, {}, 0, kIrq3, kIrq3},
      {"priority before number", 0, {{kIrq3, 0x80}, {kIrq5, 0x40}}, {}, 0, kIrq5, kIrq5},
      {"system handler first", 0, {{kIrq3, 0x40}, {kSysTick, 0x40}}, {}, 0, kSysTick, kSysTick},
      // PRIGROUP 5: group bits 7:6, subpriority 5:0.
      {"subpriority within a group", 5, {{kIrq3, 0x60}, {kIrq5, 0x50}}, {}, 0, kIrq5, kIrq5},
      {"waits for the active one", 0, {{kIrq5, 0x80}}, {{kIrq3, 0x40}}, 0, 0, kIrq5},
      {"equal priority: no preemption", 0, {{kIrq5, 0x40}}, {{kIrq3, 0x40}}, 0, 0, kIrq5},
      {"higher priority preempts", 0, {{kIrq5, 0x30}}, {{kIrq3, 0x40}}, 0, kIrq5, kIrq5},
      // PRIGROUP 4: group bits 7:5; 0x20 and 0x30 are one group.
      {"same group: no preemption", 4, {{kIrq5, 0x20}}, {{kIrq3, 0x30}}, 0, 0, kIrq5},
      {"two active", 0, {{kIrq5, 0x60}}, {{kIrq3, 0x80}, {kIrq7, 0x50}}, 0, 0, kIrq5},
      {"disabled one passed over", 0, {{kIrq40, 0x00}, {kIrq5, 0x80}}, {}, 0, kIrq5, kIrq5},
      // BASEPRI masks group priorities at or below its own; 0 masks nothing.
      {"BASEPRI masks its level", 0, {{kIrq5, 0x40}}, {}, 0x40, 0, kIrq5},
      {"BASEPRI lets higher through", 0, {{kIrq5, 0x30}}, {}, 0x40, kIrq5, kIrq5},
      {"BASEPRI 0 masks nothing", 0, {{kIrq5, 0xF0}}, {}, 0, kIrq5, kIrq5},
      // PRIGROUP 5: BASEPRI 0x60 is group 0x40, as is the interrupt's 0x50.
      {"BASEPRI by its group", 5, {{kIrq5, 0x50}}, {}, 0x60, 0, kIrq5},
      {"PRIMASK holds back 0", 0, {{kIrq5, 0x00}}, {}, kPrimask, 0, kIrq5},
      {"PRIMASK lets NMI through", 0, {{kIrq5, 0x00}, {kNmi}}, {}, kPrimask, kNmi, kNmi},
      {"FAULTMASK holds HardFault", 0, {{kHardFault}}, {}, kFaultmask, 0, kHardFault},
      {"nothing pending", 0, {}, {{kIrq3, 0x40}}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    scb.reset();
    scs(0xD0C, 0x05FA0000u | (c.prigroup << 8));  // AIRCR with its key
    for (const Exc& e : c.active) {
      if (e.n == 0) continue;
      priority(e.n, e.priority);
      scb.activate(e.n);
    }
    for (const Exc& e : c.pending) {
      if (e.n == 0) continue;
      if (e.n >= board::Scb::kMemManage) priority(e.n, e.priority);
      if (e.n >= board::Scb::kIrq0 && e.n != kIrq40) enable_irq(e.n);  // IRQ 40 stays disabled
      scb.set_pending(e.n);
    }
    const int exec = scb.execution_priority((c.masks & kPrimask) != 0, (c.masks & kFaultmask) != 0,
                                            c.masks & 0xFFu);
    EXPECT_EQ(scb.next_to_take(exec), c.taken) << c.what;
    EXPECT_EQ((scs(0xD04) >> 12) & 0x3FFu, static_cast<std::uint32_t>(c.vectpending)) << c.what;
  }
}

// SHCSR's active and pended bits show the system handlers' own state, each
// at its bit (ARMv7-M B3.2.13); a write sets that state.
TEST_F(ExceptionState, ShcsrShowsEachHandlersActiveAndPendedBit) {
  const struct {
    int n;
    bool active;  // false: pended
    unsigned bit;
  } cases[] = {
      {board::Scb::kMemManage, true, 0},    {board::Scb::kBusFault, true, 1},
      {board::Scb::kUsageFault, true, 3},   {board::Scb::kSvcall, true, 7},
      {board::Scb::kDebugMonitor, true, 8}, {board::Scb::kPendSv, true, 10},
      {board::Scb::kSysTick, true, 11},     {board::Scb::kUsageFault, false, 12},
      {board::Scb::kMemManage, false, 13},  {board::Scb::kBusFault, false, 14},
      {board::Scb::kSvcall, false, 15},
  };
  for (const auto& c : cases) {
    scb.reset();
    if (c.active) {
      scb.activate(c.n);
    } else {
      scb.set_pending(c.n);
    }
    EXPECT_EQ(scs(0xD24), 1u << c.bit) << "exception " << c.n << (c.active ? " active" : " pended");
    scb.reset();
    scs(0xD24, 1u << c.bit);
    EXPECT_TRUE(c.active ? scb.active(c.n) : scb.pending(c.n)) << "written bit " << c.bit;
    EXPECT_EQ(scs(0xD24), 1u << c.bit) << "written bit " << c.bit;
  }
}

// ICSR (ARMv7-M B3.2.4): the set bits pend and read the pend, the clear bits
// take it away; VECTACTIVE is the handler running, RETTOBASE says whether
// it is the only active one, ISRPENDING that an interrupt is pending.
TEST_F(ExceptionState, IcsrPendsClearsAndShowsTheState) {
  constexpr std::uint32_t NMIPENDSET = 1u << 31, PENDSVSET = 1u << 28, PENDSVCLR = 1u << 27,
                          PENDSTSET = 1u << 26, PENDSTCLR = 1u << 25, ISRPENDING = 1u << 22,
                          RETTOBASE = 1u << 11;
  scs(0xD04, PENDSVSET | PENDSTSET);
  EXPECT_TRUE(scb.pending(board::Scb::kPendSv));
  EXPECT_TRUE(scb.pending(board::Scb::kSysTick));
  EXPECT_EQ(scs(0xD04) & (PENDSVSET | PENDSTSET), PENDSVSET | PENDSTSET);
  scs(0xD04, PENDSVCLR);
  EXPECT_FALSE(scb.pending(board::Scb::kPendSv));
  EXPECT_TRUE(scb.pending(board::Scb::kSysTick));
  scs(0xD04, PENDSTCLR);
  EXPECT_FALSE(scb.pending(board::Scb::kSysTick));
  EXPECT_EQ(scs(0xD04) & (PENDSVSET | PENDSTSET), 0u);
  scs(0xD04, 0);  // writing 0s changes nothing
  EXPECT_FALSE(scb.any_pending());
  scs(0xD04, NMIPENDSET);
  EXPECT_TRUE(scb.pending(board::Scb::kNmi));
  EXPECT_EQ(scs(0xD04) & NMIPENDSET, NMIPENDSET);
  scb.clear_pending(board::Scb::kNmi);

  // An interrupt pending, enabled or not.
  EXPECT_EQ(scs(0xD04) & ISRPENDING, 0u);
  scb.set_pending(kIrq40);
  EXPECT_EQ(scs(0xD04) & ISRPENDING, ISRPENDING);
  EXPECT_EQ((scs(0xD04) >> 12) & 0x3FFu, 0u);  // disabled: not the one taken next
  scb.clear_pending(kIrq40);

  // Nesting: RETTOBASE only with a single active exception.
  scb.activate(kIrq3);
  scb.set_current(kIrq3);
  EXPECT_EQ(scs(0xD04) & (0x1FFu | RETTOBASE), static_cast<std::uint32_t>(kIrq3) | RETTOBASE);
  scb.activate(board::Scb::kSysTick);
  scb.set_current(board::Scb::kSysTick);
  EXPECT_EQ(scs(0xD04) & (0x1FFu | RETTOBASE), static_cast<std::uint32_t>(board::Scb::kSysTick));
}

// HFSR and DFSR bits clear where written 1 and stay where written 0.
TEST_F(ExceptionState, HardFaultAndDebugStatusClearByWritingOne) {
  constexpr std::uint32_t VECTTBL = 1u << 1, FORCED = 1u << 30, DEBUGEVT = 1u << 31;
  scb.record_hardfault(VECTTBL | FORCED | DEBUGEVT);
  EXPECT_EQ(scs(0xD2C), VECTTBL | FORCED | DEBUGEVT);
  scs(0xD2C, 0);
  EXPECT_EQ(scs(0xD2C), VECTTBL | FORCED | DEBUGEVT);
  scs(0xD2C, FORCED);
  EXPECT_EQ(scs(0xD2C), VECTTBL | DEBUGEVT);
  scs(0xD2C, VECTTBL | DEBUGEVT);
  EXPECT_EQ(scs(0xD2C), 0u);
  constexpr std::uint32_t HALTED = 1u << 0, BKPT = 1u << 1, EXTERNAL = 1u << 4;
  scb.record_debug_event(HALTED | BKPT | EXTERNAL);
  scs(0xD30, BKPT);
  EXPECT_EQ(scs(0xD30), HALTED | EXTERNAL);
}

}  // namespace
