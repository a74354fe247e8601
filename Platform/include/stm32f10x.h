// Device header for the STM32F103 high-density line: the register blocks the
// firmware uses, their base addresses and bit names, as in the reference
// manual (RM0008). Only what the firmware touches is described.
#ifndef LARKSPUR_PLATFORM_STM32F10X_H_
#define LARKSPUR_PLATFORM_STM32F10X_H_

#include <cstddef>
#include <cstdint>

#if !defined(STM32F10X_HD)
#error "larkspur targets the high-density line: define STM32F10X_HD"
#endif

// ---- Shared types -----------------------------------------------------------

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;

// One byte wide because of the u8 base, so a member of this type in an init structure such as
// NVIC_InitTypeDef takes the same room as its u8 neighbours.
enum FunctionalState : u8 { DISABLE = 0, ENABLE = 1 };
enum FlagStatus : u8 { RESET = 0, SET = 1 };
// SUCCESS is the nonzero value, so a result tested as a condition reads true when the call worked.
// SysTick_Config in core_cm3.h has the opposite sense: it returns 0 on success.
enum ErrorStatus : u8 { ERROR = 0, SUCCESS = 1 };

// Exception numbers less 16: the core's exceptions negative, the device's
// interrupts (the high-density line's 60, RM0008 vector table) from 0. The
// order is the vector table's (startup_stm32f10x_hd.cpp).
enum IRQn_Type : std::int8_t {
  // Exception 2 has a fixed priority and no SHP byte. NVIC_SetPriority takes negative numbers from
  // MemoryManagement_IRQn upwards only, since its index n + 16 - 4 has to stay within 0 .. 11.
  NonMaskableInt_IRQn = -14,
  MemoryManagement_IRQn = -12,
  BusFault_IRQn = -11,
  UsageFault_IRQn = -10,
  SVCall_IRQn = -5,
  DebugMonitor_IRQn = -4,
  PendSV_IRQn = -2,
  // For NVIC_SetPriority this gives -1 + 16 - 4 = 11, the last byte of SHP. SysTick_Config writes
  // the same number as a cast of -1, because core_cm3.h sees only the opaque declaration of the
  // enum.
  SysTick_IRQn = -1,
  // From here on the value is also the bit position in the NVIC's enable and pending registers:
  // word n >> 5, bit n & 31. The enable, disable and clear-pending helpers are for these numbers,
  // not the negative ones.
  WWDG_IRQn = 0,
  PVD_IRQn = 1,
  TAMPER_IRQn = 2,
  RTC_IRQn = 3,
  FLASH_IRQn = 4,
  RCC_IRQn = 5,
  EXTI0_IRQn = 6,
  EXTI1_IRQn = 7,
  EXTI2_IRQn = 8,
  EXTI3_IRQn = 9,
  EXTI4_IRQn = 10,
  DMA1_Channel1_IRQn = 11,
  DMA1_Channel2_IRQn = 12,
  DMA1_Channel3_IRQn = 13,
  DMA1_Channel4_IRQn = 14,
  DMA1_Channel5_IRQn = 15,
  DMA1_Channel6_IRQn = 16,
  DMA1_Channel7_IRQn = 17,
  ADC1_2_IRQn = 18,
  USB_HP_CAN1_TX_IRQn = 19,
  USB_LP_CAN1_RX0_IRQn = 20,
  CAN1_RX1_IRQn = 21,
  CAN1_SCE_IRQn = 22,
  EXTI9_5_IRQn = 23,
  TIM1_BRK_IRQn = 24,
  TIM1_UP_IRQn = 25,
  TIM1_TRG_COM_IRQn = 26,
  TIM1_CC_IRQn = 27,
  TIM2_IRQn = 28,
  TIM3_IRQn = 29,
  TIM4_IRQn = 30,
  I2C1_EV_IRQn = 31,
  // The first interrupt in the second register word: 32 >> 5 = 1 and 32 & 31 = 0, so it is enabled
  // through bit 0 of ISER[1].
  I2C1_ER_IRQn = 32,
  I2C2_EV_IRQn = 33,
  I2C2_ER_IRQn = 34,
  SPI1_IRQn = 35,
  SPI2_IRQn = 36,
  USART1_IRQn = 37,
  USART2_IRQn = 38,
  USART3_IRQn = 39,
  EXTI15_10_IRQn = 40,
  RTCAlarm_IRQn = 41,
  USBWakeUp_IRQn = 42,
  TIM8_BRK_IRQn = 43,
  TIM8_UP_IRQn = 44,
  TIM8_TRG_COM_IRQn = 45,
  TIM8_CC_IRQn = 46,
  ADC3_IRQn = 47,
  FSMC_IRQn = 48,
  SDIO_IRQn = 49,
  TIM5_IRQn = 50,
  SPI3_IRQn = 51,
  UART4_IRQn = 52,
  UART5_IRQn = 53,
  TIM6_IRQn = 54,
  TIM7_IRQn = 55,
  DMA2_Channel1_IRQn = 56,
  DMA2_Channel2_IRQn = 57,
  DMA2_Channel3_IRQn = 58,
  DMA2_Channel4_5_IRQn = 59,
};

