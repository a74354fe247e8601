// USART: bit times from BRR and the bus clock, frames, the flags and their
// clearing sequences, the interrupt line and DMA requests.
#include "board/models/usart.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "board/core/diagnostics.h"
#include "board/core/scheduler.h"
#include "board/models/dma.h"
#include "tests/board/models/fakes.h"

namespace board {
namespace {

using testing::FakeBus;
using testing::FakeClocks;

constexpr std::uint32_t kSr = 0x00, kDr = 0x04, kBrr = 0x08, kCr1 = 0x0C, kCr2 = 0x10, kCr3 = 0x14;
constexpr std::uint32_t kUe = 1u << 13, kM = 1u << 12, kPce = 1u << 10, kPs = 1u << 9,
                        kTxeie = 1u << 7, kTcie = 1u << 6, kRxneie = 1u << 5, kIdleie = 1u << 4,
                        kTe = 1u << 3, kRe = 1u << 2;
constexpr std::uint32_t kTxe = 1u << 7, kTc = 1u << 6, kRxne = 1u << 5, kIdle = 1u << 4,
                        kOre = 1u << 3, kFe = 1u << 1, kPe = 1u << 0;
// 115200 baud from 72 MHz: USARTDIV 39.0625, a bit of 625 cycles.
constexpr std::uint32_t kBrr115200At72MHz = 0x271;
constexpr Cycles kBit = 625;

class Line final : public IrqSink {
 public:
  int rises = 0;
  void pulse_line(int) override { ++rises; }

 private:
  void line_rose(int) override { ++rises; }
};

class UsartTest : public ::testing::Test {
 protected:
  UsartTest() {
    usart.connect_irq(IrqLine(nvic, 37));
    usart.on_transmit([this](const SerialFrame& f) { sent.push_back(f); });
    usart.write(kBrr, kBrr115200At72MHz, 4);
  }
  void run(Cycles n) { scheduler.advance_to(scheduler.now() + n); }
  bool line() const { return nvic.line(37); }

  Scheduler scheduler{72'000'000};
  FakeClocks clocks = FakeClocks::board();
  Diagnostics diagnostics;
  Line nvic;
  Usart usart{scheduler, clocks, diagnostics, "USART1", Usart::Bus::kApb2};
  std::vector<SerialFrame> sent;
};

TEST_F(UsartTest, ResetValuesAreTheManuals) {
  Usart fresh{scheduler, clocks, diagnostics, "USART2", Usart::Bus::kApb1};
  // SR: TXE and TC set (0x00C0); the others 0.
  EXPECT_EQ(fresh.read(kSr, 4), 0xC0u);
  for (std::uint32_t o : {kDr, kBrr, kCr1, kCr2, kCr3, 0x18u}) EXPECT_EQ(fresh.read(o, 4), 0u) << o;
}

// A frame is a start bit, the data bits and the stop bits, each BRR cycles
// of the bus clock.
TEST(UsartFrame, TakesItsBitsAtTheBusClock) {
  struct Case {
    std::uint32_t brr, cr1, cr2;
    Usart::Bus bus;
    Cycles cycles;
  } cases[] = {
      {0x271, 0, 0, Usart::Bus::kApb2, 6250},         // 8N1: 10 bits of 625
      {0x271, kM, 0, Usart::Bus::kApb2, 6875},        // 9 data bits: 11
      {0x271, 0, 2u << 12, Usart::Bus::kApb2, 6875},  // 2 stop bits: 11
      {0x271, 0, 1u << 12, Usart::Bus::kApb2, 5938},  // 0.5 stop: 9.5, up
      {0x271, 0, 3u << 12, Usart::Bus::kApb2, 6563},  // 1.5 stop: 10.5, up
      {0x138, 0, 0, Usart::Bus::kApb1, 6240},         // 36 MHz APB1: 312 x 2 a bit
      {0x1D4C, 0, 0, Usart::Bus::kApb2, 75000},       // 9600 baud: 7500 a bit
      {0x0F, 0, 0, Usart::Bus::kApb2, 0},             // USARTDIV below 1
  };
  for (const Case& c : cases) {
    Scheduler scheduler{72'000'000};
    FakeClocks clocks = FakeClocks::board();
    Diagnostics diagnostics;
    Usart u{scheduler, clocks, diagnostics, "U", c.bus};
    u.write(kBrr, c.brr, 4);
    u.write(kCr2, c.cr2, 4);
    u.write(kCr1, c.cr1, 4);
    EXPECT_EQ(u.frame_cycles(), c.cycles) << std::hex << c.brr << " " << c.cr1 << " " << c.cr2;
  }
}

TEST_F(UsartTest, SendsAnIdleFrameThenEachByteAndSetsTcWhenTheLastEnds) {
  usart.write(kCr1, kUe | kTe, 4);
  // As a driver does: wait for TXE (this read sees TC, set from reset), then
  // write DR, which clears TC.
  ASSERT_TRUE(usart.read(kSr, 4) & kTxe);
  usart.write(kDr, 'H', 4);
  // The idle frame holds the shift register: H waits in DR.
  EXPECT_EQ(usart.read(kSr, 4) & (kTxe | kTc), 0u);
  run(10 * kBit);
  EXPECT_EQ(usart.read(kSr, 4) & kTxe, kTxe);  // H moved to the shift register
  usart.write(kDr, 'i', 4);
  EXPECT_EQ(usart.read(kSr, 4) & kTxe, 0u);
  run(10 * kBit);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data, 'H');
  EXPECT_EQ(sent[0].at, 20 * kBit);
  EXPECT_EQ(usart.read(kSr, 4) & kTc, 0u);  // i is under way
  run(10 * kBit);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].data, 'i');
  EXPECT_EQ(sent[1].at, 30 * kBit);
  EXPECT_EQ(usart.read(kSr, 4) & (kTxe | kTc), kTxe | kTc);
}

