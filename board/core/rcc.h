// RCC: reset and clock control of the STM32F10x high-density line (0x40021000).
//
// Modelled: the oscillators and their ready flags with start-up times (HSI at
// once, the 8 MHz crystal HSE after kHseStartupNs, the PLL lock after
// kPllLockNs once its input runs; HSEBYP takes an external clock, ready at
// once), the system clock switch (SWS follows SW as soon as the chosen source
// is ready, as the chip does), the AHB/APB/ADC prescalers and the PLL input and
// multiplier, with the guard rules of the reference manual (a source in use
// cannot be switched off; the PLL set-up is locked while the PLL runs). The
// clock enables gate the board's models, the APB reset bits reset them. CIR:
// a ready flag sets when its oscillator or the PLL becomes ready with its
// interrupt enabled (LSIRDYIE .. PLLRDYIE), and while any such flag is set
// the RCC interrupt's line (IRQ 5, RM0008's vector table) is high: a level
// line, low again once the flags are cleared (or their enables). CSR keeps
// the reset cause. The core clock drives the board's virtual time: every
// change of HCLK re-rates it.
// SYSCLK above 72 MHz and PCLK1 above 36 MHz are reported as guest errors;
// ADCCLK above 14 MHz is not (start-up code runs it at 36 MHz until the ADC
// set-up lowers it: only a conversion at that clock would be wrong).
// Not modelled: the clock security system (CSSON is stored): a running HSE
// never fails here, so CSSF never sets and the NMI it would raise (RM0008:
// the CSS is linked to the NMI vector) never comes; MCO output, the USB
// clock, the LSE and LSI start-up times (ready at once), backup-domain write
// protection. The crystal can be declared dead (a fault): HSERDY then never
// sets, one already running keeps running.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "board/core/clock_tree.h"
#include "board/core/declared_model.h"
#include "board/core/diagnostics.h"
#include "board/core/irq_line.h"
#include "board/core/peripheral.h"
#include "board/core/registers.h"
#include "board/core/scheduler.h"

