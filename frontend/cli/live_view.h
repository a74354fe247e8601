// The part of --live that does not need the board: what the screen holds
// for a window of a given size.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "board/core/records.h"

namespace cli {

// Which rendering of the panel the live view may use: --screen not given
// (the largest that fits), term (braille) or blocks (half blocks).
enum class LivePanel { kFit, kBraille, kBlocks };

// What the status lines show.
struct LiveStatus {
  std::string speed;          // run::Pace::text()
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
