// The terminal of --live: raw keyboard input without echo, the alternate
// screen, and a guaranteed way back to the state the user had, also when
// the program ends by a signal.
#pragma once

#include <string>
#include <vector>

namespace cli {

enum class Key { kUp, kDown, kLeft, kRight, kQuit };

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

  // Needs a terminal on standard input and output.
  bool enter(std::string& error);
  void leave();
  bool active() const { return active_; }

  // What the keyboard sent since the last call, without waiting.
  std::string read_available();

  // Columns and rows of the window; false when unknown.
  static bool size(int& columns, int& rows);

 private:
  bool active_ = false;
};

}  // namespace cli
