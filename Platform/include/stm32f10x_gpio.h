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

// The port an EXTI line takes its pin from (AFIO_EXTICRn field values), and
// the pin, which is the line's number.
inline constexpr u8 GPIO_PortSourceGPIOA = 0;
inline constexpr u8 GPIO_PortSourceGPIOB = 1;
inline constexpr u8 GPIO_PortSourceGPIOC = 2;
inline constexpr u8 GPIO_PortSourceGPIOD = 3;
inline constexpr u8 GPIO_PortSourceGPIOE = 4;
inline constexpr u8 GPIO_PortSourceGPIOF = 5;
inline constexpr u8 GPIO_PortSourceGPIOG = 6;
inline constexpr u8 GPIO_PinSource0 = 0;
inline constexpr u8 GPIO_PinSource1 = 1;
inline constexpr u8 GPIO_PinSource2 = 2;
inline constexpr u8 GPIO_PinSource3 = 3;
inline constexpr u8 GPIO_PinSource4 = 4;
inline constexpr u8 GPIO_PinSource5 = 5;
inline constexpr u8 GPIO_PinSource6 = 6;
inline constexpr u8 GPIO_PinSource7 = 7;
inline constexpr u8 GPIO_PinSource8 = 8;
inline constexpr u8 GPIO_PinSource9 = 9;
inline constexpr u8 GPIO_PinSource10 = 10;
inline constexpr u8 GPIO_PinSource11 = 11;
inline constexpr u8 GPIO_PinSource12 = 12;
inline constexpr u8 GPIO_PinSource13 = 13;
inline constexpr u8 GPIO_PinSource14 = 14;
inline constexpr u8 GPIO_PinSource15 = 15;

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
// EXTI line GPIO_PinSource follows that pin of port GPIO_PortSource (AFIO
// EXTICR; AFIO's clock must be on).
void GPIO_EXTILineConfig(u8 GPIO_PortSource, u8 GPIO_PinSource);
}

#endif  // LARKSPUR_PLATFORM_STM32F10X_GPIO_H_
