/*
 * Answers which code or voltage a channel has at a virtual time, from one time-sorted list of
 * steps per channel. Setting an input replaces the list from now on and calls the listener; a
 * query finds the step in force by binary search and, with noise or converter error, quantises its
 * level afresh. Each list keeps a step at time 0, on which the searches depend. Steps are timed in
 * picoseconds, and next_change converts its answer to cycles.
 */
#include "board/models/analog_input.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace board {

namespace {

// Only NaN is refused; infinities clamp. Halves round up: 100.5 becomes 101.
std::uint16_t raw_to_code(double raw) {
  if (std::isnan(raw)) throw std::invalid_argument("input code is not a number");
  if (!(raw > 0)) return 0;
  if (raw >= AnalogInput::kMaxCode) return AnalogInput::kMaxCode;
  return static_cast<std::uint16_t>(std::llround(raw));
}

std::uint64_t seconds_to_ps(double seconds) {
  if (!std::isfinite(seconds)) throw std::invalid_argument("input time is not a finite number");
  // A negative time counts as 0, so such a point is already in force.
  if (seconds <= 0) return 0;
  // A time the clock cannot tell would land somewhere else: refused, not moved.
  const std::optional<std::uint64_t> ps = picoseconds_from_seconds(seconds);
  if (!ps) throw std::invalid_argument("input time beyond what the board's clock holds");
  return *ps;
}

}  // namespace

AnalogInput::AnalogInput(const Scheduler& scheduler) : scheduler_(scheduler) {
  // Gives every channel its step at time 0; 0.5 is the middle of code 0's step.
  for (auto& s : steps_) s = {Step{0, 0, 0.5, 0.0}};
  // The last member is on the input terminal's scale, so it holds about 10.96 V here, not 1.43 V.
  steps_[16] = {Step{0, 1774, 1774.5, 1774 * kVoltsPerLsb}};  // temperature sensor, 1.43 V at 25 C
  steps_[17] = {Step{0, 1489, 1489.5, 1489 * kVoltsPerLsb}};  // internal reference, 1.20 V
}

std::uint16_t AnalogInput::volts_to_code(double volts) {
  if (std::isnan(volts)) throw std::invalid_argument("input voltage is not a number");
  // 15/115 divider, 3.3 V full scale, 4096 steps: 4096 * 15 / (115 * 3.3) = 122880 / 759.
  const double x = volts * 122880.0 / 759.0;
  if (!(x > 0)) return 0;
  // Clamping comes before the cast because converting a double outside the integer's range is
  // undefined.
  if (x >= kMaxCode) return kMaxCode;
  return static_cast<std::uint16_t>(std::floor(x + 1e-9));
}

void AnalogInput::check(int channel) const {
  if (channel < 0 || channel >= kChannels) {
    throw std::out_of_range("no ADC channel " + std::to_string(channel));
  }
}

void AnalogInput::set_volts(int channel, double volts) {
  set_series(channel, {InputPoint{0.0, volts}}, InputUnit::kVolts);
}

void AnalogInput::set_code(int channel, double code) {
  set_series(channel, {InputPoint{0.0, code}}, InputUnit::kRawCode);
}