namespace board {

// The registers, at offsets from 0x40021000; every access size is taken.
namespace rcc {

// These are descriptions, not storage: the CR bits live in separate members of Rcc, and cr() puts
// the word together from them.
struct Cr {
  // Reset to 1 because the chip starts on this oscillator. A write of 0 is refused while the HSI
  // clocks the system or is the source of a PLL that is on.
  static constexpr Field kHsion{.name = "HSION", .bit = 0, .reset = 1, .description = "HSI on"};
  // Changes in the same write as HSION, so firmware that waits for it sees it at the first read.
  static constexpr Field kHsirdy{.name = "HSIRDY",
                                 .bit = 1,
                                 .access = Access::kReadOnly,
                                 .reset = 1,
                                 .description = "HSI ready"};
  // Stored and read back; the trimming does not move the HSI from its nominal frequency in the
  // clock sums.
  static constexpr Field kHsitrim{
      .name = "HSITRIM", .bit = 3, .width = 5, .reset = 16, .description = "HSI trimming"};
  // The factory calibration byte: any fixed value.
  static constexpr Field kHsical{.name = "HSICAL",
                                 .bit = 8,
                                 .width = 8,
                                 .access = Access::kReadOnly,
                                 .reset = 0x42,
                                 .description = "HSI calibration"};
  // A rise from 0 to 1 starts the crystal. Writing 1 again during the start-up does not begin the
  // wait anew.
  static constexpr Field kHseon{.name = "HSEON", .bit = 16, .description = "HSE on"};
  // Set by the hse_ready_ event, and cleared when HSEON is cleared or by a reset.
  static constexpr Field kHserdy{
      .name = "HSERDY", .bit = 17, .access = Access::kReadOnly, .description = "HSE ready"};
  // Has to be written before HSEON or together with it; once HSEON is set a change is ignored. It
  // shortens the start-up to 6 cycles.
  static constexpr Field kHsebyp{
      .name = "HSEBYP", .bit = 18, .description = "HSE bypassed: an external clock"};
  static constexpr Field kCsson{.name = "CSSON", .bit = 19, .description = "clock security"};
  // While this is set, PLLSRC, PLLXTPRE and PLLMUL in CFGR cannot change. It cannot be cleared
  // while SWS shows the PLL.
  static constexpr Field kPllon{.name = "PLLON", .bit = 24, .description = "PLL on"};
  // Sets kPllLockNs after both PLLON and the ready flag of the PLL's input are found set; falls
  // together with PLLON.
  static constexpr Field kPllrdy{
      .name = "PLLRDY", .bit = 25, .access = Access::kReadOnly, .description = "PLL locked"};
  // The masks of the register are worked out from this list, so a field left out of it would be
  // reported as reserved when firmware writes it.
  static constexpr Field kFields[] = {kHsion,  kHsirdy, kHsitrim, kHsical, kHseon,
                                      kHserdy, kHsebyp, kCsson,   kPllon,  kPllrdy};
  // The offset also serves as a case label in reg() and write(), so it must stay a compile-time
  // constant and differ from those of the other registers.
  static constexpr Register kRegister{
      .name = "CR", .offset = 0x00, .fields = kFields, .description = "clock control"};
};

// Held as one word in cfgr_, unlike CR. Firmware writes the request (SW) and the prescalers; the
// model writes the answer (SWS).
struct Cfgr {
  // The value 3 is stored and reported, but no source is ever ready for it, so the old clock goes
  // on running.
  static constexpr Field kSw{
      .name = "SW", .bit = 0, .width = 2, .description = "system clock: 0 HSI, 1 HSE, 2 PLL"};
  // The source the frequencies are computed from. It lags behind SW while the chosen source is
  // starting.
  static constexpr Field kSws{.name = "SWS",
                              .bit = 2,
                              .width = 2,
                              .access = Access::kReadOnly,
                              .description = "system clock in use, as SW"};
  // Values below 8 leave SYSCLK undivided. The step from 11 to 12 goes from 16 to 64.
  static constexpr Field kHpre{
      .name = "HPRE", .bit = 4, .width = 4, .description = "AHB prescaler: 8 to 15 divide 2-512"};
  // Values below 4 do not divide. At an HCLK of 72 MHz at least 4 (divide by 2) is needed to keep
  // PCLK1 at 36 MHz.
  static constexpr Field kPpre1{
      .name = "PPRE1", .bit = 8, .width = 3, .description = "APB1 prescaler: 4 to 7 divide 2-16"};
  // Coded as PPRE1. PCLK2 is also the input of the ADC prescaler, so a change here moves ADCCLK
  // too.
  static constexpr Field kPpre2{
      .name = "PPRE2", .bit = 11, .width = 3, .description = "APB2 prescaler: 4 to 7 divide 2-16"};
  // The divider is 2 * (value + 1): with PCLK2 at 72 MHz, 2 divides by 6 and gives 12 MHz.
  static constexpr Field kAdcpre{
      .name = "ADCPRE", .bit = 14, .width = 2, .description = "ADC prescaler: PCLK2/2, 4, 6, 8"};
  // 0 feeds the PLL with half the HSI, 4 MHz, which the largest multiplier takes to 64 MHz. It
  // also decides which ready flag the lock waits for.
  static constexpr Field kPllsrc{.name = "PLLSRC", .bit = 16, .description = "PLL from HSE"};
  // Has an effect on the PLL input only when PLLSRC selects the HSE: 4 MHz instead of 8 MHz.
  static constexpr Field kPllxtpre{.name = "PLLXTPRE", .bit = 17, .description = "HSE/2 to PLL"};
  // 0 multiplies by 2 and 7 by 9. Both 14 and 15 give 16.
  static constexpr Field kPllmul{.name = "PLLMUL",
                                 .bit = 18,
                                 .width = 4,
                                 .description = "PLL multiplier, minus 2 (16 from 14 on)"};
  // Stored and read back; no frequency is computed from it.
  static constexpr Field kUsbpre{.name = "USBPRE", .bit = 22, .description = "USB prescaler"};
  // Values from 4 up select an output and are reported as not modelled; lower ones are stored
  // without a report.
  static constexpr Field kMco{.name = "MCO", .bit = 24, .width = 3, .description = "clock output"};
  static constexpr Field kFields[] = {kSw,     kSws,      kHpre,   kPpre1,  kPpre2, kAdcpre,
                                      kPllsrc, kPllxtpre, kPllmul, kUsbpre, kMco};
  static constexpr Register kRegister{
      .name = "CFGR", .offset = 0x04, .fields = kFields, .description = "clock configuration"};
  // SW and SWS values.
  static constexpr std::uint32_t kHsi = 0, kHse = 1, kPll = 2;
};

struct Cir {
  static constexpr Field kLsirdyf{
      .name = "LSIRDYF", .bit = 0, .access = Access::kReadOnly, .description = "LSI ready"};
  static constexpr Field kLserdyf{
      .name = "LSERDYF", .bit = 1, .access = Access::kReadOnly, .description = "LSE ready"};
  static constexpr Field kHsirdyf{
      .name = "HSIRDYF", .bit = 2, .access = Access::kReadOnly, .description = "HSI ready"};
  static constexpr Field kHserdyf{
      .name = "HSERDYF", .bit = 3, .access = Access::kReadOnly, .description = "HSE ready"};
  static constexpr Field kPllrdyf{
      .name = "PLLRDYF", .bit = 4, .access = Access::kReadOnly, .description = "PLL ready"};
  static constexpr Field kCssf{
      .name = "CSSF", .bit = 7, .access = Access::kReadOnly, .description = "HSE failed"};
  static constexpr Field kLsirdyie{.name = "LSIRDYIE", .bit = 8, .description = "enables LSIRDYF"};
  static constexpr Field kLserdyie{.name = "LSERDYIE", .bit = 9, .description = "enables LSERDYF"};
  static constexpr Field kHsirdyie{.name = "HSIRDYIE", .bit = 10, .description = "enables HSIRDYF"};
  static constexpr Field kHserdyie{.name = "HSERDYIE", .bit = 11, .description = "enables HSERDYF"};
  static constexpr Field kPllrdyie{.name = "PLLRDYIE", .bit = 12, .description = "enables PLLRDYF"};
  static constexpr Field kLsirdyc{.name = "LSIRDYC",
                                  .bit = 16,
                                  .access = Access::kWriteOnly,
                                  .description = "written 1: clears LSIRDYF"};
  static constexpr Field kLserdyc{.name = "LSERDYC",
                                  .bit = 17,
                                  .access = Access::kWriteOnly,
                                  .description = "written 1: clears LSERDYF"};
  static constexpr Field kHsirdyc{.name = "HSIRDYC",
                                  .bit = 18,
                                  .access = Access::kWriteOnly,
                                  .description = "written 1: clears HSIRDYF"};
  static constexpr Field kHserdyc{.name = "HSERDYC",
                                  .bit = 19,
                                  .access = Access::kWriteOnly,
                                  .description = "written 1: clears HSERDYF"};
  static constexpr Field kPllrdyc{.name = "PLLRDYC",
                                  .bit = 20,
                                  .access = Access::kWriteOnly,
                                  .description = "written 1: clears PLLRDYF"};
  static constexpr Field kCssc{.name = "CSSC",
                               .bit = 23,
                               .access = Access::kWriteOnly,
                               .description = "written 1: clears CSSF"};
  static constexpr Field kFields[] = {
      kLsirdyf,  kLserdyf,  kHsirdyf, kHserdyf, kPllrdyf, kCssf,    kLsirdyie, kLserdyie, kHsirdyie,
      kHserdyie, kPllrdyie, kLsirdyc, kLserdyc, kHsirdyc, kHserdyc, kPllrdyc,  kCssc};
  static constexpr Register kRegister{
      .name = "CIR", .offset = 0x08, .fields = kFields, .description = "clock interrupts"};
  static constexpr std::uint32_t kFlags = read_only_bits(kRegister);
  static constexpr std::uint32_t kClears = bits_of(kRegister, Access::kWriteOnly);
  static constexpr std::uint32_t kEnables = defined_bits(kRegister) & ~kFlags & ~kClears;
  // A flag's enable sits this far above it, its clear this far.
  static constexpr unsigned kEnableShift = kHsirdyie.bit - kHsirdyf.bit;
  static constexpr unsigned kClearShift = kHsirdyc.bit - kHsirdyf.bit;
};

// A Gate has one bit number, used for the reset bit here and for the clock enable in
// kApb2enrFields, so the two tables must keep the same positions. Bit 1 is not defined and is
// dropped from writes. The model is reset when the bit rises, and the bit then reads back as 1
// until firmware clears it.
inline constexpr Field kApb2rstrFields[] = {
    {.name = "AFIORST", .bit = 0, .description = "resets the peripheral while 1"},
    {.name = "IOPARST", .bit = 2, .description = "resets the peripheral while 1"},
    {.name = "IOPBRST", .bit = 3, .description = "resets the peripheral while 1"},
    {.name = "IOPCRST", .bit = 4, .description = "resets the peripheral while 1"},
    {.name = "IOPDRST", .bit = 5, .description = "resets the peripheral while 1"},
    {.name = "IOPERST", .bit = 6, .description = "resets the peripheral while 1"},
    {.name = "IOPFRST", .bit = 7, .description = "resets the peripheral while 1"},
    {.name = "IOPGRST", .bit = 8, .description = "resets the peripheral while 1"},
    {.name = "ADC1RST", .bit = 9, .description = "resets the peripheral while 1"},
    {.name = "ADC2RST", .bit = 10, .description = "resets the peripheral while 1"},
    {.name = "TIM1RST", .bit = 11, .description = "resets the peripheral while 1"},
    {.name = "SPI1RST", .bit = 12, .description = "resets the peripheral while 1"},
    {.name = "TIM8RST", .bit = 13, .description = "resets the peripheral while 1"},
    {.name = "USART1RST", .bit = 14, .description = "resets the peripheral while 1"},
    {.name = "ADC3RST", .bit = 15, .description = "resets the peripheral while 1"}};
// Must match kApb1enrFields bit for bit, for the same reason. The numbering has gaps (6 to 10, 12,
// 13, 16, 24, 26), and writes to them are dropped.
inline constexpr Field kApb1rstrFields[] = {
    {.name = "TIM2RST", .bit = 0, .description = "resets the peripheral while 1"},
    {.name = "TIM3RST", .bit = 1, .description = "resets the peripheral while 1"},
    {.name = "TIM4RST", .bit = 2, .description = "resets the peripheral while 1"},
    {.name = "TIM5RST", .bit = 3, .description = "resets the peripheral while 1"},
    {.name = "TIM6RST", .bit = 4, .description = "resets the peripheral while 1"},
    {.name = "TIM7RST", .bit = 5, .description = "resets the peripheral while 1"},
    {.name = "WWDGRST", .bit = 11, .description = "resets the peripheral while 1"},
    {.name = "SPI2RST", .bit = 14, .description = "resets the peripheral while 1"},
    {.name = "SPI3RST", .bit = 15, .description = "resets the peripheral while 1"},
    {.name = "USART2RST", .bit = 17, .description = "resets the peripheral while 1"},
    {.name = "USART3RST", .bit = 18, .description = "resets the peripheral while 1"},
    {.name = "UART4RST", .bit = 19, .description = "resets the peripheral while 1"},
    {.name = "UART5RST", .bit = 20, .description = "resets the peripheral while 1"},
    {.name = "I2C1RST", .bit = 21, .description = "resets the peripheral while 1"},
    {.name = "I2C2RST", .bit = 22, .description = "resets the peripheral while 1"},
    {.name = "USBRST", .bit = 23, .description = "resets the peripheral while 1"},
    {.name = "CANRST", .bit = 25, .description = "resets the peripheral while 1"},
    {.name = "BKPRST", .bit = 27, .description = "resets the peripheral while 1"},
    {.name = "PWRRST", .bit = 28, .description = "resets the peripheral while 1"},
    {.name = "DACRST", .bit = 29, .description = "resets the peripheral while 1"}};
// The defined bits make the write mask 0xFFFD. The whole register is 0 after a reset, so firmware
// has to enable a peripheral before gate_on() answers true for it.
inline constexpr Field kApb2enrFields[] = {
    {.name = "AFIOEN", .bit = 0, .description = "the peripheral's clock"},
    {.name = "IOPAEN", .bit = 2, .description = "the peripheral's clock"},
    {.name = "IOPBEN", .bit = 3, .description = "the peripheral's clock"},
    {.name = "IOPCEN", .bit = 4, .description = "the peripheral's clock"},
    {.name = "IOPDEN", .bit = 5, .description = "the peripheral's clock"},
    {.name = "IOPEEN", .bit = 6, .description = "the peripheral's clock"},
    {.name = "IOPFEN", .bit = 7, .description = "the peripheral's clock"},
    {.name = "IOPGEN", .bit = 8, .description = "the peripheral's clock"},
    {.name = "ADC1EN", .bit = 9, .description = "the peripheral's clock"},
    {.name = "ADC2EN", .bit = 10, .description = "the peripheral's clock"},
    {.name = "TIM1EN", .bit = 11, .description = "the peripheral's clock"},
    {.name = "SPI1EN", .bit = 12, .description = "the peripheral's clock"},
    {.name = "TIM8EN", .bit = 13, .description = "the peripheral's clock"},
    {.name = "USART1EN", .bit = 14, .description = "the peripheral's clock"},
    {.name = "ADC3EN", .bit = 15, .description = "the peripheral's clock"}};
// Cleared by both kinds of reset. A write changes what gate_on() answers from then on; it does not
// call the clock listeners, as no frequency moves.
inline constexpr Field kApb1enrFields[] = {
    {.name = "TIM2EN", .bit = 0, .description = "the peripheral's clock"},
    {.name = "TIM3EN", .bit = 1, .description = "the peripheral's clock"},
    {.name = "TIM4EN", .bit = 2, .description = "the peripheral's clock"},
    {.name = "TIM5EN", .bit = 3, .description = "the peripheral's clock"},
    {.name = "TIM6EN", .bit = 4, .description = "the peripheral's clock"},
    {.name = "TIM7EN", .bit = 5, .description = "the peripheral's clock"},
    {.name = "WWDGEN", .bit = 11, .description = "the peripheral's clock"},
    {.name = "SPI2EN", .bit = 14, .description = "the peripheral's clock"},
    {.name = "SPI3EN", .bit = 15, .description = "the peripheral's clock"},
    {.name = "USART2EN", .bit = 17, .description = "the peripheral's clock"},
    {.name = "USART3EN", .bit = 18, .description = "the peripheral's clock"},
    {.name = "UART4EN", .bit = 19, .description = "the peripheral's clock"},
    {.name = "UART5EN", .bit = 20, .description = "the peripheral's clock"},
    {.name = "I2C1EN", .bit = 21, .description = "the peripheral's clock"},
    {.name = "I2C2EN", .bit = 22, .description = "the peripheral's clock"},
    {.name = "USBEN", .bit = 23, .description = "the peripheral's clock"},
    {.name = "CANEN", .bit = 25, .description = "the peripheral's clock"},
    {.name = "BKPEN", .bit = 27, .description = "the peripheral's clock"},
    {.name = "PWREN", .bit = 28, .description = "the peripheral's clock"},
    {.name = "DACEN", .bit = 29, .description = "the peripheral's clock"}};
// The one enable register that does not reset to 0: SRAMEN and FLITFEN make it 0x14.
// set_registers_to_reset() takes the value from these fields.
inline constexpr Field kAhbenrFields[] = {
    {.name = "DMA1EN", .bit = 0, .reset = 0, .description = "the clock of DMA1"},
    {.name = "DMA2EN", .bit = 1, .reset = 0, .description = "the clock of DMA2"},
    {.name = "SRAMEN", .bit = 2, .reset = 1, .description = "the clock of SRAM"},
    {.name = "FLITFEN", .bit = 4, .reset = 1, .description = "the clock of FLITF"},
    {.name = "CRCEN", .bit = 6, .reset = 0, .description = "the clock of CRC"},
    {.name = "FSMCEN", .bit = 8, .reset = 0, .description = "the clock of FSMC"},
    {.name = "SDIOEN", .bit = 10, .reset = 0, .description = "the clock of SDIO"}};

// Its offset is also what reset_bits() uses to tell the APB2 reset lines from those of APB1.
inline constexpr Register kApb2rstr{.name = "APB2RSTR",
                                    .offset = 0x0C,
                                    .fields = kApb2rstrFields,
                                    .description = "APB2 peripheral reset"};
inline constexpr Register kApb1rstr{.name = "APB1RSTR",
                                    .offset = 0x10,
                                    .fields = kApb1rstrFields,
                                    .description = "APB1 peripheral reset"};
inline constexpr Register kAhbenr{.name = "AHBENR",
                                  .offset = 0x14,
                                  .fields = kAhbenrFields,
                                  .description = "AHB peripheral clocks"};
inline constexpr Register kApb2enr{.name = "APB2ENR",
                                   .offset = 0x18,
                                   .fields = kApb2enrFields,
                                   .description = "APB2 peripheral clocks"};
inline constexpr Register kApb1enr{.name = "APB1ENR",
                                   .offset = 0x1C,
                                   .fields = kApb1enrFields,
                                   .description = "APB1 peripheral clocks"};

// Held in bdcr_, which the power-on reset clears and a system reset leaves alone.
struct Bdcr {
  static constexpr Field kLseon{.name = "LSEON", .bit = 0, .description = "LSE on"};
  // Computed from LSEON in each write: writing 1 to the register makes it read 3.
  static constexpr Field kLserdy{
      .name = "LSERDY", .bit = 1, .access = Access::kReadOnly, .description = "LSE ready"};
  static constexpr Field kLsebyp{.name = "LSEBYP", .bit = 2, .description = "LSE bypassed"};
  // Stored for firmware to read back; update_clocks() derives no RTC frequency from it.
  static constexpr Field kRtcsel{
      .name = "RTCSEL", .bit = 8, .width = 2, .description = "RTC clock: 1 LSE, 2 LSI, 3 HSE/128"};
  static constexpr Field kRtcen{.name = "RTCEN", .bit = 15, .description = "RTC clock on"};
  // A write with this bit set leaves the register at 0x10000, whatever else it held. The domain
  // stays so until a write with the bit at 0, which takes its other fields normally.
  static constexpr Field kBdrst{
      .name = "BDRST", .bit = 16, .description = "backup domain held in reset"};
  static constexpr Field kFields[] = {kLseon, kLserdy, kLsebyp, kRtcsel, kRtcen, kBdrst};
  static constexpr Register kRegister{
      .name = "BDCR", .offset = 0x20, .fields = kFields, .description = "backup domain control"};
};

struct Csr {
  static constexpr Field kLsion{.name = "LSION", .bit = 0, .description = "LSI on"};
  static constexpr Field kLsirdy{
      .name = "LSIRDY", .bit = 1, .access = Access::kReadOnly, .description = "LSI ready"};
  static constexpr Field kRmvf{.name = "RMVF",
                               .bit = 24,
                               .access = Access::kActOnOne,
                               .description = "written 1: clears the reset flags"};
  // A power-on sets both (the reset value 0x0C000000).
  static constexpr Field kPinrstf{.name = "PINRSTF",
                                  .bit = 26,
                                  .access = Access::kReadOnly,
                                  .reset = 1,
                                  .description = "NRST pin reset"};
  static constexpr Field kPorrstf{.name = "PORRSTF",
                                  .bit = 27,
                                  .access = Access::kReadOnly,
                                  .reset = 1,
                                  .description = "power-on reset"};
  // Added by system_reset() to the flags already there: causes pile up until RMVF.
  static constexpr Field kSftrstf{
      .name = "SFTRSTF", .bit = 28, .access = Access::kReadOnly, .description = "software reset"};
  static constexpr Field kIwdgrstf{.name = "IWDGRSTF",
                                   .bit = 29,
                                   .access = Access::kReadOnly,
                                   .description = "independent watchdog reset"};
  static constexpr Field kWwdgrstf{.name = "WWDGRSTF",
                                   .bit = 30,
                                   .access = Access::kReadOnly,
                                   .description = "window watchdog reset"};
  static constexpr Field kLpwrrstf{
      .name = "LPWRRSTF", .bit = 31, .access = Access::kReadOnly, .description = "low-power reset"};
  static constexpr Field kFields[] = {kLsion,   kLsirdy,   kRmvf,     kPinrstf, kPorrstf,
                                      kSftrstf, kIwdgrstf, kWwdgrstf, kLpwrrstf};
  static constexpr Register kRegister{
      .name = "CSR", .offset = 0x24, .fields = kFields, .description = "control and status"};
  // Bits 26 to 31, 0xFC000000. LSIRDY is read-only as well but shows a state, not a cause; if it
  // were kept here it would outlive LSION.
  static constexpr std::uint32_t kResetFlags = read_only_bits(kRegister) & ~kLsirdy.mask();
};

inline constexpr RegisterMap<10> kRegisters = std::array<Register, 10>{{
    Cr::kRegister,
    Cfgr::kRegister,
    Cir::kRegister,
    kApb2rstr,
    kApb1rstr,
    kAhbenr,
    kApb2enr,
    kApb1enr,
    Bdcr::kRegister,
    Csr::kRegister,
}};

}  // namespace rcc

// What the RCC decides with beside its registers. Neither is reset with
// the chip: the crystal's fault is the board's, and the clocks are as last
// announced, so that a reset tells the listeners of what it changed.
struct RccState {
  bool hse_dead = false;
  ClockFrequencies freq;
};

class Rcc final : public DeclaredModel<Rcc, rcc::kRegisters, RccState>, public ClockTree {
 public:
  static constexpr std::uint32_t kHsiHz = 8'000'000;
  static constexpr std::uint32_t kHseHz = 8'000'000;  // the board's crystal
  static constexpr std::uint64_t kHseStartupNs = 1'000'000;
  static constexpr std::uint64_t kPllLockNs = 200'000;
  static constexpr int kIrq = 5;  // RCC global interrupt

