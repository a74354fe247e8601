// ADC1 on PC0 with its DMA copy, and the polled readings and their average.
#include "fixture.h"

namespace fwtest {
namespace {

constexpr std::uint64_t kMs = 1'000'000;  // ns
// A polled reading: a conversion of 252 ADC cycles at 9 MHz (28 us) plus the
// polls around it.
constexpr std::uint64_t kReadingNs = 60'000;

class Adc : public Firmware {
 protected:
  // Stopped right after ADC1_Init: DelayInit and ADC1_Init have run.
  void SetUp() override { run_to("I2C_Configuration"); }

  std::uint32_t adc(std::uint32_t offset) { return vm.adc1().peek(offset); }
  std::uint16_t copy() { return h.u16("ADC_ConvertedValue"); }
  void wait_us(std::uint32_t us) { h.call("DelayUs", {us}); }
};

struct Field {
  const char* name;
  std::uint32_t value;
  std::uint32_t mask;
  std::uint32_t expected;
};

TEST_F(Adc, RegistersAfterAdc1Init) {
  const Field fields[] = {
      {"CR2 ADON", adc(kAdcCr2), 1u << 0, 1u << 0},
      {"CR2 CONT", adc(kAdcCr2), 1u << 1, 1u << 1},
      {"CR2 CAL, RSTCAL done", adc(kAdcCr2), 3u << 2, 0},
      {"CR2 DMA", adc(kAdcCr2), 1u << 8, 1u << 8},
      {"CR2 ALIGN right", adc(kAdcCr2), 1u << 11, 0},
      {"CR2 EXTSEL software", adc(kAdcCr2), 7u << 17, 7u << 17},
      {"CR2 EXTTRIG", adc(kAdcCr2), 1u << 20, 1u << 20},
      {"CR2 no injected trigger, no temperature sensor", adc(kAdcCr2), 0x00A0'F000u, 0},
      {"CR1 (no scan, independent, no interrupts)", adc(kAdcCr1), 0xFFFF'FFFFu, 0},
      {"SQR1 L = one conversion", adc(kAdcSqr1), 0xFu << 20, 0},
      {"SQR3 SQ1 = channel 10", adc(kAdcSqr3), 0x1Fu, 10},
      {"SMPR1 SMP10 = 55.5 cycles", adc(kAdcSmpr1), 0x7u, 5},
      {"RCC CFGR ADCPRE = /8", peek(kRccCfgr), 3u << 14, 3u << 14},
      {"RCC AHBENR DMA1EN", peek(kRccAhbenr), 1u << 0, 1u << 0},
      {"RCC APB2ENR ADC1EN, IOPCEN", peek(kRccApb2enr), 0x210, 0x210},
      {"DMA CCR1", peek(kDmaCcr1), 0xFFFF'FFFFu, 0x2520u | 1u},
      {"DMA CNDTR1", peek(kDmaCndtr1), 0xFFFF'FFFFu, 1},
      {"DMA CPAR1", peek(kDmaCpar1), 0xFFFF'FFFFu, 0x4001'244C},
      {"DMA CMAR1", peek(kDmaCmar1), 0xFFFF'FFFFu, h.address("ADC_ConvertedValue")},
      // PC0 analog input; PC1..PC7 still the reset's floating inputs.
      {"GPIOC CRL", peek(kGpioC + kGpioCrl), 0xFFFF'FFFFu, 0x4444'4440},
  };
  for (const Field& f : fields) {
    EXPECT_EQ(f.value & f.mask, f.expected) << f.name << ": 0x" << std::hex << f.value;
  }
  EXPECT_EQ(vm.gpio().mode('C', 0).kind, board::PinKind::kAnalog);
  EXPECT_FALSE(b.scb().irq_enabled(11)) << "DMA1 channel 1 interrupt";
  EXPECT_FALSE(b.scb().irq_enabled(18)) << "ADC1_2 interrupt";
}

TEST(AdcCopy, IsZeroUntilTheFirstCopyThenFollowsTheInput) {
  board::Harness h(kElf);
  h.voltmeter().input().set_code(1234);
  h.run_to("ADC1_Init");
  EXPECT_EQ(h.u16("ADC_ConvertedValue"), 0u);
  // ADC1_Init returns right after it starts the first conversion, which takes
  // 55.5 + 12.5 ADC cycles (7.6 us): nothing has been copied yet.
  h.run_to("I2C_Configuration");
  EXPECT_EQ(h.voltmeter().dma1().transfers(1), 0u);
  EXPECT_EQ(h.u16("ADC_ConvertedValue"), 0u) << "a value before the first copy";

  for (const std::uint16_t code : {1234, 3000, 4095, 0, 1}) {
    h.voltmeter().input().set_code(code);
    h.call("DelayUs", {20});  // a conversion of 55.5 + 12.5 cycles takes 7.6 us
    EXPECT_EQ(h.u16("ADC_ConvertedValue"), code);
  }
  EXPECT_GT(h.voltmeter().dma1().transfers(1), 5u);
}

TEST_F(Adc, AverageOfNoReadingsIsZeroAtOnce) {
  vm.input().set_code(3000);
  const board::Cycles c0 = now_cycles();
  const std::uint64_t m0 = b.counters().mmio_accesses;
  EXPECT_EQ(h.call("Get_Adc_Average", {10, 0}), 0u);
  EXPECT_EQ(b.counters().mmio_accesses - m0, 0u) << "no conversion";
  EXPECT_LT(now_cycles() - c0, 100u) << "no pause";
  EXPECT_EQ(adc(kAdcSmpr1) & 7u, 5u) << "the channel's sample time is untouched";
}

TEST_F(Adc, EveryReadingIsFollowedByItsFiveMillisecondPause) {
  struct Case {
    std::uint8_t times;
    std::uint16_t code;
  };
  for (const Case c : {Case{1, 777}, Case{10, 2048}, Case{255, 4095}}) {
    SCOPED_TRACE(static_cast<int>(c.times));
    vm.input().set_code(c.code);
    const std::uint64_t t0 = now_ns();
    std::uint32_t mean = 0;
    const std::vector<Hit> hits =
        call_collecting("Get_Adc_Average", {10, c.times}, {"Get_Adc", "DelayMs"}, 2.0, &mean);
    const std::uint64_t t1 = now_ns();
    EXPECT_EQ(mean, c.code);
    ASSERT_EQ(hits.size(), 2u * c.times);
    for (std::size_t i = 0; i < hits.size(); i += 2) {
      EXPECT_EQ(hits[i].function, "Get_Adc");
      EXPECT_EQ(hits[i].args[0], 10u);
      EXPECT_EQ(hits[i + 1].function, "DelayMs");
      EXPECT_EQ(hits[i + 1].args[0], 5u);
      if (i + 2 < hits.size()) {
        EXPECT_GE(hits[i + 2].ns - hits[i].ns, 5 * kMs);
        EXPECT_LE(hits[i + 2].ns - hits[i].ns, 5 * kMs + kReadingNs);
      }
    }
    // The last pause too: the call ends 5 ms after its last reading.
    EXPECT_GE(t1 - hits.back().ns, 5 * kMs);
    EXPECT_LE(t1 - hits.back().ns, 5 * kMs + kReadingNs);
    EXPECT_GE(t1 - t0, c.times * 5 * kMs);
    EXPECT_LE(t1 - t0, c.times * (5 * kMs + kReadingNs));
  }
}

TEST_F(Adc, MeanOfChangingReadingsIsTruncated) {
  // The input changes between the first and the second reading (they are
  // 5 ms apart); every reading after the first sees the second value.
  struct Case {
    double first;
    double rest;
    std::uint32_t mean;  // (first + 9 rest) / 10, truncated
  };
  const Case cases[] = {
      {1009, 0, 100},   // 100.9: the mean is truncated, not rounded
      {100, 101, 100},  // 1009 again, the other way round
      {4095, 4094, 4094},
      {0, 1, 0},
  };
  for (const Case& c : cases) {
    const double t = h.seconds();
    vm.input().set_series({{0.0, c.first}, {t + 0.0025, c.rest}}, board::InputUnit::kRawCode);
    EXPECT_EQ(h.call("Get_Adc_Average", {10, 10}), c.mean) << c.first << " then 9 x " << c.rest;
  }
}

TEST_F(Adc, AnotherChannelTakesOverTheConversionsAndTheCopy) {
  vm.input().set_code(10, 1234);
  vm.input().set_code(11, 777);
  wait_us(20);
  EXPECT_EQ(copy(), 1234u);

  EXPECT_EQ(h.call("Get_Adc_Average", {11, 1}), 777u);
  wait_us(100);
  EXPECT_EQ(copy(), 777u) << "the continuous conversions follow channel 11";
  EXPECT_EQ(adc(kAdcSqr3) & 0x1F, 11u);
  EXPECT_EQ((adc(kAdcSmpr1) >> 3) & 7u, 7u) << "channel 11 sampled for 239.5 cycles";

  EXPECT_EQ(h.call("Get_Adc_Average", {10, 1}), 1234u);
  wait_us(100);
  EXPECT_EQ(copy(), 1234u);
  EXPECT_EQ(adc(kAdcSqr3) & 0x1F, 10u);
}

TEST_F(Adc, FirstReadingLengthensTheSamplingOfTheContinuousConversions) {
  // 55.5 + 12.5 = 68 ADC cycles of 8 core cycles, then 239.5 + 12.5 = 252.
  EXPECT_EQ(vm.adc1().conversion_cycles(10), 68u * 8);
  vm.input().set_code(2000);
  EXPECT_EQ(h.call("Get_Adc_Average", {10, 1}), 2000u);
  EXPECT_EQ(adc(kAdcSmpr1) & 7u, 7u);
  EXPECT_EQ(vm.adc1().conversion_cycles(10), 252u * 8);
  vm.input().set_code(2001);
  wait_us(60);
  EXPECT_EQ(copy(), 2001u) << "the copy still follows PC0";
}

}  // namespace
}  // namespace fwtest