TEST_F(UsartTest, TcClearsByReadingSrThenWritingDrOrByWritingZero) {
  usart.write(kCr1, kUe | kTe, 4);
  run(10 * kBit);
  ASSERT_TRUE(usart.peek(kSr) & kTc);
  // A write of DR with no read of SR before it leaves TC set.
  usart.write(kDr, 'a', 4);
  EXPECT_TRUE(usart.peek(kSr) & kTc);
  run(10 * kBit);
  // The sequence: SR read (TC seen), then DR.
  ASSERT_TRUE(usart.read(kSr, 4) & kTc);
  usart.write(kDr, 'b', 4);
  EXPECT_FALSE(usart.peek(kSr) & kTc);
  run(10 * kBit);
  ASSERT_TRUE(usart.peek(kSr) & kTc);
  usart.write(kSr, ~kTc & 0x3FF, 4);  // rc_w0
  EXPECT_EQ(usart.peek(kSr) & (kTc | kTxe), kTxe);
}

TEST_F(UsartTest, ParityTakesTheLastDataBitsPlace) {
  struct Case {
    std::uint32_t cr1;
    std::uint16_t written, wire;
  } cases[] = {
      {kPce, 0x41, 0x41},         // even, 7 bits 1000001: two ones, parity 0
      {kPce, 0x43, 0xC3},         // even, three ones: parity 1
      {kPce | kPs, 0x41, 0xC1},   // odd: parity 1
      {kPce | kPs, 0xC3, 0x43},   // odd, the written bit 7 replaced: parity 0
      {kPce | kM, 0x1FF, 0x0FF},  // 9 bits: 8 data of eight ones, even: 0
      {kM, 0x1A5, 0x1A5},         // 9 data bits, no parity
      {0, 0x1A5, 0xA5},           // 8 data bits keep the low 8
  };
  for (const Case& c : cases) {
    sent.clear();
    usart.reset();
    usart.write(kBrr, kBrr115200At72MHz, 4);
    usart.write(kCr1, kUe | kTe | c.cr1, 4);
    usart.write(kDr, c.written, 4);
    run(30 * kBit);
    ASSERT_EQ(sent.size(), 1u) << std::hex << c.cr1 << " " << c.written;
    EXPECT_EQ(sent[0].data, c.wire) << std::hex << c.cr1 << " " << c.written;
  }
}

TEST_F(UsartTest, ReceivesAFrameAfterItsTimeAndReadingDrTakesIt) {
  usart.write(kCr1, kUe | kRe | kRxneie, 4);
  usart.receive('x');
  run(10 * kBit - 1);
  EXPECT_FALSE(usart.read(kSr, 4) & kRxne);
  EXPECT_FALSE(line());
  run(1);
  EXPECT_TRUE(usart.read(kSr, 4) & kRxne);
  EXPECT_TRUE(line());
  EXPECT_EQ(usart.read(kDr, 4), static_cast<std::uint32_t>('x'));
  EXPECT_FALSE(usart.peek(kSr) & kRxne);
  EXPECT_FALSE(line());
}

TEST_F(UsartTest, ABytesArrivingWhileRxneIsSetIsLostAsAnOverrun) {
  usart.write(kCr1, kUe | kRe, 4);
  usart.receive('1');
  usart.receive('2');
  run(20 * kBit);
  const std::uint32_t sr = usart.read(kSr, 4);
  EXPECT_EQ(sr & (kRxne | kOre), kRxne | kOre);
  EXPECT_EQ(usart.read(kDr, 4), static_cast<std::uint32_t>('1'));
  // SR then DR cleared ORE with RXNE.
  EXPECT_EQ(usart.peek(kSr) & (kRxne | kOre), 0u);
}

