// The parts of --live that do not need the board: how fast virtual time
// runs, and what the screen holds for a window of a given size.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "board/core/records.h"

namespace cli {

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

  // Each ends a chase and goes on running.
  void faster();
  void slower();
  void real_time();
  // Pauses, or goes on at the speed from before.
  void toggle_pause();

  // Runs unpaced until reading_shown(pass) with this pass or a later one.
  // A second call moves the goal; the speed to come back to stays.
  void chase(int pass);
  // Pass `pass` shows its reading now: true when that ends a chase.
  bool reading_shown(int pass);

  // "1x real time", "10x", "paused", ... for the status line.
  std::string text() const;

 private:
  int step_ = kRealTime;
  bool paused_ = false;
  int chase_pass_ = 0;  // 0: no chase
};

// Which rendering of the panel the live view may use: --screen not given
// (the largest that fits), term (braille) or blocks (half blocks).
enum class LivePanel { kFit, kBraille, kBlocks };

// What the status lines show.
struct LiveStatus {
  std::string speed;          // Pace::text()
  std::uint64_t time_ps = 0;  // virtual time
  int pass = 0;               // 0: start-up
  std::string phase;          // the phase's name, empty before the first
  std::string input;          // "12.65 V (code 2048)"
  std::string reading;        // "12.649999 V", empty when none was shown yet
  std::array<bool, 3> leds{};
};

// What fits a window: the rendering, or none at all.
enum class LiveFit { kBlocks, kBraille, kTooSmall };
LiveFit live_fit(LivePanel panel, int columns, int rows);

// The screen for a window of `columns` x `rows`: no line wider than the
// window, no more lines than it has rows. Two status lines, the panel in
// its frame, the keys; or, when that does not fit, a plain message saying
// so.
std::vector<std::string> live_screen(const board::Picture& picture, const LiveStatus& status,
                                     LivePanel panel, int columns, int rows);

// Columns a line takes: one per character (each one used here is one column
// wide).
int text_width(const std::string& s);

}  // namespace cli
