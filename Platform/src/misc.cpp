// Peripheral library: core helpers.
#include "misc.h"

extern "C" {

void SysTick_CLKSourceConfig(u32 SysTick_CLKSource) {
  if (SysTick_CLKSource == SysTick_CLKSource_HCLK) {
    SysTick->CTRL |= SysTick_CTRL_CLKSOURCE_Msk;
  } else {
    SysTick->CTRL &= ~SysTick_CTRL_CLKSOURCE_Msk;
  }
}

}  // extern "C"
