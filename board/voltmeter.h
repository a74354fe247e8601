// The voltmeter board as built: the STM32F103 (core, memory, RCC, FLASH,
// SysTick, SCB) with its peripheral models wired as on the PCB: GPIO ports
// A-E, DMA1, ADC1 with the input divider on PC0, I2C1 on PB6/PB7 (nothing
// attached), I2C2 on PB10/PB11 with the SSD1306 panel at 0x78, the LEDs on
// PC1-PC3. The command line, the tests and the benchmarks all use this one
// wiring.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "board/core/board.h"
#include "board/models/adc.h"
#include "board/models/analog_input.h"
#include "board/models/dma.h"
#include "board/models/gpio.h"
#include "board/models/i2c.h"
#include "board/models/ssd1306.h"

namespace board {

// Faults the board can inject, by the names the command line uses.
enum class Fault {
  kPanelAbsent,     // nothing acknowledges the panel's address
  kPanelNackData,   // the panel acknowledges its address, refuses the bytes after it
  kPanelPowerLoss,  // the panel is unpowered; it comes back at its reset state
  kSdaLow,          // a device holds SDA low
  kSclLow,          // a device holds SCL low
  kAdcCalStuck,     // the ADC's calibration never finishes
  kAdcEocStuck,     // no conversion ever ends
  kHseDead,         // the crystal never starts
};
inline constexpr Fault kAllFaults[] = {
    Fault::kPanelAbsent, Fault::kPanelNackData, Fault::kPanelPowerLoss, Fault::kSdaLow,
    Fault::kSclLow,      Fault::kAdcCalStuck,   Fault::kAdcEocStuck,    Fault::kHseDead};
std::string_view to_string(Fault f);
// False when the name is not a fault's.
bool parse_fault(std::string_view name, Fault& out);

class Voltmeter final : public Stateful {
 public:
  static constexpr std::uint32_t kGpioBase = 0x4001'0800;  // port A; +0x400 per port
  static constexpr std::uint32_t gpio_port_base(int port) {
    return kGpioBase + 0x400 * static_cast<std::uint32_t>(port);
  }
  static constexpr std::uint32_t kDma1Base = 0x4002'0000;
  static constexpr std::uint32_t kAdc1Base = 0x4001'2400;
  static constexpr std::uint32_t kI2c1Base = 0x4000'5400;
  static constexpr std::uint32_t kI2c2Base = 0x4000'5800;

  Voltmeter();
  ~Voltmeter() override;
  Voltmeter(const Voltmeter&) = delete;
  Voltmeter& operator=(const Voltmeter&) = delete;

  Board& board() { return board_; }
  const Board& board() const { return board_; }
  Gpio& gpio() { return gpio_; }
  const Gpio& gpio() const { return gpio_; }
  AnalogInput& input() { return input_; }
  Dma& dma1() { return dma1_; }
  Adc& adc1() { return adc1_; }
  I2c& i2c1() { return i2c1_; }
  I2c& i2c2() { return i2c2_; }
  I2cBus& display_bus() { return bus2_; }
  const I2cBus& display_bus() const { return bus2_; }
  Ssd1306& panel() { return panel_; }
  const Ssd1306& panel() const { return panel_; }

  Picture picture() const { return panel_.picture(); }
  bool led_lit(int n) const { return gpio_.led_lit(n); }

  // Switches a fault on or off now, whatever is scheduled.
  void set_fault(Fault f, bool on);
  // Told each time a fault is switched, by hand or at a window's edge.
  void set_fault_sink(std::function<void(Fault, bool)> sink) { fault_sink_ = std::move(sink); }

  // Schedules a fault from start_s to end_s, in virtual seconds of the board's
  // clock (0 at the reset of a loaded image); end_s = kToTheEnd keeps it on to
  // the end of the run. A start at or before now switches it on at once. The
  // windows of one kind may overlap: the fault is on while any of them is.
  // Throws std::invalid_argument for a negative start, an end before the
  // start, or a time that is not a number.
  static constexpr double kToTheEnd = std::numeric_limits<double>::infinity();
  void schedule_fault(Fault f, double start_s, double end_s = kToTheEnd);
  // The windows scheduled that have not closed: to come, open now, or open
  // to the end of the run.
  std::size_t fault_windows() const;
  // The switches held for them (and for what a snapshot may bring back).
  std::size_t fault_switches_held() const { return fault_edges_.size(); }

  // Drives a pin by hand from outside (a button, a probe) from at_s virtual
  // seconds on: Drive::kLow, kHigh, or kFloat to release it (z). A time at
  // or before now drives it at once; of changes due at one time the one
  // given last stands. What is held at a snapshot comes back with it (the
  // port keeps it); changes to come are the outside world's and fire at
  // their times again after a restore to before them. Throws
  // std::invalid_argument for a time that is negative, not a number or
  // beyond the board's clock, std::out_of_range for a pin the board lacks.
  void schedule_pin(char port, int pin, Drive level, double at_s);
  // The changes held (to come, or kept for a snapshot), and those to come.
  std::size_t pin_changes_held() const { return pin_edges_.size(); }
  std::size_t pin_changes_to_come() const;

  // The windows open now, for the board's snapshots (the buses and the
  // panel keep their own state).
  void save_state(StateWriter& w) const override {
    kept_for_snapshot_ = fault_edges_.size();
    pins_kept_for_snapshot_ = pin_edges_.size();
    w(fault_depth_);
  }
  void load_state(StateReader& r) override { r(fault_depth_); }

 private:
  struct FaultEdge;
  struct PinEdge;
  void arm(FaultEdge& edge);
  void arm(PinEdge& edge);
  void on_pin_edge(PinEdge& edge);
  void on_fault_edge(FaultEdge& edge);
  void apply(const FaultEdge& edge);

  std::function<void(Fault, bool)> fault_sink_;
  Board board_;
  Gpio& gpio_;
  AnalogInput& input_;
  Dma& dma1_;
  Adc& adc1_;
  I2cBus& bus1_;
  I2c& i2c1_;
  I2cBus& bus2_;
  I2c& i2c2_;
  Ssd1306& panel_;

  // Scheduled fault switches; declared after board_ so their events leave
  // the scheduler before it goes. Those that have fired are let go as more
  // come, all but the first kept_for_snapshot_: a snapshot taken then may
  // schedule them again.
  std::vector<std::unique_ptr<FaultEdge>> fault_edges_;
  mutable std::size_t kept_for_snapshot_ = 0;
  std::size_t let_go_at_ = 64;  // the number held when they are next looked over
  std::size_t to_the_end_ = 0;  // windows without an end
  std::array<int, std::size(kAllFaults)> fault_depth_{};  // windows now open, per kind
  // Scheduled drives by hand, let go as the fault switches are: a press
  // from a face, made again and again, holds only its release to come.
  std::vector<std::unique_ptr<PinEdge>> pin_edges_;
  mutable std::size_t pins_kept_for_snapshot_ = 0;
  std::size_t pins_let_go_at_ = 64;
};

}  // namespace board
