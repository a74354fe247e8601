// Clock-tree set-up run by the start-up code before anything else.
#ifndef LARKSPUR_PLATFORM_SYSTEM_STM32F10X_H_
#define LARKSPUR_PLATFORM_SYSTEM_STM32F10X_H_

#include <cstdint>

extern "C" {

// The core clock (HCLK) in hertz, as the clock tree really runs:
// 72000000 normally, 64000000 when the crystal did not start.
extern std::uint32_t SystemCoreClock;

// Brings the clock tree up (see system_stm32f10x.cpp). Runs before .data and
// .bss are initialised.
void SystemInit(void);

// Sets SystemCoreClock from the live RCC configuration.
void SystemCoreClockUpdate(void);
}

#endif  // LARKSPUR_PLATFORM_SYSTEM_STM32F10X_H_
