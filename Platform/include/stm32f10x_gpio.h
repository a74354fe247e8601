// Peripheral library: general-purpose I/O ports.
#ifndef LARKSPUR_PLATFORM_STM32F10X_GPIO_H_
#define LARKSPUR_PLATFORM_STM32F10X_GPIO_H_

#include "stm32f10x.h"

inline constexpr u16 GPIO_Pin_0 = 0x0001;
inline constexpr u16 GPIO_Pin_1 = 0x0002;
inline constexpr u16 GPIO_Pin_2 = 0x0004;
inline constexpr u16 GPIO_Pin_3 = 0x0008;
inline constexpr u16 GPIO_Pin_4 = 0x0010;
inline constexpr u16 GPIO_Pin_5 = 0x0020;
inline constexpr u16 GPIO_Pin_6 = 0x0040;
inline constexpr u16 GPIO_Pin_7 = 0x0080;
inline constexpr u16 GPIO_Pin_8 = 0x0100;
inline constexpr u16 GPIO_Pin_9 = 0x0200;
inline constexpr u16 GPIO_Pin_10 = 0x0400;
inline constexpr u16 GPIO_Pin_11 = 0x0800;
inline constexpr u16 GPIO_Pin_12 = 0x1000;
inline constexpr u16 GPIO_Pin_13 = 0x2000;
inline constexpr u16 GPIO_Pin_14 = 0x4000;
inline constexpr u16 GPIO_Pin_15 = 0x8000;
inline constexpr u16 GPIO_Pin_All = 0xFFFF;

// Output speed: the MODE bits of an output pin.
enum GPIOSpeed_TypeDef : u8 { GPIO_Speed_10MHz = 1, GPIO_Speed_2MHz = 2, GPIO_Speed_50MHz = 3 };

// Bits 3..0: CNF and MODE as written for the pin (MODE filled from the speed
// when bit 4, "output", is set). Bits 6..5 mark the pull direction of an input.
enum GPIOMode_TypeDef : u8 {
  GPIO_Mode_AIN = 0x00,
  GPIO_Mode_IN_FLOATING = 0x04,
  GPIO_Mode_IPD = 0x28,
  GPIO_Mode_IPU = 0x48,
  GPIO_Mode_Out_OD = 0x14,
  GPIO_Mode_Out_PP = 0x10,
  GPIO_Mode_AF_OD = 0x1C,
  GPIO_Mode_AF_PP = 0x18,
};

struct GPIO_InitTypeDef {
  u16 GPIO_Pin;
  GPIOSpeed_TypeDef GPIO_Speed;
  GPIOMode_TypeDef GPIO_Mode;
};

extern "C" {
// Rewrites the configuration fields of the pins in GPIO_Pin only.
void GPIO_Init(GPIO_TypeDef* GPIOx, const GPIO_InitTypeDef* GPIO_InitStruct);
void GPIO_SetBits(GPIO_TypeDef* GPIOx, u16 GPIO_Pin);    // BSRR
void GPIO_ResetBits(GPIO_TypeDef* GPIOx, u16 GPIO_Pin);  // BRR
u8 GPIO_ReadInputDataBit(GPIO_TypeDef* GPIOx, u16 GPIO_Pin);
}

#endif  // LARKSPUR_PLATFORM_STM32F10X_GPIO_H_
