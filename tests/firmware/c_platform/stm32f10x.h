/* A C stand-in for the device header, with just what the firmware's module
 * headers use: the fixed-width types and the port C calls behind the LED
 * macros. Lets a C file include those headers on the host; the addresses are
 * the chip's and nothing is dereferenced. */
#ifndef LARKSPUR_TESTS_C_PLATFORM_STM32F10X_H_
#define LARKSPUR_TESTS_C_PLATFORM_STM32F10X_H_

#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;

typedef struct GPIO_TypeDef GPIO_TypeDef;
#define GPIOC ((GPIO_TypeDef*)0x40011000u)
#define GPIO_Pin_1 ((u16)0x0002)
#define GPIO_Pin_2 ((u16)0x0004)
#define GPIO_Pin_3 ((u16)0x0008)

void GPIO_SetBits(GPIO_TypeDef* GPIOx, u16 GPIO_Pin);
void GPIO_ResetBits(GPIO_TypeDef* GPIOx, u16 GPIO_Pin);

#endif
