// Status LEDs.
#include "bsp_led.h"

#include "larkspur.h"

extern "C" {

LARKSPUR_KEEP void LED_GPIO_Config(void) {
  // The port ignores register writes until its clock is on.
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOC, ENABLE);

  GPIO_InitTypeDef GPIO_InitStructure;
  GPIO_InitStructure.GPIO_Pin = GPIO_Pin_1 | GPIO_Pin_2 | GPIO_Pin_3;
  GPIO_InitStructure.GPIO_Mode = GPIO_Mode_Out_PP;
  GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
  GPIO_Init(GPIOC, &GPIO_InitStructure);

  // GPIO_Init leaves output levels alone in this mode, so the pins are driven high here.
  GPIO_SetBits(GPIOC, GPIO_Pin_1 | GPIO_Pin_2 | GPIO_Pin_3);
}

}  // extern "C"
