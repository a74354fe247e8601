// From reset to main: the clock tree, the flash interface, the vector table
// offset, the static data, and the five driver calls that main makes first.
#include <algorithm>

#include "fixture.h"

namespace fwtest {
namespace {

struct Field {
  const char* name;
  std::uint32_t address;
  std::uint32_t mask;
  std::uint32_t value;
};

class StartUp : public Firmware {};

TEST_F(StartUp, ClockTreeRunsAt72MHzWhenMainIsEntered) {
  run_to("main");
  const Field fields[] = {
      {"CR HSEON, HSERDY", kRccCr, 0x3u << 16, 0x3u << 16},
      {"CR PLLON, PLLRDY", kRccCr, 0x3u << 24, 0x3u << 24},
      {"CFGR SWS = PLL", kRccCfgr, 0x3u << 2, 0x2u << 2},
      {"CFGR SW = PLL", kRccCfgr, 0x3u << 0, 0x2u << 0},
      {"CFGR HPRE = /1", kRccCfgr, 0xFu << 4, 0},
      {"CFGR PPRE1 = /2", kRccCfgr, 0x7u << 8, 0x4u << 8},
      {"CFGR PPRE2 = /1", kRccCfgr, 0x7u << 11, 0},
      {"CFGR PLLSRC = HSE", kRccCfgr, 1u << 16, 1u << 16},
      {"CFGR PLLXTPRE = HSE undivided", kRccCfgr, 1u << 17, 0},
      {"CFGR PLLMUL = x9", kRccCfgr, 0xFu << 18, 0x7u << 18},
      {"FLASH ACR LATENCY = 2", kFlashAcr, 0x7u, 2},
      {"FLASH ACR PRFTBE", kFlashAcr, 1u << 4, 1u << 4},
      {"SCB VTOR", kScbVtor, 0xFFFF'FFFFu, 0x0800'0000},
  };
  for (const Field& f : fields) {
    EXPECT_EQ(peek(f.address) & f.mask, f.value) << f.name;
  }
  EXPECT_EQ(h.u32("SystemCoreClock"), 72'000'000u);
  const board::ClockFrequencies fq = b.clocks().frequencies();
  EXPECT_EQ(fq.hclk, 72'000'000u);
  EXPECT_EQ(fq.pclk1, 36'000'000u);
  EXPECT_EQ(fq.pclk2, 72'000'000u);
  EXPECT_EQ(b.scheduler().hz(), 72'000'000u);
}

TEST_F(StartUp, AdcClockIsAnEighthOfPclk2AfterAdc1Init) {
  run_to("I2C_Configuration");
  EXPECT_EQ(peek(kRccCfgr) & (0x3u << 14), 0x3u << 14) << "ADCPRE = /8";
  EXPECT_EQ(b.clocks().frequencies().adcclk, 9'000'000u);
}

TEST_F(StartUp, DataIsCopiedAndBssZeroedBeforeMain) {
  // RAM holds garbage at power-up; the start-up code must not rely on zeros.
  const std::vector<std::uint8_t> garbage(board::kRamSize, 0xA5);
  ASSERT_TRUE(b.write_memory(board::kRamBase, garbage.data(), garbage.size()));
  run_to("main");

  const std::uint32_t sdata = h.address("_sdata"), edata = h.address("_edata");
  const std::uint32_t sbss = h.address("_sbss"), ebss = h.address("_ebss");
  ASSERT_LT(sdata, edata);
  ASSERT_LT(sbss, ebss);
  // The load image of .data in the ELF file, at its run-time address.
  std::vector<std::uint8_t> image;
  for (const auto& seg : b.image().segments) {
    if (seg.virtual_address <= sdata && sdata - seg.virtual_address < seg.bytes.size()) {
      const auto from = seg.bytes.begin() + (sdata - seg.virtual_address);
      image.assign(from, from + (edata - sdata));
    }
  }
  ASSERT_EQ(image.size(), edata - sdata) << "no load image of .data in the ELF file";
  EXPECT_EQ(h.read_bytes(sdata, edata - sdata), image);
  EXPECT_EQ(h.bytes("F16x16", 160), elf_bytes(h, "F16x16", 160));
  EXPECT_EQ(h.bytes("BMP1", 1024), elf_bytes(h, "BMP1", 1024));

  const std::vector<std::uint8_t> bss = h.read_bytes(sbss, ebss - sbss);
  EXPECT_TRUE(std::all_of(bss.begin(), bss.end(), [](std::uint8_t v) { return v == 0; }))
      << ".bss is not zero";
  EXPECT_EQ(h.f32("ADC_ConvertedValueLocal"), 0.0f);
  EXPECT_EQ(h.u16("ADC_ConvertedValue"), 0u);
}

TEST_F(StartUp, FiveDriverCallsRunOnceInOrderBeforeAnyDelay) {
  // Up to the second pass of the loop: the start-up is long over by then.
  const std::vector<Hit> hits =
      run_collecting({"main", "DelayInit", "ADC1_Init", "I2C_Configuration", "OLED_Init",
                      "LED_GPIO_Config", "DelayUs", "DelayMs", "DelayS"},
                     "Get_Adc_Average", 2, 220.0);

  std::vector<std::string> drivers;
  for (const Hit& hit : hits) {
    if (hit.function == "main" || hit.function == "DelayInit" || hit.function == "ADC1_Init" ||
        hit.function == "I2C_Configuration" || hit.function == "OLED_Init" ||
        hit.function == "LED_GPIO_Config") {
      drivers.push_back(hit.function);
    }
  }
  const std::vector<std::string> expected = {
      "main", "DelayInit", "ADC1_Init", "I2C_Configuration", "OLED_Init", "LED_GPIO_Config"};
  EXPECT_EQ(drivers, expected);

  // No wait is asked for before DelayInit has set the factors.
  const auto first_delay = std::find_if(hits.begin(), hits.end(), [](const Hit& hit) {
    return hit.function.rfind("Delay", 0) == 0 && hit.function != "DelayInit";
  });
  const auto init = std::find_if(hits.begin(), hits.end(),
                                 [](const Hit& hit) { return hit.function == "DelayInit"; });
  ASSERT_NE(first_delay, hits.end());
  ASSERT_NE(init, hits.end());
  EXPECT_LT(init - hits.begin(), first_delay - hits.begin());
  // The loop's first reading comes after the last driver call.
  const auto reading = std::find_if(
      hits.begin(), hits.end(), [](const Hit& hit) { return hit.function == "Get_Adc_Average"; });
  const auto leds = std::find_if(hits.begin(), hits.end(),
                                 [](const Hit& hit) { return hit.function == "LED_GPIO_Config"; });
  ASSERT_NE(leds, hits.end());
  EXPECT_LT(leds - hits.begin(), reading - hits.begin());
}

}  // namespace
}  // namespace fwtest
