@ A crafted image: DelayS is a tight loop, so the phase tracker's breakpoint
@ on it is hit at every iteration.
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
        .thumb_func
DelayS:
        b DelayS
