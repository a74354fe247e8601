// ADC1 sampling with a circular DMA copy of every conversion.
#include "adc.h"

#include <cstdint>

#include "delay/delay.h"
#include "larkspur.h"

// Source of the DMA copy: ADC1's regular data register.
#define ADC1_DR_Address ((u32)0x4001244C)
static_assert(ADC1_DR_Address == ADC1_BASE + offsetof(ADC_TypeDef, DR));

extern "C" {
volatile u16 ADC_ConvertedValue = 0;
}

namespace {

// Calibration takes about 83 ADC clock cycles, and the ADC clock is at least
// an eighth of the core clock (PCLK2 / 8), so at most about 700 core cycles.
// A poll (call, register read, compare, count) takes at least 8 core cycles:
// 2^16 polls are over 500000 cycles, more than 700 times the longest normal
// wait.
constexpr u32 kCalibrationPolls = 1u << 16;

// A conversion with 239.5 cycles of sampling ends 252 ADC cycles (2016 core
// cycles) after it starts. EOC is visible only from the end of a conversion
// until the DMA copies the result, a window a poll can miss, so the bound
// allows for about a thousand conversions: 2^18 polls of 8 or more cycles,
// at least 2 million core cycles (29 ms at 72 MHz).
constexpr u32 kEndOfConversionPolls = 1u << 18;

bool wait_calibration(FlagStatus (*status)(ADC_TypeDef*)) {
  for (u32 polls = kCalibrationPolls; polls != 0; --polls) {
    if (status(ADC1) == RESET) return true;
  }
  ++larkspur_faults.adc_cal_timeouts;
  return false;
}

}  // namespace

static void ADC1_GPIO_Config(void) {
  RCC_AHBPeriphClockCmd(RCC_AHBPeriph_DMA1, ENABLE);
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_ADC1 | RCC_APB2Periph_GPIOC, ENABLE);

  GPIO_InitTypeDef GPIO_InitStructure;
  GPIO_InitStructure.GPIO_Pin = GPIO_Pin_0;
  GPIO_InitStructure.GPIO_Mode = GPIO_Mode_AIN;  // GPIO_Speed is read for outputs only
  GPIO_Init(GPIOC, &GPIO_InitStructure);
}

static void ADC1_Mode_Config(void) {
  DMA_DeInit(DMA1_Channel1);
  DMA_InitTypeDef DMA_InitStructure;
  DMA_InitStructure.DMA_PeripheralBaseAddr = ADC1_DR_Address;
  DMA_InitStructure.DMA_MemoryBaseAddr =
      static_cast<u32>(reinterpret_cast<std::uintptr_t>(&ADC_ConvertedValue));
  DMA_InitStructure.DMA_DIR = DMA_DIR_PeripheralSRC;
  DMA_InitStructure.DMA_BufferSize = 1;
  DMA_InitStructure.DMA_PeripheralInc = DMA_PeripheralInc_Disable;
  DMA_InitStructure.DMA_MemoryInc = DMA_MemoryInc_Disable;
  DMA_InitStructure.DMA_PeripheralDataSize = DMA_PeripheralDataSize_HalfWord;
  DMA_InitStructure.DMA_MemoryDataSize = DMA_MemoryDataSize_HalfWord;
  DMA_InitStructure.DMA_Mode = DMA_Mode_Circular;
  DMA_InitStructure.DMA_Priority = DMA_Priority_High;
  DMA_InitStructure.DMA_M2M = DMA_M2M_Disable;
  DMA_Init(DMA1_Channel1, &DMA_InitStructure);
  DMA_Cmd(DMA1_Channel1, ENABLE);

  ADC_InitTypeDef ADC_InitStructure;
  ADC_InitStructure.ADC_Mode = ADC_Mode_Independent;
  ADC_InitStructure.ADC_ScanConvMode = DISABLE;
  ADC_InitStructure.ADC_ContinuousConvMode = ENABLE;
  ADC_InitStructure.ADC_ExternalTrigConv = ADC_ExternalTrigConv_None;
  ADC_InitStructure.ADC_DataAlign = ADC_DataAlign_Right;
  ADC_InitStructure.ADC_NbrOfChannel = 1;
  ADC_Init(ADC1, &ADC_InitStructure);

  RCC_ADCCLKConfig(RCC_PCLK2_Div8);  // 72 MHz / 8 = 9 MHz, before power-up
  ADC_RegularChannelConfig(ADC1, ADC_Channel_10, 1, ADC_SampleTime_55Cycles5);
  ADC_DMACmd(ADC1, ENABLE);
  ADC_Cmd(ADC1, ENABLE);

  // A calibration that runs out leaves ADC1 uncalibrated but converting.
  ADC_ResetCalibration(ADC1);
  wait_calibration(ADC_GetResetCalibrationStatus);
  ADC_StartCalibration(ADC1);
  wait_calibration(ADC_GetCalibrationStatus);

  ADC_SoftwareStartConvCmd(ADC1, ENABLE);
}

extern "C" {

LARKSPUR_KEEP void ADC1_Init(void) {
  ADC1_GPIO_Config();
  ADC1_Mode_Config();
}

LARKSPUR_KEEP u16 Get_Adc(u8 ch) {
  ADC_RegularChannelConfig(ADC1, ch, 1, ADC_SampleTime_239Cycles5);
  ADC_SoftwareStartConvCmd(ADC1, ENABLE);
  u32 polls = kEndOfConversionPolls;
  while (ADC_GetFlagStatus(ADC1, ADC_FLAG_EOC) == RESET) {
    // Give up and take what the data register holds.
    if (--polls == 0) {
      ++larkspur_faults.adc_eoc_timeouts;
      break;
    }
  }
  return ADC_GetConversionValue(ADC1);
}

LARKSPUR_KEEP u16 Get_Adc_Average(u8 ch, u8 times) {
  u32 temp_val = 0;
  for (u8 t = 0; t < times; ++t) {
    temp_val += Get_Adc(ch);
    DelayMs(5);
  }
  if (times == 0) return 0;
  return static_cast<u16>(temp_val / times);
}

}  // extern "C"
