@ A crafted image: the EXTI0 vector (exception 22) is the HardFault
@ handler's loop, as libraries arrange their default handlers, and the
@ image pends EXTI0 through the NVIC's software trigger: the run stops at
@ exception 22, which is no fault.
        .syntax unified
        .cpu cortex-m3
        .thumb
        .section .isr_vector, "a"
        .word _estack, Reset_Handler, HardFault_Handler, HardFault_Handler
        .word HardFault_Handler, HardFault_Handler, HardFault_Handler, 0
        .word 0, 0, 0, 0, 0, 0, 0, 0
        .word 0, 0, 0, 0, 0, 0, HardFault_Handler    @ WWDG .. RCC, EXTI0
        .text
        .macro FUNC name
        .global \name
        .type \name, %function
        .thumb_func
\name:
        .endm
        FUNC Reset_Handler
        ldr r0, =0xE000E100     @ NVIC ISER0
        movs r1, #1 << 6        @ IRQ 6: EXTI0
        str r1, [r0]
        ldr r0, =0xE000EF00     @ STIR
        movs r1, #6
        str r1, [r0]
        dsb
        isb
        FUNC Idle
        b Idle
        FUNC HardFault_Handler
        b HardFault_Handler
