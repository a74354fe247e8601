// Virtual time's units, written once: the board counts picoseconds; people
// read seconds.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace board {

inline constexpr std::uint64_t kPsPerSecond = 1'000'000'000'000ULL;

// Virtual time is told in picoseconds of 64 bits: 2^64 ps is 18,446,744 s
// (213 days). Times and durations from outside (the command line, an input
// file) are checked against this round figure below it.
inline constexpr double kMaxVirtualSeconds = 18'000'000.0;

// Where the board's clock ends: the last whole second the picoseconds hold.
// The board runs no further (a run there stops, as at any budget), so time
// is never told past it; the 73 ms left to 2^64 ps take the last stretch's
// overshoot (an instruction, a jump of a poll to its limit).
inline constexpr std::uint64_t kClockEndSeconds = 18'446'744;
inline constexpr std::uint64_t kClockEndPs = kClockEndSeconds * kPsPerSecond;
inline constexpr const char* kClockEndText = "18,446,744 s";
static_assert(kClockEndPs <= ~std::uint64_t{0} - 70'000'000'000ULL);
static_assert(kMaxVirtualSeconds < static_cast<double>(kClockEndSeconds));

// a + b, held at the clock's top instead of wrapping: a deadline or an end
// computed as now + a delay.
constexpr std::uint64_t ps_after(std::uint64_t a, std::uint64_t b) {
  return b > ~std::uint64_t{0} - a ? ~std::uint64_t{0} : a + b;
}

// Seconds as picoseconds, to the nearest; nothing unless the value is a
// number from 0 to kMaxVirtualSeconds.
inline std::optional<std::uint64_t> picoseconds_from_seconds(double seconds) {
  if (!(seconds >= 0.0 && seconds <= kMaxVirtualSeconds)) return std::nullopt;  // NaN too
  return static_cast<std::uint64_t>(std::round(seconds * 1e12));
}

// The same for a time already checked (an option, a scenario): 0 when it
// is not one.
inline std::uint64_t picoseconds_or_zero(double seconds) {
  return picoseconds_from_seconds(seconds).value_or(0);
}

constexpr double seconds_from_picoseconds(std::uint64_t ps) {
  return static_cast<double>(ps) * 1e-12;
}

// "206.254290 s": seconds rounded to `decimals`, with the unit.
inline std::string seconds_text(std::uint64_t ps, int decimals = 9) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f s", decimals, seconds_from_picoseconds(ps));
  return buf;
}

// "12.345678901": whole seconds and nine decimals, cut, not rounded, and
// exact at any time (no floating point): the transaction log's time stamps.
inline std::string format_seconds(std::uint64_t ps) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%llu.%09llu", static_cast<unsigned long long>(ps / kPsPerSecond),
                static_cast<unsigned long long>(ps % kPsPerSecond / 1000));
  return buf;
}

}  // namespace board
