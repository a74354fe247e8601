@ A crafted image for the architecture's rules on interrupts from lines
@ (ARMv7-M B1.5): the tests drive the lines and stop at the labels below
@ with breakpoints, to raise a line while a handler runs.
@   IRQ 0 (exception 16): Outer_Handler, a handler to be preempted.
@   IRQ 1 (17): Bad_Return_Handler, returns with the EXC_RETURN in bad_lr
@     under BASEPRI 0x40.
@   IRQ 2, 3 (18, 19): Log_Handler, logs IPSR at entry and IPSR | 0x100 at
@     its end.
@   IRQ 4, 5 (20, 21): Quick_Handler, a lone BX LR.
@ The thread code: idle (a loop that does nothing), count_loop (counts its
@ turns), wfe_loop (WFE, then counts a wake) and sev_wfe (SEV, WFE, a count,
@ WFE, a count).
        .syntax unified
        .cpu cortex-m3
        .thumb

        .macro FUNC name
        .global \name
        .type \name, %function
        .thumb_func
\name:
        .endm

        .macro OBJECT name, bytes
        .global \name
        .type \name, %object
        .size \name, \bytes
\name:
        .endm

        .section .isr_vector, "a"
        .word _estack, Reset_Handler, Fault_Handler, Fault_Handler
        .word Fault_Handler, Fault_Handler, UsageFault_Handler, 0
        .word 0, 0, 0, Fault_Handler, 0, 0, Fault_Handler, Fault_Handler
        .word Outer_Handler                             @ IRQ 0
        .word Bad_Return_Handler                        @ IRQ 1
        .word Log_Handler, Log_Handler                  @ IRQ 2, 3
        .word Quick_Handler, Quick_Handler              @ IRQ 4, 5
        .rept 54
        .word Fault_Handler                             @ IRQ 6 .. 59
        .endr

        .bss
        .align 2
        OBJECT log, 64          @ entries and ends, in order (up to 16)
        .space 64
        OBJECT log_len, 4
        .space 4
        OBJECT bad_lr, 4        @ what Bad_Return_Handler returns with
        .space 4
        OBJECT turns, 4         @ count_loop's turns
        .space 4
        OBJECT wakes, 4         @ wfe_loop's and sev_wfe's counts
        .space 4

        .text
        FUNC Reset_Handler
        b .

        FUNC Fault_Handler
        b .

        FUNC UsageFault_Handler
        b .

        @ Appends r0 to the log; r0-r3 are the caller's to lose.
        FUNC log_value
        ldr r1, =log_len
        ldr r2, [r1]
        cmp r2, #16
        bhs 1f
        ldr r3, =log
        str r0, [r3, r2, lsl #2]
        adds r2, r2, #1
        str r2, [r1]
1:      bx lr

        FUNC Log_Handler
        push {lr}
        mrs r0, ipsr
        bl log_value
        .global log_body
log_body:
        nop
        mrs r0, ipsr
        orr r0, r0, #0x100
        bl log_value
        pop {pc}

        FUNC Outer_Handler
        push {lr}
        .global outer_body
outer_body:
        nop
        pop {pc}

        FUNC Bad_Return_Handler
        .global bad_body
bad_body:
        nop
        movs r1, #0x40
        msr basepri, r1
        ldr r0, =bad_lr
        ldr r0, [r0]
        bx r0

        FUNC Quick_Handler
        bx lr

        FUNC idle
1:      b 1b

        FUNC count_loop
        ldr r1, =turns
1:      ldr r0, [r1]
        adds r0, r0, #1
        str r0, [r1]
        b 1b

        FUNC wfe_loop
        ldr r1, =wakes
1:      wfe
        ldr r0, [r1]
        adds r0, r0, #1
        str r0, [r1]
        b 1b

        FUNC sev_wfe
        ldr r1, =wakes
        sev
        wfe
        ldr r0, [r1]
        adds r0, r0, #1
        str r0, [r1]
        wfe
        ldr r0, [r1]
        adds r0, r0, #1
        str r0, [r1]
        b idle
