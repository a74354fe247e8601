// The terminal of --live: raw keyboard input without echo, the alternate
// screen, and a guaranteed way back to the state the user had, also when
// the program ends by a signal.
#pragma once

#include <string>
#include <vector>

#include "board/core/result.h"

namespace cli {

enum class Key {
  kUp,
  kDown,
  kLeft,
  kRight,
  kQuit,         // q
  kInterrupt,    // Ctrl-C: raw mode delivers it as a byte, not as SIGINT
  kPause,        // space or p: pause and go on
  kFaster,       // + (or =)
  kSlower,       // - (or _)
  kRealTime,     // r
  kNextReading,  // n
};

// Takes the keys out of `pending` (bytes read from the terminal). Unknown
// bytes and sequences are dropped; an escape sequence cut off at the end
// stays in `pending` for the next read.
std::vector<Key> take_keys(std::string& pending);

class RawTerminal {
 public:
  RawTerminal() = default;
  ~RawTerminal() { leave(); }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  // Whether standard input and output are both a terminal; the reason when
  // not. Checked before a run begins, so that nothing else is done.
  static board::Status available();

  // Raw mode, the alternate screen, no cursor, no line wrap. From here the
  // stop signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) still reach the
  // program's own handlers, and whichever of them would end the program
  // puts the terminal back first.
  board::Status enter();
  // Back to the settings and the screen the user had; the handlers as they
  // were. Also done at exit.
  void leave();
  bool active() const { return active_; }

  // What the keyboard sent since the last call, without waiting.
  std::string read_available();
  // Waits until a key arrives, a signal comes or `ms` milliseconds pass;
  // false when the terminal has hung up.
  bool wait(int ms);
  // Writes all of `bytes` to the screen.
  void show(const std::string& bytes);
  // Whether the window changed size (SIGWINCH) since the last call.
  static bool take_resized();
  // Whether a stop signal came while the terminal was raw.
  static bool signalled();

  // Columns and rows of the window; false when unknown.
  static bool size(int& columns, int& rows);

 private:
  bool active_ = false;
};

}  // namespace cli
