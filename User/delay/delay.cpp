// Busy-wait delays on the SysTick timer.
#include "delay.h"

#include <cstdint>

#include "larkspur.h"
#include "stm32f10x.h"

// Ticks per microsecond and per millisecond. File-local, under their plain
// names in the symbol table (no C++ mangling) for the debugger and the board.
static u8 fac_us __asm__("fac_us") = 0;
static u16 fac_ms __asm__("fac_ms") = 0;

namespace {

// One reload period: counts `ticks` (1..0xFFFFFF) down from the reload,
// polling COUNTFLAG, then leaves the counter off and empty.
void wait_one_reload(u32 ticks) {
  SysTick->LOAD = ticks;
  SysTick->VAL = 0;  // empties the counter and clears COUNTFLAG
  SysTick->CTRL |= SysTick_CTRL_ENABLE_Msk;
  u32 temp;
  do {
    temp = SysTick->CTRL;
  } while ((temp & SysTick_CTRL_ENABLE_Msk) && !(temp & SysTick_CTRL_COUNTFLAG_Msk));
  SysTick->CTRL &= ~SysTick_CTRL_ENABLE_Msk;
  SysTick->VAL = 0;
}

void wait_ticks(u32 n, u32 factor) {
  std::uint64_t ticks = static_cast<std::uint64_t>(n) * factor;
  while (ticks != 0) {
    const u32 chunk =
        ticks > SysTick_LOAD_RELOAD_Msk ? SysTick_LOAD_RELOAD_Msk : static_cast<u32>(ticks);
    wait_one_reload(chunk);
    ticks -= chunk;
  }
}

}  // namespace

extern "C" {

LARKSPUR_KEEP void DelayInit(void) {
  SysTick_CLKSourceConfig(SysTick_CLKSource_HCLK_Div8);
  fac_us = static_cast<u8>(SystemCoreClock / 8000000u);
  fac_ms = static_cast<u16>(fac_us * 1000u);
}

LARKSPUR_KEEP void DelayUs(unsigned long nus) {
  wait_ticks(nus, fac_us);
}

LARKSPUR_KEEP void DelayMs(unsigned int nms) {
  wait_ticks(nms, fac_ms);
}

LARKSPUR_KEEP void DelayS(unsigned int ns) {
  for (unsigned int i = 0; i < ns; ++i) DelayMs(1000);
}

}  // extern "C"
