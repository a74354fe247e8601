// The voltmeter board as built: the STM32F103 (core, memory, RCC, FLASH,
// SysTick, SCB) with its peripheral models wired as on the PCB, one row each
// in board/wiring.cpp: GPIO ports A-E, AFIO and EXTI, DMA1, ADC1 with the
// input divider on PC0, I2C1 on PB6/PB7 (nothing attached; the bus and its
// pull-ups go to PB8/PB9 when AFIO remaps I2C1), I2C2 on PB10/PB11 with the
// SSD1306 panel at 0x78, the LEDs on PC1-PC3. The command line, the tests and
// the benchmarks all use this one wiring.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "board/core/board.h"
#include "board/models/adc.h"
#include "board/models/afio.h"
#include "board/models/analog_input.h"
#include "board/models/dma.h"
#include "board/models/exti.h"
#include "board/models/gpio.h"
#include "board/models/i2c.h"
#include "board/models/i2c_bus.h"
#include "board/models/ssd1306.h"
#include "board/wiring.h"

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

// The board's own state beside its models: the fault windows open now, per
// kind (the buses and the panel keep their own state).
struct VoltmeterState {
  std::array<int, std::size(kAllFaults)> fault_depth{};
};

class Voltmeter final : public KeepsState<VoltmeterState> {
 public:
  Voltmeter();
  ~Voltmeter() override;
  Voltmeter(const Voltmeter&) = delete;
  Voltmeter& operator=(const Voltmeter&) = delete;

  Board& board() { return board_; }
  const Board& board() const { return board_; }
  // The models by their type (the wiring's rows build them).
  Gpio& gpio() { return parts_.gpio; }
  const Gpio& gpio() const { return parts_.gpio; }
  AnalogInput& input() { return parts_.input; }
  Afio& afio() { return *parts_.afio; }
  Exti& exti() { return *parts_.exti; }
  Dma& dma1() { return *parts_.dma1; }
  Adc& adc1() { return *parts_.adc1; }
  I2c& i2c1() { return *parts_.i2c1; }
  I2c& i2c2() { return *parts_.i2c2; }
  I2cBus& i2c1_bus() { return *parts_.bus1; }
  I2cBus& display_bus() { return *parts_.bus2; }
  const I2cBus& display_bus() const { return *parts_.bus2; }
  Ssd1306& panel() { return panel_; }
  const Ssd1306& panel() const { return panel_; }
  // Any peripheral on the bus by its row's name, in any case ("adc1");
  // nullptr if the board has none.
  Peripheral* model(std::string_view name) const;
  // Where the rows put each peripheral (board/wiring.h).
  static std::span<const PeripheralRow> wiring() { return voltmeter_wiring(); }

  Picture picture() const { return panel_.picture(); }
  bool led_lit(int n) const { return parts_.gpio.led_lit(n); }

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
  WiringParts parts_;
  Ssd1306& panel_;

  // Scheduled fault switches; declared after board_ so their events leave
  // the scheduler before it goes. Those that have fired are let go as more
  // come, all but the first kept_for_snapshot_: a snapshot taken then may
  // schedule them again. Wiring and bookkeeping of the host, not state.
  std::vector<std::unique_ptr<FaultEdge>> fault_edges_;
  std::size_t kept_for_snapshot_ = 0;
  std::size_t let_go_at_ = 64;  // the number held when they are next looked over
  std::size_t to_the_end_ = 0;  // windows without an end
  // Scheduled drives by hand, let go as the fault switches are: a press
  // from a face, made again and again, holds only its release to come.
  std::vector<std::unique_ptr<PinEdge>> pin_edges_;
  std::size_t pins_kept_for_snapshot_ = 0;
  std::size_t pins_let_go_at_ = 64;
};

}  // namespace board
