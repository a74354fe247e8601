// The models' interrupt lines, as the reference manual ties them to flags
// and enables: each line is high exactly while one of its flags is set with
// that flag's enable, and drops when the manual's clearing sequence clears
// the flag or the enable goes. DMA1 (TCIF/HTIF/TEIF with TCIE/HTIE/TEIE,
// cleared through IFCR), ADC1 (EOC with EOCIE, cleared by reading DR or
// writing 0), I2C (SB, ADDR, BTF with ITEVTEN, TxE with ITEVTEN and ITBUFEN
// on the event line; AF with ITERREN on the error line).
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "board/core/diagnostics.h"
#include "board/core/irq_line.h"
#include "board/core/scheduler.h"
#include "board/models/adc.h"
#include "board/models/analog_input.h"
#include "board/models/dma.h"
#include "board/models/gpio.h"
#include "board/models/i2c.h"
#include "board/models/i2c_bus.h"
#include "board/models/i2c_device.h"
#include "tests/board/models/fakes.h"

namespace board {
namespace {

using testing::FakeBus;
using testing::FakeClocks;

// The NVIC's side of the lines: their levels and how often each rose.
class FakeIrqSink final : public IrqSink {
 public:
  struct Levels {
    const FakeIrqSink& sink;
    bool operator[](std::size_t irq) const { return sink.line(static_cast<int>(irq)); }
  };
  Levels level{*this};
  std::array<int, 60> rises{};
  void pulse_line(int irq) override { ++rises[static_cast<std::size_t>(irq)]; }

