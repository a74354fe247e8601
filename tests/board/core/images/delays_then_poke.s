@ A crafted image: one DelayS call, then a loop that writes and reads a
@ register for ever (never taken for a poll: it writes), each access far
@ dearer to the host than an instruction.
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
        ldr r1, =0x40021000     @ RCC
        movs r0, #0
1:      str r0, [r1, #8]        @ CIR
        ldr r2, [r1, #8]
        b 1b
        .thumb_func
DelayS:
        bx lr
