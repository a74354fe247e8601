@ A crafted image for EXTI: line 0 on a pin chosen through AFIO's EXTICR1,
@ rising edge, into the EXTI0 handler (IRQ 6, exception 22), which logs the
@ exception it took, keeps EXTI_PR as it found it, clears PR0 and counts.
@ exti0_setup(port) wires it; wait_exti0(n) spins up to n turns until the
@ handler has run and returns its count of runs.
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

        .equ RCC_APB2ENR, 0x40021018
        .equ AFIO_EXTICR1, 0x40010008
        .equ EXTI_IMR, 0x40010400
        .equ EXTI_RTSR, 0x40010408
        .equ EXTI_PR, 0x40010414
        .equ NVIC_ISER0, 0xE000E100

        .section .isr_vector, "a"
        .word _estack, Reset_Handler, Fault_Handler, Fault_Handler
        .word Fault_Handler, Fault_Handler, Fault_Handler, 0
        .word 0, 0, 0, Fault_Handler, 0, 0, Fault_Handler, Fault_Handler
        .rept 6
        .word Irq_Handler                               @ IRQ 0 .. 5
        .endr
        .word EXTI0_IRQHandler                          @ IRQ 6
        .rept 53
        .word Irq_Handler                               @ IRQ 7 .. 59
        .endr

        .bss
        .align 2
        OBJECT log, 64          @ the exceptions taken, in order (up to 16)
        .space 64
        OBJECT log_len, 4
        .space 4
        OBJECT exti0_count, 4   @ EXTI0 handler runs
        .space 4
        OBJECT pr_seen, 4       @ EXTI_PR as the handler found it
        .space 4

        .text
        FUNC Reset_Handler
        b .

        FUNC Fault_Handler
        b .

        @ Appends IPSR to the log; r0-r3 are the caller's to lose.
        FUNC log_exception
        mrs r0, ipsr
        ldr r1, =log_len
        ldr r2, [r1]
        cmp r2, #16
        bhs 1f
        ldr r3, =log
        str r0, [r3, r2, lsl #2]
        adds r2, r2, #1
        str r2, [r1]
1:      bx lr

        FUNC Irq_Handler
        push {lr}
        bl log_exception
        pop {pc}

        FUNC EXTI0_IRQHandler
        push {lr}
        bl log_exception
        ldr r0, =EXTI_PR
        ldr r1, [r0]
        ldr r2, =pr_seen
        str r1, [r2]
        movs r1, #1             @ PR0: written 1, cleared
        str r1, [r0]
        ldr r0, =exti0_count
        ldr r1, [r0]
        adds r1, r1, #1
        str r1, [r0]
        pop {pc}

        @ exti0_setup(port): AFIO, GPIOA and GPIOB clocked; EXTI line 0 from
        @ pin 0 of port `port` (EXTICR1's EXTI0), rising edge, unmasked; the
        @ EXTI0 interrupt enabled in the NVIC.
        FUNC exti0_setup
        ldr r1, =RCC_APB2ENR
        ldr r2, [r1]
        orr r2, r2, #0x0D       @ AFIOEN, IOPAEN, IOPBEN
        str r2, [r1]
        ldr r1, =AFIO_EXTICR1
        str r0, [r1]
        ldr r1, =EXTI_RTSR
        movs r2, #1
        str r2, [r1]
        ldr r1, =EXTI_IMR
        str r2, [r1]
        ldr r1, =NVIC_ISER0
        movs r2, #1 << 6        @ EXTI0
        str r2, [r1]
        bx lr

        @ wait_exti0(n): up to n turns until the handler has run; returns its
        @ count of runs.
        FUNC wait_exti0
        ldr r2, =exti0_count
1:      ldr r1, [r2]
        cmp r1, #0
        bne 2f
        subs r0, r0, #1
        bne 1b
2:      mov r0, r1
        bx lr