#include "core_cm3.h"

inline constexpr u32 HSI_VALUE = 8000000u;  // internal RC oscillator
// With the PLL fed from the undivided crystal and RCC_CFGR_PLLMULL9, this gives 8 MHz * 9 = 72
// MHz. A board with another crystal needs the multiplier, flash latency and bus prescalers worked
// out again.
inline constexpr u32 HSE_VALUE = 8000000u;  // the board's crystal

// ---- Memory map -------------------------------------------------------------

inline constexpr std::uintptr_t FLASH_BASE = 0x08000000u;
inline constexpr std::uintptr_t SRAM_BASE = 0x20000000u;
inline constexpr std::uintptr_t APB1PERIPH_BASE = 0x40000000u;
inline constexpr std::uintptr_t APB2PERIPH_BASE = 0x40010000u;
inline constexpr std::uintptr_t AHBPERIPH_BASE = 0x40020000u;

inline constexpr std::uintptr_t I2C1_BASE = APB1PERIPH_BASE + 0x5400u;
inline constexpr std::uintptr_t I2C2_BASE = APB1PERIPH_BASE + 0x5800u;
inline constexpr std::uintptr_t AFIO_BASE = APB2PERIPH_BASE + 0x0000u;
inline constexpr std::uintptr_t EXTI_BASE = APB2PERIPH_BASE + 0x0400u;
inline constexpr std::uintptr_t GPIOA_BASE = APB2PERIPH_BASE + 0x0800u;
inline constexpr std::uintptr_t GPIOB_BASE = APB2PERIPH_BASE + 0x0C00u;
inline constexpr std::uintptr_t GPIOC_BASE = APB2PERIPH_BASE + 0x1000u;
inline constexpr std::uintptr_t GPIOD_BASE = APB2PERIPH_BASE + 0x1400u;
inline constexpr std::uintptr_t GPIOE_BASE = APB2PERIPH_BASE + 0x1800u;
inline constexpr std::uintptr_t ADC1_BASE = APB2PERIPH_BASE + 0x2400u;
inline constexpr std::uintptr_t DMA1_BASE = AHBPERIPH_BASE + 0x0000u;
// The channel blocks begin after the controller's two shared registers, ISR and IFCR, which take 8
// bytes.
inline constexpr std::uintptr_t DMA1_Channel1_BASE = DMA1_BASE + 0x0008u;
inline constexpr std::uintptr_t DMA2_BASE = AHBPERIPH_BASE + 0x0400u;
inline constexpr std::uintptr_t DMA2_Channel1_BASE = DMA2_BASE + 0x0008u;
// Larger than the 0x10 bytes of DMA_Channel_TypeDef, because a reserved word follows each
// channel's four registers. Channel n is therefore at the channel 1 base + (n - 1) * 0x14, DMA1
// channel 2 at 0x4002001C; indexing a DMA_Channel_TypeDef pointer would not land on it.
inline constexpr std::uintptr_t DMA_Channel_STRIDE = 0x14u;
inline constexpr std::uintptr_t RCC_BASE = AHBPERIPH_BASE + 0x1000u;
// The flash controller's registers, not the flash memory itself, which FLASH_BASE locates.
inline constexpr std::uintptr_t FLASH_R_BASE = AHBPERIPH_BASE + 0x2000u;

