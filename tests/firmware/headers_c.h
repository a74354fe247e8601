/* What headers_c.c records, shared with the C++ test. */
#ifndef LARKSPUR_TESTS_FIRMWARE_HEADERS_C_H_
#define LARKSPUR_TESTS_FIRMWARE_HEADERS_C_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct PortCall {
  int set; /* 1: GPIO_SetBits, 0: GPIO_ResetBits */
  uintptr_t port;
  unsigned pins;
};

extern const unsigned c_oled_address, c_on, c_off;
extern struct PortCall c_port_calls[8];
extern int c_port_call_count;

void c_led_switch(int led, unsigned char a);

#ifdef __cplusplus
}
#endif

#endif
