#include "board/models/analog_input.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace board {

namespace {

std::uint16_t raw_to_code(double raw) {
  if (std::isnan(raw)) throw std::invalid_argument("input code is not a number");
  if (!(raw > 0)) return 0;
  if (raw >= AnalogInput::kMaxCode) return AnalogInput::kMaxCode;
  return static_cast<std::uint16_t>(std::llround(raw));
}

std::uint64_t seconds_to_ps(double seconds) {
  if (!std::isfinite(seconds)) throw std::invalid_argument("input time is not a finite number");
  if (seconds <= 0) return 0;
  // A time the clock cannot tell would land somewhere else: refused, not moved.
  const std::optional<std::uint64_t> ps = picoseconds_from_seconds(seconds);
  if (!ps) throw std::invalid_argument("input time beyond what the board's clock holds");
  return *ps;
}

}  // namespace

AnalogInput::AnalogInput(const Scheduler& scheduler) : scheduler_(scheduler) {
  for (auto& s : steps_) s = {Step{0, 0}};
  steps_[16] = {Step{0, 1774}};  // temperature sensor, 1.43 V at 25 C
  steps_[17] = {Step{0, 1489}};  // internal reference, 1.20 V
}

std::uint16_t AnalogInput::volts_to_code(double volts) {
  if (std::isnan(volts)) throw std::invalid_argument("input voltage is not a number");
  // 15/115 divider, 3.3 V full scale, 4096 steps: 4096 * 15 / (115 * 3.3) = 122880 / 759.
  const double x = volts * 122880.0 / 759.0;
  if (!(x > 0)) return 0;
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

void AnalogInput::set_series(int channel, const std::vector<InputPoint>& points, InputUnit unit) {
  check(channel);
  std::vector<Step> series;
  series.reserve(points.size());
  for (const InputPoint& p : points) {
    const std::uint64_t ps = seconds_to_ps(p.seconds);
    const std::uint16_t code =
        unit == InputUnit::kVolts ? volts_to_code(p.value) : raw_to_code(p.value);
    series.push_back(Step{ps, code});
  }
  std::stable_sort(series.begin(), series.end(),
                   [](const Step& a, const Step& b) { return a.ps < b.ps; });

  // History up to now stays; from now on the series holds.
  const std::uint64_t now = scheduler_.picoseconds(scheduler_.now());
  std::uint16_t at_now = 0;
  for (const Step& s : series) {
    if (s.ps <= now) at_now = s.code;
  }
  auto& steps = steps_[static_cast<std::size_t>(channel)];
  while (!steps.empty() && steps.back().ps >= now) steps.pop_back();
  steps.push_back(Step{now, at_now});
  for (const Step& s : series) {
    if (s.ps <= now) continue;
    if (steps.back().ps == s.ps) {
      steps.back().code = s.code;  // the last of equal times wins
    } else {
      steps.push_back(s);
    }
  }
  changed();
}

void AnalogInput::changed() {
  if (listener_) listener_();
}

std::size_t AnalogInput::index_at(int channel, std::uint64_t ps) const {
  const auto& steps = steps_[static_cast<std::size_t>(channel)];
  auto it = std::upper_bound(steps.begin(), steps.end(), ps,
                             [](std::uint64_t v, const Step& s) { return v < s.ps; });
  return static_cast<std::size_t>(it - steps.begin()) - 1;  // steps[0].ps == 0
}

std::uint16_t AnalogInput::code(int channel, Cycles at) const {
  check(channel);
  const auto& steps = steps_[static_cast<std::size_t>(channel)];
  return steps[index_at(channel, scheduler_.picoseconds(at))].code;
}

Cycles AnalogInput::next_change(int channel, Cycles after) const {
  check(channel);
  const auto& steps = steps_[static_cast<std::size_t>(channel)];
  std::size_t i = index_at(channel, scheduler_.picoseconds(after));
  const std::uint16_t current = steps[i].code;
  for (++i; i < steps.size(); ++i) {
    if (steps[i].code != current) return cycle_at_ps(steps[i].ps, after);
  }
  return kNever;
}

Cycles AnalogInput::cycle_at_ps(std::uint64_t ps, Cycles after) const {
  // The first cycle after `after` whose time is at or past ps.
  const std::uint64_t base = scheduler_.picoseconds(after);
  if (ps <= base) return after + 1;
  const unsigned __int128 span = static_cast<unsigned __int128>(ps - base) * scheduler_.hz();
  Cycles c = after + static_cast<Cycles>((span + kPsPerSecond - 1) / kPsPerSecond);
  while (c > after + 1 && scheduler_.picoseconds(c - 1) >= ps) --c;
  while (scheduler_.picoseconds(c) < ps) ++c;
  return std::max(c, after + 1);
}

}  // namespace board
