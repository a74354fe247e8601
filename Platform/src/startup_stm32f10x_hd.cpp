// Start-up of the image: the vector table at the start of flash and the reset
// path that sets up the clock, the stack paint and the C++ run-time state
// before main.
//
// The nine system handlers and Default_Handler are weak here; the
// application's stm32f10x_it.cpp replaces the system ones. Every device
// interrupt is a weak alias of Default_Handler: none is enabled, so reaching
// one is a fault of its own and stops in an endless loop.
#include <array>
#include <cstdint>

#include "larkspur.h"
#include "system_stm32f10x.h"

int main();

extern "C" {

// Linker script symbols (larkspur.ld).
extern std::uint32_t _sidata[];  // load address of .data in flash
extern std::uint32_t _sdata[];
extern std::uint32_t _edata[];
extern std::uint32_t _sbss[];
extern std::uint32_t _ebss[];
using InitFunction = void (*)();
extern InitFunction __preinit_array_start[];
extern InitFunction __preinit_array_end[];
extern InitFunction __init_array_start[];
extern InitFunction __init_array_end[];

[[noreturn]] void Reset_Handler(void);
[[noreturn]] void Default_Handler(void) noexcept;

#define LARKSPUR_WEAK_LOOP(name)          \
  __attribute__((weak)) void name(void) { \
    for (;;) {                            \
    }                                     \
  }
LARKSPUR_WEAK_LOOP(NMI_Handler)
LARKSPUR_WEAK_LOOP(HardFault_Handler)
LARKSPUR_WEAK_LOOP(MemManage_Handler)
LARKSPUR_WEAK_LOOP(BusFault_Handler)
LARKSPUR_WEAK_LOOP(UsageFault_Handler)
LARKSPUR_WEAK_LOOP(SVC_Handler)
LARKSPUR_WEAK_LOOP(DebugMon_Handler)
LARKSPUR_WEAK_LOOP(PendSV_Handler)
LARKSPUR_WEAK_LOOP(SysTick_Handler)
#undef LARKSPUR_WEAK_LOOP

#define LARKSPUR_DEVICE_VECTOR(name) \
  [[noreturn]] void name(void) noexcept __attribute__((weak, alias("Default_Handler")));
LARKSPUR_DEVICE_VECTOR(WWDG_IRQHandler)
LARKSPUR_DEVICE_VECTOR(PVD_IRQHandler)
LARKSPUR_DEVICE_VECTOR(TAMPER_IRQHandler)
LARKSPUR_DEVICE_VECTOR(RTC_IRQHandler)
LARKSPUR_DEVICE_VECTOR(FLASH_IRQHandler)
LARKSPUR_DEVICE_VECTOR(RCC_IRQHandler)
LARKSPUR_DEVICE_VECTOR(EXTI0_IRQHandler)
LARKSPUR_DEVICE_VECTOR(EXTI1_IRQHandler)
LARKSPUR_DEVICE_VECTOR(EXTI2_IRQHandler)
LARKSPUR_DEVICE_VECTOR(EXTI3_IRQHandler)
LARKSPUR_DEVICE_VECTOR(EXTI4_IRQHandler)
LARKSPUR_DEVICE_VECTOR(DMA1_Channel1_IRQHandler)
LARKSPUR_DEVICE_VECTOR(DMA1_Channel2_IRQHandler)
LARKSPUR_DEVICE_VECTOR(DMA1_Channel3_IRQHandler)
LARKSPUR_DEVICE_VECTOR(DMA1_Channel4_IRQHandler)
LARKSPUR_DEVICE_VECTOR(DMA1_Channel5_IRQHandler)
LARKSPUR_DEVICE_VECTOR(DMA1_Channel6_IRQHandler)
LARKSPUR_DEVICE_VECTOR(DMA1_Channel7_IRQHandler)
LARKSPUR_DEVICE_VECTOR(ADC1_2_IRQHandler)
LARKSPUR_DEVICE_VECTOR(USB_HP_CAN1_TX_IRQHandler)
LARKSPUR_DEVICE_VECTOR(USB_LP_CAN1_RX0_IRQHandler)
LARKSPUR_DEVICE_VECTOR(CAN1_RX1_IRQHandler)
LARKSPUR_DEVICE_VECTOR(CAN1_SCE_IRQHandler)
LARKSPUR_DEVICE_VECTOR(EXTI9_5_IRQHandler)
LARKSPUR_DEVICE_VECTOR(TIM1_BRK_IRQHandler)
LARKSPUR_DEVICE_VECTOR(TIM1_UP_IRQHandler)
LARKSPUR_DEVICE_VECTOR(TIM1_TRG_COM_IRQHandler)
LARKSPUR_DEVICE_VECTOR(TIM1_CC_IRQHandler)
LARKSPUR_DEVICE_VECTOR(TIM2_IRQHandler)
LARKSPUR_DEVICE_VECTOR(TIM3_IRQHandler)
LARKSPUR_DEVICE_VECTOR(TIM4_IRQHandler)
LARKSPUR_DEVICE_VECTOR(I2C1_EV_IRQHandler)
LARKSPUR_DEVICE_VECTOR(I2C1_ER_IRQHandler)
LARKSPUR_DEVICE_VECTOR(I2C2_EV_IRQHandler)
LARKSPUR_DEVICE_VECTOR(I2C2_ER_IRQHandler)
LARKSPUR_DEVICE_VECTOR(SPI1_IRQHandler)
LARKSPUR_DEVICE_VECTOR(SPI2_IRQHandler)
LARKSPUR_DEVICE_VECTOR(USART1_IRQHandler)
LARKSPUR_DEVICE_VECTOR(USART2_IRQHandler)
LARKSPUR_DEVICE_VECTOR(USART3_IRQHandler)
LARKSPUR_DEVICE_VECTOR(EXTI15_10_IRQHandler)
LARKSPUR_DEVICE_VECTOR(RTCAlarm_IRQHandler)
LARKSPUR_DEVICE_VECTOR(USBWakeUp_IRQHandler)
LARKSPUR_DEVICE_VECTOR(TIM8_BRK_IRQHandler)
LARKSPUR_DEVICE_VECTOR(TIM8_UP_IRQHandler)
LARKSPUR_DEVICE_VECTOR(TIM8_TRG_COM_IRQHandler)
LARKSPUR_DEVICE_VECTOR(TIM8_CC_IRQHandler)
LARKSPUR_DEVICE_VECTOR(ADC3_IRQHandler)
LARKSPUR_DEVICE_VECTOR(FSMC_IRQHandler)
LARKSPUR_DEVICE_VECTOR(SDIO_IRQHandler)
LARKSPUR_DEVICE_VECTOR(TIM5_IRQHandler)
LARKSPUR_DEVICE_VECTOR(SPI3_IRQHandler)
LARKSPUR_DEVICE_VECTOR(UART4_IRQHandler)
LARKSPUR_DEVICE_VECTOR(UART5_IRQHandler)
LARKSPUR_DEVICE_VECTOR(TIM6_IRQHandler)
LARKSPUR_DEVICE_VECTOR(TIM7_IRQHandler)
LARKSPUR_DEVICE_VECTOR(DMA2_Channel1_IRQHandler)
LARKSPUR_DEVICE_VECTOR(DMA2_Channel2_IRQHandler)
LARKSPUR_DEVICE_VECTOR(DMA2_Channel3_IRQHandler)
LARKSPUR_DEVICE_VECTOR(DMA2_Channel4_5_IRQHandler)
#undef LARKSPUR_DEVICE_VECTOR

}  // extern "C"

