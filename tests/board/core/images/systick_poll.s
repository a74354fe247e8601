@ A crafted image: no DelayS, no panel; SysTick counts down from its
@ largest reload on HCLK/8 (16.8 s a period at 8 MHz) and the core polls
@ its COUNTFLAG for ever. The poll fast-forward runs it far faster than
@ real time: unpaced, it reaches the end of the board's clock in seconds.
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
        ldr r0, =0xE000E010     @ SYST_CSR
        ldr r1, =0x00FFFFFF
        str r1, [r0, #4]        @ RVR: the largest reload
        movs r1, #0
        str r1, [r0, #8]        @ CVR: from the top
        movs r1, #1
        str r1, [r0]            @ CSR: on, HCLK/8, no interrupt
        movs r2, #0
1:      ldr r1, [r0]
        tst r1, #0x10000        @ COUNTFLAG
        beq 1b
        adds r2, r2, #1         @ periods counted
        b 1b
        .pool
