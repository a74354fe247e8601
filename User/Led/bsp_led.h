// The three status LEDs on PC1, PC2 and PC3, lit while their pin is low.
#ifndef LARKSPUR_USER_LED_BSP_LED_H_
#define LARKSPUR_USER_LED_BSP_LED_H_

#include "stm32f10x.h"

// Arguments of LED1..LED3: any non-zero value counts as OFF.
#define ON 0
#define OFF 1

// Switch one LED, as a single statement: OFF drives its pin high (dark), ON
// low (lit). Only its own pin changes: the set and reset registers touch
// nothing else of port C.
#define LED1(a) ((a) ? GPIO_SetBits(GPIOC, GPIO_Pin_1) : GPIO_ResetBits(GPIOC, GPIO_Pin_1))
#define LED2(a) ((a) ? GPIO_SetBits(GPIOC, GPIO_Pin_2) : GPIO_ResetBits(GPIOC, GPIO_Pin_2))
#define LED3(a) ((a) ? GPIO_SetBits(GPIOC, GPIO_Pin_3) : GPIO_ResetBits(GPIOC, GPIO_Pin_3))

#ifdef __cplusplus
extern "C" {
#endif

// PC1..PC3 push-pull outputs at 50 MHz, all LEDs off. Leaves PC0 alone.
void LED_GPIO_Config(void);

#ifdef __cplusplus
}
#endif

#endif  // LARKSPUR_USER_LED_BSP_LED_H_
