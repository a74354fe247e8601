// The three status LEDs on PC1, PC2 and PC3, lit while their pin is low.
#ifndef LARKSPUR_USER_LED_BSP_LED_H_
#define LARKSPUR_USER_LED_BSP_LED_H_

#include "stm32f10x.h"

// Arguments of LED1..LED3: any non-zero value counts as OFF.
inline constexpr unsigned char ON = 0;
inline constexpr unsigned char OFF = 1;

extern "C" {

// PC1..PC3 push-pull outputs at 50 MHz, all LEDs off. Leaves PC0 alone.
void LED_GPIO_Config(void);

// Switch one LED; only its own pin changes.
void LED1(unsigned char a);
void LED2(unsigned char a);
void LED3(unsigned char a);
}

#endif  // LARKSPUR_USER_LED_BSP_LED_H_
