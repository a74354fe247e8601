// Busy-wait delays on the SysTick timer (HCLK/8, interrupt never enabled).
// The timer runs only during a wait; DelayInit must run first.
//
// Beyond the normal range:
// - A wait of 0 ticks (a count of 0, or any call before DelayInit) returns at
//   once without touching SysTick.
// - A wait longer than the 24-bit reload (at 72 MHz above 1864 ms or
//   1864135 us) is made of several reloads, so it still lasts as long as
//   asked (plus about one tick per reload). The tick count is computed in 64
//   bits, so even DelayUs(0xFFFFFFFF) waits its full 71.6 minutes.
// - DelayS counts its seconds in 32 bits, so a count above 255 waits the full
//   time as well.
#ifndef LARKSPUR_USER_DELAY_DELAY_H_
#define LARKSPUR_USER_DELAY_DELAY_H_

#ifdef __cplusplus
extern "C" {
#endif

// Selects HCLK/8 for SysTick and derives the ticks per microsecond and per
// millisecond from SystemCoreClock (9 and 9000 at 72 MHz).
void DelayInit(void);
void DelayUs(unsigned long nus);
void DelayMs(unsigned int nms);
// ns calls of DelayMs(1000).
void DelayS(unsigned int ns);

#ifdef __cplusplus
}
#endif

#endif  // LARKSPUR_USER_DELAY_DELAY_H_
