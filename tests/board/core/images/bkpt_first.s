@ A crafted image: BKPT with no debugger attached: HardFault, not a frozen host.
        .syntax unified
        .cpu cortex-m3
        .thumb
        .section .isr_vector, "a"
        .word _estack, Reset_Handler, HardFault_Handler, HardFault_Handler
        .text
        .global Reset_Handler, HardFault_Handler
        .type Reset_Handler, %function
        .type HardFault_Handler, %function
        .thumb_func
Reset_Handler:
        ldr r1, =0x20000000
        bkpt #0
        b Reset_Handler
        .thumb_func
HardFault_Handler:
        b HardFault_Handler
        .ltorg
