// Interrupt request lines into the NVIC, as the ARMv7-M architecture has
// its level-sensitive interrupts: a rising line pends, the pend is latched,
// a line still high pends again after the handler's return and after an
// ICPR write; a disabled interrupt pends but waits for its enable; priority
// decides between two. Then the board as built: ADC1's results moved by
// DMA1 channel 1 end in its handler (IRQ 11), which wakes a WFI.
#include "board/core/irq_line.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "board/core/board.h"
#include "board/harness.h"

namespace {

using board::Board;
using board::IrqLine;
using board::StopReason;

constexpr std::uint32_t ISER0 = 0xE000E100, ISPR0 = 0xE000E200, ICPR0 = 0xE000E280,
                        IPR1 = 0xE000E404, ICSR = 0xE000ED04;
constexpr std::uint32_t ISRPENDING = 1u << 22;

class IrqLines : public ::testing::Test {
 protected:
  board::Harness h{CRAFTED_IMAGE_DIR "/irq_lines.elf"};
  Board& b = h.board();

  board::RunResult call(const char* fn, std::uint32_t arg, double seconds = 0.001) {
    const std::vector<std::uint32_t> a{arg};
    return b.call_function(h.address(fn), a, board::RunLimits::seconds(seconds));
  }
  // The exceptions the handlers took, in order.
  std::vector<std::uint32_t> log() const {
    std::vector<std::uint32_t> v;
    for (std::uint32_t i = 0; i < h.u32("log_len"); ++i) v.push_back(h.u32("log", 4 * i));
    return v;
  }
  std::uint32_t scs(std::uint32_t addr) const { return h.read_u32(addr); }
  void set_scs(std::uint32_t addr, std::uint32_t v) { h.write_u32(addr, v); }
};

// IRQ 5 is exception 21. A pulse is taken once; a level held high is taken
// again at every return, so the thread never runs on (the log holds 16).
TEST_F(IrqLines, ALevelHeldHighPendsAgainAfterEveryReturnAPulseOnce) {
  IrqLine line(b.scb(), 5);
  set_scs(ISER0, 1u << 5);
  line.pulse();
  board::RunResult r = call("spin", 50);
  ASSERT_EQ(r.reason, StopReason::kReturned) << r.message;
  EXPECT_EQ(log(), std::vector<std::uint32_t>{21});
  EXPECT_EQ(scs(ISPR0) & (1u << 5), 0u);

  h.set_u32("log_len", 0);
  line.set(true);
  r = call("spin", 50);
  EXPECT_EQ(r.reason, StopReason::kBudget) << r.message;
  EXPECT_EQ(log(), std::vector<std::uint32_t>(16, 21));
}

// The cause goes before the handler has run: the pend stays, and once the
// handler has run with the line low it is not taken again.
TEST_F(IrqLines, ALineThatRisesWhileDisabledPendsAndWaitsForTheEnable) {
  IrqLine line(b.scb(), 5);
  line.set(true);
  EXPECT_EQ(scs(ISPR0), 1u << 5);
  EXPECT_NE(scs(ICSR) & ISRPENDING, 0u);
  ASSERT_EQ(call("spin", 50).reason, StopReason::kReturned);
  EXPECT_TRUE(log().empty());
  line.set(false);
  EXPECT_EQ(scs(ISPR0), 1u << 5);  // latched
  set_scs(ISER0, 1u << 5);
  ASSERT_EQ(call("spin", 50).reason, StopReason::kReturned);
  EXPECT_EQ(log(), std::vector<std::uint32_t>{21});
  EXPECT_EQ(scs(ISPR0), 0u);
}

TEST_F(IrqLines, ClearPendingWhileTheLineIsHighPendsAgain) {
  IrqLine line(b.scb(), 7);
  line.set(true);
  set_scs(ICPR0, 1u << 7);
  EXPECT_EQ(scs(ISPR0), 1u << 7);
  line.set(false);
  EXPECT_EQ(scs(ISPR0), 1u << 7);
  set_scs(ICPR0, 1u << 7);
  EXPECT_EQ(scs(ISPR0), 0u);
}

struct PriorityCase {
  const char* name;
  std::uint32_t irq5, irq7;        // their priority bytes
  std::vector<std::uint32_t> log;  // the exceptions taken, in order
};

void PrintTo(const PriorityCase& c, std::ostream* os) {
  *os << "IRQ 5 at " << c.irq5 << ", IRQ 7 at " << c.irq7;
}

class LinePriorities : public IrqLines, public ::testing::WithParamInterface<PriorityCase> {};

// Two lines rise and fall before the run: both pends are latched; the higher
// priority (the lower value) is taken first, at equal priority the lower
// exception number.
TEST_P(LinePriorities, DecideWhichIsTakenFirst) {
  set_scs(IPR1, GetParam().irq5 << 8 | GetParam().irq7 << 24);
  set_scs(ISER0, 1u << 5 | 1u << 7);
  IrqLine five(b.scb(), 5), seven(b.scb(), 7);
  seven.set(true);
  five.set(true);
  seven.set(false);
  five.set(false);
  ASSERT_EQ(call("spin", 50).reason, StopReason::kReturned);
  EXPECT_EQ(log(), GetParam().log);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LinePriorities,
    ::testing::Values(PriorityCase{"seven_higher", 0x80, 0x40, {23, 21}},
                      PriorityCase{"five_higher", 0x40, 0x80, {21, 23}},
                      PriorityCase{"equal_lower_number_first", 0x60, 0x60, {21, 23}}),
    [](const ::testing::TestParamInfo<PriorityCase>& i) { return std::string(i.param.name); });

// ADC1 in continuous mode at its reset clock: HSI 8 MHz, ADCCLK = PCLK2 / 2
// = 4 MHz, sample time 1.5 + 12.5 cycles = 14 ADC cycles = 28 core cycles a
// conversion. Four conversions and the DMA's copies: transfer complete, and
// the channel's handler (exception 27) runs once, finds TCIF1 (with GIF1 and
// HTIF1: 0x7), clears it (0x5 left) and the WFI loop returns.
TEST_F(IrqLines, DmaTransferCompleteRunsTheChannelHandlerAndWakesWfi) {
  const board::Cycles start = b.scheduler().now();
  const std::uint64_t instructions = b.counters().instructions;
  const board::RunResult r = call("adc_dma_wfi", 0, 0.01);
  ASSERT_EQ(r.reason, StopReason::kReturned) << r.message;
  EXPECT_EQ(r.value, 1u);
  EXPECT_EQ(log(), std::vector<std::uint32_t>{27});
  EXPECT_EQ(h.u32("dma_isr"), 0x7u);
  EXPECT_EQ(h.u32("dma_isr_after"), 0x5u);
  EXPECT_EQ(b.model("DMA1")->peek(0x0C), 0u);  // CNDTR1: the block is done
  // Asleep, not spinning: time went past the four conversions while a few
  // dozen instructions ran.
  EXPECT_GE(b.scheduler().now() - start, 4 * 28u);
  EXPECT_LT(b.counters().instructions - instructions, 120u);
}

// PRIMASK does not keep WFI asleep: it wakes on the pending interrupt, the
// code after it runs first and the handler once CPSIE unmasks it.
TEST_F(IrqLines, WfiWithPrimaskSetWakesAndTheHandlerRunsAfterCpsie) {
  const board::RunResult r = call("adc_dma_masked_wfi", 0, 0.01);
  ASSERT_EQ(r.reason, StopReason::kReturned) << r.message;
  EXPECT_EQ(r.value, 0u);  // not taken before CPSIE
  EXPECT_EQ(h.u32("dma_count"), 1u);
  EXPECT_EQ(log(), std::vector<std::uint32_t>{27});
}

// The board as built wires ADC1 to ADC1_2 (IRQ 18) and each I2C's event and
// error lines to I2Cn_EV and I2Cn_ER (31, 32 for I2C1; 33, 34 for I2C2).
// The interrupts stay disabled: the lines pend them, ISPR shows which.
class BoardWiring : public IrqLines {
 protected:
  void poke(std::uint32_t addr, std::uint32_t v) {
    ASSERT_TRUE(b.write_memory(addr, &v, 4, Board::Access::kWithSideEffects)) << addr;
  }
  std::uint32_t load(std::uint32_t addr) {
    std::uint32_t v = 0;
    EXPECT_TRUE(b.read_memory(addr, &v, 4, Board::Access::kWithSideEffects)) << addr;
    return v;
  }
  void pass_time() { ASSERT_EQ(call("spin", 500).reason, StopReason::kReturned); }
  std::uint64_t pending() { return scs(ISPR0) | std::uint64_t{scs(ISPR0 + 4)} << 32; }
};

TEST_F(BoardWiring, AdcEndOfConversionPendsItsInterrupt) {
  poke(0x40021018, 1u << 9);  // APB2ENR ADC1EN
  poke(0x40012404, 1u << 5);  // CR1 EOCIE
  poke(0x40012408, 1);        // CR2 ADON: power up
  poke(0x40012408, 1);        // and start
  pass_time();
  EXPECT_EQ(pending(), std::uint64_t{1} << 18);
  EXPECT_TRUE(b.scb().line(18));
  load(0x4001244C);  // DR: EOC clears, the pend stays
  EXPECT_FALSE(b.scb().line(18));
  EXPECT_EQ(pending(), std::uint64_t{1} << 18);
}

struct I2cWiring {
  const char* name;
  std::uint32_t base, enable, crl_or_crh, pins;
  int event, error;
};

class I2cBoardWiring : public BoardWiring, public ::testing::WithParamInterface<I2cWiring> {};

void PrintTo(const I2cWiring& c, std::ostream* os) {
  *os << c.name;
}

// A START raises the event line (SB); the address 0x10, which no device on
// either bus answers, the error line (AF).
TEST_P(I2cBoardWiring, EventAndErrorLinesPendTheirInterrupts) {
  const I2cWiring& c = GetParam();
  poke(0x40021018, 1u << 3);                   // APB2ENR IOPBEN
  poke(c.crl_or_crh, c.pins);                  // SCL, SDA alternate-function open-drain
  poke(0x4002101C, c.enable);                  // APB1ENR I2CnEN
  poke(c.base + 0x04, 8 | 1u << 8 | 1u << 9);  // CR2: FREQ 8 MHz, ITERREN, ITEVTEN
  poke(c.base + 0x1C, 40);                     // CCR: 100 kHz
  poke(c.base + 0x00, 1);                      // PE
  poke(c.base + 0x00, 0x101);                  // START
  pass_time();
  EXPECT_EQ(pending(), std::uint64_t{1} << c.event);
  load(c.base + 0x14);        // SR1
  poke(c.base + 0x10, 0x10);  // DR: the address; SB clears
  EXPECT_FALSE(b.scb().line(c.event));
  pass_time();
  pass_time();
  EXPECT_TRUE(b.scb().line(c.error));
  EXPECT_EQ(pending(), std::uint64_t{1} << c.event | std::uint64_t{1} << c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Buses, I2cBoardWiring,
    ::testing::Values(I2cWiring{"i2c1", 0x40005400, 1u << 21, 0x40010C00, 0xFF444444, 31, 32},
                      I2cWiring{"i2c2", 0x40005800, 1u << 22, 0x40010C04, 0x4444FF44, 33, 34}),
    [](const ::testing::TestParamInfo<I2cWiring>& i) { return std::string(i.param.name); });

}  // namespace
