// The view of the RCC that other models need: current bus frequencies and
// whether a peripheral's clock is on.
#pragma once

#include <cstdint>

namespace board {

struct ClockFrequencies {
  std::uint32_t sysclk = 8'000'000;
  std::uint32_t hclk = 8'000'000;
  std::uint32_t pclk1 = 8'000'000;
  std::uint32_t pclk2 = 8'000'000;
  std::uint32_t adcclk = 4'000'000;
};

// Where a peripheral's clock enable (and, on the APB buses, its reset) is in
// the RCC: data that whoever attaches a model declares, so a new peripheral
// adds nothing here. Always on: the core's own peripherals, RCC, FLASH.
struct Gate {
  enum class Bus : std::uint8_t { kAlwaysOn, kAhb, kApb2, kApb1 };
  Bus bus = Bus::kAlwaysOn;
  std::uint8_t bit = 0;  // in AHBENR, APB2ENR or APB1ENR, and APB2RSTR / APB1RSTR

  static constexpr Gate ahb(std::uint8_t bit) { return {Bus::kAhb, bit}; }
  static constexpr Gate apb2(std::uint8_t bit) { return {Bus::kApb2, bit}; }
  static constexpr Gate apb1(std::uint8_t bit) { return {Bus::kApb1, bit}; }
  static const Gate kAlwaysOn;
  bool operator==(const Gate&) const = default;
};
inline constexpr Gate Gate::kAlwaysOn{};

class ClockTree {
 public:
  virtual ~ClockTree() = default;
  virtual ClockFrequencies frequencies() const = 0;
  virtual bool enabled(Gate gate) const = 0;
};

}  // namespace board