 private:
  void line_rose(int irq) override { ++rises[static_cast<std::size_t>(irq)]; }
};

// ---------------------------------------------------------------------------
// DMA1: channel n's line is DMA1_Channeln, IRQ 10 + n.

class Source final : public Peripheral {
 public:
  std::string_view name() const override { return "source"; }
  void reset() override {}
  std::uint32_t read(std::uint32_t, unsigned) override { return 0x123; }
  void write(std::uint32_t, std::uint32_t, unsigned) override {}
};

constexpr std::uint32_t kSourceAddress = 0x4001'244C;
constexpr std::uint32_t kNowhere = 0x5000'0000;  // nothing answers: a transfer error

struct DmaCase {
  const char* name;
  int channel;
  std::uint32_t enable;  // CCR's interrupt enable of the flag
  std::uint32_t flag;    // the flag's bit in the channel's four, and its IFCR clear
  std::uint32_t other;   // another flag's clear, which leaves the line
  int requests;          // of a block of 4: the flag comes with the last
  bool error;            // the transfer reads from where nothing answers
};

void PrintTo(const DmaCase& c, std::ostream* os) {
  *os << c.name;
}

class DmaLines : public ::testing::TestWithParam<DmaCase> {
 protected:
  DmaLines() {
    bus.map(source, 0x4001'2400, 0x400);
    for (int n = 1; n <= Dma::kChannels; ++n) dma.connect_irq(n, IrqLine(sink, 10 + n));
  }
  static std::uint32_t ccr(int n) { return 0x08 + 20 * static_cast<std::uint32_t>(n - 1); }
  // 16 bits from a peripheral register into RAM, memory incremented.
  void configure(int n, std::uint32_t interrupts, bool error) {
    dma.write(ccr(n), 0, 4);
    dma.write(ccr(n) + 4, 4, 4);
    dma.write(ccr(n) + 8, error ? kNowhere : kSourceAddress, 4);
    dma.write(ccr(n) + 12, FakeBus::kRam, 4);
    dma.write(ccr(n), 0x0580 | interrupts | 1, 4);
  }
  // The requests' transfers, the last one at cycle `last`.
  void transfers(int n, int count, Cycles last) {
    for (int i = 0; i < count; ++i) {
      scheduler.advance_to(last - Dma::kLatency - 100 * static_cast<Cycles>(count - 1 - i));
      dma.request(n);
    }
  }
  Scheduler scheduler{72'000'000};
  FakeClocks clocks = FakeClocks::board();
  Diagnostics diagnostics;
  FakeBus bus;
  Source source;
  FakeIrqSink sink;
  Dma dma{scheduler, clocks, diagnostics, bus};
};

TEST_P(DmaLines, RiseWithFlagAndEnableAndDropWhenIfcrClearsTheFlag) {
  const DmaCase& c = GetParam();
  const auto irq = static_cast<std::size_t>(10 + c.channel);
  const unsigned shift = 4 * static_cast<unsigned>(c.channel - 1);
  configure(c.channel, c.enable, c.error);
  transfers(c.channel, c.requests, 1000);
  scheduler.advance_to(999);
  EXPECT_FALSE(sink.level[irq]);
  scheduler.advance_to(1000);
  ASSERT_NE(dma.read(0x00, 4) >> shift & c.flag, 0u);
  EXPECT_TRUE(sink.level[irq]);
  EXPECT_EQ(sink.rises[irq], 1);
  // No other channel's line moved.
  for (std::size_t i = 0; i < 60; ++i) EXPECT_EQ(sink.level[i], i == irq) << "IRQ " << i;

  dma.write(0x04, c.other << shift, 4);
  EXPECT_TRUE(sink.level[irq]) << "another flag's clear";
  dma.write(0x04, c.flag << shift, 4);
  EXPECT_FALSE(sink.level[irq]);
  EXPECT_EQ(dma.read(0x00, 4) >> shift & c.flag, 0u);
}

TEST_P(DmaLines, StayLowWithoutTheFlagsOwnEnable) {
  const DmaCase& c = GetParam();
  const auto irq = static_cast<std::size_t>(10 + c.channel);
  const unsigned shift = 4 * static_cast<unsigned>(c.channel - 1);
  // Every enable but the flag's own: the other flags of the case stay clear.
  const std::uint32_t others = 0xE & ~c.enable;
  configure(c.channel, others, c.error);
  transfers(c.channel, c.requests, 1000);
  scheduler.advance_to(1000);
  ASSERT_NE(dma.read(0x00, 4) >> shift & c.flag, 0u);
  if (c.flag == 0x2) {
    // TCIF comes with HTIF, whose HTIE is set: with HTIF cleared TCIF is alone.
    EXPECT_TRUE(sink.level[irq]);
    dma.write(0x04, 0x4u << shift, 4);
  }
  EXPECT_FALSE(sink.level[irq]);
  EXPECT_EQ(sink.rises[irq], c.flag == 0x2 ? 1 : 0);
}

// The enable cleared with the flag still set drops the line; set again, it rises.
TEST_P(DmaLines, FollowTheEnable) {
  const DmaCase& c = GetParam();
  const auto irq = static_cast<std::size_t>(10 + c.channel);
  configure(c.channel, c.enable, c.error);
  transfers(c.channel, c.requests, 1000);
  scheduler.advance_to(1000);
  ASSERT_TRUE(sink.level[irq]);
  dma.write(ccr(c.channel), 0x0580, 4);
  EXPECT_FALSE(sink.level[irq]);
  dma.write(ccr(c.channel), 0x0580 | c.enable, 4);
  EXPECT_TRUE(sink.level[irq]);
}

// Flags in ISR: bit 1 TCIF, 2 HTIF, 3 TEIF of the channel's four; CCR: bit 1
// TCIE, 2 HTIE, 3 TEIE. A block of 4 is half done after 2 transfers.
INSTANTIATE_TEST_SUITE_P(Flags, DmaLines,
                         ::testing::Values(DmaCase{"complete_channel1", 1, 0x2, 0x2, 0x4, 4, false},
                                           DmaCase{"half_channel4", 4, 0x4, 0x4, 0x2, 2, false},
                                           DmaCase{"error_channel7", 7, 0x8, 0x8, 0x2, 1, true}),
                         [](const ::testing::TestParamInfo<DmaCase>& i) {
                           return std::string(i.param.name);
                         });

// ---------------------------------------------------------------------------
// ADC1: ADC1_2, IRQ 18. At 72 MHz with a 9 MHz ADC clock a conversion of
// channel 0 at 1.5 cycles takes 14 ADC cycles, 112 core cycles; powered up at
// 1000, the first starts after tSTAB (72 cycles) at 1072.

class AdcLine : public ::testing::Test {
 protected:
  AdcLine() {
    bus.map(adc, 0x4001'2400, 0x400);
    adc.connect_dma(dma, 1);
    adc.connect_irq(IrqLine(sink, Adc::kIrq));
    dma.connect_irq(1, IrqLine(sink, 11));
  }
  bool line() const { return sink.level[18]; }
  void start(std::uint32_t cr1, bool continuous) {
    adc.write(0x04, cr1, 4);
    scheduler.advance_to(1000);
    const std::uint32_t cr2 = continuous ? 0x3 : 0x1;
    adc.write(0x08, 0x1, 4);
    if (continuous) adc.write(0x08, cr2, 4);
    adc.write(0x08, cr2, 4);  // ADON again: start
  }
  static constexpr std::uint32_t kEocie = 1u << 5, kEoc = 0x2;
  static constexpr Cycles kFirstEnd = 1072 + 112;
  Scheduler scheduler{72'000'000};
  FakeClocks clocks = FakeClocks::board();
  Diagnostics diagnostics;
  FakeBus bus;
  FakeIrqSink sink;
  AnalogInput input{scheduler};
  Dma dma{scheduler, clocks, diagnostics, bus};
  Adc adc{scheduler, clocks, diagnostics, input};
};

TEST_F(AdcLine, RisesAtTheEndOfConversionWithEocieAndDropsWhenDrIsRead) {
  start(kEocie, false);
  scheduler.advance_to(kFirstEnd - 1);
  EXPECT_FALSE(line());
  scheduler.advance_to(kFirstEnd);
  EXPECT_TRUE(line());
  EXPECT_EQ(adc.peek(0x00) & kEoc, kEoc);
  adc.read(0x4C, 4);  // DR
  EXPECT_FALSE(line());
  EXPECT_EQ(sink.rises[18], 1);
}

TEST_F(AdcLine, WithoutEocieEocLeavesItLowUntilTheEnableComes) {
  start(0, false);
  scheduler.advance_to(kFirstEnd);
  EXPECT_EQ(adc.read(0x00, 4) & kEoc, kEoc);
  EXPECT_FALSE(line());
  adc.write(0x04, kEocie, 4);
  EXPECT_TRUE(line());
  adc.write(0x00, ~kEoc, 4);  // rc_w0: a 0 clears EOC
  EXPECT_FALSE(line());
  adc.write(0x04, 0, 4);
  EXPECT_FALSE(line());
}

// Continuous: after DR is read, the next conversion's end raises it again,
// as the event at each end does without anyone polling.
TEST_F(AdcLine, RisesAgainAtEachConversionInContinuousMode) {
  start(kEocie, true);
  scheduler.advance_to(kFirstEnd);
  ASSERT_TRUE(line());
  adc.read(0x4C, 4);
  scheduler.advance_to(kFirstEnd + 111);
  EXPECT_FALSE(line());
  scheduler.advance_to(kFirstEnd + 112);
  EXPECT_TRUE(line());
  EXPECT_EQ(sink.rises[18], 2);
}

// The firmware's copy of every result to one place (circular, no
// increments), with TCIE: each copy completes the block of one and raises
// DMA1_Channel1 at its own time, even where the input stays the same and
// the copies would otherwise be reported in bulk when next looked at.
TEST_F(AdcLine, EveryCircularCopyRaisesTheChannelLineOnTime) {
  dma.write(0x08, 0x2522, 4);  // 16/16 bits, circular, TCIE
  dma.write(0x0C, 1, 4);
  dma.write(0x10, 0x4001'244C, 4);
  dma.write(0x14, FakeBus::kRam, 4);
  dma.write(0x08, 0x2523, 4);
  adc.write(0x04, 0, 4);
  scheduler.advance_to(1000);
  adc.write(0x08, 0x1, 4);
  adc.write(0x08, 0x103, 4);
  adc.write(0x08, 0x103, 4);  // continuous, DMA: start
  for (Cycles end = kFirstEnd; end < kFirstEnd + 5 * 112; end += 112) {
    scheduler.advance_to(end + Dma::kLatency - 1);
    EXPECT_FALSE(sink.level[11]) << end;
    scheduler.advance_to(end + Dma::kLatency);
    EXPECT_TRUE(sink.level[11]) << end;
    dma.write(0x04, 0x1, 4);  // CGIF1
    EXPECT_FALSE(sink.level[11]) << end;
  }
  EXPECT_EQ(sink.rises[11], 5);
}

// ---------------------------------------------------------------------------
// I2C2: event line IRQ 33, error line IRQ 34. PCLK1 36 MHz, fast mode.

class Device final : public I2cDevice {
 public:
  std::uint8_t address_byte = 0x78;
  void start() override {}
  bool address(std::uint8_t b) override { return b == address_byte; }
  bool write(std::uint8_t) override { return true; }
  void stop() override {}
};

class I2cLines : public ::testing::Test {
 protected:
  I2cLines() {
    bus.attach(device);
    i2c.connect_irq(IrqLine(sink, I2c::kI2c2EventIrq), IrqLine(sink, I2c::kI2c2ErrorIrq));
  }
  static constexpr std::uint32_t kCr1 = 0x00, kCr2 = 0x04, kDr = 0x10, kSr1 = 0x14, kSr2 = 0x18,
                                 kCcr = 0x1C;
  // CR2's interrupt enables (ITBUFEN, bit 10, in the table of TxE cases).
  static constexpr std::uint32_t kIterren = 1u << 8, kItevten = 1u << 9;
  static constexpr std::uint32_t kSb = 0x1, kAddr = 0x2, kBtf = 0x4, kTxe = 0x80, kAf = 0x400;
  std::uint32_t r(std::uint32_t reg) { return i2c.read(reg, 2); }
  void w(std::uint32_t reg, std::uint32_t v) { i2c.write(reg, v, 2); }
  bool ev() const { return sink.level[33]; }
  bool er() const { return sink.level[34]; }
  void configure(std::uint32_t enables) {
    gpio.port('B').write(0x04, 0x4444FF44, 4);  // PB10, PB11 alternate-function open-drain
    w(kCcr, 0x801E);
    w(kCr2, 36 | enables);
    w(kCr1, 0x0401);
  }
  // Time runs until the flag is set, whoever looks (no register is read).
  void until(std::uint32_t flag) {
    while ((i2c.peek(kSr1) & flag) == 0) {
      ASSERT_NE(scheduler.next_due(), kNever);
      scheduler.advance_to(scheduler.next_due());
    }
  }
  Scheduler scheduler{72'000'000};
  FakeClocks clocks = FakeClocks::board();
  Diagnostics diagnostics;
  Gpio gpio{scheduler, diagnostics};
  I2cBus bus{scheduler, gpio, 'B', 10, 11};
  I2c i2c{scheduler, clocks, diagnostics, bus, "I2C2"};
  Device device;
  FakeIrqSink sink;
};

// EV5, EV6, EV8_2 with ITEVTEN alone: each flag raises the event line as it
// is set, and its clearing sequence drops it; TxE does not (no ITBUFEN).
TEST_F(I2cLines, EventLineFollowsSbAddrAndBtfThroughTheirClearingSequences) {
  configure(kItevten);
  w(kCr1, r(kCr1) | 0x100);  // START
  EXPECT_FALSE(ev());
  until(kSb);
  EXPECT_TRUE(ev());
  r(kSr1);
  EXPECT_TRUE(ev());  // SB stays until DR is written
  w(kDr, 0x78);
  EXPECT_FALSE(ev());
  until(kAddr);
  EXPECT_TRUE(ev());
  r(kSr1);
  EXPECT_TRUE(ev());
  r(kSr2);  // ADDR cleared by SR1 then SR2; TxE is set
  EXPECT_NE(r(kSr1) & kTxe, 0u);
  EXPECT_FALSE(ev());
  w(kDr, 0x00);
  EXPECT_FALSE(ev());
  until(kBtf);
  EXPECT_TRUE(ev());
  r(kSr1);
  w(kDr, 0x01);  // BTF cleared by SR1 then DR
  EXPECT_FALSE(ev());
  EXPECT_FALSE(er());
  EXPECT_EQ(sink.rises[33], 3);
}

// The enables gate the lines: a line high with its flag still set drops
// when CR2 clears its enable, and rises again when the enable comes back.
TEST_F(I2cLines, EventLineFollowsItevtenWhileSbIsSet) {
  configure(kItevten);
  w(kCr1, r(kCr1) | 0x100);  // START
  until(kSb);
  ASSERT_TRUE(ev());
  w(kCr2, 36);
  EXPECT_FALSE(ev());
  EXPECT_NE(i2c.peek(kSr1) & kSb, 0u);
  w(kCr2, 36 | kItevten);
  EXPECT_TRUE(ev());
  EXPECT_EQ(sink.rises[33], 2);
}

struct BufferCase {
  const char* name;
  std::uint32_t enables;  // CR2: ITEVTEN bit 9, ITBUFEN bit 10
  bool line;              // with TxE alone set
};

void PrintTo(const BufferCase& c, std::ostream* os) {
  *os << c.name;
}

class TxeLine : public I2cLines, public ::testing::WithParamInterface<BufferCase> {};

TEST_P(TxeLine, NeedsBothItevtenAndItbufen) {
  configure(GetParam().enables);
  w(kCr1, r(kCr1) | 0x100);
  until(kSb);
  r(kSr1);
  w(kDr, 0x78);
  until(kAddr);
  r(kSr1);
  r(kSr2);
  ASSERT_EQ(r(kSr1) & (kTxe | kSb | kAddr | kBtf), kTxe);
  EXPECT_EQ(ev(), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(Enables, TxeLine,
                         ::testing::Values(BufferCase{"itevten", 1u << 9, false},
                                           BufferCase{"itbufen", 1u << 10, false},
                                           BufferCase{"both", 1u << 9 | 1u << 10, true}),
                         [](const ::testing::TestParamInfo<BufferCase>& i) {
                           return std::string(i.param.name);
                         });

// No device answers 0x10: AF. The error line follows it with ITERREN only,
// and writing 0 to AF drops it.
TEST_F(I2cLines, ErrorLineFollowsAfWithIterren) {
  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled ? "ITERREN" : "no ITERREN");
    i2c.reset();
    configure(enabled ? kIterren : 0);
    w(kCr1, r(kCr1) | 0x100);
    until(kSb);
    r(kSr1);
    w(kDr, 0x10);
    until(kAf);
    EXPECT_EQ(er(), enabled);
    EXPECT_FALSE(ev());
    w(kSr1, r(kSr1) & ~kAf);
    EXPECT_FALSE(er());
    w(kCr1, r(kCr1) | 0x200);  // STOP
    while (r(kSr2) & 0x2) scheduler.advance_to(scheduler.next_due());
  }
  EXPECT_EQ(sink.rises[34], 1);
}

}  // namespace
}  // namespace board
