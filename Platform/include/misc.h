// Peripheral library: core helpers (the NVIC's priority grouping and its
// interrupts, the SysTick clock source).
#ifndef LARKSPUR_PLATFORM_MISC_H_
#define LARKSPUR_PLATFORM_MISC_H_

#include "stm32f10x.h"

inline constexpr u32 SysTick_CLKSource_HCLK_Div8 = 0xFFFFFFFB;
inline constexpr u32 SysTick_CLKSource_HCLK = 0x00000004;

// How the four priority bits split into preemption priority (which
// interrupt may interrupt which) and subpriority (which of two pending goes
// first): the AIRCR PRIGROUP value. Group_N gives N bits to preemption.
inline constexpr u32 NVIC_PriorityGroup_0 = 0x700;  // 0 preemption bits, 4 sub
inline constexpr u32 NVIC_PriorityGroup_1 = 0x600;  // 1 and 3
inline constexpr u32 NVIC_PriorityGroup_2 = 0x500;  // 2 and 2
inline constexpr u32 NVIC_PriorityGroup_3 = 0x400;  // 3 and 1
inline constexpr u32 NVIC_PriorityGroup_4 = 0x300;  // 4 and 0

struct NVIC_InitTypeDef {
  u8 NVIC_IRQChannel;  // an IRQn_Type of a device interrupt (0 .. 59)
  u8 NVIC_IRQChannelPreemptionPriority;
  u8 NVIC_IRQChannelSubPriority;
  FunctionalState NVIC_IRQChannelCmd;  // ENABLE: priority set, then enabled; DISABLE: disabled
};

extern "C" {
// HCLK selects the core clock; any other value selects HCLK/8.
void SysTick_CLKSourceConfig(u32 SysTick_CLKSource);
// Writes PRIGROUP (with the AIRCR key); set it before NVIC_Init.
void NVIC_PriorityGroupConfig(u32 NVIC_PriorityGroup);
// The priority byte from the two priorities under the grouping AIRCR holds
// now (each truncated to the bits its part has), and the enable.
void NVIC_Init(const NVIC_InitTypeDef* NVIC_InitStruct);
}

#endif  // LARKSPUR_PLATFORM_MISC_H_
