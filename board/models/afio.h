// AFIO of the STM32F103 (high-density): alternate-function remapping, the
// EXTI lines' port selection and the Cortex event output.
//
// Modelled: EVCR, MAPR, EXTICR1-EXTICR4 and MAPR2 with their fields; each
// EXTICR field chooses the port (A-G) whose pin n EXTI line n takes (ports F
// and G, which the board lacks, give a pin that never changes). MAPR's
// I2C1_REMAP moves I2C1 from PB6/PB7 to PB8/PB9 (through the owner's
// remap hook). SWJ_CFG is write-only and reads 0. The clock gate (APB2ENR
// AFIOEN) is the board's: while it is off, writes are ignored, as the chip
// needs the clock to write these registers.
// Not modelled (stored, told once when set): the other remaps of MAPR and
// MAPR2 (their peripherals are not modelled or not on this part), SWJ_CFG's
// debug port pins, EVCR's event output on a pin.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "board/core/clock_tree.h"
#include "board/core/declared_model.h"
#include "board/core/diagnostics.h"
#include "board/core/peripheral.h"
#include "board/core/registers.h"

namespace board {

class Exti;

// The registers, at offsets from AFIO's base 0x40010000; they take words
// only.
namespace afio {

struct Evcr {
  static constexpr Field kPin{.name = "PIN", .width = 4, .description = "the event output's pin"};
  static constexpr Field kPort{
      .name = "PORT", .bit = 4, .width = 3, .description = "the event output's port: 0 A .. 4 E"};
  static constexpr Field kEvoe{
      .name = "EVOE", .bit = 7, .description = "the Cortex EVENTOUT drives the pin"};
  static constexpr Field kFields[] = {kPin, kPort, kEvoe};
  static constexpr Register kRegister{.name = "EVCR",
                                      .offset = 0x00,
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "event control"};
};

struct Mapr {
  static constexpr Field kSpi1{.name = "SPI1_REMAP", .bit = 0, .description = "SPI1 remapping"};
  static constexpr Field kI2c1{
      .name = "I2C1_REMAP", .bit = 1, .description = "I2C1: 0 SCL PB6, SDA PB7; 1 PB8, PB9"};
  static constexpr Field kUsart1{
      .name = "USART1_REMAP", .bit = 2, .description = "USART1 remapping"};
  static constexpr Field kUsart2{
      .name = "USART2_REMAP", .bit = 3, .description = "USART2 remapping"};
  static constexpr Field kUsart3{
      .name = "USART3_REMAP", .bit = 4, .width = 2, .description = "USART3 remapping"};
  static constexpr Field kTim1{
      .name = "TIM1_REMAP", .bit = 6, .width = 2, .description = "TIM1 remapping"};
  static constexpr Field kTim2{
      .name = "TIM2_REMAP", .bit = 8, .width = 2, .description = "TIM2 remapping"};
  static constexpr Field kTim3{
      .name = "TIM3_REMAP", .bit = 10, .width = 2, .description = "TIM3 remapping"};
  static constexpr Field kTim4{.name = "TIM4_REMAP", .bit = 12, .description = "TIM4 remapping"};
  static constexpr Field kCan{
      .name = "CAN_REMAP", .bit = 13, .width = 2, .description = "CAN remapping"};
  static constexpr Field kPd01{
      .name = "PD01_REMAP", .bit = 15, .description = "PD0/PD1 on OSC_IN/OSC_OUT"};
  static constexpr Field kTim5ch4{
      .name = "TIM5CH4_IREMAP", .bit = 16, .description = "TIM5 channel 4 from LSI"};
  static constexpr Field kAdc1Inj{.name = "ADC1_ETRGINJ_REMAP",
                                  .bit = 17,
                                  .description = "ADC1 injected trigger from TIM8 channel 4"};
  static constexpr Field kAdc1Reg{.name = "ADC1_ETRGREG_REMAP",
                                  .bit = 18,
                                  .description = "ADC1 regular trigger from TIM8 TRGO"};
  static constexpr Field kAdc2Inj{.name = "ADC2_ETRGINJ_REMAP",
                                  .bit = 19,
                                  .description = "ADC2 injected trigger from TIM8 channel 4"};
  static constexpr Field kAdc2Reg{.name = "ADC2_ETRGREG_REMAP",
                                  .bit = 20,
                                  .description = "ADC2 regular trigger from TIM8 TRGO"};
  static constexpr Field kSwjCfg{.name = "SWJ_CFG",
                                 .bit = 24,
                                 .width = 3,
                                 .access = Access::kWriteOnly,
                                 .description = "the debug port's pins: 0 full SWJ .. 4 none"};
  static constexpr Field kFields[] = {kSpi1,    kI2c1,    kUsart1,  kUsart2,  kUsart3, kTim1,
                                      kTim2,    kTim3,    kTim4,    kCan,     kPd01,   kTim5ch4,
                                      kAdc1Inj, kAdc1Reg, kAdc2Inj, kAdc2Reg, kSwjCfg};
  static constexpr Register kRegister{.name = "MAPR",
                                      .offset = 0x04,
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "remap and debug I/O configuration"};
};

// EXTICRk holds lines 4(k - 1) to 4k - 1, four bits each.
inline constexpr std::string_view kExtiNames[4][4] = {{"EXTI0", "EXTI1", "EXTI2", "EXTI3"},
                                                      {"EXTI4", "EXTI5", "EXTI6", "EXTI7"},
                                                      {"EXTI8", "EXTI9", "EXTI10", "EXTI11"},
                                                      {"EXTI12", "EXTI13", "EXTI14", "EXTI15"}};
inline constexpr std::string_view kExticrNames[] = {"EXTICR1", "EXTICR2", "EXTICR3", "EXTICR4"};

template <int K>
struct Exticr {
  static constexpr std::array<Field, 4> kFields =
      field_run(kExtiNames[K - 1], 0, 4,
                {.description = "the line's port: 0 A, 1 B, 2 C, 3 D, 4 E, 5 F, 6 G"});
  static constexpr Register kRegister{.name = kExticrNames[K - 1],
                                      .offset = static_cast<std::uint32_t>(0x08 + 4 * (K - 1)),
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "external interrupt configuration"};
};

struct Mapr2 {
  static constexpr Field kTim9{.name = "TIM9_REMAP", .bit = 5, .description = "TIM9 remapping"};
  static constexpr Field kTim10{.name = "TIM10_REMAP", .bit = 6, .description = "TIM10 remapping"};
  static constexpr Field kTim11{.name = "TIM11_REMAP", .bit = 7, .description = "TIM11 remapping"};
  static constexpr Field kTim13{.name = "TIM13_REMAP", .bit = 8, .description = "TIM13 remapping"};
  static constexpr Field kTim14{.name = "TIM14_REMAP", .bit = 9, .description = "TIM14 remapping"};
  static constexpr Field kFsmcNadv{
      .name = "FSMC_NADV", .bit = 10, .description = "1: the FSMC's NADV signal is not used"};
  static constexpr Field kFields[] = {kTim9, kTim10, kTim11, kTim13, kTim14, kFsmcNadv};
  static constexpr Register kRegister{.name = "MAPR2",
                                      .offset = 0x1C,
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "remap configuration 2"};
};

inline constexpr RegisterMap<7> kRegisters = std::array<Register, 7>{{
    Evcr::kRegister,
    Mapr::kRegister,
    Exticr<1>::kRegister,
    Exticr<2>::kRegister,
    Exticr<3>::kRegister,
    Exticr<4>::kRegister,
    Mapr2::kRegister,
}};

}  // namespace afio

// AFIO decides nothing beyond its registers.
struct AfioState {};

class Afio final : public DeclaredModel<Afio, afio::kRegisters, AfioState> {
 public:
  // Its clock and reset: APB2ENR AFIOEN, APB2RSTR AFIORST.
  static constexpr Gate kGate = Gate::apb2(0);

  Afio(Diagnostics& diagnostics, Exti& exti);

  std::string_view name() const override { return "AFIO"; }
  void reset() override;
  // The registers read as they are kept; a poll may ask them (words only).
  static constexpr bool kReadsWithoutEffects = true;
  std::optional<std::uint32_t> read_without_effects(std::uint32_t offset, unsigned size) override {
    if (size != 4) return std::nullopt;
    return DeclaredModel::read_without_effects(offset, size);
  }

  // Told when I2C1_REMAP changes (true: PB8/PB9), and once when set.
  void on_i2c1_remap(std::function<void(bool)> hook);
  bool i2c1_remapped() const;

 private:
  friend DeclaredModel;
  static const RegisterHooks<Afio, afio::kRegisters.registers().size()> kHooks;

  // Every register: kept as its fields hold it, then EXTI and the bus told.
  void write_register(const Register& r, std::uint32_t value);
  void tell_unmodelled(const Register& r, std::uint32_t value, std::uint32_t modelled);
  // EXTICR and I2C1_REMAP as they are now, to EXTI and the bus.
  void apply();
  void after_load() { apply(); }

  Exti& exti_;
  std::function<void(bool)> i2c1_remap_;
};

}  // namespace board
