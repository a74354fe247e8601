// Peripheral library: analog-to-digital converter.
#include "stm32f10x_adc.h"

namespace {

void set_or_clear(volatile u32& reg, u32 mask, FunctionalState state) {
  if (state != DISABLE) {
    reg |= mask;
  } else {
    reg &= ~mask;
  }
}

// The value is not masked, so it must fit width_mask; extra bits would land in neighbouring
// fields.
void set_field(volatile u32& reg, u32 shift, u32 width_mask, u32 value) {
  reg = (reg & ~(width_mask << shift)) | (value << shift);
}

}  // namespace

extern "C" {

// Each control register is read, edited in a local and written once. Bits outside the cleared
// masks survive, so ADON and DMA in CR2 keep their state.
void ADC_Init(ADC_TypeDef* ADCx, const ADC_InitTypeDef* ADC_InitStruct) {
  u32 cr1 = ADCx->CR1 & ~(ADC_CR1_DUALMOD | ADC_CR1_SCAN);
  cr1 |= ADC_InitStruct->ADC_Mode;
  if (ADC_InitStruct->ADC_ScanConvMode != DISABLE) cr1 |= ADC_CR1_SCAN;
  ADCx->CR1 = cr1;

  u32 cr2 = ADCx->CR2 & ~(ADC_CR2_CONT | ADC_CR2_ALIGN | ADC_CR2_EXTSEL);
  cr2 |= ADC_InitStruct->ADC_DataAlign | ADC_InitStruct->ADC_ExternalTrigConv;
  if (ADC_InitStruct->ADC_ContinuousConvMode != DISABLE) cr2 |= ADC_CR2_CONT;
  ADCx->CR2 = cr2;

  // L holds the sequence length minus one.
  set_field(ADCx->SQR1, 20, 0xFu, static_cast<u8>(ADC_InitStruct->ADC_NbrOfChannel - 1u));
}

void ADC_RegularChannelConfig(ADC_TypeDef* ADCx, u8 ADC_Channel, u8 Rank, u8 ADC_SampleTime) {
  // Three sample-time bits per channel: 10..17 in SMPR1, 0..9 in SMPR2.
  if (ADC_Channel > 9) {
    set_field(ADCx->SMPR1, 3u * (ADC_Channel - 10u), 0x7u, ADC_SampleTime);
  } else {
    set_field(ADCx->SMPR2, 3u * ADC_Channel, 0x7u, ADC_SampleTime);
  }
  // Five bits per rank: 1..6 in SQR3, 7..12 in SQR2, 13..16 in SQR1.
  if (Rank < 7) {
    // Rank counts from 1, so 0 is not a valid argument. Rank 1 gives shift 0; in the next branch
    // rank 8 gives shift 5.
    set_field(ADCx->SQR3, 5u * (Rank - 1u), 0x1Fu, ADC_Channel);
  } else if (Rank < 13) {
    set_field(ADCx->SQR2, 5u * (Rank - 7u), 0x1Fu, ADC_Channel);
  } else {
    // Rank 16 gives shift 15, which ends just below the length field at bit 20, so the length set
    // by ADC_Init survives.
    set_field(ADCx->SQR1, 5u * (Rank - 13u), 0x1Fu, ADC_Channel);
  }
}

void ADC_DMACmd(ADC_TypeDef* ADCx, FunctionalState NewState) {
  set_or_clear(ADCx->CR2, ADC_CR2_DMA, NewState);
}

// The first ENABLE powers the converter up; setting ADON again with no other CR2 bit changed
// starts a conversion.
void ADC_Cmd(ADC_TypeDef* ADCx, FunctionalState NewState) {
  set_or_clear(ADCx->CR2, ADC_CR2_ADON, NewState);
}

void ADC_ResetCalibration(ADC_TypeDef* ADCx) {
  ADCx->CR2 |= ADC_CR2_RSTCAL;
}

// SET means the reset is still running: hardware clears RSTCAL when it finishes, so callers poll
// for RESET.
FlagStatus ADC_GetResetCalibrationStatus(ADC_TypeDef* ADCx) {
  return (ADCx->CR2 & ADC_CR2_RSTCAL) != 0 ? SET : RESET;
}

void ADC_StartCalibration(ADC_TypeDef* ADCx) {
  ADCx->CR2 |= ADC_CR2_CAL;
}

FlagStatus ADC_GetCalibrationStatus(ADC_TypeDef* ADCx) {
  return (ADCx->CR2 & ADC_CR2_CAL) != 0 ? SET : RESET;
}

void ADC_SoftwareStartConvCmd(ADC_TypeDef* ADCx, FunctionalState NewState) {
  // SWSTART acts only while EXTTRIG is set and ADC_Init has selected software as the trigger.
  set_or_clear(ADCx->CR2, ADC_CR2_EXTTRIG | ADC_CR2_SWSTART, NewState);
}

FlagStatus ADC_GetFlagStatus(ADC_TypeDef* ADCx, u8 ADC_FLAG) {
  return (ADCx->SR & ADC_FLAG) != 0 ? SET : RESET;
}

// Reading DR also clears EOC, so test the flag before calling this.
u16 ADC_GetConversionValue(ADC_TypeDef* ADCx) {
  return static_cast<u16>(ADCx->DR);
}

}  // extern "C"
