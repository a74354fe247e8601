// A second image for the tests: the board's own drivers under another main
// loop. It counts, shows the count on the panel and lights the LEDs in turn,
// waiting with DelayMs: there is no DelayS and no pass of the voltmeter to
// follow, so the board runs it by virtual time.
#include <array>
#include <cstddef>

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

#ifdef COUNTER_TABLE_BYTES
// A test image carries a large constant table: an image over 40 KiB, for
// the debugger's load.
constexpr std::array<unsigned char, COUNTER_TABLE_BYTES> make_table() {
  std::array<unsigned char, COUNTER_TABLE_BYTES> t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<unsigned char>(i * 7 + 3);
  return t;
}
constexpr std::array<unsigned char, COUNTER_TABLE_BYTES> kTable = make_table();
volatile unsigned char table_sink;
#endif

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
#ifdef COUNTER_TABLE_BYTES
    table_sink = kTable[n % kTable.size()];
#endif
    if (kStepMs != 0) DelayMs(kStepMs);
  }
}
