// Peripheral library: general-purpose I/O ports.
#include "stm32f10x_gpio.h"

extern "C" {

void GPIO_Init(GPIO_TypeDef* GPIOx, const GPIO_InitTypeDef* GPIO_InitStruct) {
  const u32 pins = GPIO_InitStruct->GPIO_Pin;
  const u32 mode_bits = GPIO_InitStruct->GPIO_Mode;
  // CNF in bits 3..2 of the field; an output (bit 4) takes its MODE bits from the speed.
  u32 field = mode_bits & 0x0Fu;
  if (mode_bits & 0x10u) field |= GPIO_InitStruct->GPIO_Speed;

  // One write per configuration register, so the pins change together.
  for (u32 half = 0; half < 2; ++half) {
    const u32 half_pins = (pins >> (half * 8)) & 0xFFu;
    if (half_pins == 0) continue;
    volatile u32& cr = half == 0 ? GPIOx->CRL : GPIOx->CRH;
    u32 value = cr;
    for (u32 pin = 0; pin < 8; ++pin) {
      if (half_pins & (1u << pin)) value = (value & ~(0xFu << (pin * 4))) | (field << (pin * 4));
    }
    cr = value;
  }
  // An input with pull-up or pull-down takes the direction from ODR.
  if (mode_bits == GPIO_Mode_IPD) GPIOx->BRR = pins;
  if (mode_bits == GPIO_Mode_IPU) GPIOx->BSRR = pins;
}

void GPIO_SetBits(GPIO_TypeDef* GPIOx, u16 GPIO_Pin) {
  GPIOx->BSRR = GPIO_Pin;
}

void GPIO_ResetBits(GPIO_TypeDef* GPIOx, u16 GPIO_Pin) {
  GPIOx->BRR = GPIO_Pin;
}

u8 GPIO_ReadInputDataBit(GPIO_TypeDef* GPIOx, u16 GPIO_Pin) {
  return (GPIOx->IDR & GPIO_Pin) != 0 ? 1 : 0;
}

void GPIO_EXTILineConfig(u8 GPIO_PortSource, u8 GPIO_PinSource) {
  // Four lines to a register, four bits to a line.
  const u32 line = GPIO_PinSource & 0x0Fu;
  const u32 shift = 4u * (line & 3u);
  volatile u32& exticr = AFIO->EXTICR[line >> 2];
  exticr = (exticr & ~(AFIO_EXTICR_FIELD << shift)) |
           ((static_cast<u32>(GPIO_PortSource) & AFIO_EXTICR_FIELD) << shift);
}

}  // extern "C"
