@ A crafted image: a main loop whose DelayS returns at once, so a pass of
@ four calls lasts a few cycles instead of 206 s.
        .syntax unified
        .cpu cortex-m3
        .thumb
        .section .isr_vector, "a"
        .word _estack, Reset_Handler
        .text
        .global Reset_Handler, DelayS
        .type Reset_Handler, %function
        .type DelayS, %function
        .thumb_func
Reset_Handler:
        bl DelayS
        b Reset_Handler
        .thumb_func
DelayS:
        bx lr
