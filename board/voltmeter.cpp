#include "board/voltmeter.h"

#include <array>
#include <string>

namespace board {

namespace {

constexpr std::array<std::string_view, 8> kFaultNames = {
    "panel-absent", "panel-nack-data", "panel-power-loss", "sda-low",
    "scl-low",      "adc-cal-stuck",   "adc-eoc-stuck",    "hse-dead"};

constexpr Gate kPortGates[] = {Gate::kGpioA, Gate::kGpioB, Gate::kGpioC, Gate::kGpioD,
                               Gate::kGpioE};

}  // namespace

std::string_view to_string(Fault f) {
  return kFaultNames[static_cast<std::size_t>(f)];
}

bool parse_fault(std::string_view name, Fault& out) {
  for (Fault f : kAllFaults) {
    if (to_string(f) == name) {
      out = f;
      return true;
    }
  }
  return false;
}

Voltmeter::Voltmeter()
    : gpio_(board_.own<Gpio>(board_.scheduler(), board_.diagnostics())),
      input_(board_.own<AnalogInput>(board_.scheduler())),
      dma1_(board_.add_model<Dma>(kDma1Base, 0x400, Gate::kDma1, board_.scheduler(),
                                  board_.clocks(), board_.diagnostics(), board_)),
      adc1_(board_.add_model<Adc>(kAdc1Base, 0x400, Gate::kAdc1, board_.scheduler(),
                                  board_.clocks(), board_.diagnostics(), input_)),
      bus1_(board_.own<I2cBus>(board_.scheduler(), gpio_, 'B', 6, 7)),
      i2c1_(board_.add_model<I2c>(kI2c1Base, 0x400, Gate::kI2c1, board_.scheduler(),
                                  board_.clocks(), board_.diagnostics(), bus1_, "I2C1")),
      bus2_(board_.own<I2cBus>(board_.scheduler(), gpio_, 'B', 10, 11)),
      i2c2_(board_.add_model<I2c>(kI2c2Base, 0x400, Gate::kI2c2, board_.scheduler(),
                                  board_.clocks(), board_.diagnostics(), bus2_, "I2C2")),
      panel_(board_.own<Ssd1306>(board_.diagnostics())) {
  for (int i = 0; i < Gpio::kPorts; ++i) {
    board_.attach(gpio_.port(static_cast<char>('A' + i)),
                  kGpioBase + 0x400 * static_cast<std::uint32_t>(i), 0x400, kPortGates[i]);
  }
  adc1_.connect_dma(dma1_, 1);
  bus2_.attach(panel_);
  // The panel shares the board's supply: a power-on resets it too.
  board_.on_power_on([this] { panel_.reset(); });
}

void Voltmeter::set_fault(Fault f, bool on) {
  switch (f) {
    case Fault::kPanelAbsent:
      panel_.set_absent(on);
      break;
    case Fault::kPanelNackData:
      panel_.set_nack_data(on);
      break;
    case Fault::kPanelPowerLoss:
      panel_.set_powered(!on);
      break;
    case Fault::kSdaLow:
      bus2_.hold_sda_low(on);
      break;
    case Fault::kSclLow:
      bus2_.hold_scl_low(on);
      break;
    case Fault::kAdcCalStuck:
      adc1_.set_calibration_stuck(on);
      break;
    case Fault::kAdcEocStuck:
      adc1_.set_conversion_stuck(on);
      break;
    case Fault::kHseDead:
      board_.rcc().set_hse_dead(on);
      break;
  }
}

}  // namespace board
