@ A crafted image: USART1_BRR written on a board with no USART: named, then a bus fault.
        .syntax unified
        .cpu cortex-m3
        .thumb
        .section .isr_vector, "a"
        .word _estack, Reset_Handler, HardFault_Handler, HardFault_Handler
        .text
        .global Reset_Handler, HardFault_Handler
        .type Reset_Handler, %function
        .type HardFault_Handler, %function
        .thumb_func
Reset_Handler:
        ldr r0, =0x40013808     @ USART1_BRR
        movs r1, #0x45          @ 115200 baud from 8 MHz
        str r1, [r0]
        b Reset_Handler
        .thumb_func
HardFault_Handler:
        b HardFault_Handler
        .ltorg
