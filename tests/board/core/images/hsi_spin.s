@ A crafted image: no DelayS, no clock set-up; the core spins on the reset
@ clock (HSI, 8 MHz) for ever. A cycle is 125 ns, so a run by time lands
@ exactly on a limit of whole seconds, with nothing past it.
        .syntax unified
        .cpu cortex-m3
        .thumb
        .section .isr_vector, "a"
        .word _estack, Reset_Handler
        .text
        .global Reset_Handler
        .type Reset_Handler, %function
        .thumb_func
Reset_Handler:
1:      b 1b
