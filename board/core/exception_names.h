// The processor's exceptions by number, as the part's vector table lists
// them: the system exceptions of ARMv7-M, then the 60 device interrupts of
// the STM32F10x high-density line (exception 16 + IRQ number).
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace board {

// Indexed by exception number, so position is meaning: an empty entry holds the place of a number
// without a name and keeps the later ones right (SVCall at 11, PendSV at 14, SysTick at 15). The
// length matters too, since exception_name() subtracts it to turn an exception number into an IRQ
// number.
inline constexpr std::array<std::string_view, 16> kSystemExceptionNames = {
    "", "Reset", "NMI", "HardFault", "MemManage",    "BusFault", "UsageFault", "",
    "", "",      "",    "SVCall",    "DebugMonitor", "",         "PendSV",     "SysTick"};

// Indexed by IRQ number, the exception number less 16: EXTI0 sits at 6 and is exception 22, USART1
// at 37 and is exception 53, and the last entry at 59 is exception 75. Inserting or removing a
// name in the middle shifts each one after it. A list shorter than 60 still compiles and leaves
// empty names at the end, which exception_name() would return as they are, because it replaces
// empty names in the system table only.
inline constexpr std::array<std::string_view, 60> kInterruptNames = {"WWDG",
                                                                     "PVD",
                                                                     "TAMPER",
                                                                     "RTC",
                                                                     "FLASH",
                                                                     "RCC",
                                                                     "EXTI0",
                                                                     "EXTI1",
                                                                     "EXTI2",
                                                                     "EXTI3",
                                                                     "EXTI4",
                                                                     "DMA1_Channel1",
                                                                     "DMA1_Channel2",
                                                                     "DMA1_Channel3",
                                                                     "DMA1_Channel4",
                                                                     "DMA1_Channel5",
                                                                     "DMA1_Channel6",
                                                                     "DMA1_Channel7",
                                                                     "ADC1_2",
                                                                     "USB_HP_CAN1_TX",
                                                                     "USB_LP_CAN1_RX0",
                                                                     "CAN1_RX1",
                                                                     "CAN1_SCE",
                                                                     "EXTI9_5",
                                                                     "TIM1_BRK",
                                                                     "TIM1_UP",
                                                                     "TIM1_TRG_COM",
                                                                     "TIM1_CC",
                                                                     "TIM2",
                                                                     "TIM3",
                                                                     "TIM4",
                                                                     "I2C1_EV",
                                                                     "I2C1_ER",
                                                                     "I2C2_EV",
                                                                     "I2C2_ER",
                                                                     "SPI1",
                                                                     "SPI2",
                                                                     "USART1",
                                                                     "USART2",
                                                                     "USART3",
                                                                     "EXTI15_10",
                                                                     "RTCAlarm",
                                                                     "USBWakeUp",
                                                                     "TIM8_BRK",
                                                                     "TIM8_UP",
                                                                     "TIM8_TRG_COM",
                                                                     "TIM8_CC",
                                                                     "ADC3",
                                                                     "FSMC",
                                                                     "SDIO",
                                                                     "TIM5",
                                                                     "SPI3",
                                                                     "UART4",
                                                                     "UART5",
                                                                     "TIM6",
                                                                     "TIM7",
                                                                     "DMA2_Channel1",
                                                                     "DMA2_Channel2",
                                                                     "DMA2_Channel3",
                                                                     "DMA2_Channel4_5"};

// "HardFault", "EXTI0"; a number the table does not name, "reserved" or
// "IRQ n" beyond the part's interrupts.
inline std::string exception_name(int n) {
  // The table size is cast to int so that the comparison stays signed, and n is known not to be
  // negative before it is turned into an index.
  if (n >= 0 && n < static_cast<int>(kSystemExceptionNames.size())) {
    const std::string_view name = kSystemExceptionNames[static_cast<std::size_t>(n)];
    // Numbers 0, 7 to 10 and 13 have empty names and come out as "reserved". The explicit
    // std::string is needed because a string_view does not convert to one by itself.
    return name.empty() ? "reserved" : std::string(name);
  }
  // With 16 system entries, 22 gives IRQ 6 and 75 gives IRQ 59, the last in the table. A negative
  // n skips the branch above and is still negative here, so the test for irq >= 0 is what keeps it
  // from indexing the table.
  const int irq = n - static_cast<int>(kSystemExceptionNames.size());
  if (irq >= 0 && irq < static_cast<int>(kInterruptNames.size())) {
    return std::string(kInterruptNames[static_cast<std::size_t>(irq)]);
  }
  // The number shown is the IRQ number, not the exception number passed in: 76 gives "IRQ 60".
  return "IRQ " + std::to_string(irq);
}

// HardFault, MemManage, BusFault, UsageFault: what the core takes when an
// instruction cannot complete.
constexpr bool is_fault_exception(int n) {
  // The four faults have adjacent numbers, so a range test is enough: 3 and 6 are in, while NMI
  // (2) and SVCall (11) are out.
  return n >= 3 && n <= 6;
}

// "exception 22 (EXTI0)".
inline std::string exception_text(int n) {
  // Gives the exception number first and the name in brackets, so the two numbers differ by 16
  // when the name falls back to an IRQ number: 76 reads "exception 76 (IRQ 60)". An unnamed system
  // number still gives a full text, as in "exception 7 (reserved)".
  return "exception " + std::to_string(n) + " (" + exception_name(n) + ")";
}

}  // namespace board
