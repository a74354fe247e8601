// Peripheral library: core helpers (SysTick clock source).
#ifndef LARKSPUR_PLATFORM_MISC_H_
#define LARKSPUR_PLATFORM_MISC_H_

#include "stm32f10x.h"

inline constexpr u32 SysTick_CLKSource_HCLK_Div8 = 0xFFFFFFFB;
inline constexpr u32 SysTick_CLKSource_HCLK = 0x00000004;

extern "C" {
// HCLK selects the core clock; any other value selects HCLK/8.
void SysTick_CLKSourceConfig(u32 SysTick_CLKSource);
}

#endif  // LARKSPUR_PLATFORM_MISC_H_
