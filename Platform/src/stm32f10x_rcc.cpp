// Peripheral library: reset and clock control.
#include "stm32f10x_rcc.h"

#include <array>

namespace {

void set_or_clear(volatile u32& reg, u32 mask, FunctionalState state) {
  if (state != DISABLE) {
    reg |= mask;
  } else {
    reg &= ~mask;
  }
}

// Right shifts of the AHB (HPRE) and APB (PPREx) prescalers, by field value.
constexpr std::array<u8, 16> kAhbShift = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
// Field values 0 to 3 leave the APB clock undivided; 4 to 7 divide by 2, 4, 8 and 16. The AHB
// table skips shift 5 because there is no divide-by-32 setting.
constexpr std::array<u8, 8> kApbShift = {0, 0, 0, 0, 1, 2, 3, 4};

}  // namespace

extern "C" {

void RCC_AHBPeriphClockCmd(u32 RCC_AHBPeriph, FunctionalState NewState) {
  set_or_clear(RCC->AHBENR, RCC_AHBPeriph, NewState);
}

void RCC_APB2PeriphClockCmd(u32 RCC_APB2Periph, FunctionalState NewState) {
  set_or_clear(RCC->APB2ENR, RCC_APB2Periph, NewState);
}

void RCC_APB1PeriphClockCmd(u32 RCC_APB1Periph, FunctionalState NewState) {
  set_or_clear(RCC->APB1ENR, RCC_APB1Periph, NewState);
}

// ENABLE holds the peripheral in reset until a second call with DISABLE releases it, as I2C_DeInit
// does.
void RCC_APB1PeriphResetCmd(u32 RCC_APB1Periph, FunctionalState NewState) {
  set_or_clear(RCC->APB1RSTR, RCC_APB1Periph, NewState);
}

void RCC_ADCCLKConfig(u32 RCC_PCLK2) {
  RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_ADCPRE) | RCC_PCLK2;
}

void RCC_GetClocksFreq(RCC_ClocksTypeDef* RCC_Clocks) {
  // One snapshot feeds every calculation below, so the results agree with each other.
  const u32 cfgr = RCC->CFGR;
  u32 sysclk = HSI_VALUE;
  // SWS reports the clock in use, not the one requested in SW, so a PLL that never locked yields
  // the HSI figure.
  switch (cfgr & RCC_CFGR_SWS) {
    case RCC_CFGR_SWS_HSE:
      sysclk = HSE_VALUE;
      break;
    case RCC_CFGR_SWS_PLL: {
      // PLLMULL 0..13 multiply by 2..15; 14 and 15 both by 16.
      u32 mul = ((cfgr & RCC_CFGR_PLLMULL) >> 18) + 2;
      if (mul > 16) mul = 16;
      u32 input = HSI_VALUE / 2;
      if (cfgr & RCC_CFGR_PLLSRC) input = (cfgr & RCC_CFGR_PLLXTPRE) ? HSE_VALUE / 2 : HSE_VALUE;
      // The crystal gives 8 MHz x 9 = 72 MHz; the fallback gives 4 MHz x 16 = 64 MHz.
      sysclk = input * mul;
      break;
    }
    default:
      break;
  }
  const u32 hclk = sysclk >> kAhbShift[(cfgr & RCC_CFGR_HPRE) >> 4];
  const u32 pclk2 = hclk >> kApbShift[(cfgr & RCC_CFGR_PPRE2) >> 11];
  RCC_Clocks->SYSCLK_Frequency = sysclk;
  RCC_Clocks->HCLK_Frequency = hclk;
  // With HCLK at 72 MHz and PPRE1 set to divide by 2, the field is 4, the shift 1 and PCLK1 36
  // MHz.
  RCC_Clocks->PCLK1_Frequency = hclk >> kApbShift[(cfgr & RCC_CFGR_PPRE1) >> 8];
  RCC_Clocks->PCLK2_Frequency = pclk2;
  // ADCPRE 0..3 divide PCLK2 by 2, 4, 6, 8.
  RCC_Clocks->ADCCLK_Frequency = pclk2 / ((((cfgr & RCC_CFGR_ADCPRE) >> 14) + 1) * 2);
}

}  // extern "C"
