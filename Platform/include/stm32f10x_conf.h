// The peripheral-library modules the firmware is built with.
#ifndef LARKSPUR_PLATFORM_STM32F10X_CONF_H_
#define LARKSPUR_PLATFORM_STM32F10X_CONF_H_

#include "misc.h"
#include "stm32f10x_adc.h"
#include "stm32f10x_dma.h"
#include "stm32f10x_exti.h"
#include "stm32f10x_gpio.h"
#include "stm32f10x_i2c.h"
#include "stm32f10x_rcc.h"

#endif  // LARKSPUR_PLATFORM_STM32F10X_CONF_H_
