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

// Clock gates of the peripherals the board models, by their enable bit.
enum class Gate {
  kDma1,     // AHBENR bit 0
  kAfio,     // APB2ENR bit 0
  kGpioA,    // APB2ENR bit 2
  kGpioB,    // APB2ENR bit 3
  kGpioC,    // APB2ENR bit 4
  kGpioD,    // APB2ENR bit 5
  kGpioE,    // APB2ENR bit 6
  kAdc1,     // APB2ENR bit 9
  kI2c1,     // APB1ENR bit 21
  kI2c2,     // APB1ENR bit 22
  kAlwaysOn  // core peripherals, RCC, FLASH interface
};

class ClockTree {
 public:
  virtual ~ClockTree() = default;
  virtual ClockFrequencies frequencies() const = 0;
  virtual bool enabled(Gate gate) const = 0;
};

}  // namespace board
