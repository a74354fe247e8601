/*
 * Names the region that holds an address by a binary search in one constant table. The table is
 * sorted by base, and each entry starts one byte after the previous one ends, from 0 to
 * 0xFFFFFFFF, with the gaps between devices filled by reserved entries. Both functions hand out
 * views of that table, so callers copy nothing and own nothing. An edit that splits or resizes a
 * region must adjust its neighbours too, or the search finds a hole or the wrong name.
 */
#include "board/core/memory_map.h"

#include <algorithm>
#include <array>

namespace board {

namespace {

// MapRegion::reserved() compares the name with this same text, so the two must change together;
// otherwise reserved regions would pass for real ones.
constexpr std::string_view kReserved = "reserved";

// Peripherals of other lines of the family (XL-density timers, the
// connectivity line's second CAN, Ethernet and USB OTG) are reserved here.
constexpr std::array kMap = std::to_array<MapRegion>({
    // Code
    {"Boot alias (Flash or system memory)", 0x0000'0000, 0x0007'FFFF},
    {kReserved, 0x0008'0000, 0x07FF'FFFF},
    {"Flash memory", 0x0800'0000, 0x0807'FFFF},
    {kReserved, 0x0808'0000, 0x1FFF'EFFF},
    {"System memory", 0x1FFF'F000, 0x1FFF'F7FF},
    {"Option bytes", 0x1FFF'F800, 0x1FFF'F80F},
    {kReserved, 0x1FFF'F810, 0x1FFF'FFFF},
    // SRAM
    {"SRAM", 0x2000'0000, 0x2000'FFFF},
    {kReserved, 0x2001'0000, 0x21FF'FFFF},
    {"SRAM bit-band alias", 0x2200'0000, 0x23FF'FFFF},
    {kReserved, 0x2400'0000, 0x3FFF'FFFF},
    // APB1
    {"TIM2", 0x4000'0000, 0x4000'03FF},
    {"TIM3", 0x4000'0400, 0x4000'07FF},
    {"TIM4", 0x4000'0800, 0x4000'0BFF},
    {"TIM5", 0x4000'0C00, 0x4000'0FFF},
    {"TIM6", 0x4000'1000, 0x4000'13FF},
    {"TIM7", 0x4000'1400, 0x4000'17FF},
    {kReserved, 0x4000'1800, 0x4000'27FF},
    {"RTC", 0x4000'2800, 0x4000'2BFF},
    {"WWDG", 0x4000'2C00, 0x4000'2FFF},
    {"IWDG", 0x4000'3000, 0x4000'33FF},
    {kReserved, 0x4000'3400, 0x4000'37FF},
    {"SPI2/I2S2", 0x4000'3800, 0x4000'3BFF},
    {"SPI3/I2S3", 0x4000'3C00, 0x4000'3FFF},
    {kReserved, 0x4000'4000, 0x4000'43FF},
    {"USART2", 0x4000'4400, 0x4000'47FF},
    {"USART3", 0x4000'4800, 0x4000'4BFF},
    {"UART4", 0x4000'4C00, 0x4000'4FFF},
    {"UART5", 0x4000'5000, 0x4000'53FF},
    {"I2C1", 0x4000'5400, 0x4000'57FF},
    {"I2C2", 0x4000'5800, 0x4000'5BFF},
    {"USB device FS registers", 0x4000'5C00, 0x4000'5FFF},
    {"Shared USB/CAN SRAM", 0x4000'6000, 0x4000'63FF},
    {"bxCAN", 0x4000'6400, 0x4000'67FF},
    {kReserved, 0x4000'6800, 0x4000'6BFF},
    {"BKP", 0x4000'6C00, 0x4000'6FFF},
    {"PWR", 0x4000'7000, 0x4000'73FF},
    {"DAC", 0x4000'7400, 0x4000'77FF},
    {kReserved, 0x4000'7800, 0x4000'FFFF},
    // APB2
    {"AFIO", 0x4001'0000, 0x4001'03FF},
    {"EXTI", 0x4001'0400, 0x4001'07FF},
    {"GPIOA", 0x4001'0800, 0x4001'0BFF},
    {"GPIOB", 0x4001'0C00, 0x4001'0FFF},
    {"GPIOC", 0x4001'1000, 0x4001'13FF},
    {"GPIOD", 0x4001'1400, 0x4001'17FF},
    {"GPIOE", 0x4001'1800, 0x4001'1BFF},
    {"GPIOF", 0x4001'1C00, 0x4001'1FFF},
    {"GPIOG", 0x4001'2000, 0x4001'23FF},
    {"ADC1", 0x4001'2400, 0x4001'27FF},
    {"ADC2", 0x4001'2800, 0x4001'2BFF},
    {"TIM1", 0x4001'2C00, 0x4001'2FFF},
    {"SPI1", 0x4001'3000, 0x4001'33FF},
    {"TIM8", 0x4001'3400, 0x4001'37FF},
    {"USART1", 0x4001'3800, 0x4001'3BFF},
    {"ADC3", 0x4001'3C00, 0x4001'3FFF},
    {kReserved, 0x4001'4000, 0x4001'7FFF},
    // AHB
    {"SDIO", 0x4001'8000, 0x4001'83FF},
    {kReserved, 0x4001'8400, 0x4001'FFFF},
    {"DMA1", 0x4002'0000, 0x4002'03FF},
    {"DMA2", 0x4002'0400, 0x4002'07FF},
    {kReserved, 0x4002'0800, 0x4002'0FFF},
    {"RCC", 0x4002'1000, 0x4002'13FF},
    {kReserved, 0x4002'1400, 0x4002'1FFF},
    {"Flash memory interface", 0x4002'2000, 0x4002'23FF},
    {kReserved, 0x4002'2400, 0x4002'2FFF},
    {"CRC", 0x4002'3000, 0x4002'33FF},
    {kReserved, 0x4002'3400, 0x41FF'FFFF},
    {"Peripheral bit-band alias", 0x4200'0000, 0x43FF'FFFF},
    {kReserved, 0x4400'0000, 0x5FFF'FFFF},
    // External memory
    {"FSMC bank 1 (NOR/PSRAM)", 0x6000'0000, 0x6FFF'FFFF},
    {"FSMC bank 2 (NAND)", 0x7000'0000, 0x7FFF'FFFF},
    {"FSMC bank 3 (NAND)", 0x8000'0000, 0x8FFF'FFFF},
    {"FSMC bank 4 (PC Card)", 0x9000'0000, 0x9FFF'FFFF},
    {"FSMC", 0xA000'0000, 0xA000'0FFF},
    {kReserved, 0xA000'1000, 0xDFFF'FFFF},
    // The core's private peripheral bus
    {"ITM", 0xE000'0000, 0xE000'0FFF},
    {"DWT", 0xE000'1000, 0xE000'1FFF},
    {"FPB", 0xE000'2000, 0xE000'2FFF},
    {kReserved, 0xE000'3000, 0xE000'DFFF},
    {"System Control Space", 0xE000'E000, 0xE000'EFFF},
    {kReserved, 0xE000'F000, 0xE003'FFFF},
    {"TPIU", 0xE004'0000, 0xE004'0FFF},
    {"ETM", 0xE004'1000, 0xE004'1FFF},
    {"DBGMCU", 0xE004'2000, 0xE004'2007},
    {kReserved, 0xE004'2008, 0xE00F'EFFF},
    {"ROM table", 0xE00F'F000, 0xE00F'FFFF},
    {kReserved, 0xE010'0000, 0xFFFF'FFFF},
});

}  // namespace

// The table has static storage, so the span and pointers into it stay valid for the whole run.
std::span<const MapRegion> memory_map() {
  return kMap;
}

// For 0x40013804 the first base above is ADC3's 0x40013C00, so the entry before it, USART1 from
// 0x40013800 to 0x40013BFF, is the answer. An address in a gap gives a reserved entry, not
// nullptr: 0x08080000 is one past flash and finds the reserved region that starts there.
const MapRegion* memory_region(std::uint32_t addr) {
  // Sorted by base: the last region starting at or below addr.
  const auto* after =
      std::upper_bound(kMap.begin(), kMap.end(), addr,
                       [](std::uint32_t a, const MapRegion& r) { return a < r.base; });
  // Guards the step back below: with no base at or below addr there is no entry before. The first
  // base is 0, so this holds off only a changed table.
  if (after == kMap.begin()) return nullptr;
  // From 0xE0100000 up no base is greater and after is the end of the table; it is never
  // dereferenced, and stepping back gives the last entry.
  const MapRegion* r = after - 1;
  // The end is inclusive, hence <=: 0x0807FFFF still belongs to flash. It also lets the last
  // region end at 0xFFFFFFFF, where an end one past it would not fit in 32 bits.
  return addr <= r->end ? r : nullptr;
}

}  // namespace board