namespace {

using Handler = void (*)();

// Entry 0 is the initial stack pointer, then exceptions 1..15 (reserved ones
// 0), then the 60 device interrupts of the high-density line.
struct VectorTable {
  std::uint32_t* initial_sp;
  std::array<Handler, 15> system;
  std::array<Handler, 60> device;
};
static_assert(sizeof(VectorTable) == 76 * 4);

[[gnu::section(".isr_vector"), gnu::used]] const VectorTable vector_table = {
    _estack,
    {Reset_Handler, NMI_Handler, HardFault_Handler, MemManage_Handler, BusFault_Handler,
     UsageFault_Handler, nullptr, nullptr, nullptr, nullptr, SVC_Handler, DebugMon_Handler, nullptr,
     PendSV_Handler, SysTick_Handler},
    {WWDG_IRQHandler,
     PVD_IRQHandler,
     TAMPER_IRQHandler,
     RTC_IRQHandler,
     FLASH_IRQHandler,
     RCC_IRQHandler,
     EXTI0_IRQHandler,
     EXTI1_IRQHandler,
     EXTI2_IRQHandler,
     EXTI3_IRQHandler,
     EXTI4_IRQHandler,
     DMA1_Channel1_IRQHandler,
     DMA1_Channel2_IRQHandler,
     DMA1_Channel3_IRQHandler,
     DMA1_Channel4_IRQHandler,
     DMA1_Channel5_IRQHandler,
     DMA1_Channel6_IRQHandler,
     DMA1_Channel7_IRQHandler,
     ADC1_2_IRQHandler,
     USB_HP_CAN1_TX_IRQHandler,
     USB_LP_CAN1_RX0_IRQHandler,
     CAN1_RX1_IRQHandler,
     CAN1_SCE_IRQHandler,
     EXTI9_5_IRQHandler,
     TIM1_BRK_IRQHandler,
     TIM1_UP_IRQHandler,
     TIM1_TRG_COM_IRQHandler,
     TIM1_CC_IRQHandler,
     TIM2_IRQHandler,
     TIM3_IRQHandler,
     TIM4_IRQHandler,
     I2C1_EV_IRQHandler,
     I2C1_ER_IRQHandler,
     I2C2_EV_IRQHandler,
     I2C2_ER_IRQHandler,
     SPI1_IRQHandler,
     SPI2_IRQHandler,
     USART1_IRQHandler,
     USART2_IRQHandler,
     USART3_IRQHandler,
     EXTI15_10_IRQHandler,
     RTCAlarm_IRQHandler,
     USBWakeUp_IRQHandler,
     TIM8_BRK_IRQHandler,
     TIM8_UP_IRQHandler,
     TIM8_TRG_COM_IRQHandler,
     TIM8_CC_IRQHandler,
     ADC3_IRQHandler,
     FSMC_IRQHandler,
     SDIO_IRQHandler,
     TIM5_IRQHandler,
     SPI3_IRQHandler,
     UART4_IRQHandler,
     UART5_IRQHandler,
     TIM6_IRQHandler,
     TIM7_IRQHandler,
     DMA2_Channel1_IRQHandler,
     DMA2_Channel2_IRQHandler,
     DMA2_Channel3_IRQHandler,
     DMA2_Channel4_5_IRQHandler},
};

void run_all(InitFunction* first, InitFunction* last) {
  for (InitFunction* f = first; f != last; ++f) (*f)();
}

}  // namespace

extern "C" {

void Reset_Handler(void) {
  // Paint the unused stack, from its bottom up to this function's own frame,
  // so the high-water mark can be read off later (see larkspur.h).
  std::uint32_t* sp;
  __asm__ volatile("mov %0, sp" : "=r"(sp));
  for (std::uint32_t* word = _sstack; word < sp; ++word) *word = kStackPaint;

  SystemInit();

  for (std::uint32_t *src = _sidata, *dst = _sdata; dst < _edata; ++src, ++dst) *dst = *src;
  for (std::uint32_t* dst = _sbss; dst < _ebss; ++dst) *dst = 0;

  run_all(__preinit_array_start, __preinit_array_end);
  run_all(__init_array_start, __init_array_end);

  main();
  for (;;) {
  }
}

void Default_Handler(void) noexcept {
  for (;;) {
  }
}

}  // extern "C"