// ---- RCC: reset and clock control -------------------------------------------

struct RCC_TypeDef {
  volatile u32 CR;
  volatile u32 CFGR;
  volatile u32 CIR;
  // A bit set in a reset register holds its peripheral in reset until software clears it again, so
  // a reset takes two writes.
  volatile u32 APB2RSTR;
  volatile u32 APB1RSTR;
  volatile u32 AHBENR;
  // A peripheral's clock has to be on before its registers are written; without it the writes have
  // no effect.
  volatile u32 APB2ENR;
  volatile u32 APB1ENR;
  volatile u32 BDCR;
  volatile u32 CSR;
};
static_assert(offsetof(RCC_TypeDef, CFGR) == 0x04);
static_assert(offsetof(RCC_TypeDef, CIR) == 0x08);
static_assert(offsetof(RCC_TypeDef, APB2RSTR) == 0x0C);
static_assert(offsetof(RCC_TypeDef, APB1RSTR) == 0x10);
static_assert(offsetof(RCC_TypeDef, AHBENR) == 0x14);
static_assert(offsetof(RCC_TypeDef, APB2ENR) == 0x18);
static_assert(offsetof(RCC_TypeDef, APB1ENR) == 0x1C);
static_assert(offsetof(RCC_TypeDef, CSR) == 0x24);

inline constexpr u32 RCC_CR_HSION = 1u << 0;
inline constexpr u32 RCC_CR_HSIRDY = 1u << 1;
inline constexpr u32 RCC_CR_HSEON = 1u << 16;
inline constexpr u32 RCC_CR_HSERDY = 1u << 17;
inline constexpr u32 RCC_CR_HSEBYP = 1u << 18;
// If the crystal fails while this is on, the hardware switches the system clock to the HSI and
// raises the NMI.
inline constexpr u32 RCC_CR_CSSON = 1u << 19;
// The PLL's source and multiplier in CFGR can be changed only while this is 0, and it cannot be
// cleared while the PLL drives the system clock.
inline constexpr u32 RCC_CR_PLLON = 1u << 24;
inline constexpr u32 RCC_CR_PLLRDY = 1u << 25;

