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
//
// Two impairments, both off by default (the ideal input above):
// - noise on a channel: Gaussian, sigma in LSB, added to the analog level
//   before it is quantised. It is band-limited as by the input's filter: a
//   new independent value every kNoiseIntervalPs, held in between, so the
//   firmware's readings 5 ms apart each see their own. The value of interval
//   k is a function of (seed, channel, k) alone: a run repeats exactly for a
//   seed, whatever order the converter asks in.
// - the converter's offset and gain error, in LSB (the gain error is the
//   error at full scale): level * (1 + gain / 4096) + offset.
// With either, a channel's level is kept as well as its code: volts give
// volts * 122880 / 759, a raw code c the middle of its step, c + 0.5.
// Not modelled: source impedance against the sample time, the conversion's
// own nonlinearity.
// It is the outside world, not the board: a snapshot does not keep it (runs
// from one snapshot may be given other inputs), so it has no State.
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
  // The input terminal's range: 3.3 V full scale through the 115/15 divider.
  static constexpr double kMaxVolts = 25.3;
  // A code shown as volts: the bottom of its step.
  static constexpr double code_to_volts(int code) { return code * 3.3 * 115.0 / 15.0 / 4096.0; }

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

  // Noise on a channel (sigma 0: none). Throws std::invalid_argument for a
  // sigma that is negative or not finite.
  static constexpr std::uint64_t kNoiseIntervalPs = 1'000'000'000;  // 1 ms
  void set_noise(int channel, double sigma_lsb, std::uint64_t seed);
  double noise_lsb(int channel) const { return noise_[static_cast<std::size_t>(channel)].sigma; }
  // Offset and gain error of the converter, for every channel. Throws
  // std::invalid_argument for a value that is not finite.
  void set_converter_error(double offset_lsb, double gain_lsb);
  // Volts at the board's input terminal per LSB at the converter.
  static constexpr double kVoltsPerLsb = 759.0 / 122880.0;

  // The code of a channel at a cycle count (not before the last clock change).
  std::uint16_t code(int channel, Cycles at) const;
  // The volts at the input terminal at a virtual time in picoseconds, as set
  // (a raw code c as c steps), without noise.
  double volts_at_ps(int channel, std::uint64_t ps) const;
  // The code as set at a virtual time, without noise or converter error.
  std::uint16_t code_at_ps(int channel, std::uint64_t ps) const;
  // The first cycle after `after` at which the channel's code differs from
  // its code at `after`; kNever when it stays.
  Cycles next_change(int channel, Cycles after) const;

  // Called after every change of a setting, so a converter can re-plan.
  void set_listener(std::function<void()> listener) { listener_ = std::move(listener); }

 private:
  struct Step {
    std::uint64_t ps;  // from this time on
    std::uint16_t code;
    double level;  // the analog level in LSB, for the impairments
    double volts;  // as set, or the code's steps in volts
  };
  struct Noise {
    double sigma = 0;  // LSB
    std::uint64_t seed = 0;
  };
  bool impaired(int channel) const {
    return offset_ != 0 || gain_ != 0 || noise_[static_cast<std::size_t>(channel)].sigma != 0;
  }
  // The code a step converts to in noise interval k.
  std::uint16_t convert(int channel, const Step& s, std::uint64_t k) const;
  void check(int channel) const;
  void changed();
  std::size_t index_at(int channel, std::uint64_t ps) const;  // last step not after ps
  Cycles cycle_at_ps(std::uint64_t ps, Cycles after) const;

  const Scheduler& scheduler_;
  std::array<std::vector<Step>, kChannels> steps_;
  std::array<Noise, kChannels> noise_{};
  double offset_ = 0, gain_ = 0;
  std::function<void()> listener_;
};

}  // namespace board
