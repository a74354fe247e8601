// The analog side of the board: what each ADC1 channel sees, as a 12-bit code
// over virtual time.
//
// The board's one input terminal reaches PC0 (channel 10) through a 115/15
// divider; the ADC's reference is 3.3 V. A channel holds either a constant or
// a stepwise series ("from t seconds on, value v"), given in volts at the
// input terminal or as raw codes. Volts become a code as
//   code = floor(volts * 15 / 115 / 3.3 * 4096), clamped to 0..4095,
// computed in double as volts * 122880 / 759; a result within 1e-9 of a step
// below the next integer counts as that integer, so a decimal voltage that
// lies exactly on a step (12.65 V is code 2048) lands on it whatever its
// binary rounding. Raw codes are rounded to the nearest integer and clamped.
// Before the first point of a series the channel reads 0. Channels without a
// terminal on this board are scaled the same way when given in volts. The
// internal channels start at their typical levels: 16 (temperature sensor,
// 1.43 V at 25 C) = 1774, 17 (Vrefint, 1.20 V) = 1489. A new setting takes
// effect at the current virtual time; what the channel held before stays in
// its history, so a conversion sampled earlier keeps its value.
// Not modelled: noise, source impedance against the sample time, the
// conversion's own nonlinearity.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "board/core/records.h"
#include "board/core/scheduler.h"

namespace board {

class AnalogInput {
 public:
  static constexpr int kChannels = 18;
  static constexpr int kBoardInput = 10;  // PC0
  static constexpr std::uint16_t kMaxCode = 4095;

  explicit AnalogInput(const Scheduler& scheduler);

  static std::uint16_t volts_to_code(double volts);

  // Constant inputs, from now on.
  void set_volts(int channel, double volts);
  void set_code(int channel, double code);
  void set_volts(double volts) { set_volts(kBoardInput, volts); }
  void set_code(double code) { set_code(kBoardInput, code); }
  // A stepwise series in virtual seconds (absolute, from reset), in force
  // from now on. Points need not be sorted; of points at the same time the
  // last one given wins.
  // Throws std::invalid_argument for a time or value that is not a number.
  void set_series(int channel, const std::vector<InputPoint>& points, InputUnit unit);
  void set_series(const std::vector<InputPoint>& points, InputUnit unit) {
    set_series(kBoardInput, points, unit);
  }

  // The code of a channel at a cycle count (not before the last clock change).
  std::uint16_t code(int channel, Cycles at) const;
  // The first cycle after `after` at which the channel's code differs from
  // its code at `after`; kNever when it stays.
  Cycles next_change(int channel, Cycles after) const;

  // Called after every change of a setting, so a converter can re-plan.
  void set_listener(std::function<void()> listener) { listener_ = std::move(listener); }

 private:
  struct Step {
    std::uint64_t ps;  // from this time on
    std::uint16_t code;
  };
  void check(int channel) const;
  void changed();
  std::size_t index_at(int channel, std::uint64_t ps) const;  // last step not after ps
  Cycles cycle_at_ps(std::uint64_t ps, Cycles after) const;

  const Scheduler& scheduler_;
  std::array<std::vector<Step>, kChannels> steps_;
  std::function<void()> listener_;
};

}  // namespace board