inline constexpr u32 RCC_CFGR_SW = 3u << 0;
inline constexpr u32 RCC_CFGR_SW_HSI = 0u << 0;
inline constexpr u32 RCC_CFGR_SW_HSE = 1u << 0;
inline constexpr u32 RCC_CFGR_SW_PLL = 2u << 0;
// Hardware reports here the clock actually in use, while SW only requests one. After writing
// SW_PLL (2), the switch is complete when CFGR & SWS reads SWS_PLL (2 << 2 = 8).
inline constexpr u32 RCC_CFGR_SWS = 3u << 2;
inline constexpr u32 RCC_CFGR_SWS_HSI = 0u << 2;
inline constexpr u32 RCC_CFGR_SWS_HSE = 1u << 2;
inline constexpr u32 RCC_CFGR_SWS_PLL = 2u << 2;
inline constexpr u32 RCC_CFGR_HPRE = 0xFu << 4;
inline constexpr u32 RCC_CFGR_HPRE_DIV1 = 0u << 4;
inline constexpr u32 RCC_CFGR_PPRE1 = 7u << 8;
// APB1 may run at no more than 36 MHz, so a 72 MHz HCLK needs at least this division.
inline constexpr u32 RCC_CFGR_PPRE1_DIV2 = 4u << 8;
inline constexpr u32 RCC_CFGR_PPRE2 = 7u << 11;
inline constexpr u32 RCC_CFGR_PPRE2_DIV1 = 0u << 11;
inline constexpr u32 RCC_CFGR_ADCPRE = 3u << 14;
inline constexpr u32 RCC_CFGR_ADCPRE_DIV2 = 0u << 14;
inline constexpr u32 RCC_CFGR_ADCPRE_DIV4 = 1u << 14;
// The ADC clock must not exceed 14 MHz. From a 72 MHz PCLK2, division by 6 gives 12 MHz, while
// division by 4 would give 18 MHz.
inline constexpr u32 RCC_CFGR_ADCPRE_DIV6 = 2u << 14;
inline constexpr u32 RCC_CFGR_ADCPRE_DIV8 = 3u << 14;
inline constexpr u32 RCC_CFGR_PLLSRC = 1u << 16;  // 0: HSI/2, 1: HSE (after PLLXTPRE)
inline constexpr u32 RCC_CFGR_PLLSRC_HSI_Div2 = 0u << 16;
inline constexpr u32 RCC_CFGR_PLLSRC_HSE = 1u << 16;
inline constexpr u32 RCC_CFGR_PLLXTPRE = 1u << 17;
inline constexpr u32 RCC_CFGR_PLLMULL = 0xFu << 18;
// The field holds the factor less 2: 7 selects 9, and 14 below selects 16. From HSI/2, factor 16
// gives 4 MHz * 16 = 64 MHz.
inline constexpr u32 RCC_CFGR_PLLMULL9 = 7u << 18;
inline constexpr u32 RCC_CFGR_PLLMULL16 = 14u << 18;
inline constexpr u32 RCC_CFGR_USBPRE = 1u << 22;
inline constexpr u32 RCC_CFGR_MCO = 7u << 24;

// CIR: all ready interrupts off, every ready and CSS flag cleared.
inline constexpr u32 RCC_CIR_CLEAR_ALL = 0x009F0000u;

inline constexpr u32 RCC_AHBENR_DMA1EN = 1u << 0;
inline constexpr u32 RCC_APB2ENR_AFIOEN = 1u << 0;
inline constexpr u32 RCC_APB2ENR_IOPAEN = 1u << 2;
inline constexpr u32 RCC_APB2ENR_IOPBEN = 1u << 3;
inline constexpr u32 RCC_APB2ENR_IOPCEN = 1u << 4;
inline constexpr u32 RCC_APB2ENR_ADC1EN = 1u << 9;
inline constexpr u32 RCC_APB1ENR_I2C2EN = 1u << 22;
inline constexpr u32 RCC_APB1RSTR_I2C1RST = 1u << 21;
inline constexpr u32 RCC_APB1RSTR_I2C2RST = 1u << 22;

// ---- FLASH interface --------------------------------------------------------

struct FLASH_TypeDef {
  volatile u32 ACR;
  volatile u32 KEYR;
  volatile u32 OPTKEYR;
  volatile u32 SR;
  volatile u32 CR;
  volatile u32 AR;
  // Keeps OBR at 0x1C and WRPR at 0x20, as the asserts below check.
  volatile u32 RESERVED;
  volatile u32 OBR;
  volatile u32 WRPR;
};
static_assert(offsetof(FLASH_TypeDef, ACR) == 0x00);
static_assert(offsetof(FLASH_TypeDef, SR) == 0x0C);
static_assert(offsetof(FLASH_TypeDef, OBR) == 0x1C);
static_assert(offsetof(FLASH_TypeDef, WRPR) == 0x20);