// All points are converted before steps_ is touched, so a bad one throws and leaves the channel as
// it was.
void AnalogInput::set_series(int channel, const std::vector<InputPoint>& points, InputUnit unit) {
  check(channel);
  std::vector<Step> series;
  series.reserve(points.size());
  for (const InputPoint& p : points) {
    const std::uint64_t ps = seconds_to_ps(p.seconds);
    const std::uint16_t code =
        unit == InputUnit::kVolts ? volts_to_code(p.value) : raw_to_code(p.value);
    const bool volts = unit == InputUnit::kVolts;
    // The level is not clamped as the code is: 30 V has code 4095 but level about 4856.9, so a
    // converter error acts on the true level.
    series.push_back(Step{ps, code, volts ? p.value / kVoltsPerLsb : code + 0.5,
                          volts ? p.value : code * kVoltsPerLsb});
  }
  // The sort must be stable: points at equal times stay in the order given, which lets the last
  // one win below.
  std::stable_sort(series.begin(), series.end(),
                   [](const Step& a, const Step& b) { return a.ps < b.ps; });

  // History up to now stays; from now on the series holds.
  const std::uint64_t now = scheduler_.picoseconds(scheduler_.now());
  // Holds code 0 unless a point lies at or before now; the latest such point is moved up to now.
  // With points at 0, 2 and 5 s set at 3 s, the 2 s value starts at 3 s and the 5 s point follows.
  Step at_now{now, 0, 0.5, 0.0};
  for (const Step& s : series) {
    if (s.ps <= now) at_now = Step{now, s.code, s.level, s.volts};
  }
  // Drops what an earlier setting had planned from now on. At time 0 this empties the list, and
  // at_now restores the step at 0.
  auto& steps = steps_[static_cast<std::size_t>(channel)];
  while (!steps.empty() && steps.back().ps >= now) steps.pop_back();
  steps.push_back(at_now);
  for (const Step& s : series) {
    if (s.ps <= now) continue;
    if (steps.back().ps == s.ps) {
      steps.back() = s;  // the last of equal times wins
    } else {
      steps.push_back(s);
    }
  }
  // Comes last, so a listener that queries the channel sees the new steps.
  changed();
}

void AnalogInput::set_noise(int channel, double sigma_lsb, std::uint64_t seed) {
  check(channel);
  if (!std::isfinite(sigma_lsb) || sigma_lsb < 0) {
    throw std::invalid_argument("noise sigma must be a finite number, 0 or more");
  }
  noise_[static_cast<std::size_t>(channel)] = Noise{sigma_lsb, seed};
  changed();
}

void AnalogInput::set_converter_error(double offset_lsb, double gain_lsb) {
  if (!std::isfinite(offset_lsb) || !std::isfinite(gain_lsb)) {
    throw std::invalid_argument("converter offset and gain error must be finite numbers");
  }
  offset_ = offset_lsb;
  gain_ = gain_lsb;
  changed();
}

namespace {

// A counter-based generator: the value of interval k needs no state, so the
// order of queries cannot change a run. SplitMix64's finaliser mixes the
// counter; two uniforms make one Gaussian by Box-Muller.
std::uint64_t mix(std::uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double unit_interval(std::uint64_t bits) {  // (0, 1]: never 0, for the logarithm
  // Uses the top 53 bits, as many as a double holds exactly: all zeros give 2^-53, all ones give
  // 1.
  return (static_cast<double>(bits >> 11) + 1.0) * 0x1.0p-53;
}

double gaussian(std::uint64_t seed, int channel, std::uint64_t k) {
  // k is mixed before the channel is XORed in; plain XOR would give channel 1, interval 0 the same
  // key as channel 0, interval 1.
  const std::uint64_t key = mix(seed ^ mix(static_cast<std::uint64_t>(channel) ^ mix(k)));
  const double u1 = unit_interval(mix(key)), u2 = unit_interval(mix(key ^ 0x5DEECE66Dull));
  constexpr double kTwoPi = 6.283185307179586;
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2);
}

}  // namespace

// Without impairments the stored code is returned untouched. Otherwise the level is quantised
// again: raw code 2048 has level 2048.5, which gain 8 and offset -1 turn into about 2051.5, code
// 2051.
std::uint16_t AnalogInput::convert(int channel, const Step& s, std::uint64_t k) const {
  if (!impaired(channel)) return s.code;
  const Noise& n = noise_[static_cast<std::size_t>(channel)];
  double level = s.level * (1.0 + gain_ / 4096.0) + offset_;
  if (n.sigma != 0) level += n.sigma * gaussian(n.seed, channel, k);
  if (!(level > 0)) return 0;
  if (level >= kMaxCode) return kMaxCode;
  return static_cast<std::uint16_t>(std::floor(level + 1e-9));
}