  // Ends in the power-on state with the scheduler set to 8 MHz. No listener is registered yet, so
  // none hears of this first change.
  Rcc(Scheduler& scheduler, Diagnostics& diagnostics);

  std::string_view name() const override { return "RCC"; }
  void reset() override;  // power-on: CSR shows a power-on and pin reset
  // A system reset (SYSRESETREQ): registers to reset values, CSR and the
  // backup domain keep their content, SFTRSTF and PINRSTF set.
  void system_reset();

  // ClockTree
  ClockFrequencies frequencies() const override { return state_.freq; }
  bool enabled(Gate gate) const override { return gate_on(gate); }
  bool gate_on(Gate gate) const {
    switch (gate.bus) {
      case Gate::Bus::kAhb:
        return bit_on(regs_.at<rcc::kAhbenr.offset>(), gate.bit);
      case Gate::Bus::kApb2:
        return bit_on(regs_.at<rcc::kApb2enr.offset>(), gate.bit);
      case Gate::Bus::kApb1:
        return bit_on(regs_.at<rcc::kApb1enr.offset>(), gate.bit);
      case Gate::Bus::kAlwaysOn:
        break;
    }
    return true;
  }

  // The model behind `gate` is reset when software sets its APBx reset bit
  // (the AHB has no reset register on this chip).
  void on_reset(Gate gate, std::function<void()> reset_model);
  // Called after any change of a bus frequency (HCLK, PCLKx, ADCCLK).
  void on_clock_change(std::function<void()> listener);
  // The RCC interrupt's line: high while a CIR ready flag is set with its
  // enable (the board wires it to IRQ 5).
  void connect_irq(IrqLine line) {
    irq_ = line;
    update_irq();
  }