inline constexpr u32 FLASH_ACR_LATENCY = 7u << 0;
// These wait states have to be in place before the clock is raised, or instruction fetches outrun
// the flash.
inline constexpr u32 FLASH_ACR_LATENCY_2 = 2u << 0;  // 48 MHz < SYSCLK <= 72 MHz
inline constexpr u32 FLASH_ACR_HLFCYA = 1u << 3;
inline constexpr u32 FLASH_ACR_PRFTBE = 1u << 4;
inline constexpr u32 FLASH_ACR_PRFTBS = 1u << 5;

// ---- GPIO -------------------------------------------------------------------

struct GPIO_TypeDef {
  volatile u32 CRL;  // configuration of pins 0..7, 4 bits each
  volatile u32 CRH;  // configuration of pins 8..15
  volatile u32 IDR;
  volatile u32 ODR;
  // A write changes only the pins whose bits are 1, with no read-modify-write of ODR that an
  // interrupt could upset. Pin 11 is set by 1 << 11 and reset by 1 << 27; if both bits are
  // written, the set wins.
  volatile u32 BSRR;  // low half sets, high half resets
  volatile u32 BRR;   // resets
  volatile u32 LCKR;
};
static_assert(offsetof(GPIO_TypeDef, CRH) == 0x04);
static_assert(offsetof(GPIO_TypeDef, IDR) == 0x08);
static_assert(offsetof(GPIO_TypeDef, ODR) == 0x0C);
static_assert(offsetof(GPIO_TypeDef, BSRR) == 0x10);
static_assert(offsetof(GPIO_TypeDef, BRR) == 0x14);
static_assert(offsetof(GPIO_TypeDef, LCKR) == 0x18);

// ---- AFIO: alternate-function I/O (the EXTI line sources) ------------------

struct AFIO_TypeDef {
  volatile u32 EVCR;
  volatile u32 MAPR;
  // Line x is in EXTICR[x / 4], shifted by 4 * (x % 4). For pin 11 of port B that is EXTICR[2]
  // with 1 << 12. A line has one field, so pins of the same number on two ports cannot both use
  // it.
  volatile u32 EXTICR[4];  // source port of EXTI lines 0..15, four bits each
  u32 RESERVED0;
  volatile u32 MAPR2;
};
static_assert(offsetof(AFIO_TypeDef, MAPR) == 0x04);
static_assert(offsetof(AFIO_TypeDef, EXTICR) == 0x08);
static_assert(offsetof(AFIO_TypeDef, MAPR2) == 0x1C);

// EXTICRn field of line x: 0 port A, 1 port B, ... 6 port G.
inline constexpr u32 AFIO_EXTICR_FIELD = 0xFu;

// ---- EXTI: external interrupt/event controller -------------------------------

struct EXTI_TypeDef {
  // EXTIMode_TypeDef and EXTITrigger_TypeDef use the byte offsets of these first four registers as
  // their values (0x00, 0x04, 0x08, 0x0C), so the order here and those enums must agree.
  volatile u32 IMR;    // interrupt mask: 1 lets the line's pending bit interrupt
  volatile u32 EMR;    // event mask
  volatile u32 RTSR;   // rising edge selects
  volatile u32 FTSR;   // falling edge selects
  volatile u32 SWIER;  // software interrupt: writing 1 sets the pending bit
  // Clear with a plain write of the wanted bits. An |= would read the other pending bits as 1 and
  // write them back, losing their edges.
  volatile u32 PR;     // pending; write 1 to clear
};
static_assert(offsetof(EXTI_TypeDef, EMR) == 0x04);
static_assert(offsetof(EXTI_TypeDef, RTSR) == 0x08);
static_assert(offsetof(EXTI_TypeDef, FTSR) == 0x0C);
static_assert(offsetof(EXTI_TypeDef, SWIER) == 0x10);
static_assert(offsetof(EXTI_TypeDef, PR) == 0x14);

// Lines 0..15 follow the GPIO pins of that number, 16 PVD, 17 RTC alarm,
// 18 USB wake-up: 19 lines in all.
inline constexpr u32 EXTI_LINES = 0x0007FFFFu;

