/* The firmware's module headers as a C file sees them, with the port calls
 * recorded instead of made. headers_test.cpp checks what was recorded. */
#include "Led/bsp_led.h"
#include "adc/adc.h"
#include "delay/delay.h"
#include "oled/OLED_I2C.h"
#include "stm32f10x_it.h"

#if !defined(OLED_ADDRESS) || !defined(ON) || !defined(OFF) || !defined(LED1) || !defined(LED2) || \
    !defined(LED3)
#error "the configuration values are macros of their headers"
#endif

#include "headers_c.h"

const unsigned c_oled_address = OLED_ADDRESS;
const unsigned c_on = ON;
const unsigned c_off = OFF;

struct PortCall c_port_calls[8];
int c_port_call_count;

static void record(int set, GPIO_TypeDef* port, u16 pins) {
  if (c_port_call_count < 8) {
    struct PortCall call = {set, (uintptr_t)port, pins};
    c_port_calls[c_port_call_count] = call;
  }
  ++c_port_call_count;
}

void GPIO_SetBits(GPIO_TypeDef* GPIOx, u16 GPIO_Pin) {
  record(1, GPIOx, GPIO_Pin);
}

void GPIO_ResetBits(GPIO_TypeDef* GPIOx, u16 GPIO_Pin) {
  record(0, GPIOx, GPIO_Pin);
}

/* Each switch stands where only one statement may: in an if without braces
 * that has an else. A macro of two statements would not compile here, or would
 * run half of itself whatever the condition. */
void c_led_switch(int led, unsigned char a) {
  c_port_call_count = 0;
  if (led == 1)
    LED1(a);
  else if (led == 2)
    LED2(a);
  else
    LED3(a);
}
