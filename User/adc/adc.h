// ADC1 on PC0 (channel 10): continuous conversions copied by DMA1 channel 1
// into ADC_ConvertedValue, and polled single and averaged readings.
//
// When the hardware does not answer: a calibration that never finishes
// leaves ADC1 uncalibrated but converting; a polled conversion whose end
// never shows returns what the data register holds. Both are counted in
// larkspur_faults and the caller carries on.
#ifndef LARKSPUR_USER_ADC_ADC_H_
#define LARKSPUR_USER_ADC_ADC_H_

#include "stm32f10x.h"

#ifdef __cplusplus
extern "C" {
#endif

// The latest conversion, right-aligned (0..4095); written only by the DMA.
extern volatile u16 ADC_ConvertedValue;

// PC0 analog, ADC1 calibrated and converting channel 10 without end.
void ADC1_Init(void);
// One conversion of channel ch (0..17), sampled for 239.5 cycles; the
// continuous conversions follow ch from then on.
u16 Get_Adc(u8 ch);
// The truncated mean of `times` readings of ch, each followed by 5 ms; 0 when
// times is 0.
u16 Get_Adc_Average(u8 ch, u8 times);

#ifdef __cplusplus
}
#endif

#endif  // LARKSPUR_USER_ADC_ADC_H_
