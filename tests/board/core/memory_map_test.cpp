// The part's memory map the board names unmodelled accesses by: addresses
// from the reference manual's register boundary table (STM32F103,
// high-density line) and the Cortex-M3's private peripheral bus.
#include "board/core/memory_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

#include "board/core/format.h"

namespace {

struct Lookup {
  std::uint32_t addr;
  const char* name;
  std::uint32_t base, end;
};

void PrintTo(const Lookup& c, std::ostream* os) {
  *os << board::hex(c.addr) << " in " << c.name << " (" << board::hex(c.base) << "-"
      << board::hex(c.end) << ")";
}

class MemoryMap : public ::testing::TestWithParam<Lookup> {};

TEST_P(MemoryMap, NamesTheRegionAnAddressLiesIn) {
  const Lookup& c = GetParam();
  const board::MapRegion* r = board::memory_region(c.addr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->name, c.name);
  EXPECT_EQ(r->base, c.base);
  EXPECT_EQ(r->end, c.end);
}

const Lookup kLookups[] = {
    // USART1: first byte, BRR, last byte; the neighbours either side.
    {0x4001'3800, "USART1", 0x4001'3800, 0x4001'3BFF},
    {0x4001'3808, "USART1", 0x4001'3800, 0x4001'3BFF},
    {0x4001'3BFF, "USART1", 0x4001'3800, 0x4001'3BFF},
    {0x4001'37FF, "TIM8", 0x4001'3400, 0x4001'37FF},
    {0x4001'3C00, "ADC3", 0x4001'3C00, 0x4001'3FFF},
    // APB1 from its first byte, with the reserved slot between IWDG and SPI2.
    {0x4000'0000, "TIM2", 0x4000'0000, 0x4000'03FF},
    {0x4000'17FF, "TIM7", 0x4000'1400, 0x4000'17FF},
    {0x4000'2800, "RTC", 0x4000'2800, 0x4000'2BFF},
    {0x4000'2C00, "WWDG", 0x4000'2C00, 0x4000'2FFF},
    {0x4000'33FF, "IWDG", 0x4000'3000, 0x4000'33FF},
    {0x4000'3400, "reserved", 0x4000'3400, 0x4000'37FF},
    {0x4000'37FF, "reserved", 0x4000'3400, 0x4000'37FF},
    {0x4000'3800, "SPI2/I2S2", 0x4000'3800, 0x4000'3BFF},
    {0x4000'3C00, "SPI3/I2S3", 0x4000'3C00, 0x4000'3FFF},
    {0x4000'4400, "USART2", 0x4000'4400, 0x4000'47FF},
    {0x4000'4800, "USART3", 0x4000'4800, 0x4000'4BFF},
    {0x4000'4C00, "UART4", 0x4000'4C00, 0x4000'4FFF},
    {0x4000'53FF, "UART5", 0x4000'5000, 0x4000'53FF},
    {0x4000'5400, "I2C1", 0x4000'5400, 0x4000'57FF},
    {0x4000'5800, "I2C2", 0x4000'5800, 0x4000'5BFF},
    {0x4000'5C40, "USB device FS registers", 0x4000'5C00, 0x4000'5FFF},
    {0x4000'6000, "Shared USB/CAN SRAM", 0x4000'6000, 0x4000'63FF},
    {0x4000'6400, "bxCAN", 0x4000'6400, 0x4000'67FF},
    {0x4000'6800, "reserved", 0x4000'6800, 0x4000'6BFF},  // the second CAN: connectivity line
    {0x4000'6C04, "BKP", 0x4000'6C00, 0x4000'6FFF},
    {0x4000'7000, "PWR", 0x4000'7000, 0x4000'73FF},
    {0x4000'7400, "DAC", 0x4000'7400, 0x4000'77FF},
    {0x4000'7800, "reserved", 0x4000'7800, 0x4000'FFFF},
    // APB2
    {0x4001'0000, "AFIO", 0x4001'0000, 0x4001'03FF},
    {0x4001'0400, "EXTI", 0x4001'0400, 0x4001'07FF},
    {0x4001'0800, "GPIOA", 0x4001'0800, 0x4001'0BFF},
    {0x4001'1FFF, "GPIOF", 0x4001'1C00, 0x4001'1FFF},
    {0x4001'2000, "GPIOG", 0x4001'2000, 0x4001'23FF},
    {0x4001'2400, "ADC1", 0x4001'2400, 0x4001'27FF},
    {0x4001'2800, "ADC2", 0x4001'2800, 0x4001'2BFF},
    {0x4001'2C00, "TIM1", 0x4001'2C00, 0x4001'2FFF},
    {0x4001'3000, "SPI1", 0x4001'3000, 0x4001'33FF},
    {0x4001'4C00, "reserved", 0x4001'4000, 0x4001'7FFF},  // TIM9: XL-density line
    // AHB
    {0x4001'8000, "SDIO", 0x4001'8000, 0x4001'83FF},
    {0x4002'0000, "DMA1", 0x4002'0000, 0x4002'03FF},
    {0x4002'0400, "DMA2", 0x4002'0400, 0x4002'07FF},
    {0x4002'1000, "RCC", 0x4002'1000, 0x4002'13FF},
    {0x4002'2000, "Flash memory interface", 0x4002'2000, 0x4002'23FF},
    {0x4002'3000, "CRC", 0x4002'3000, 0x4002'33FF},
    {0x4002'8000, "reserved", 0x4002'3400, 0x41FF'FFFF},  // Ethernet: connectivity line
    {0x5000'0000, "reserved", 0x4400'0000, 0x5FFF'FFFF},  // USB OTG FS: connectivity line
    {0xA000'0000, "FSMC", 0xA000'0000, 0xA000'0FFF},
    // Memories
    {0x0800'0000, "Flash memory", 0x0800'0000, 0x0807'FFFF},
    {0x1FFF'F000, "System memory", 0x1FFF'F000, 0x1FFF'F7FF},
    {0x1FFF'F7FF, "System memory", 0x1FFF'F000, 0x1FFF'F7FF},
    {0x1FFF'F800, "Option bytes", 0x1FFF'F800, 0x1FFF'F80F},
    {0x1FFF'F810, "reserved", 0x1FFF'F810, 0x1FFF'FFFF},
    {0x2000'0000, "SRAM", 0x2000'0000, 0x2000'FFFF},
    // The core's private peripheral bus
    {0xE000'1004, "DWT", 0xE000'1000, 0xE000'1FFF},
    {0xE004'2000, "DBGMCU", 0xE004'2000, 0xE004'2007},
    // Both ends of the address space.
    {0x0000'0000, "Boot alias (Flash or system memory)", 0x0000'0000, 0x0007'FFFF},
    {0xFFFF'FFFF, "reserved", 0xE010'0000, 0xFFFF'FFFF},
};

INSTANTIATE_TEST_SUITE_P(Addresses, MemoryMap, ::testing::ValuesIn(kLookups));

// Every address is in exactly one region: the regions follow each other
// from 0 to the top, none empty.
TEST(MemoryMapTable, CoversTheAddressSpaceWithoutGapsOrOverlaps) {
  const auto map = board::memory_map();
  ASSERT_FALSE(map.empty());
  EXPECT_EQ(map.front().base, 0u);
  EXPECT_EQ(map.back().end, 0xFFFF'FFFFu);
  for (std::size_t i = 0; i < map.size(); ++i) {
    EXPECT_LE(map[i].base, map[i].end) << map[i].name;
    if (i > 0) {
      EXPECT_EQ(map[i].base, map[i - 1].end + 1)
          << map[i - 1].name << " ends at " << board::hex(map[i - 1].end) << ", " << map[i].name
          << " starts at " << board::hex(map[i].base);
    }
  }
}

}  // namespace
