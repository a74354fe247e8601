@ A crafted image: an NMI handler rewrites the stacked xPSR so that the SVC
@ handler it returns to runs as exception 511, outside the vector table;
@ that handler's own return must then fault (UsageFault, INVPC), not crash
@ the host. DelayS is there so the command line takes the image, and
@ OLED_ShowNum so its sweep does too (and runs it into the fault).
        .syntax unified
        .cpu cortex-m3
        .thumb
        .section .isr_vector, "a"
        .word _estack, Reset_Handler, NMI_Handler, HardFault_Handler
        .word 0, 0, 0, 0, 0, 0, 0, SVC_Handler
        .text
        .macro FUNC name
        .global \name
        .type \name, %function
        .thumb_func
\name:
        .endm
        FUNC Reset_Handler
        svc #0
        FUNC DelayS
        b DelayS
        FUNC SVC_Handler
        ldr r0, =0xE000ED04     @ ICSR
        ldr r1, =0x80000000     @ NMIPENDSET: taken at once, nested
        str r1, [r0]
        isb
        bx lr                   @ returns from "exception 511"
        FUNC NMI_Handler
        ldr r1, =0x010001FF     @ Thumb, IPSR 511
        str r1, [sp, #28]
        bx lr                   @ back to handler mode
        FUNC HardFault_Handler
        b HardFault_Handler
        FUNC OLED_ShowNum
        bx lr
