// What the run shows at a moment, for a face on another thread: the panel,
// where the firmware is, the LEDs and the last reading.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board/fault_record.h"
#include "board/voltmeter.h"

namespace run {

struct Frame {
  board::Picture picture;
  int contrast = 0;      // the panel's contrast setting, 0 to 255
  std::uint64_t ps = 0;  // virtual time
  int pass = 0;          // 0: start-up
  std::string phase;     // the pass's phase, "" before the first
  std::array<bool, 3> leds{};
  std::string reading;              // the last reading shown ("12.649999 V"), "" before the first
  std::string speed;                // the pace ("1x real time", "paused", "unpaced", ...)
  double volts = 0;                 // the input's knob, volts at the board's input
  double noise_lsb = 0;             // sigma of the input's noise at the converter
  std::vector<std::string> faults;  // the faults on, by name
  // The firmware's own record of what went wrong (none for an image without it).
  std::optional<board::FaultCounters> fault_record;
  std::string halted;  // why the debugger holds the core ("" while it runs)
  // The faces' fault windows dropped: beyond the kMaxFaultWindows that may
  // stand at once.
  std::uint64_t fault_windows_dropped = 0;
  // Each port's IDR as the chip reads it (A to E), and what is driven onto
  // its pins by hand from outside: a bit per pin, low and high (neither:
  // let go).
  std::array<std::uint16_t, board::Gpio::kPorts> idr{};
  std::array<std::uint16_t, board::Gpio::kPorts> hand_low{}, hand_high{};
  // The faces' presses dropped: beyond the kMaxPinChanges that may wait at
  // once.
  std::uint64_t presses_dropped = 0;
  bool finished = false;  // the run has ended: this is its last frame
  std::string ended;      // why, when finished ("", "quit", "interrupted", ...)
};

}  // namespace run
