// ADC1: power-up, calibration, conversion times, EOC and DR, continuous
// conversions copied by DMA1 into RAM, a change of channel, and the lazily
// worked-out timeline against a schedule computed by hand.
//
// Clocks as the firmware sets them: 72 MHz core, 9 MHz ADC clock, so one ADC
// cycle is 8 core cycles and 1 us is 72.
#include "board/models/adc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "board/core/diagnostics.h"
#include "board/core/scheduler.h"
#include "board/models/analog_input.h"
#include "board/models/dma.h"
#include "tests/board/models/fakes.h"

namespace board {
namespace {

using testing::FakeBus;
using testing::FakeClocks;

constexpr std::uint32_t kSr = 0x00, kCr1 = 0x04, kCr2 = 0x08, kSmpr1 = 0x0C, kSmpr2 = 0x10,
                        kSqr1 = 0x2C, kSqr2 = 0x30, kSqr3 = 0x34, kDr = 0x4C;
constexpr std::uint32_t kEoc = 0x02, kStrt = 0x10;
constexpr std::uint32_t kAdon = 0x1, kCont = 0x2, kCal = 0x4, kRstcal = 0x8, kDmaBit = 0x100,
                        kAlign = 0x800, kSoftwareTrigger = 0xE0000, kExttrig = 0x100000,
                        kSwstart = 0x400000;
constexpr std::uint32_t kCcr1 = 0x08, kCndtr1 = 0x0C, kCpar1 = 0x10, kCmar1 = 0x14;
constexpr std::uint32_t kValue = FakeBus::kRam + 0x20;  // where the copy goes

class AdcTest : public ::testing::Test {
 protected:
  AdcTest() {
    bus.map(adc, 0x4001'2400, 0x400);
    adc.connect_dma(dma, 1);
  }

  void at(Cycles t) { scheduler.advance_to(t); }
  std::uint32_t sr() { return adc.read(kSr, 4); }
  std::uint32_t cr2() { return adc.read(kCr2, 4); }
  std::uint16_t copied() const { return bus.half(kValue); }

  // The register effects of the firmware's ADC1_Init: channel 10 at 55.5
  // cycles, continuous, copied by DMA1 channel 1 (0x2520, count 1). Powered
  // up at 1000; reset calibration ends at 1048, calibration at 1712, where
  // the conversions start.
  void firmware_init() {
    dma.write(kCcr1, 0x2520, 4);
    dma.write(kCndtr1, 1, 4);
    dma.write(kCpar1, 0x4001'244C, 4);
    dma.write(kCmar1, kValue, 4);
    dma.write(kCcr1, 0x2521, 4);
    adc.write(kCr1, 0, 4);
    adc.write(kCr2, kCont | kSoftwareTrigger, 4);
    adc.write(kSqr1, 0, 4);
    adc.write(kSmpr1, 5, 4);  // SMP10 = 55.5 cycles
    adc.write(kSqr3, 10, 4);
    adc.write(kCr2, adc.read(kCr2, 4) | kDmaBit, 4);
    at(1000);
    adc.write(kCr2, adc.read(kCr2, 4) | kAdon, 4);
    adc.write(kCr2, adc.read(kCr2, 4) | kRstcal, 4);
    while (cr2() & kRstcal) at(scheduler.next_due());
    adc.write(kCr2, adc.read(kCr2, 4) | kCal, 4);
    while (cr2() & kCal) at(scheduler.next_due());
    adc.write(kCr2, adc.read(kCr2, 4) | kExttrig | kSwstart, 4);
  }

  Scheduler scheduler{72'000'000};
  FakeClocks clocks = FakeClocks::board();
  Diagnostics diagnostics;
  FakeBus bus;
  AnalogInput input{scheduler};
  Dma dma{scheduler, clocks, diagnostics, bus};
  Adc adc{scheduler, clocks, diagnostics, input};
};

TEST_F(AdcTest, CalibrationsTakeTheirTimeAfterPowerUp) {
  firmware_init();
  // Reset calibration: 2 ADC cycles after ADON, then 4 cycles: 1000 + 16 + 32.
  // Calibration: 83 cycles from 1048: 1048 + 664.
  EXPECT_EQ(scheduler.now(), 1712u);
  EXPECT_EQ(cr2(), 0x5E0103u & ~kSwstart);  // SWSTART has started the conversion
  adc.write(kCr2, cr2() | kCal, 4);
  at(1712 + 663);
  EXPECT_TRUE(cr2() & kCal);
  at(1712 + 664);
  EXPECT_FALSE(cr2() & kCal);
}

TEST_F(AdcTest, ConversionTimeIsSampleTimePlusTwelveAndAHalfCycles) {
  input.set_code(3, 2222);
  // (sample time + 12.5) ADC cycles of 8 core cycles each.
  const std::pair<std::uint32_t, Cycles> cases[] = {
      {0, 112}, {1, 160}, {2, 208}, {3, 328}, {4, 432}, {5, 544}, {6, 672}, {7, 2016},
  };
  for (const auto& [smp, cycles] : cases) {
    SCOPED_TRACE(smp);
    adc.reset();
    adc.write(kCr2, kAdon, 4);
    at(scheduler.now() + 72);        // tSTAB
    adc.write(kSmpr2, smp << 9, 4);  // SMP3
    adc.write(kSqr3, 3, 4);
    EXPECT_EQ(adc.conversion_cycles(3), cycles);
    const Cycles start = scheduler.now();
    adc.write(kCr2, kAdon | kSoftwareTrigger | kExttrig | kSwstart, 4);
    EXPECT_EQ(sr(), kStrt);
    at(start + cycles - 1);
    EXPECT_EQ(sr() & kEoc, 0u);
    at(start + cycles);
    EXPECT_EQ(sr(), kStrt | kEoc);
    EXPECT_EQ(adc.read(kDr, 4), 2222u);
    EXPECT_EQ(sr(), kStrt);  // reading DR cleared EOC
    at(start + 10 * cycles);
    EXPECT_EQ(sr(), kStrt);  // single mode: one conversion
  }
}

TEST_F(AdcTest, TheFirstAdonOnlyPowersUpAndConversionsWaitForStabilisation) {
  input.set_code(10, 77);
  adc.write(kSqr3, 10, 4);
  adc.write(kCr2, kAdon, 4);
  at(5000);
  EXPECT_EQ(sr(), 0u);        // powered, nothing started
  adc.write(kCr2, kAdon, 4);  // again, nothing else changed: a start
  at(5000 + 112 - 1);
  EXPECT_EQ(sr() & kEoc, 0u);
  at(5000 + 112);  // SMP 0: 14 cycles
  EXPECT_EQ(sr(), kStrt | kEoc);

  adc.reset();
  adc.write(kSqr3, 10, 4);
  adc.write(kCr2, kAdon, 4);  // at 5112: ready at 5184
  adc.write(kCr2, kAdon | kSoftwareTrigger | kExttrig | kSwstart, 4);
  EXPECT_TRUE(cr2() & kSwstart);  // waits for tSTAB
  at(5184);
  EXPECT_FALSE(cr2() & kSwstart);
  at(5184 + 111);
  EXPECT_EQ(sr() & kEoc, 0u);
  at(5184 + 112);
  EXPECT_EQ(adc.read(kDr, 4), 77u);
}

TEST_F(AdcTest, ContinuousConversionsAreCopiedWithoutAnEventForEach) {
  input.set_code(10, 1234);
  firmware_init();
  // First conversion: 1712..2256; the DMA writes 12 cycles later.
  at(2267);
  EXPECT_EQ(copied(), 0u);
  at(2268);
  EXPECT_EQ(copied(), 1234u);
  at(4000);
  // Performance guard: a constant input needs no events while the DMA copies.
  EXPECT_EQ(scheduler.next_due(), kNever) << "performance guard: an event per conversion";
  at(72'000'000);  // one second
  // Conversions ending at 2256 + 544 k up to 72e6 - 12: 132 349 of them.
  EXPECT_EQ(adc.completed(), (72'000'000 - 1712) / 544);
  EXPECT_EQ(dma.read(0x00, 4) & 0x7, 0x7u);
  EXPECT_EQ(dma.transfers(1), 132'349u);
  EXPECT_EQ(dma.read(kCndtr1, 4), 1u);
  EXPECT_EQ(copied(), 1234u);
}

// With noise the copy must not stand still while the input's level does:
// a few conversions into each millisecond, RAM holds that millisecond's code.
TEST_F(AdcTest, ANoisyInputReachesRamEveryNoiseInterval) {
  input.set_code(10, 2048);
  input.set_noise(10, 3.0, 99);
  firmware_init();
  std::vector<std::uint16_t> seen;
  for (Cycles ms = 1; ms <= 40; ++ms) {
    at(ms * 72'000 + 3'000);  // five conversions of 544 cycles into the interval
    EXPECT_EQ(copied(), input.code(10, ms * 72'000)) << "ms " << ms;
    seen.push_back(copied());
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_GT(std::unique(seen.begin(), seen.end()) - seen.begin(), 5) << "the copy varies";
}

TEST_F(AdcTest, EocIsSetFromTheEndOfAConversionUntilTheDmaCopiesIt) {
  input.set_code(10, 555);
  firmware_init();
  at(10'000);  // conversion 15 runs from 9872 to 10416
  EXPECT_EQ(sr() & kEoc, 0u);
  // Performance guard: the next event is the end, so a poll of EOC is
  // fast-forwarded onto it rather than stepped towards it.
  EXPECT_EQ(scheduler.next_due(), 10'416u) << "performance guard: a poll lands on the end";
  at(10'416);
  EXPECT_EQ(sr(), kStrt | kEoc);
  at(10'416 + Dma::kLatency - 1);
  EXPECT_EQ(sr() & kEoc, kEoc);
  at(10'416 + Dma::kLatency);
  EXPECT_EQ(sr() & kEoc, 0u);
  // A read of DR before the copy gets the value and clears EOC.
  at(10'960 + 2);
  EXPECT_EQ(sr() & kEoc, kEoc);
  EXPECT_EQ(adc.read(kDr, 4), 555u);
  EXPECT_EQ(sr() & kEoc, 0u);
  EXPECT_EQ(copied(), 555u);
}

TEST_F(AdcTest, ANewChannelAndSampleTimeRestartTheContinuousConversions) {
  input.set_code(10, 1000);
  input.set_code(11, 777);
  firmware_init();
  at(20'000);
  EXPECT_EQ(copied(), 1000u);
  adc.write(kSmpr1, 5 | (7 << 3), 4);  // SMP11 = 239.5 cycles
  at(20'020);
  adc.write(kSqr3, 11, 4);                          // rank 1 = channel 11: restarts at 20 020
  adc.write(kCr2, cr2() | kExttrig | kSwstart, 4);  // ignored: conversions run
  EXPECT_EQ(sr() & kEoc, 0u);
  EXPECT_EQ(scheduler.next_due(), 20'020u + 2016) << "performance guard: the next end is due";
  at(20'020 + 2016);
  EXPECT_EQ(sr() & kEoc, kEoc);
  EXPECT_EQ(adc.read(kDr, 4), 777u);
  at(20'020 + 2016 + Dma::kLatency - 1);
  EXPECT_EQ(copied(), 1000u);
  at(20'020 + 2016 + Dma::kLatency);
  EXPECT_EQ(copied(), 777u);
  at(20'020 + 2 * 2016 - 1);
  EXPECT_EQ(sr() & kEoc, 0u);
  at(20'020 + 2 * 2016);
  EXPECT_EQ(sr() & kEoc, kEoc);
}

TEST_F(AdcTest, TheCopiedValueFollowsTheInputOnAScheduleWorkedOutByHand) {
  // Conversion k: starts 1712 + 544 k, samples at +444 (55.5 cycles), ends
  // at 2256 + 544 k; its copy lands 12 cycles later.
  input.set_series(10,
                   {{0.0, 100},
                    {50e-6, 200},   // cycle 3600: first sampled by k = 3 (3788)
                    {100e-6, 200},  // no change
                    {150e-6, 300},  // 10800: k = 16 samples at 10860
                    {153e-6, 400},  // 11016..11088: between the samples of 16 and 17
                    {154e-6, 300},
                    {278e-6, 500}},  // 20016: k = 33 samples at 20108
                   InputUnit::kRawCode);
  firmware_init();
  std::vector<std::pair<Cycles, std::uint16_t>> changes;
  std::uint16_t last = copied();
  int events = 0;
  while (scheduler.next_due() <= 30'000) {
    at(scheduler.next_due());
    ++events;
    if (copied() != last) {
      last = copied();
      changes.emplace_back(scheduler.now(), last);
    }
  }
  const std::vector<std::pair<Cycles, std::uint16_t>> expected = {
      {2256 + 12, 100},
      {2256 + 3 * 544 + 12, 200},
      {2256 + 16 * 544 + 12, 300},
      {2256 + 33 * 544 + 12, 500},
  };
  EXPECT_EQ(changes, expected);
  EXPECT_LT(events, 20);  // not one per conversion (51 of them)
  at(30'000);
  dma.read(0x00, 4);
  EXPECT_EQ(dma.transfers(1), 51u);  // ends at 2256 + 544 k with the copy by 30 000
}

TEST_F(AdcTest, FaultsStopCalibrationOrConversions) {
  adc.set_calibration_stuck(true);
  adc.write(kCr2, kAdon, 4);
  at(100);
  adc.write(kCr2, kAdon | kCal, 4);
  at(100'000);
  EXPECT_TRUE(cr2() & kCal);
  adc.set_calibration_stuck(false);
  at(100'000 + 663);
  EXPECT_TRUE(cr2() & kCal);
  at(100'000 + 664);
  EXPECT_FALSE(cr2() & kCal);

  adc.reset();
  input.set_code(10, 42);
  firmware_init();  // conversions from 101 376 (ADON at max(now, 1000))
  const Cycles t0 = scheduler.now();
  at(t0 + 544 + Dma::kLatency);
  EXPECT_EQ(copied(), 42u);
  adc.set_conversion_stuck(true);
  input.set_code(10, 43);
  at(t0 + 100 * 544);
  EXPECT_EQ(sr() & kEoc, 0u);
  EXPECT_EQ(copied(), 42u);
  const Cycles resume = scheduler.now();
  adc.set_conversion_stuck(false);  // the conversions start over
  at(resume + 543);
  EXPECT_EQ(sr() & kEoc, 0u);
  at(resume + 544 + Dma::kLatency);
  EXPECT_EQ(copied(), 43u);
}

TEST_F(AdcTest, LeftAlignmentShiftsTheResult) {
  input.set_code(3, 0xABC);
  adc.write(kCr2, kAdon, 4);
  at(100);
  adc.write(kSqr3, 3, 4);
  adc.write(kCr2, kAdon | kAlign | kSoftwareTrigger | kExttrig | kSwstart, 4);
  at(100 + 112);
  EXPECT_EQ(adc.read(kDr, 4), 0xABC0u);
}

TEST_F(AdcTest, AScannedSequenceSetsEocAtItsEndAndCopiesEveryRank) {
  input.set_code(4, 400);
  input.set_code(7, 700);
  // Two ranks: channel 4 at 1.5 cycles (112), channel 7 at 7.5 cycles (160).
  adc.write(kSmpr2, 1 << 21, 4);
  adc.write(kSqr1, 1 << 20, 4);
  adc.write(kSqr3, 4 | (7 << 5), 4);
  adc.write(kCr1, 0x100, 4);  // SCAN
  adc.write(kCr2, kAdon, 4);
  at(100);
  adc.write(kCr2, kAdon | kSoftwareTrigger | kExttrig | kSwstart, 4);
  at(100 + 112);
  EXPECT_EQ(sr() & kEoc, 0u);  // rank 1 done, the sequence is not
  EXPECT_EQ(adc.peek(kDr), 400u);
  at(100 + 112 + 160);
  EXPECT_EQ(sr() & kEoc, kEoc);
  EXPECT_EQ(adc.read(kDr, 4), 700u);
  at(2000);
  EXPECT_EQ(adc.completed(), 2u);

  // Continuous with DMA into a buffer of two half-words.
  dma.write(kCcr1, 0x05A0, 4);  // 16/16 bits, memory increment, circular
  dma.write(kCndtr1, 2, 4);
  dma.write(kCpar1, 0x4001'244C, 4);
  dma.write(kCmar1, kValue, 4);
  dma.write(kCcr1, 0x05A1, 4);
  adc.write(kCr2, kAdon | kCont | kDmaBit | kSoftwareTrigger | kExttrig | kSwstart, 4);
  at(2000 + 112 + Dma::kLatency);
  EXPECT_EQ(bus.half(kValue), 400u);
  EXPECT_EQ(bus.half(kValue + 2), 0u);
  at(2000 + 272 + Dma::kLatency);
  EXPECT_EQ(bus.half(kValue + 2), 700u);
  EXPECT_EQ(dma.read(0x00, 4) & 0x7, 0x7u);
}

// RM0008, ADC_CR2: a regular conversion starts on SWSTART only with EXTTRIG
// set and EXTSEL = 111 (SWSTART); ADON written 1 again starts one only when
// no other bit of CR2 changes in the same write.
TEST_F(AdcTest, OnlyTheDocumentedTriggersStartAConversion) {
  struct Case {
    const char* what;
    std::uint32_t write;  // CR2, written once ADC1 is on and stable
    bool starts;
  };
  const Case cases[] = {
      {"SWSTART with EXTTRIG and EXTSEL 111", kAdon | kSoftwareTrigger | kExttrig | kSwstart, true},
      {"SWSTART without EXTTRIG", kAdon | kSoftwareTrigger | kSwstart, false},
      {"SWSTART with EXTSEL 110 (an external event)", kAdon | 0xC0000 | kExttrig | kSwstart, false},
      {"SWSTART with EXTSEL 011", kAdon | 0x60000 | kExttrig | kSwstart, false},
      {"ADON again, nothing else", kAdon, true},
      {"ADON again with CONT set in the same write", kAdon | kCont, false},
      {"ADON again with ALIGN set in the same write", kAdon | kAlign, false},
  };
  input.set_code(5, 321);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    adc.reset();
    adc.write(kSqr3, 5, 4);
    adc.write(kCr2, kAdon, 4);
    at(scheduler.now() + 72);  // tSTAB
    const Cycles t = scheduler.now();
    adc.write(kCr2, c.write, 4);
    at(t + 10 * 112);  // ten conversions at 1.5 cycles
    EXPECT_EQ(sr(), c.starts ? kStrt | kEoc : 0u);
    EXPECT_EQ(adc.completed(), c.starts ? 1u : 0u);
  }
}

// RM0008, ADC_SR: EOC and STRT are rc_w0, cleared by writing 0 and left by
// writing 1.
TEST_F(AdcTest, StatusFlagsClearOnAZeroAndStayOnAOne) {
  struct Case {
    std::uint32_t write;
    std::uint32_t after;
  };
  const Case cases[] = {
      {kStrt | kEoc, kStrt | kEoc},  {kStrt, kStrt}, {kEoc, kEoc}, {0, 0},
      {~(kStrt | kEoc) & 0xFFFF, 0},
  };
  input.set_code(5, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write);
    adc.reset();
    adc.write(kSqr3, 5, 4);
    adc.write(kCr2, kAdon, 4);
    at(scheduler.now() + 72);
    adc.write(kCr2, kAdon | kSoftwareTrigger | kExttrig | kSwstart, 4);
    at(scheduler.now() + 112);
    ASSERT_EQ(sr(), kStrt | kEoc);
    adc.write(kSr, c.write, 4);
    EXPECT_EQ(sr(), c.after);
  }
}

// RM0008, ADC_SMPR1/SMPR2: three bits per channel, SMP0-SMP9 from bit 0 of
// SMPR2, SMP10-SMP17 from bit 0 of SMPR1. Code 7 (239.5 cycles) in one
// field makes that channel's conversion 252 ADC cycles, 2016 core cycles;
// every other channel keeps 1.5 cycles (112).
TEST_F(AdcTest, EachChannelTakesItsOwnSampleTimeField) {
  struct Case {
    int channel;
    std::uint32_t smpr1, smpr2;
  };
  const Case cases[] = {
      {0, 0, 7u << 0},  {1, 0, 7u << 3},   {9, 0, 7u << 27},  {10, 7u << 0, 0},
      {11, 7u << 3, 0}, {16, 7u << 18, 0}, {17, 7u << 21, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    adc.reset();
    adc.write(kSmpr1, c.smpr1, 4);
    adc.write(kSmpr2, c.smpr2, 4);
    for (int ch = 0; ch < AnalogInput::kChannels; ++ch) {
      EXPECT_EQ(adc.conversion_cycles(ch), ch == c.channel ? 2016u : 112u) << "channel " << ch;
    }
  }
}

// RM0008, ADC_SQR1-3: SQ1-SQ6 in SQR3, SQ7-SQ12 in SQR2, SQ13-SQ16 in SQR1,
// five bits each from bit 0; L (SQR1 bits 23:20) is the length minus one.
// A scan of all sixteen ranks copied by DMA into sixteen half-words lands
// each rank's channel in its own place; without SCAN only SQ1 is converted.
TEST_F(AdcTest, SixteenRanksComeFromTheirSequenceRegisters) {
  // Rank k (0-based) converts channel kChannels[k]; channel c reads 100 + c.
  constexpr int kChannels[16] = {3, 17, 0, 9, 12, 5, 16, 1, 14, 7, 11, 2, 15, 8, 6, 13};
  for (int c = 0; c < AnalogInput::kChannels; ++c) input.set_code(c, 100 + c);
  std::uint32_t sqr[3] = {0, 0, 0};  // SQR1, SQR2, SQR3
  for (int k = 0; k < 16; ++k) {
    const auto ch = static_cast<std::uint32_t>(kChannels[k]);
    if (k < 6) {
      sqr[2] |= ch << (5 * k);
    } else if (k < 12) {
      sqr[1] |= ch << (5 * (k - 6));
    } else {
      sqr[0] |= ch << (5 * (k - 12));
    }
  }
  sqr[0] |= 15u << 20;  // L = 16 conversions
  struct Case {
    bool scan;
    int converted;
  };
  for (const Case& c : {Case{true, 16}, Case{false, 1}}) {
    SCOPED_TRACE(c.scan ? "scan" : "no scan");
    adc.reset();
    dma.reset();
    for (std::size_t i = 0; i < 64; ++i) bus.ram[0x20 + i] = 0;
    dma.write(kCcr1, 0x0580, 4);  // 16/16 bits, memory increment, one block
    dma.write(kCndtr1, 16, 4);
    dma.write(kCpar1, 0x4001'244C, 4);
    dma.write(kCmar1, kValue, 4);
    dma.write(kCcr1, 0x0581, 4);
    adc.write(kSqr1, sqr[0], 4);
    adc.write(kSqr2, sqr[1], 4);
    adc.write(kSqr3, sqr[2], 4);
    adc.write(kCr1, c.scan ? 0x100 : 0, 4);
    adc.write(kCr2, kAdon | kDmaBit, 4);
    at(scheduler.now() + 72);
    adc.write(kCr2, kAdon | kDmaBit | kSoftwareTrigger | kExttrig | kSwstart, 4);
    at(scheduler.now() + 17 * 112 + Dma::kLatency);
    for (int k = 0; k < 16; ++k) {
      EXPECT_EQ(bus.half(kValue + 2 * static_cast<std::uint32_t>(k)),
                k < c.converted ? 100 + kChannels[k] : 0)
          << "rank " << k + 1;
    }
    EXPECT_EQ(adc.completed(), static_cast<std::uint64_t>(c.converted));
  }
}

}  // namespace
}  // namespace board
