@ A crafted image: one DelayS call, then a tight loop that never calls it
@ again, so the pass never ends.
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
1:      b 1b
        .thumb_func
DelayS:
        bx lr
