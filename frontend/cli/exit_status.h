// What larkspur-board's exit status says: the same for every way of
// running (a run, a scenario, the sweep, the live view, the debugger), in
// --help, the README and the JUnit report.
#pragma once

namespace cli {

enum class Exit : int {
  kHeld = 0,          // the run ended as asked and every check held
  kCheckFailed = 1,   // a check failed, or what the run wrote was lost
  kUsage = 2,         // a wrong command line, or an input file it names cannot be used
  kImage = 3,         // the image cannot be used
  kBoardStopped = 4,  // the board stopped the run: a fault handler, a runaway, a deadline
  kInterrupted = 130,
};

constexpr int code(Exit e) {
  return static_cast<int>(e);
}

}  // namespace cli