TEST_F(UsartTest, IdleComesAFrameAfterTheLastReceptionOnceUntilTheNext) {
  usart.write(kCr1, kUe | kRe | kIdleie, 4);
  usart.receive('a');
  run(10 * kBit);
  (void)usart.read(kDr, 4);
  run(10 * kBit - 1);
  EXPECT_FALSE(usart.peek(kSr) & kIdle);
  run(1);
  EXPECT_TRUE(usart.peek(kSr) & kIdle);
  EXPECT_TRUE(line());
  (void)usart.read(kSr, 4);
  (void)usart.read(kDr, 4);
  EXPECT_FALSE(usart.peek(kSr) & kIdle);
  run(100 * kBit);
  EXPECT_FALSE(usart.peek(kSr) & kIdle);  // no new idle line without a byte
}

TEST_F(UsartTest, FramingAndParityErrorsComeWithTheirByteAndClearBySrThenDr) {
  usart.write(kCr1, kUe | kRe, 4);
  usart.receive('e', true, true);
  run(10 * kBit);
  EXPECT_EQ(usart.read(kSr, 4) & (kFe | kPe | kRxne), kFe | kPe | kRxne);
  (void)usart.read(kDr, 4);
  EXPECT_EQ(usart.peek(kSr) & (kFe | kPe), 0u);
  // DR alone does not clear them.
  usart.receive('f', true);
  run(10 * kBit);
  (void)usart.read(kDr, 4);
  EXPECT_TRUE(usart.peek(kSr) & kFe);
}

TEST_F(UsartTest, TheLineFollowsEachEnabledFlag) {
  usart.write(kCr1, kUe | kTe | kTxeie, 4);
  EXPECT_TRUE(line());  // TXE is set from reset
  usart.write(kDr, 'z', 4);
  EXPECT_FALSE(line());
  usart.write(kCr1, kUe | kTe | kTcie, 4);
  run(20 * kBit);
  EXPECT_TRUE(line());  // TC
  usart.write(kSr, ~kTc & 0x3FF, 4);
  EXPECT_FALSE(line());
}

TEST_F(UsartTest, BytesGivenBeforeTheReceiverIsOnWaitForIt) {
  usart.receive('w');
  run(50 * kBit);
  EXPECT_FALSE(usart.peek(kSr) & kRxne);
  usart.write(kCr1, kUe | kRe, 4);
  run(10 * kBit);
  EXPECT_EQ(usart.read(kDr, 4), static_cast<std::uint32_t>('w'));
}

// DMA: USART1's TX request on channel 4 moves a string from RAM to DR; RX
// on channel 5 moves received bytes to RAM.
TEST(UsartDma, SendsAndReceivesThroughItsChannels) {
  Scheduler scheduler{72'000'000};
  FakeClocks clocks = FakeClocks::board();
  Diagnostics diagnostics;
  FakeBus bus;
  Dma dma{scheduler, clocks, diagnostics, bus};
  Usart usart{scheduler, clocks, diagnostics, "USART1", Usart::Bus::kApb2};
  bus.map(usart, 0x4001'3800, 0x400);
  usart.connect_dma(dma, 4, 5);
  std::vector<std::uint16_t> sent;
  usart.on_transmit([&](const SerialFrame& f) { sent.push_back(f.data); });
  bus.ram[0] = 'o';
  bus.ram[1] = 'k';
  bus.ram[2] = '!';
  usart.write(kBrr, kBrr115200At72MHz, 4);
  usart.write(kCr1, kUe | kTe | kRe, 4);
  usart.write(kCr3, (1u << 7) | (1u << 6), 4);  // DMAT, DMAR
  // Channel 4: memory to peripheral, byte sizes, memory increments, 3 bytes.
  constexpr std::uint32_t kCh4 = 0x08 + 3 * 0x14, kCh5 = 0x08 + 4 * 0x14;
  dma.write(kCh4 + 4, 3, 4);
  dma.write(kCh4 + 8, 0x4001'3804, 4);
  dma.write(kCh4 + 12, FakeBus::kRam, 4);
  dma.write(kCh4, (1u << 7) | (1u << 4) | 1u, 4);
  // Channel 5: peripheral to memory, 2 bytes to RAM + 0x10.
  dma.write(kCh5 + 4, 2, 4);
  dma.write(kCh5 + 8, 0x4001'3804, 4);
  dma.write(kCh5 + 12, FakeBus::kRam + 0x10, 4);
  dma.write(kCh5, (1u << 7) | 1u, 4);
  usart.receive('A');
  usart.receive('B');
  scheduler.advance_to(50 * kBit);
  EXPECT_EQ(sent, (std::vector<std::uint16_t>{'o', 'k', '!'}));
  EXPECT_EQ(bus.ram[0x10], 'A');
  EXPECT_EQ(bus.ram[0x11], 'B');
  EXPECT_EQ(usart.peek(kSr) & (kRxne | kOre), 0u);
  EXPECT_EQ(dma.read(0x0C + 3 * 0x14, 4), 0u);  // CNDTR4 ran out
}

}  // namespace
}  // namespace board
