// Peripheral library: analog-to-digital converter.
#ifndef LARKSPUR_PLATFORM_STM32F10X_ADC_H_
#define LARKSPUR_PLATFORM_STM32F10X_ADC_H_

#include "stm32f10x.h"

// The u32 members take constants already shifted to their register position, whereas the
// FunctionalState members and the channel count are plain values that still need shifting into
// place.
struct ADC_InitTypeDef {
  u32 ADC_Mode;                            // CR1 DUALMOD
  FunctionalState ADC_ScanConvMode;        // CR1 SCAN
  FunctionalState ADC_ContinuousConvMode;  // CR2 CONT
  u32 ADC_ExternalTrigConv;                // CR2 EXTSEL
  u32 ADC_DataAlign;                       // CR2 ALIGN
  // Range 1 to 16, since L has four bits; 0 has no encoding because L would be -1.
  u8 ADC_NbrOfChannel;                     // SQR1 L + 1
};

inline constexpr u32 ADC_Mode_Independent = 0x00000000;
// Not zero, despite the name: all three EXTSEL bits are set, and a zero field would select a timer
// event as the trigger.
inline constexpr u32 ADC_ExternalTrigConv_None = ADC_CR2_EXTSEL;  // SWSTART selected
inline constexpr u32 ADC_DataAlign_Right = 0x00000000;
// The 12-bit result moves to bits 15..4, so full scale reads 0xFFF0 instead of 0x0FFF.
inline constexpr u32 ADC_DataAlign_Left = ADC_CR2_ALIGN;

// Plain channel numbers, not bit masks, so they cannot be OR-ed together to select several
// channels.
inline constexpr u8 ADC_Channel_0 = 0;
inline constexpr u8 ADC_Channel_1 = 1;
inline constexpr u8 ADC_Channel_2 = 2;
inline constexpr u8 ADC_Channel_3 = 3;
inline constexpr u8 ADC_Channel_4 = 4;
inline constexpr u8 ADC_Channel_5 = 5;
inline constexpr u8 ADC_Channel_6 = 6;
inline constexpr u8 ADC_Channel_7 = 7;
inline constexpr u8 ADC_Channel_8 = 8;
inline constexpr u8 ADC_Channel_9 = 9;
inline constexpr u8 ADC_Channel_10 = 10;
inline constexpr u8 ADC_Channel_11 = 11;
inline constexpr u8 ADC_Channel_12 = 12;
inline constexpr u8 ADC_Channel_13 = 13;
inline constexpr u8 ADC_Channel_14 = 14;
inline constexpr u8 ADC_Channel_15 = 15;
inline constexpr u8 ADC_Channel_16 = 16;
inline constexpr u8 ADC_Channel_17 = 17;

// SMPx field values: sample time in ADC clock cycles.
inline constexpr u8 ADC_SampleTime_1Cycles5 = 0;
inline constexpr u8 ADC_SampleTime_7Cycles5 = 1;
inline constexpr u8 ADC_SampleTime_13Cycles5 = 2;
inline constexpr u8 ADC_SampleTime_28Cycles5 = 3;
inline constexpr u8 ADC_SampleTime_41Cycles5 = 4;
inline constexpr u8 ADC_SampleTime_55Cycles5 = 5;
inline constexpr u8 ADC_SampleTime_71Cycles5 = 6;
// A conversion adds 12.5 cycles to the sample time: 239.5 + 12.5 = 252 cycles, or 21 us at a 12
// MHz ADC clock.
inline constexpr u8 ADC_SampleTime_239Cycles5 = 7;

inline constexpr u8 ADC_FLAG_AWD = ADC_SR_AWD;
inline constexpr u8 ADC_FLAG_EOC = ADC_SR_EOC;
inline constexpr u8 ADC_FLAG_JEOC = ADC_SR_JEOC;
inline constexpr u8 ADC_FLAG_JSTRT = ADC_SR_JSTRT;
inline constexpr u8 ADC_FLAG_STRT = ADC_SR_STRT;

extern "C" {
void ADC_Init(ADC_TypeDef* ADCx, const ADC_InitTypeDef* ADC_InitStruct);
// Rank counts from 1, matching SQ1 as the first conversion.
void ADC_RegularChannelConfig(ADC_TypeDef* ADCx, u8 ADC_Channel, u8 Rank, u8 ADC_SampleTime);
void ADC_DMACmd(ADC_TypeDef* ADCx, FunctionalState NewState);
void ADC_Cmd(ADC_TypeDef* ADCx, FunctionalState NewState);
// Calibration needs the converter powered by ADC_Cmd first; reset the calibration and wait for it
// to end before starting the calibration proper.
void ADC_ResetCalibration(ADC_TypeDef* ADCx);
FlagStatus ADC_GetResetCalibrationStatus(ADC_TypeDef* ADCx);
void ADC_StartCalibration(ADC_TypeDef* ADCx);
FlagStatus ADC_GetCalibrationStatus(ADC_TypeDef* ADCx);
void ADC_SoftwareStartConvCmd(ADC_TypeDef* ADCx, FunctionalState NewState);
FlagStatus ADC_GetFlagStatus(ADC_TypeDef* ADCx, u8 ADC_FLAG);
u16 ADC_GetConversionValue(ADC_TypeDef* ADCx);
}

#endif  // LARKSPUR_PLATFORM_STM32F10X_ADC_H_