// ---- ADC --------------------------------------------------------------------

struct ADC_TypeDef {
  volatile u32 SR;
  volatile u32 CR1;
  volatile u32 CR2;
  volatile u32 SMPR1;  // sample times of channels 10..17
  volatile u32 SMPR2;  // sample times of channels 0..9
  volatile u32 JOFR1;
  volatile u32 JOFR2;
  volatile u32 JOFR3;
  volatile u32 JOFR4;
  volatile u32 HTR;
  volatile u32 LTR;
  volatile u32 SQR1;
  volatile u32 SQR2;
  volatile u32 SQR3;
  volatile u32 JSQR;
  volatile u32 JDR1;
  volatile u32 JDR2;
  volatile u32 JDR3;
  volatile u32 JDR4;
  volatile u32 DR;
};
static_assert(offsetof(ADC_TypeDef, CR1) == 0x04);
static_assert(offsetof(ADC_TypeDef, CR2) == 0x08);
static_assert(offsetof(ADC_TypeDef, SMPR1) == 0x0C);
static_assert(offsetof(ADC_TypeDef, SMPR2) == 0x10);
static_assert(offsetof(ADC_TypeDef, HTR) == 0x24);
static_assert(offsetof(ADC_TypeDef, SQR1) == 0x2C);
static_assert(offsetof(ADC_TypeDef, SQR2) == 0x30);
static_assert(offsetof(ADC_TypeDef, SQR3) == 0x34);
static_assert(offsetof(ADC_TypeDef, JSQR) == 0x38);
static_assert(offsetof(ADC_TypeDef, DR) == 0x4C);

inline constexpr u32 ADC_SR_AWD = 1u << 0;
// Reading DR clears this flag, so a polled conversion is waited for first and read afterwards.
inline constexpr u32 ADC_SR_EOC = 1u << 1;
inline constexpr u32 ADC_SR_JEOC = 1u << 2;
inline constexpr u32 ADC_SR_JSTRT = 1u << 3;
inline constexpr u32 ADC_SR_STRT = 1u << 4;

inline constexpr u32 ADC_CR1_SCAN = 1u << 8;
inline constexpr u32 ADC_CR1_DUALMOD = 0xFu << 16;

inline constexpr u32 ADC_CR2_ADON = 1u << 0;
inline constexpr u32 ADC_CR2_CONT = 1u << 1;
// Software sets this bit and hardware clears it when calibration ends; RSTCAL works the same way
// and comes first. A wait on either needs a bound if it must not hang.
inline constexpr u32 ADC_CR2_CAL = 1u << 2;
inline constexpr u32 ADC_CR2_RSTCAL = 1u << 3;
inline constexpr u32 ADC_CR2_DMA = 1u << 8;
inline constexpr u32 ADC_CR2_ALIGN = 1u << 11;
inline constexpr u32 ADC_CR2_EXTSEL = 7u << 17;
inline constexpr u32 ADC_CR2_EXTTRIG = 1u << 20;
// Starts a regular conversion only when EXTSEL selects the software trigger (all three bits set)
// and EXTTRIG is on.
inline constexpr u32 ADC_CR2_SWSTART = 1u << 22;

inline constexpr u32 ADC_SMPR1_SMP10 = 7u << 0;
// Holds the number of conversions less one, so 0 means a sequence of one, taken from SQ1 in SQR3.
inline constexpr u32 ADC_SQR1_L = 0xFu << 20;
inline constexpr u32 ADC_SQR3_SQ1 = 0x1Fu << 0;
inline constexpr u32 ADC_DR_DATA = 0xFFFFu;

// ---- DMA --------------------------------------------------------------------

struct DMA_TypeDef {
  // Channel n's flags start at bit 4 * (n - 1); transfer complete of channel 3 is bit 9.
  volatile u32 ISR;   // four flags per channel: GIF, TCIF, HTIF, TEIF
  volatile u32 IFCR;  // write 1 to clear
};
static_assert(offsetof(DMA_TypeDef, IFCR) == 0x04);