  // Fault: the crystal never starts (HSERDY stays 0); a crystal still starting
  // stops trying, one already running keeps running. Clearing the fault lets a
  // pending start begin again.
  void set_hse_dead(bool dead);
  bool hse_dead() const { return state_.hse_dead; }

  // Register contents without side effects.
  std::uint32_t cr() const;
  std::uint32_t cfgr() const { return regs_.word<rcc::Cfgr>(); }
  std::uint32_t reg(std::uint32_t offset) const;

 private:
  friend DeclaredModel;
  // Every register is kept as it reads; CR, CFGR, CIR, the reset registers,
  // BDCR and CSR act when written, the clock enables are stored.
  static const RegisterHooks<Rcc, rcc::kRegisters.registers().size()> kHooks;

  std::uint32_t sysclk_source() const { return rcc::Cfgr::kSws.get(cfgr()); }
  bool source_ready(std::uint32_t sw) const;
  bool pll_uses_hse() const { return rcc::Cfgr::kPllsrc.on(cfgr()); }
  bool hsi_in_use() const;
  bool hse_in_use() const;
  bool cr_on(const Field& f) const;
  void set_cr(const Field& f, bool on);
  // A gate's enable bit: one of the register's fields, each one bit wide.
  static bool bit_on(std::uint32_t reg, std::uint8_t bit) { return ((reg >> bit) & 1u) != 0; }
  void write_cr(const Register& r, std::uint32_t v);
  void write_cfgr(const Register& r, std::uint32_t v);
  void write_cir(const Register& r, std::uint32_t v);
  void write_reset_register(const Register& r, std::uint32_t v);
  void write_bdcr(const Register& r, std::uint32_t v);
  void write_csr(const Register& r, std::uint32_t v);
  void start_hse();
  void try_pll_lock();
  void try_switch();
  void ready_flag(std::uint32_t cir_flag);
  void update_irq();
  // The line follows the flags a snapshot brought back.
  void after_load() { update_irq(); }
  void update_clocks();
  void reset_bits(std::uint32_t reg, std::uint32_t old, std::uint32_t now);
  void set_registers_to_reset();

  // Wiring.
  Scheduler& scheduler_;
  Event hse_ready_;
  Event pll_lock_;
  struct ResetLine {
    Gate gate;
    std::function<void()> fn;
  };
  std::vector<ResetLine> reset_lines_;
  std::vector<std::function<void()>> clock_listeners_;
  IrqLine irq_;
};

}  // namespace board
