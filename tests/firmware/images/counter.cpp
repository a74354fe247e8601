// A second image for the tests: the board's own drivers under another main
// loop. It counts, shows the count on the panel and lights the LEDs in turn,
// waiting with DelayMs: there is no DelayS and no pass of the voltmeter to
// follow, so the board runs it by virtual time.
#include "Led/bsp_led.h"
#include "delay/delay.h"
#include "oled/OLED_I2C.h"
#include "stm32f10x.h"

namespace {

constexpr unsigned char kLabel[] = "COUNT:";
// A test image builds it with 0: a panel redrawn without pause.
#ifndef COUNTER_STEP_MS
#define COUNTER_STEP_MS 500
#endif
constexpr unsigned int kStepMs = COUNTER_STEP_MS;

void light_only(unsigned int n) {
  LED1(n == 0 ? ON : OFF);
  LED2(n == 1 ? ON : OFF);
  LED3(n == 2 ? ON : OFF);
}

}  // namespace

int main(void) {
  DelayInit();
  I2C_Configuration();
  OLED_Init();
  LED_GPIO_Config();
  OLED_Fill(0x00);
  OLED_ShowStr(0, 0, kLabel, 1);
  for (unsigned int n = 0;; ++n) {
    OLED_ShowNum(42, 0, n, 5, 6);
    light_only(n % 3);
    if (kStepMs != 0) DelayMs(kStepMs);
  }
}