struct DMA_Channel_TypeDef {
  volatile u32 CCR;
  // Counts the transfers left, in data items rather than bytes, up to 65535. It can be written
  // only while the channel is disabled; in circular mode it reloads itself at 0.
  volatile u32 CNDTR;
  volatile u32 CPAR;
  volatile u32 CMAR;
};
static_assert(offsetof(DMA_Channel_TypeDef, CNDTR) == 0x04);
static_assert(offsetof(DMA_Channel_TypeDef, CPAR) == 0x08);
static_assert(offsetof(DMA_Channel_TypeDef, CMAR) == 0x0C);

inline constexpr u32 DMA_CCR1_EN = 1u << 0;
inline constexpr u32 DMA_CCR1_TCIE = 1u << 1;
inline constexpr u32 DMA_CCR1_HTIE = 1u << 2;
inline constexpr u32 DMA_CCR1_TEIE = 1u << 3;
inline constexpr u32 DMA_CCR1_DIR = 1u << 4;
inline constexpr u32 DMA_CCR1_CIRC = 1u << 5;
inline constexpr u32 DMA_CCR1_PINC = 1u << 6;
inline constexpr u32 DMA_CCR1_MINC = 1u << 7;
inline constexpr u32 DMA_CCR1_PSIZE = 3u << 8;
inline constexpr u32 DMA_CCR1_MSIZE = 3u << 10;
inline constexpr u32 DMA_CCR1_PL = 3u << 12;
inline constexpr u32 DMA_CCR1_MEM2MEM = 1u << 14;
inline constexpr u32 DMA_ISR_GIF1 = 1u << 0;
inline constexpr u32 DMA_ISR_TCIF1 = 1u << 1;
inline constexpr u32 DMA_ISR_HTIF1 = 1u << 2;
inline constexpr u32 DMA_ISR_TEIF1 = 1u << 3;
inline constexpr u32 DMA_IFCR_CGIF1 = 1u << 0;
inline constexpr u32 DMA_IFCR_CTCIF1 = 1u << 1;
inline constexpr u32 DMA_IFCR_CHTIF1 = 1u << 2;
inline constexpr u32 DMA_IFCR_CTEIF1 = 1u << 3;

// ---- I2C --------------------------------------------------------------------

struct I2C_TypeDef {
  volatile u32 CR1;
  volatile u32 CR2;
  volatile u32 OAR1;
  volatile u32 OAR2;
  volatile u32 DR;
  volatile u32 SR1;
  volatile u32 SR2;
  // In standard mode the value is PCLK1 / (2 * bus speed): 36 MHz at 100 kHz gives 180. In fast
  // mode with DUTY clear the divisor is 3, so 400 kHz gives 30. CCR and TRISE are set while PE is
  // 0.
  volatile u32 CCR;
  volatile u32 TRISE;
};
static_assert(offsetof(I2C_TypeDef, CR2) == 0x04);
static_assert(offsetof(I2C_TypeDef, OAR1) == 0x08);
static_assert(offsetof(I2C_TypeDef, DR) == 0x10);
static_assert(offsetof(I2C_TypeDef, SR1) == 0x14);
static_assert(offsetof(I2C_TypeDef, SR2) == 0x18);
static_assert(offsetof(I2C_TypeDef, CCR) == 0x1C);
static_assert(offsetof(I2C_TypeDef, TRISE) == 0x20);

