// Cortex-M3 core peripherals the firmware touches: the SysTick timer, the
// System Control Block and the interrupt controller (ARMv7-M architecture
// reference manual, System Control Space at 0xE000E000), with the helpers
// that enable, prioritise and pend interrupts, start the SysTick tick, and
// mask interrupts or wait for one.
#ifndef LARKSPUR_PLATFORM_CORE_CM3_H_
#define LARKSPUR_PLATFORM_CORE_CM3_H_

#include <cstddef>
#include <cstdint>

// ---- SysTick: 24-bit down-counter -------------------------------------------

struct SysTick_Type {
  volatile std::uint32_t CTRL;   // control and status
  volatile std::uint32_t LOAD;   // reload value (24 bits)
  volatile std::uint32_t VAL;    // current value; any write clears it and COUNTFLAG
  volatile std::uint32_t CALIB;  // calibration (read-only)
};
static_assert(offsetof(SysTick_Type, CTRL) == 0x00);
static_assert(offsetof(SysTick_Type, LOAD) == 0x04);
static_assert(offsetof(SysTick_Type, VAL) == 0x08);
static_assert(offsetof(SysTick_Type, CALIB) == 0x0C);

inline constexpr std::uint32_t SysTick_CTRL_ENABLE_Msk = 1u << 0;
inline constexpr std::uint32_t SysTick_CTRL_TICKINT_Msk = 1u << 1;
inline constexpr std::uint32_t SysTick_CTRL_CLKSOURCE_Msk = 1u << 2;   // 0: HCLK/8, 1: HCLK
inline constexpr std::uint32_t SysTick_CTRL_COUNTFLAG_Msk = 1u << 16;  // cleared on read
inline constexpr std::uint32_t SysTick_LOAD_RELOAD_Msk = 0x00FFFFFFu;

// ---- System Control Block ---------------------------------------------------

struct SCB_Type {
  volatile std::uint32_t CPUID;   // 0x00
  volatile std::uint32_t ICSR;    // 0x04 interrupt control and state
  volatile std::uint32_t VTOR;    // 0x08 vector table offset
  volatile std::uint32_t AIRCR;   // 0x0C
  volatile std::uint32_t SCR;     // 0x10
  volatile std::uint32_t CCR;     // 0x14 configuration and control
  volatile std::uint8_t SHP[12];  // 0x18 system handler priorities, exceptions 4..15
  volatile std::uint32_t SHCSR;   // 0x24 system handler control and state
  volatile std::uint32_t CFSR;    // 0x28 configurable fault status
  volatile std::uint32_t HFSR;    // 0x2C hard fault status
  volatile std::uint32_t DFSR;    // 0x30
  volatile std::uint32_t MMFAR;   // 0x34
  volatile std::uint32_t BFAR;    // 0x38
  volatile std::uint32_t AFSR;    // 0x3C
};
static_assert(offsetof(SCB_Type, ICSR) == 0x04);
static_assert(offsetof(SCB_Type, VTOR) == 0x08);
static_assert(offsetof(SCB_Type, CCR) == 0x14);
static_assert(offsetof(SCB_Type, SHP) == 0x18);
static_assert(offsetof(SCB_Type, SHCSR) == 0x24);
static_assert(offsetof(SCB_Type, CFSR) == 0x28);
static_assert(offsetof(SCB_Type, HFSR) == 0x2C);
static_assert(offsetof(SCB_Type, AFSR) == 0x3C);

inline constexpr std::uint32_t SCB_ICSR_PENDSVSET = 1u << 28;
inline constexpr std::uint32_t SCB_ICSR_PENDSTSET = 1u << 26;
inline constexpr std::uint32_t SCB_SHCSR_MEMFAULTENA = 1u << 16;
inline constexpr std::uint32_t SCB_SHCSR_BUSFAULTENA = 1u << 17;
inline constexpr std::uint32_t SCB_SHCSR_USGFAULTENA = 1u << 18;
inline constexpr std::uint32_t SCB_VTOR_TBLOFF = 0x1FFFFF80u;

// ---- Nested vectored interrupt controller -----------------------------------

