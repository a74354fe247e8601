// The voltmeter: start the drivers, then measure, convert and show forever.
#include "Led/bsp_led.h"
#include "adc/adc.h"
#include "delay/delay.h"
#include "oled/OLED_I2C.h"
#include "stm32f10x.h"

extern "C" {
// Volts of the latest DMA sample, set at the start of every pass (not shown).
float ADC_ConvertedValueLocal = 0.0f;
}

namespace {

// Conversion constants. The digits shown depend on the exact order and
// precision of every step below, so neither may change: double products and
// quotients in the written order, one narrowing to float, then float.
constexpr double kFullScaleVolts = 3.3;  // converter reference
constexpr double kScaleUp = 115.0;       // input divider 115/15
constexpr double kScaleDown = 15.0;
constexpr double kSteps = 4096.0;                           // 12-bit converter
constexpr double kVoltsPerStep = kFullScaleVolts / kSteps;  // exact: 4096 is a power of two
constexpr float kFractionScale = 1000000.0f;                // six fraction digits

// The hold that keeps each reading on the panel. A test image builds the
// loop with a shorter one.
#ifndef LARKSPUR_HOLD_SECONDS
#define LARKSPUR_HOLD_SECONDS 200
#endif
constexpr unsigned int kHoldSeconds = LARKSPUR_HOLD_SECONDS;

constexpr u8 kTitleGlyphCount = 5;
constexpr unsigned char kLabel[] = "VOL: ";
constexpr unsigned char kPoint[] = ".";
constexpr unsigned char kUnit[] = " V";

}  // namespace

int main(void) {
  u16 adcx;
  float temp;

  DelayInit();  // first: OLED_Init and Get_Adc_Average wait with DelayMs
  ADC1_Init();
  I2C_Configuration();
  OLED_Init();
  LED_GPIO_Config();

  for (;;) {
    ADC_ConvertedValueLocal =
        static_cast<float>(static_cast<double>(static_cast<float>(ADC_ConvertedValue)) *
                           kFullScaleVolts * kScaleUp / kScaleDown / kSteps);

    adcx = Get_Adc_Average(ADC_Channel_10, 10);
    temp = static_cast<float>(static_cast<double>(static_cast<float>(adcx)) * kVoltsPerStep *
                              kScaleUp / kScaleDown);
    adcx = static_cast<u16>(static_cast<u32>(temp));  // integer part, 0..25
    temp = temp - static_cast<float>(adcx);           // fraction, exact, in [0, 1)
    temp = temp * kFractionScale;

    OLED_Fill(0x00);
    DelayS(2);
    for (unsigned char i = 0; i < kTitleGlyphCount; ++i) {
      OLED_ShowCN(static_cast<unsigned char>(22 + 16 * i), 0, i);
    }
    DelayS(2);
    OLED_ShowStr(0, 3, kLabel, 1);
    DelayS(2);
    OLED_ShowNum(30, 3, adcx, 2, 6);
    OLED_ShowStr(42, 3, kPoint, 1);
    OLED_ShowNum(48, 3, static_cast<u32>(temp), 6, 6);
    OLED_ShowStr(84, 3, kUnit, 1);
    DelayS(kHoldSeconds);
  }
}
