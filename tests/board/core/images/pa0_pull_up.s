@ A crafted image for pins driven from outside: PA0 an input with its
@ pull-up (CRL's CNF0 = 10, ODR0 = 1), then a spin for ever. Let go, PA0
@ reads 1; only a drive from outside brings it low.
        .syntax unified
        .cpu cortex-m3
        .thumb
        .equ RCC_APB2ENR, 0x40021018
        .equ GPIOA_CRL, 0x40010800
        .equ GPIOA_ODR, 0x4001080C

        .section .isr_vector, "a"
        .word _estack, Reset_Handler
        .text
        .global Reset_Handler
        .type Reset_Handler, %function
        .thumb_func
Reset_Handler:
        ldr r0, =RCC_APB2ENR
        ldr r1, [r0]
        orr r1, r1, #4          @ IOPAEN: port A's clock
        str r1, [r0]
        ldr r0, =GPIOA_CRL
        ldr r1, =0x44444448     @ PA0 an input (MODE 00) with a pull (CNF 10); the rest as reset
        str r1, [r0]
        ldr r0, =GPIOA_ODR
        movs r1, #1             @ ODR0 = 1: the pull is up
        str r1, [r0]
1:      b 1b
        .ltorg