struct NVIC_Type {
  volatile std::uint32_t ISER[8];  // 0x000 set-enable
  std::uint32_t RESERVED0[24];
  volatile std::uint32_t ICER[8];  // 0x080 clear-enable
  std::uint32_t RESERVED1[24];
  volatile std::uint32_t ISPR[8];  // 0x100 set-pending
  std::uint32_t RESERVED2[24];
  volatile std::uint32_t ICPR[8];  // 0x180 clear-pending
  std::uint32_t RESERVED3[24];
  volatile std::uint32_t IABR[8];  // 0x200 active
  std::uint32_t RESERVED4[56];
  volatile std::uint8_t IP[240];  // 0x300 priorities
  std::uint32_t RESERVED5[644];
  volatile std::uint32_t STIR;  // 0xE00 software trigger
};
static_assert(offsetof(NVIC_Type, ICER) == 0x080);
static_assert(offsetof(NVIC_Type, ISPR) == 0x100);
static_assert(offsetof(NVIC_Type, ICPR) == 0x180);
static_assert(offsetof(NVIC_Type, IABR) == 0x200);
static_assert(offsetof(NVIC_Type, IP) == 0x300);
static_assert(offsetof(NVIC_Type, STIR) == 0xE00);

inline constexpr std::uintptr_t SCS_BASE = 0xE000E000u;
inline constexpr std::uintptr_t SysTick_BASE = SCS_BASE + 0x0010u;
inline constexpr std::uintptr_t NVIC_BASE = SCS_BASE + 0x0100u;
inline constexpr std::uintptr_t SCB_BASE = SCS_BASE + 0x0D00u;

#define SysTick (reinterpret_cast<SysTick_Type*>(SysTick_BASE))
#define SCB (reinterpret_cast<SCB_Type*>(SCB_BASE))
#define NVIC (reinterpret_cast<NVIC_Type*>(NVIC_BASE))

// ---- Interrupts -------------------------------------------------------------

// The device header names the interrupts: exception number less 16.
enum IRQn_Type : std::int8_t;

// Priority bits the STM32F10x implements: the top four of each priority
// byte (the low four read as zero). A lower value is the more urgent.
inline constexpr std::uint32_t NVIC_PRIO_BITS = 4;

// AIRCR: writes take effect only with this key in bits 31..16.
inline constexpr std::uint32_t SCB_AIRCR_VECTKEY = 0x05FAu << 16;
inline constexpr std::uint32_t SCB_AIRCR_PRIGROUP = 7u << 8;

inline void NVIC_EnableIRQ(IRQn_Type irqn) {
  const auto n = static_cast<std::uint32_t>(irqn);
  NVIC->ISER[n >> 5] = 1u << (n & 31u);
}

inline void NVIC_DisableIRQ(IRQn_Type irqn) {
  const auto n = static_cast<std::uint32_t>(irqn);
  NVIC->ICER[n >> 5] = 1u << (n & 31u);
}

inline void NVIC_ClearPendingIRQ(IRQn_Type irqn) {
  const auto n = static_cast<std::uint32_t>(irqn);
  NVIC->ICPR[n >> 5] = 1u << (n & 31u);
}

// priority 0 (most urgent) .. 15. A device interrupt's byte is in the NVIC;
// a core exception's (MemManage, exception 4, to SysTick, 15) in the SCB.
inline void NVIC_SetPriority(IRQn_Type irqn, std::uint32_t priority) {
  const auto byte = static_cast<std::uint8_t>(priority << (8u - NVIC_PRIO_BITS));
  const int n = irqn;
  if (n < 0) {
    SCB->SHP[static_cast<std::uint32_t>(n + 16) - 4u] = byte;
  } else {
    NVIC->IP[n] = byte;
  }
}

// A tick every `ticks` core clock cycles (1 .. 2^24): SysTick counts HCLK,
// interrupts at every count to 0 at the lowest priority, and starts from an
// empty counter, so the first tick comes `ticks` cycles after the call.
// Returns 1, changing nothing, when `ticks` does not fit the reload.
inline std::uint32_t SysTick_Config(std::uint32_t ticks) {
  if (ticks == 0 || ticks - 1u > SysTick_LOAD_RELOAD_Msk) return 1;
  SysTick->LOAD = ticks - 1u;
  NVIC_SetPriority(static_cast<IRQn_Type>(-1), (1u << NVIC_PRIO_BITS) - 1u);  // SysTick_IRQn
  SysTick->VAL = 0;
  SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
  return 0;
}

// PRIMASK: every interrupt of configurable priority masked (cpsid) or not.
// The memory clobber keeps the compiler from moving accesses across them.
inline void __disable_irq() {
  __asm__ volatile("cpsid i" ::: "memory");
}
inline void __enable_irq() {
  __asm__ volatile("cpsie i" ::: "memory");
}
// Sleeps until an interrupt is pending; with PRIMASK set it still wakes, and
// the interrupt is taken once PRIMASK is cleared.
inline void __WFI() {
  __asm__ volatile("wfi" ::: "memory");
}

#endif  // LARKSPUR_PLATFORM_CORE_CM3_H_
