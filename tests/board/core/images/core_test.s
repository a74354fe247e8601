@ A small Cortex-M3 image for the board core's tests: a vector table,
@ handlers that count what ran, and functions the tests call one at a time.
        .syntax unified
        .cpu cortex-m3
        .thumb

        .macro FUNC name
        .global \name
        .type \name, %function
        .thumb_func
\name:
        .endm

        .macro ENDF name
        .size \name, . - \name
        .endm

        .equ SYST_CSR, 0xE000E010
        .equ ICSR, 0xE000ED04
        .equ AIRCR, 0xE000ED0C
        .equ PENDSVSET, 0x10000000
        .equ NMIPENDSET, 0x80000000
        .equ COUNTFLAG, 0x10000

        .section .isr_vector, "a"
        .global vectors
vectors:
        .word _estack
        .word Reset_Handler
        .word NMI_Handler
        .word HardFault_Handler
        .word MemManage_Handler
        .word BusFault_Handler
        .word UsageFault_Handler
        .word 0, 0, 0, 0
        .word SVC_Handler
        .word 0
        .word 0
        .word PendSV_Handler
        .word SysTick_Handler
        .rept 60
        .word Default_Handler
        .endr

        .macro OBJECT name, bytes
        .global \name
        .type \name, %object
        .size \name, \bytes
