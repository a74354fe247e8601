// How fast a paced run goes: paused, or a step of the ladder from a
// hundredth of real time up to unpaced. Every face (the live view's keys,
// the debugger's monitor, the browser) moves the same ladder.
#pragma once

#include <array>
#include <string>

namespace run {

// How fast virtual time runs: paused, or a step of the ladder, the last step
// being as fast as the board runs (unpaced). Running to the next reading
// goes unpaced until the reading of a given pass is on the panel, then
// back to the speed from before, paused included.
class Pace {
 public:
  // Multiples of real time, then unpaced.
  static constexpr std::array<double, 7> kFactors = {0.01, 0.1, 1, 10, 100, 1000, 10000};
  static constexpr int kRealTime = 2;
  static constexpr int kUnpaced = static_cast<int>(kFactors.size());

  bool paused() const { return paused_ && chase_pass_ == 0; }
  bool chasing() const { return chase_pass_ != 0; }
  // The multiple of real time to pace to; 0 when paused, unpaced or chasing.
  double factor() const;

  // A step of the speed: paused, the run stays paused and goes on at it
  // when resumed. During a chase, each ends it and goes on running.
  void faster();
  void slower();
  // Run at real time, or unpaced, from now on: each ends a pause or a
  // chase.
  void real_time();
  void unpaced();
  // Pauses, or goes on at the speed from before.
  void toggle_pause();

  // Runs unpaced until reading_shown(pass) with this pass or a later one.
  // A second call moves the goal; the speed to come back to stays.
  void chase(int pass);
  // Pass `pass` shows its reading now: true when that ends a chase.
  bool reading_shown(int pass);

  // "1x real time", "10x", "paused (10x)", ... for the status line.
  std::string text() const;

 private:
  void step(int to);

  int step_ = kRealTime;
  bool paused_ = false;
  int chase_pass_ = 0;  // 0: no chase
};

}  // namespace run
