// Plain records that models produce and front ends consume: bus
// transactions, pin changes, the panel's picture and the analog input.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace board {

// One I2C transaction as it went over the wire, START to STOP.
struct I2cTransaction {
  std::uint64_t start_ps = 0;  // START: SDA falls while SCL is high
  std::uint64_t stop_ps = 0;   // STOP: SDA rises while SCL is high (0: none yet)
  // START to STOP from the cycles between them (0: no STOP), so transactions
  // of equal cycle spans are equally long wherever the clock stood.
  std::uint64_t length_ps = 0;
  std::uint32_t scl_low_ps = 0;  // clock shape while this transaction ran
  std::uint32_t scl_high_ps = 0;
  // Every 9-clock frame: the address frame first, then each byte written.
  struct Frame {
    std::uint64_t start_ps = 0;  // first SCL fall of the frame
    std::uint8_t byte = 0;
    bool ack = false;  // the device pulled SDA low on the ninth clock
  };
  std::vector<Frame> frames;

  std::uint8_t address_byte() const { return frames.empty() ? 0 : frames.front().byte; }
  bool address_acked() const { return !frames.empty() && frames.front().ack; }
};

// A change of a GPIO pin's level as seen on the board (pin driven or pulled).
struct PinChange {
  std::uint64_t ps = 0;
  char port = 'A';  // 'A'..'E'
  std::uint8_t pin = 0;
  bool level = false;
};

// What a person sees on the 128x64 panel: one brightness per pixel, 0 dark.
struct Picture {
  static constexpr int kWidth = 128;
  static constexpr int kHeight = 64;
  std::array<std::uint8_t, kWidth * kHeight> px{};
  std::uint8_t at(int x, int y) const { return px[static_cast<std::size_t>(y * kWidth + x)]; }
  bool lit(int x, int y) const { return at(x, y) != 0; }
  bool operator==(const Picture&) const = default;
};

// A point of a stepwise analog input: from `seconds` on the input holds
// `value` (volts at the board's input, or a raw 12-bit code).
struct InputPoint {
  double seconds = 0.0;
  double value = 0.0;
};
enum class InputUnit { kVolts, kRawCode };

}  // namespace board