inline constexpr u32 I2C_CR1_PE = 1u << 0;
inline constexpr u32 I2C_CR1_SMBUS = 1u << 1;
inline constexpr u32 I2C_CR1_SMBTYPE = 1u << 3;
inline constexpr u32 I2C_CR1_START = 1u << 8;
inline constexpr u32 I2C_CR1_STOP = 1u << 9;
inline constexpr u32 I2C_CR1_ACK = 1u << 10;
inline constexpr u32 I2C_CR1_SWRST = 1u << 15;
// PCLK1 in MHz, 36 when APB1 runs at 36 MHz. The peripheral derives its setup and hold times from
// it, so it has to follow any change of the APB1 prescaler.
inline constexpr u32 I2C_CR2_FREQ = 0x3Fu << 0;
inline constexpr u32 I2C_CR2_ITERREN = 1u << 8;
inline constexpr u32 I2C_CR2_ITEVTEN = 1u << 9;
inline constexpr u32 I2C_CR2_ITBUFEN = 1u << 10;
inline constexpr u32 I2C_SR1_SB = 1u << 0;
// Cleared by reading SR1 and then SR2. Until then the clock line stays stretched and no data
// moves.
inline constexpr u32 I2C_SR1_ADDR = 1u << 1;
inline constexpr u32 I2C_SR1_BTF = 1u << 2;
inline constexpr u32 I2C_SR1_TXE = 1u << 7;
inline constexpr u32 I2C_SR1_BERR = 1u << 8;
inline constexpr u32 I2C_SR1_ARLO = 1u << 9;
// Set when no acknowledge comes back. It stays set until software writes 0 to it, and the master
// still has to send a STOP to free the bus.
inline constexpr u32 I2C_SR1_AF = 1u << 10;
inline constexpr u32 I2C_SR2_MSL = 1u << 0;
inline constexpr u32 I2C_SR2_BUSY = 1u << 1;
inline constexpr u32 I2C_SR2_TRA = 1u << 2;
inline constexpr u32 I2C_CCR_CCR = 0xFFFu << 0;
inline constexpr u32 I2C_CCR_DUTY = 1u << 14;
inline constexpr u32 I2C_CCR_FS = 1u << 15;
inline constexpr u32 I2C_TRISE_TRISE = 0x3Fu << 0;

// ---- Peripheral instances ---------------------------------------------------

#define RCC (reinterpret_cast<RCC_TypeDef*>(RCC_BASE))
// Built on FLASH_R_BASE, so FLASH->ACR is the controller's register at 0x40022000. The instances
// are macros; a constexpr pointer could not be initialised with reinterpret_cast.
#define FLASH (reinterpret_cast<FLASH_TypeDef*>(FLASH_R_BASE))
#define AFIO (reinterpret_cast<AFIO_TypeDef*>(AFIO_BASE))
#define EXTI (reinterpret_cast<EXTI_TypeDef*>(EXTI_BASE))
#define GPIOA (reinterpret_cast<GPIO_TypeDef*>(GPIOA_BASE))
#define GPIOB (reinterpret_cast<GPIO_TypeDef*>(GPIOB_BASE))
#define GPIOC (reinterpret_cast<GPIO_TypeDef*>(GPIOC_BASE))
#define GPIOD (reinterpret_cast<GPIO_TypeDef*>(GPIOD_BASE))
#define GPIOE (reinterpret_cast<GPIO_TypeDef*>(GPIOE_BASE))
#define ADC1 (reinterpret_cast<ADC_TypeDef*>(ADC1_BASE))
#define DMA1 (reinterpret_cast<DMA_TypeDef*>(DMA1_BASE))
#define DMA1_Channel1 (reinterpret_cast<DMA_Channel_TypeDef*>(DMA1_Channel1_BASE))
#define DMA2 (reinterpret_cast<DMA_TypeDef*>(DMA2_BASE))
#define I2C1 (reinterpret_cast<I2C_TypeDef*>(I2C1_BASE))
#define I2C2 (reinterpret_cast<I2C_TypeDef*>(I2C2_BASE))

#include "system_stm32f10x.h"

#if defined(USE_STDPERIPH_DRIVER)
#include "stm32f10x_conf.h"
#endif

#endif  // LARKSPUR_PLATFORM_STM32F10X_H_
