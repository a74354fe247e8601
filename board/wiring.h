// The voltmeter board's wiring: one row per peripheral on the chip's bus, and
// everything that names peripherals comes from it: the models the Voltmeter
// builds and attaches, the register trace's names, the description file's
// peripherals and interrupts, the map in docs/architecture.md (a test
// compares it).
//
// A row: the name traces, the debugger and the description file show; the
// model; where it is mapped and how much; its clock gate in the RCC (on the
// APB buses the reset bit of the same number too: the AHB has no reset
// register on this part); the interrupt lines it raises, by the vector
// table's names and numbers; and how it is built. The chip's own blocks
// (SCB, SysTick, RCC, FLASH, NVIC) are rows too, built and attached by the
// Board itself: they have no factory, and a test holds them to what the
// Board attaches.
//
// A new peripheral is its model's files and one row in wiring.cpp: the
// factory builds the model from the board's parts and connects its lines,
// WiringParts::line(row, i) giving the row's i-th line (the board refuses a
// row that leaves one of its lines unconnected).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "board/core/clock_tree.h"
#include "board/core/irq_line.h"

namespace board {

class Adc;
class Afio;
class AnalogInput;
class Board;
class Dma;
class Exti;
class Gpio;
class I2c;
class I2cBus;
class Peripheral;
struct PeripheralRow;

// What the factories build with, and each model they build by its type: the
// Voltmeter's typed accessors read these (no lookup, no cast on a pass).
struct WiringParts {
  Board& board;
  Gpio& gpio;
  AnalogInput& input;
  Dma* dma1 = nullptr;
  Adc* adc1 = nullptr;
  I2cBus* bus1 = nullptr;  // I2C1's two wires, PB6/PB7
  I2c* i2c1 = nullptr;
  I2cBus* bus2 = nullptr;  // I2C2's, PB10/PB11, with the panel
  I2c* i2c2 = nullptr;
  Exti* exti = nullptr;
  Afio* afio = nullptr;

  // The row's i-th interrupt line, into the NVIC.
  IrqLine line(const PeripheralRow& row, std::size_t i);
  std::size_t lines_made = 0;  // by line(), so that the board sees every line connected
};

// An interrupt line: its name and number in the part's vector table (RM0008,
// high-density parts; exception 16 + irq).
struct IrqRow {
  std::string_view name;
  int irq = -1;
};

struct PeripheralRow {
  static constexpr std::size_t kMaxIrqs = 8;
  // Builds the model, connects its lines and gives it back for the board to
  // attach at [base, base + size) behind gate.
  using Factory = Peripheral& (*)(WiringParts&, const PeripheralRow&);

  std::string_view name;   // as traces, the debugger and the description file name it
  std::string_view model;  // the model's class
  std::uint32_t base = 0;
  std::uint32_t size = 0;  // of its page
  Gate gate = Gate::kAlwaysOn;
  std::array<IrqRow, kMaxIrqs> irqs{};  // the lines it raises; the rest unnamed
  Factory build = nullptr;              // none: the chip's own, the Board attaches it
  std::string_view region{};            // the memory map's name for where it sits, when not name

  // The lines it raises.
  constexpr std::span<const IrqRow> lines() const {
    std::size_t n = 0;
    while (n < kMaxIrqs && !irqs[n].name.empty()) ++n;
    return {irqs.data(), n};
  }
  constexpr std::string_view region_name() const { return region.empty() ? name : region; }
  constexpr bool chips_own() const { return build == nullptr; }
};

// The rows, in the order the models are attached (the chip's own first).
std::span<const PeripheralRow> voltmeter_wiring();
// The row of that name, in any case ("adc1"); nullptr if none.
const PeripheralRow* wiring_row(std::string_view name);
// Every row's name, in order, a run of ports as one range:
// "SCB, SysTick, ..., GPIOA-GPIOE".
std::string peripheral_names();
// The RCC bits behind a gate, by their names in the reference manual:
// "APB2ENR.ADC1EN" and "APB2RSTR.ADC1RST"; "" where there is none (always
// on; the AHB's resets).
std::string clock_enable_name(Gate gate);
std::string reset_line_name(Gate gate);

}  // namespace board
