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
