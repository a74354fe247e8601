// Peripheral library: reset and clock control.
#ifndef LARKSPUR_PLATFORM_STM32F10X_RCC_H_
#define LARKSPUR_PLATFORM_STM32F10X_RCC_H_

#include "stm32f10x.h"

// Masks and calls to gate and reset peripherals bus by bus, set the ADC prescaler and report bus
// frequencies. RCC_GetClocksFreq fills this record in hertz; I2C_Init takes its bus timing from
// PCLK1 and SystemCoreClockUpdate copies HCLK. The record is a snapshot, so ask again after
// changing CFGR.
struct RCC_ClocksTypeDef {
  u32 SYSCLK_Frequency;
  u32 HCLK_Frequency;
  u32 PCLK1_Frequency;
  u32 PCLK2_Frequency;
  u32 ADCCLK_Frequency;
};

// The prefix names the bus whose enable register holds the bit; pass a mask only to that bus's
// call.
inline constexpr u32 RCC_AHBPeriph_DMA1 = RCC_AHBENR_DMA1EN;
inline constexpr u32 RCC_APB2Periph_AFIO = RCC_APB2ENR_AFIOEN;
inline constexpr u32 RCC_APB2Periph_GPIOA = RCC_APB2ENR_IOPAEN;
inline constexpr u32 RCC_APB2Periph_GPIOB = RCC_APB2ENR_IOPBEN;
inline constexpr u32 RCC_APB2Periph_GPIOC = RCC_APB2ENR_IOPCEN;
inline constexpr u32 RCC_APB2Periph_ADC1 = RCC_APB2ENR_ADC1EN;
inline constexpr u32 RCC_APB1Periph_I2C2 = RCC_APB1ENR_I2C2EN;

// ADC prescaler: the value of CFGR's ADCPRE field.
inline constexpr u32 RCC_PCLK2_Div2 = RCC_CFGR_ADCPRE_DIV2;
inline constexpr u32 RCC_PCLK2_Div4 = RCC_CFGR_ADCPRE_DIV4;
// With PCLK2 at 72 MHz this gives 12 MHz, within the ADC's 14 MHz limit; Div4 would give 18.
inline constexpr u32 RCC_PCLK2_Div6 = RCC_CFGR_ADCPRE_DIV6;
inline constexpr u32 RCC_PCLK2_Div8 = RCC_CFGR_ADCPRE_DIV8;

extern "C" {
void RCC_AHBPeriphClockCmd(u32 RCC_AHBPeriph, FunctionalState NewState);
void RCC_APB2PeriphClockCmd(u32 RCC_APB2Periph, FunctionalState NewState);
void RCC_APB1PeriphClockCmd(u32 RCC_APB1Periph, FunctionalState NewState);
// ENABLE holds the peripheral in reset until a DISABLE call releases it.
void RCC_APB1PeriphResetCmd(u32 RCC_APB1Periph, FunctionalState NewState);
void RCC_ADCCLKConfig(u32 RCC_PCLK2);
// Every bus frequency, derived from CFGR as it stands at the call.
void RCC_GetClocksFreq(RCC_ClocksTypeDef* RCC_Clocks);
}

#endif  // LARKSPUR_PLATFORM_STM32F10X_RCC_H_
