@ A crafted image for the interrupt lines: every external interrupt's vector
@ logs the exception it took (IPSR) and returns, leaving the cause alone; the
@ DMA1 channel 1 vector (IRQ 11, exception 27) reads DMA1's ISR, clears its
@ transfer-complete flag and counts. adc_dma_wfi converts four samples of
@ ADC1 into RAM through DMA1 channel 1 with TCIE and sleeps in WFI until the
@ handler has run.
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

        .equ RCC_AHBENR, 0x40021014
        .equ RCC_APB2ENR, 0x40021018
        .equ DMA1_ISR, 0x40020000
        .equ DMA1_IFCR, 0x40020004
        .equ DMA1_CCR1, 0x40020008
        .equ DMA1_CNDTR1, 0x4002000C
        .equ DMA1_CPAR1, 0x40020010
        .equ DMA1_CMAR1, 0x40020014
        .equ ADC1_CR2, 0x40012408
        .equ ADC1_DR, 0x4001244C
        .equ NVIC_ISER0, 0xE000E100

        .section .isr_vector, "a"
        .word _estack, Reset_Handler, Fault_Handler, Fault_Handler
        .word Fault_Handler, Fault_Handler, Fault_Handler, 0
        .word 0, 0, 0, Fault_Handler, 0, 0, Fault_Handler, Fault_Handler
        .rept 11
        .word Irq_Handler                               @ IRQ 0 .. 10
        .endr
        .word DMA1_Channel1_IRQHandler                  @ IRQ 11
        .rept 48
        .word Irq_Handler                               @ IRQ 12 .. 59
        .endr

        .bss
        .align 2
        OBJECT log, 64          @ the exceptions taken, in order (up to 16)
        .space 64
        OBJECT log_len, 4
        .space 4
        OBJECT dma_count, 4     @ DMA1 channel 1 handler runs
        .space 4
        OBJECT dma_isr, 4       @ DMA1_ISR as the handler found it
        .space 4
        OBJECT dma_isr_after, 4 @ DMA1_ISR after its IFCR write
        .space 4
        OBJECT samples, 8       @ four half-words from ADC1_DR
        .space 8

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

        FUNC DMA1_Channel1_IRQHandler
        push {lr}
        bl log_exception
        ldr r0, =DMA1_ISR
        ldr r1, [r0]
        ldr r2, =dma_isr
        str r1, [r2]
        ldr r0, =DMA1_IFCR
        movs r1, #2             @ CTCIF1
        str r1, [r0]
        ldr r0, =DMA1_ISR
        ldr r1, [r0]
        ldr r2, =dma_isr_after
        str r1, [r2]
        ldr r0, =dma_count
        ldr r1, [r0]
        adds r1, r1, #1
        str r1, [r0]
        pop {pc}

        @ spin(n): n turns of a loop, then returns.
        FUNC spin
1:      subs r0, r0, #1
        bne 1b
        bx lr

        @ Starts ADC1 converting in continuous mode, DMA1 channel 1 moving
        @ four results into samples with its transfer-complete interrupt.
        FUNC adc_dma_start
        ldr r0, =RCC_AHBENR
        ldr r1, [r0]
        orr r1, r1, #1          @ DMA1EN
        str r1, [r0]
        ldr r0, =RCC_APB2ENR
        ldr r1, [r0]
        orr r1, r1, #1 << 9     @ ADC1EN
        str r1, [r0]
        ldr r0, =DMA1_CPAR1
        ldr r1, =ADC1_DR
        str r1, [r0]
        ldr r0, =DMA1_CMAR1
        ldr r1, =samples
        str r1, [r0]
        ldr r0, =DMA1_CNDTR1
        movs r1, #4
        str r1, [r0]
        ldr r0, =DMA1_CCR1
        ldr r1, =0x0583         @ MSIZE, PSIZE 16 bits, MINC, TCIE, EN
        str r1, [r0]
        ldr r0, =NVIC_ISER0
        movs r1, #1
        lsls r1, r1, #11        @ DMA1_Channel1
        str r1, [r0]
        ldr r0, =ADC1_CR2
        movs r1, #1             @ ADON: power up
        str r1, [r0]
        ldr r1, =0x0103         @ DMA, CONT, ADON
        str r1, [r0]
        str r1, [r0]            @ ADON again, nothing else changed: start
        bx lr

        @ Sleeps until the DMA handler has run; returns its count of runs.
        FUNC adc_dma_wfi
        push {lr}
        bl adc_dma_start
        ldr r2, =dma_count
1:      wfi
        ldr r0, [r2]
        cmp r0, #0
        beq 1b
        pop {pc}

        @ One WFI with PRIMASK set: returns the handler's count of runs seen
        @ right after it (the interrupt is taken only after CPSIE).
        FUNC adc_dma_masked_wfi
        push {r4, lr}
        cpsid i
        bl adc_dma_start
        wfi
        ldr r2, =dma_count
        ldr r4, [r2]
        cpsie i
        isb
        mov r0, r4
        pop {r4, pc}
