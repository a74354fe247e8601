// Peripheral library: external interrupt/event controller. A line takes the
// edges of its source (GPIO pin x of the port AFIO selects for line x, see
// GPIO_EXTILineConfig), sets its pending bit on a selected edge and, when
// unmasked, holds its interrupt request until the bit is cleared.
#ifndef LARKSPUR_PLATFORM_STM32F10X_EXTI_H_
#define LARKSPUR_PLATFORM_STM32F10X_EXTI_H_

#include "stm32f10x.h"

// Offsets of the mask register a mode sets: IMR or EMR.
enum EXTIMode_TypeDef : u8 { EXTI_Mode_Interrupt = 0x00, EXTI_Mode_Event = 0x04 };

// Offsets of the edge register a trigger sets, RTSR or FTSR; both is a
// value of its own.
enum EXTITrigger_TypeDef : u8 {
  EXTI_Trigger_Rising = 0x08,
  EXTI_Trigger_Falling = 0x0C,
  EXTI_Trigger_Rising_Falling = 0x10,
};

inline constexpr u32 EXTI_Line0 = 1u << 0;
inline constexpr u32 EXTI_Line1 = 1u << 1;
inline constexpr u32 EXTI_Line2 = 1u << 2;
inline constexpr u32 EXTI_Line3 = 1u << 3;
inline constexpr u32 EXTI_Line4 = 1u << 4;
inline constexpr u32 EXTI_Line5 = 1u << 5;
inline constexpr u32 EXTI_Line6 = 1u << 6;
inline constexpr u32 EXTI_Line7 = 1u << 7;
inline constexpr u32 EXTI_Line8 = 1u << 8;
inline constexpr u32 EXTI_Line9 = 1u << 9;
inline constexpr u32 EXTI_Line10 = 1u << 10;
inline constexpr u32 EXTI_Line11 = 1u << 11;
inline constexpr u32 EXTI_Line12 = 1u << 12;
inline constexpr u32 EXTI_Line13 = 1u << 13;
inline constexpr u32 EXTI_Line14 = 1u << 14;
inline constexpr u32 EXTI_Line15 = 1u << 15;
inline constexpr u32 EXTI_Line16 = 1u << 16;  // PVD output
inline constexpr u32 EXTI_Line17 = 1u << 17;  // RTC alarm
inline constexpr u32 EXTI_Line18 = 1u << 18;  // USB wake-up

struct EXTI_InitTypeDef {
  u32 EXTI_Line;  // one or more EXTI_LineN
  EXTIMode_TypeDef EXTI_Mode;
  EXTITrigger_TypeDef EXTI_Trigger;
  FunctionalState EXTI_LineCmd;  // DISABLE masks the lines in the mode's register only
};

extern "C" {
// Every line masked, no edge selected, every pending bit cleared.
void EXTI_DeInit(void);
// ENABLE: the lines leave both mask registers and both edge registers, then
// take the mode's mask and the trigger's edges.
void EXTI_Init(const EXTI_InitTypeDef* EXTI_InitStruct);
// Sets the pending bit of the lines, as an edge would.
void EXTI_GenerateSWInterrupt(u32 EXTI_Line);
// The line's pending bit, whatever its mask.
FlagStatus EXTI_GetFlagStatus(u32 EXTI_Line);
// The line's pending bit while its interrupt is unmasked.
FlagStatus EXTI_GetITStatus(u32 EXTI_Line);
// Clears the pending bits (write 1): the request the line holds ends.
void EXTI_ClearITPendingBit(u32 EXTI_Line);
void EXTI_ClearFlag(u32 EXTI_Line);
}

#endif  // LARKSPUR_PLATFORM_STM32F10X_EXTI_H_
