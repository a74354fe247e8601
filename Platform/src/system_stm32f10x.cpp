// Clock tree of the board, set up before anything else runs.
//
// Normal case: the 8 MHz crystal (HSE) through the PLL x 9 gives SYSCLK =
// HCLK = PCLK2 = 72 MHz and PCLK1 = 36 MHz (APB1 may not exceed 36 MHz); the
// flash needs two wait states above 48 MHz, with the prefetch buffer on.
//
// If the crystal does not start within the bound below, the firmware runs from
// the internal 8 MHz RC oscillator through the PLL instead: HSI/2 x 16 =
// 64 MHz, PCLK1 32 MHz, and the ADC (PCLK2 / 8) at 8 MHz. SystemCoreClock
// then says 64000000, so the delay factors stay exact (64 MHz / 8 = 8 SysTick
// ticks per microsecond), I2C_Init derives the bus timing from the real PCLK1
// and the reading is the same; only the HSI's +-1% tolerance applies to time.
// larkspur_faults.hse_failures records it. Should the PLL not lock either,
// the core stays on the HSI at 8 MHz and SystemCoreClock says so.
//
// SystemInit runs before .data and .bss are initialised, so the two variables
// it writes live in .noinit and get their values here.
#include "system_stm32f10x.h"

#include "larkspur.h"
#include "stm32f10x.h"
#include "stm32f10x_rcc.h"

extern "C" {

__attribute__((noinit)) std::uint32_t SystemCoreClock;
__attribute__((noinit)) FaultRecord larkspur_faults;

}  // extern "C"

namespace {

// Every poll below takes at least 4 core cycles (load, test, branch, count)
// and runs at 8 MHz or more, so 2^16 polls last at least 32 ms: more than ten
// times an 8 MHz crystal's start-up (about 2 ms), and far beyond the PLL's
// lock time (200 us at most) and a clock switch (a few cycles).
constexpr u32 kClockPolls = 1u << 16;

bool wait_for(volatile u32& reg, u32 mask, u32 value) {
  for (u32 polls = kClockPolls; polls != 0; --polls) {
    if ((reg & mask) == value) return true;
  }
  return false;
}

}  // namespace

extern "C" {

void SystemInit(void) {
  // Field by field: an aggregate clear would call memset, and the image
  // links no C library.
  larkspur_faults.i2c_busy_timeouts = 0;
  larkspur_faults.i2c_start_timeouts = 0;
  larkspur_faults.i2c_addr_timeouts = 0;
  larkspur_faults.i2c_byte_timeouts = 0;
  larkspur_faults.i2c_bus_resets = 0;
  larkspur_faults.i2c_bus_clears = 0;
  larkspur_faults.panel_reinits = 0;
  larkspur_faults.adc_cal_timeouts = 0;
  larkspur_faults.adc_eoc_timeouts = 0;
  larkspur_faults.hse_failures = 0;

  // Back to the reset configuration (HSI on, clock from HSI, PLL and HSE
  // off), in case the reset did not reach the RCC (a debugger's core reset).
  RCC->CR |= RCC_CR_HSION;
  RCC->CFGR = 0;
  RCC->CR &= ~(RCC_CR_HSEON | RCC_CR_CSSON | RCC_CR_PLLON);
  RCC->CR &= ~RCC_CR_HSEBYP;  // writable only once HSE is off
  RCC->CIR = RCC_CIR_CLEAR_ALL;

  // Two wait states and the prefetch buffer before the clock goes up.
  FLASH->ACR = (FLASH->ACR & ~(FLASH_ACR_LATENCY | FLASH_ACR_HLFCYA)) | FLASH_ACR_PRFTBE |
               FLASH_ACR_LATENCY_2;

  RCC->CFGR = RCC_CFGR_HPRE_DIV1 | RCC_CFGR_PPRE2_DIV1 | RCC_CFGR_PPRE1_DIV2;

  RCC->CR |= RCC_CR_HSEON;
  u32 pll = RCC_CFGR_PLLSRC_HSE | RCC_CFGR_PLLMULL9;
  if (!wait_for(RCC->CR, RCC_CR_HSERDY, RCC_CR_HSERDY)) {
    RCC->CR &= ~RCC_CR_HSEON;
    pll = RCC_CFGR_PLLSRC_HSI_Div2 | RCC_CFGR_PLLMULL16;
    larkspur_faults.hse_failures = 1;
  }
  RCC->CFGR = (RCC->CFGR & ~(RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL)) | pll;

  RCC->CR |= RCC_CR_PLLON;
  if (wait_for(RCC->CR, RCC_CR_PLLRDY, RCC_CR_PLLRDY)) {
    RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_SW) | RCC_CFGR_SW_PLL;
    wait_for(RCC->CFGR, RCC_CFGR_SWS, RCC_CFGR_SWS_PLL);
  }

  SCB->VTOR = FLASH_BASE;

  SystemCoreClockUpdate();
}

void SystemCoreClockUpdate(void) {
  RCC_ClocksTypeDef clocks;
  RCC_GetClocksFreq(&clocks);
  SystemCoreClock = clocks.HCLK_Frequency;
}

}  // extern "C"