\name:
        .endm

        .data
        OBJECT data_word, 4
        .word 0x5EED5EED

        .bss
        .align 2
        OBJECT counts, 64       @ one word per system exception number, 0-15
        .space 64
        OBJECT saved, 32        @ registers stored by the functions below
        .space 32
        OBJECT handler_sp, 4    @ SP and stacked xPSR seen by the SVC handler
        .space 4
        OBJECT handler_xpsr, 4
        .space 4
        .align 3
        OBJECT process_stack, 64
        .space 64

        .text
        .macro COUNT n
        ldr r0, =counts + 4 * \n
        ldr r1, [r0]
        adds r1, r1, #1
        str r1, [r0]
        .endm

        @ The handlers that return leave r0-r3 and r12 changed on purpose.
        .macro CLOBBER
        ldr r0, =0xDEAD0000
        mov r1, r0
        mov r2, r0
        mov r3, r0
        mov r12, r0
        .endm

        FUNC Reset_Handler
        bl main
        b .

        ENDF Reset_Handler
        FUNC main
        b main

        ENDF main
        FUNC NMI_Handler
        COUNT 2
        bx lr

        ENDF NMI_Handler
        FUNC HardFault_Handler
        b HardFault_Handler

        ENDF HardFault_Handler
        FUNC MemManage_Handler
        b MemManage_Handler

        ENDF MemManage_Handler
        FUNC BusFault_Handler
        b BusFault_Handler

        ENDF BusFault_Handler
        FUNC UsageFault_Handler
        b UsageFault_Handler

        ENDF UsageFault_Handler
        FUNC Default_Handler
        b Default_Handler

        ENDF Default_Handler
        FUNC SVC_Handler
        COUNT 11
        ldr r0, =handler_sp
        mov r1, sp
        str r1, [r0]
        ldr r1, [sp, #28]
        str r1, [r0, #4]
        CLOBBER
        bx lr

        ENDF SVC_Handler
        FUNC PendSV_Handler
        COUNT 14
        CLOBBER
        bx lr

        ENDF PendSV_Handler
        FUNC SysTick_Handler
        COUNT 15
        bx lr

        ENDF SysTick_Handler
@ ---------------------------------------------------------------------------
@ Functions called by the tests (AAPCS: arguments r0-r3, result r0).

        FUNC add3
        adds r0, r0, r1
        adds r0, r0, r2
        bx lr

@ Loads known values, pends PendSV, and stores what the registers hold after
@ the exception has come and gone. r7 counts the instructions after the pend
@ that ran once each.
        ENDF add3
        FUNC pend_pendsv
        push {r4-r7, lr}
        movs r7, #0
        ldr r0, =0x10101010
        ldr r1, =0x21212121
        ldr r2, =0x32323232
        ldr r3, =0x43434343
        ldr r12, =0x5C5C5C5C
        ldr r4, =ICSR
        ldr r5, =PENDSVSET
        str r5, [r4]
        dsb
        isb
        adds r7, r7, #1
        adds r7, r7, #1
        ldr r4, =saved
        stmia r4!, {r0-r3}
        str r12, [r4], #4
        str r7, [r4]
        pop {r4-r7, pc}

@ The same around a supervisor call.
        ENDF pend_pendsv
        FUNC call_svc
        push {r4-r7, lr}
        movs r7, #0
        ldr r0, =0x10101010
        ldr r1, =0x21212121
        ldr r2, =0x32323232
        ldr r3, =0x43434343
        ldr r12, =0x5C5C5C5C
        svc #7
        adds r7, r7, #1
        adds r7, r7, #1
        ldr r4, =saved
        stmia r4!, {r0-r3}
        str r12, [r4], #4
        str r7, [r4]
        pop {r4-r7, pc}

@ A supervisor call with SP 4 bytes off an 8-byte boundary. Stores the SP
@ before the call in saved[0]; returns 0 when SP is the same afterwards.
        ENDF call_svc
@ unprivileged_svc(): drops to unprivileged thread mode on the process
@ stack, takes an SVC there and keeps SP after its return in saved; then
@ spins (unprivileged, it cannot come back).
        FUNC unprivileged_svc
        sub sp, #32             @ room for what SVC_Handler reads above its SP
        ldr r0, =process_stack + 64
        msr psp, r0
        movs r0, #3             @ nPRIV, SPSEL
        msr control, r0
        isb
        svc #1
        mov r1, sp
        ldr r2, =saved
        str r1, [r2]
        mrs r1, control
        str r1, [r2, #4]
1:      b 1b
        ENDF unprivileged_svc
        FUNC svc_misaligned
        push {r4}
        mov r4, sp
        ldr r1, =saved
        str r4, [r1]
        svc #1
        mov r0, sp
        subs r0, r0, r4
        pop {r4}
        bx lr

        ENDF svc_misaligned
@ svc_aligned(): as svc_misaligned from an SP that is a multiple of 8.
        FUNC svc_aligned
        mov r1, sp
        ldr r2, =saved
        str r1, [r2]
        svc #1
        mov r0, sp
        subs r0, r0, r1
        bx lr

        ENDF svc_aligned
@ basepri_write(value): BASEPRI as it reads after MSR BASEPRI of value.
        FUNC basepri_write
        msr basepri, r0
        mrs r0, basepri
        bx lr

        ENDF basepri_write
@ basepri_max(start, value): BASEPRI = start, then MSR BASEPRI_MAX of value;
@ returns BASEPRI as it then reads.
        FUNC basepri_max
        msr basepri, r0
        msr basepri_max, r1
        mrs r0, basepri
        bx lr

        ENDF basepri_max
        FUNC load_from
        ldr r0, [r0]
        bx lr

        ENDF load_from
        FUNC store_to
        str r1, [r0]
        bx lr

        ENDF store_to
@ store_byte_to(addr, value): one byte.
        FUNC store_byte_to
        strb r1, [r0]
        bx lr

        ENDF store_byte_to
        FUNC undefined_insn
        udf #0
        bx lr

        ENDF undefined_insn
@ An ARMv8-M load-acquire (LDA r0, [r1]): UNDEFINED on this ARMv7-M core.
        FUNC armv8m_insn
        .inst.w 0xe8d10faf
        bx lr

        ENDF armv8m_insn
        FUNC bkpt_insn
        bkpt #0x42
        bx lr

        ENDF bkpt_insn
@ Loads and stores in their encodings, never run: the board's decoder of
@ data accesses reads them one after another (tests/board/core/thumb_test.cpp).
        FUNC access_table
        str r1, [r0]
        ldrb r3, [r0, #5]
        strh r3, [r0, #6]
        ldr r3, [r0, r1]
        ldrsh r3, [r0, r2]
        str r3, [sp, #8]
        push {r4, r5, lr}
        pop {r4, pc}
        stmia r0!, {r1, r2, r3}
        ldr.w r3, [r0, #0x404]
        ldr r3, [r0, #-8]
        str r3, [r0], #4
        ldrh.w r3, [r0, r1, lsl #2]
        ldrd r4, r5, [r0, #-16]
        strd r4, r5, [r0], #8
        ldmdb r0, {r1-r4}
        push.w {r4-r11, lr}
        ldrex r3, [r0, #4]
        strex r4, r3, [r0]
        tbb [r0, r2]
        tbh [r0, r2, lsl #1]
        pld [r0]
        adds r3, r3, #1
        ldrsb.w r3, [r0, #-1]
        strb.w r3, [r0, #0xFFF]
        ldr r3, [pc, #8]
        ldmia.w sp, {r0, r1}
        strexb r4, r3, [r0]
        ldrh r3, [r0, #62]
        ENDF access_table
        .global access_table_end
access_table_end:

@ store_skipped(address): a store in the middle of its block whose fault
@ handler (vectors_skip) steps over it; returns 3 when the rest ran once.
        FUNC store_skipped
        movs r1, #1
        movs r2, #2
        .global store_skipped_at
store_skipped_at:
        str r1, [r0]
        adds r2, r2, #1
        mov r0, r2
        bx lr

        ENDF store_skipped
        FUNC jump_to
        bx r0

        ENDF jump_to
        FUNC spin
        b spin

@ systick_wait(load, ctrl): one reload period of SysTick, polled as a delay
@ routine does: LOAD, VAL = 0, ENABLE (with the CTRL bits given), wait for
@ COUNTFLAG, stop.
        ENDF spin
        FUNC systick_wait
        ldr r2, =SYST_CSR
        str r0, [r2, #4]
        movs r3, #0
        str r3, [r2, #8]
        orr r1, r1, #1
        str r1, [r2]
1:      ldr r3, [r2]
        tst r3, #COUNTFLAG
        beq 1b
        movs r3, #0
        str r3, [r2]
        str r3, [r2, #8]
        bx lr

@ systick_wait_and_read(load, offset): systick_wait on HCLK/8 whose poll
@ also reads the SysTick register at `offset` (CALIB: constant; VAL: moves).
        FUNC systick_wait_and_read
        ldr r2, =SYST_CSR
        str r0, [r2, #4]
        movs r3, #0
        str r3, [r2, #8]
        movs r3, #1
        str r3, [r2]
1:      ldr r3, [r2, r1]
        ldr r3, [r2]
        tst r3, #COUNTFLAG
        beq 1b
        movs r3, #0
        str r3, [r2]
        bx lr
        ENDF systick_wait_and_read

@ systick_wait_then_read(load, address): systick_wait on HCLK/8 whose poll
@ reads COUNTFLAG first, then the word at `address`.
        FUNC systick_wait_then_read
        ldr r2, =SYST_CSR
        str r0, [r2, #4]
        movs r3, #0
        str r3, [r2, #8]
        movs r3, #1
        str r3, [r2]
        b 1f                    @ every iteration in the loop's own block
1:      ldr r3, [r2]
        ldr r0, [r1]
        tst r3, #COUNTFLAG
        beq 1b
        movs r3, #0
        str r3, [r2]
        bx lr
        ENDF systick_wait_then_read

@ load_twice(address): load_from(address) from two call sites, no loop.
        FUNC load_twice
        push {r4, lr}
        mov r4, r0
        bl load_from
        mov r0, r4
        bl load_from
        pop {r4, pc}
        ENDF load_twice

@ delay_seconds(n): n periods of 1 000 000 ticks of HCLK/8 (1 s at 8 MHz).
        ENDF systick_wait
        FUNC delay_seconds
        push {r4, lr}
        mov r4, r0
1:      cbz r4, 2f
        ldr r0, =999999
        movs r1, #0
        bl systick_wait
        subs r4, r4, #1
        b 1b
2:      pop {r4, pc}

@ Waits for a COUNTFLAG that nothing will ever set (SysTick stays off).
        ENDF delay_seconds
        FUNC poll_forever
        ldr r2, =SYST_CSR
1:      ldr r3, [r2]
        tst r3, #COUNTFLAG
        beq 1b
        bx lr

@ tick_exceptions(load, n): SysTick on HCLK with its interrupt; spins on RAM
@ until the handler has run n times; returns the count.
        ENDF poll_forever
        FUNC tick_exceptions
        ldr r2, =SYST_CSR
        str r0, [r2, #4]
        movs r3, #0
        str r3, [r2, #8]
        movs r3, #7
        str r3, [r2]
        ldr r3, =counts + 60
1:      ldr r0, [r3]
        cmp r0, r1
        blo 1b
        movs r1, #0
        str r1, [r2]
        bx lr

@ sleep_forever(): WFI with nothing enabled that could wake the core.
        FUNC sleep_forever
1:      wfi
        b 1b
        ENDF sleep_forever

@ wfi_tick(load): sleeps until the SysTick exception wakes the core.
        ENDF tick_exceptions
        FUNC wfi_tick
        ldr r2, =SYST_CSR
        str r0, [r2, #4]
        movs r3, #0
        str r3, [r2, #8]
        movs r3, #7
        str r3, [r2]
        wfi
        movs r3, #0
        str r3, [r2]
        ldr r3, =counts + 60
        ldr r0, [r3]
        bx lr

@ it_blocks(a): three IT blocks on a's comparison with 5; the bits of the
@ result show which conditional instructions ran:
@ a == 5: 1 | 8 = 9; a < 5: 2 | 4 | 0x10 = 0x16; a > 5: 2 | 8 = 10.
@ Offsets: 0 movs, 2 cmp, 4 ite, 6 addeq, 8 addne, 10 itt, 12 addlt, 14 addlt.w,
@ 18 it, 20 addge.w, 24 mov, 26 bx.
        ENDF wfi_tick
        FUNC it_blocks
        movs r1, #0
        cmp r0, #5
        ite eq
        addeq r1, #1
        addne r1, #2
        itt lt
        addlt r1, #4
        addlt.w r1, r1, #0x10
        it ge
        addge.w r1, r1, #8
        mov r0, r1
        bx lr

@ Pends PendSV with PRIMASK set; returns (count while masked) << 8 | count
@ after CPSIE.
        ENDF it_blocks
        FUNC masked_pendsv
        push {r4-r6, lr}
        cpsid i
        ldr r4, =ICSR
        ldr r5, =PENDSVSET
        str r5, [r4]
        dsb
        isb
        nop
        ldr r4, =counts + 56
        ldr r6, [r4]
        cpsie i
        isb
        nop
        ldr r0, [r4]
        orr r0, r0, r6, lsl #8
        pop {r4-r6, pc}

@ Switches the core to 72 MHz (8 MHz crystal, PLL x9, APB1 /2, two flash
@ wait states) as start-up code does, then spins.
        .equ RCC_CR, 0x40021000
        .equ FLASH_ACR, 0x40022000
        FUNC clock_72mhz_then_spin
        ldr r0, =FLASH_ACR
        movs r1, #0x12
        str r1, [r0]
        ldr r0, =RCC_CR
        ldr r1, [r0]
        orr r1, r1, #0x10000            @ HSEON
        str r1, [r0]
1:      ldr r1, [r0]
        tst r1, #0x20000                @ HSERDY
        beq 1b
        ldr r1, =0x001D0400             @ PLLMUL x9, PLLSRC HSE, PPRE1 /2
        str r1, [r0, #4]
        ldr r1, [r0]
        orr r1, r1, #0x1000000          @ PLLON
        str r1, [r0]
2:      ldr r1, [r0]
        tst r1, #0x2000000              @ PLLRDY
        beq 2b
        ldr r1, [r0, #4]
        orr r1, r1, #2                  @ SW = PLL
        str r1, [r0, #4]
3:      ldr r1, [r0, #4]
        and r1, r1, #0xC
        cmp r1, #8                      @ SWS = PLL
        bne 3b
4:      b 4b
        ENDF clock_72mhz_then_spin

@ Pends NMI; returns the NMI count afterwards.
        ENDF masked_pendsv
        FUNC pend_nmi
        ldr r2, =ICSR
        ldr r3, =NMIPENDSET
        str r3, [r2]
        dsb
        isb
        ldr r2, =counts + 8
        ldr r0, [r2]
        bx lr

        ENDF pend_nmi
        FUNC request_reset
        ldr r2, =AIRCR
        ldr r3, =0x05FA0004
        str r3, [r2]
        dsb
        b .

        ENDF request_reset
        .ltorg

@ A second vector table whose hard fault handler faults itself.
        .align 9
        .global vectors_lockup
vectors_lockup:
        .word _estack
        .word Reset_Handler
        .word NMI_Handler
        .word bad_hardfault
        .word MemManage_Handler
        .word BusFault_Handler
        .word UsageFault_Handler
        .word 0, 0, 0, 0
        .word SVC_Handler
        .word 0
        .word 0
        .word PendSV_Handler
        .word SysTick_Handler

@ A third vector table whose bus and hard fault handlers step over the
@ faulting 16-bit instruction, keeping the stacked PC they saw.
        .align 9
        .global vectors_skip
vectors_skip:
        .word _estack
        .word Reset_Handler
        .word NMI_Handler
        .word skip_fault
        .word MemManage_Handler
        .word skip_fault
        .word UsageFault_Handler
        .word 0, 0, 0, 0
        .word SVC_Handler
        .word 0
        .word 0
        .word PendSV_Handler
        .word SysTick_Handler

        FUNC skip_fault
        mrs r0, ipsr
        ldr r1, =counts
        ldr r2, [r1, r0, lsl #2]
        adds r2, r2, #1
        str r2, [r1, r0, lsl #2]
        ldr r0, [sp, #24]
        ldr r1, =handler_sp     @ the stacked PC, kept for the test
        str r0, [r1]
        adds r0, r0, #2
        str r0, [sp, #24]
        bx lr
        ENDF skip_fault
        .ltorg

        FUNC bad_hardfault
        ldr r0, =0x60000000
        ldr r0, [r0]
        b .
        ENDF bad_hardfault
        .ltorg

@ A fourth vector table whose usage fault handler raises a usage fault of
@ its own: at the priority already running, so it escalates to HardFault.
        .align 9
        .global vectors_usage_again
vectors_usage_again:
        .word _estack
        .word Reset_Handler
        .word NMI_Handler
        .word HardFault_Handler
        .word MemManage_Handler
        .word BusFault_Handler
        .word usage_fault_again
        .word 0, 0, 0, 0
        .word SVC_Handler
        .word 0
        .word 0
        .word PendSV_Handler
        .word SysTick_Handler

        FUNC usage_fault_again
        COUNT 6
        .global usage_fault_again_udf
usage_fault_again_udf:
        udf #1
        b .
        ENDF usage_fault_again
        .ltorg