void AnalogInput::changed() {
  if (listener_) listener_();
}

// Callers check the channel first. upper_bound finds the first step later than ps, and the one
// before it is in force: with steps at 0, 3 and 5, time 3 gives index 1. Without a step at 0 the
// subtraction could wrap.
std::size_t AnalogInput::index_at(int channel, std::uint64_t ps) const {
  const auto& steps = steps_[static_cast<std::size_t>(channel)];
  auto it = std::upper_bound(steps.begin(), steps.end(), ps,
                             [](std::uint64_t v, const Step& s) { return v < s.ps; });
  return static_cast<std::size_t>(it - steps.begin()) - 1;  // steps[0].ps == 0
}

std::uint16_t AnalogInput::code(int channel, Cycles at) const {
  check(channel);
  const auto& steps = steps_[static_cast<std::size_t>(channel)];
  const std::uint64_t ps = scheduler_.picoseconds(at);
  return convert(channel, steps[index_at(channel, ps)], ps / kNoiseIntervalPs);
}

double AnalogInput::volts_at_ps(int channel, std::uint64_t ps) const {
  check(channel);
  return steps_[static_cast<std::size_t>(channel)][index_at(channel, ps)].volts;
}

std::uint16_t AnalogInput::code_at_ps(int channel, std::uint64_t ps) const {
  check(channel);
  return steps_[static_cast<std::size_t>(channel)][index_at(channel, ps)].code;
}

Cycles AnalogInput::next_change(int channel, Cycles after) const {
  check(channel);
  const auto& steps = steps_[static_cast<std::size_t>(channel)];
  const std::uint64_t ps = scheduler_.picoseconds(after);
  std::size_t i = index_at(channel, ps);
  // With noise the code may change at every interval: the next one starts
  // the search's horizon.
  const bool noisy = noise_[static_cast<std::size_t>(channel)].sigma != 0;
  const std::uint64_t k = ps / kNoiseIntervalPs;
  const std::uint64_t next_interval = (k + 1) * kNoiseIntervalPs;
  const std::uint16_t current = convert(channel, steps[i], k);
  for (++i; i < steps.size(); ++i) {
    // Steps before the boundary share interval k and so its noise value; later ones would need
    // another draw.
    if (noisy && steps[i].ps >= next_interval) break;
    // A step that leaves the code alone is passed over: 5.000 V and 5.001 V are both code 809 on
    // an ideal input.
    if (convert(channel, steps[i], steps[i].ps / kNoiseIntervalPs) != current) {
      return cycle_at_ps(steps[i].ps, after);
    }
  }
  // With noise the boundary is returned without comparing codes there, so the caller should ask
  // again from that cycle.
  return noisy ? cycle_at_ps(next_interval, after) : kNever;
}

Cycles AnalogInput::cycle_at_ps(std::uint64_t ps, Cycles after) const {
  // The first cycle after `after` whose time is at or past ps.
  const std::uint64_t base = scheduler_.picoseconds(after);
  // Keeps the result strictly after `after`, so a caller that steps from answer to answer moves
  // forward.
  if (ps <= base) return after + 1;
  // 64 bits are too few: one second is 10^12 ps, and times 72 MHz that is 7.2 * 10^19, above 2^64.
  const unsigned __int128 span = static_cast<unsigned __int128>(ps - base) * scheduler_.hz();
  // Rounds up: at 72 MHz, 20000 ps is 1.44 cycles and gives 2. The loops below then settle the
  // estimate against the scheduler's own conversion, which may round differently.
  Cycles c = after + static_cast<Cycles>((span + kPsPerSecond - 1) / kPsPerSecond);
  while (c > after + 1 && scheduler_.picoseconds(c - 1) >= ps) --c;
  while (scheduler_.picoseconds(c) < ps) ++c;
  return std::max(c, after + 1);
}

}  // namespace board
