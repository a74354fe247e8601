// The voltmeter's transfer characteristic: input after input through the
// real image, each from one snapshot taken near the end of a pass's hold,
// so every point runs only the next pass's averaging and drawing of the
// number. The reading is taken where the image draws it: the two numbers
// OLED_ShowNum is called with (the integer volts, then six fraction digits).
// Used by the command line's --sweep and by the bench.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace board {

struct SweepInput {
  bool volts = false;  // false: value is a raw code
  double value = 0;
};

struct SweepImpairments {
  // 0: none. With noise each input is read twice from the same start, once
  // without and once with it; input i uses seed + i.
  double noise_lsb = 0;
  std::uint64_t seed = 1;
  double offset_lsb = 0, gain_lsb = 0;
};

struct SweepPoint {
  SweepInput input;
  double input_volts = 0;                   // at the board's input (a code c as c steps)
  std::uint16_t code = 0;                   // the ideal converter's code for the input
  std::uint32_t integer = 0, fraction = 0;  // the numbers drawn
  int numbers = 0;                          // how many were drawn: 2 when all is well
  double shown_volts() const { return integer + fraction * 1e-6; }
};

struct SweepOptions {
  std::string elf;
  std::vector<SweepInput> inputs;
  SweepImpairments impairments;
  int threads = 1;
  // Called from the workers after each input with the count done; may be
  // empty. Calls are serialised.
  std::function<void(std::size_t done)> progress;
  // Called once per input, in the order of the inputs, as soon as it and
  // every input before it are done (noisy is null without noise); may be
  // empty. Calls are serialised. Returning false ends the sweep.
  std::function<bool(const SweepPoint& ideal, const SweepPoint* noisy)> row;
  // Set from outside (a signal): the workers end after the input at hand.
  const std::atomic<bool>* stop = nullptr;
};

struct SweepResult {
  // The inputs done, in order, from the first: all of them unless stopped.
  std::vector<SweepPoint> ideal, noisy;  // noisy: empty without noise
  bool stopped = false;                  // by stop or by row's false
};

// The image is not one the sweep can read its numbers from; what() names
// it and says why.
struct SweepCannotRead : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws LoadError, PassTracker::CannotFollow or SweepCannotRead for an
// image it cannot use (before anything runs), std::runtime_error when the
// image cannot be run to the snapshot or a point does not draw its number.
SweepResult run_sweep(const SweepOptions& options);

}  // namespace board
