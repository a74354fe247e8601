#include "frontend/cli/terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace cli {

namespace {

// Restoring must work from a signal handler: plain globals, async-signal-
// safe calls only.
termios g_saved;
volatile std::sig_atomic_t g_raw = 0;
constexpr char kEnter[] = "\x1b[?1049h\x1b[?25l\x1b[2J";  // alternate screen, hide cursor
constexpr char kLeave[] = "\x1b[?25h\x1b[?1049l";         // show cursor, normal screen

void restore_now() {
  if (g_raw == 0) return;
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
  [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, kLeave, sizeof kLeave - 1);
  g_raw = 0;
}

void on_signal(int sig) {
  restore_now();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void at_exit() {
  restore_now();
}

}  // namespace

std::vector<Key> take_keys(std::string& pending) {
  std::vector<Key> keys;
  std::size_t i = 0;
  while (i < pending.size()) {
    const char c = pending[i];
    if (c == 'q' || c == 'Q' || c == '\x03') {  // Ctrl-C arrives as a byte in raw mode
      keys.push_back(Key::kQuit);
      ++i;
    } else if (c == '\x1b') {
      if (i + 1 >= pending.size()) break;  // maybe the start of a sequence
      const char kind = pending[i + 1];
      if (kind != '[' && kind != 'O') {  // a lone Escape
        i += 1;
        continue;
      }
      // CSI or SS3: parameters, then a final byte in 0x40-0x7E.
      std::size_t j = i + 2;
      while (j < pending.size() && (pending[j] < 0x40 || pending[j] > 0x7E)) ++j;
      if (j >= pending.size()) break;  // incomplete: wait for more
      const bool plain = j == i + 2;   // no parameters
      switch (pending[j]) {
        case 'A':
          if (plain) keys.push_back(Key::kUp);
          break;
        case 'B':
          if (plain) keys.push_back(Key::kDown);
          break;
        case 'C':
          if (plain) keys.push_back(Key::kRight);
          break;
        case 'D':
          if (plain) keys.push_back(Key::kLeft);
          break;
        default:
          break;
      }
      i = j + 1;
    } else {
      ++i;
    }
  }
  pending.erase(0, i);
  return keys;
}

bool RawTerminal::enter(std::string& error) {
  if (active_) return true;
  if (::isatty(STDIN_FILENO) == 0 || ::isatty(STDOUT_FILENO) == 0) {
    error = "--live needs a terminal on standard input and output";
    return false;
  }
  if (::tcgetattr(STDIN_FILENO, &g_saved) != 0) {
    error = std::string("cannot read the terminal settings: ") + std::strerror(errno);
    return false;
  }
  termios raw = g_saved;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
  raw.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL));
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
    error = std::string("cannot set the terminal to raw mode: ") + std::strerror(errno);
    return false;
  }
  g_raw = 1;
  static bool hooks = false;
  if (!hooks) {
    std::atexit(at_exit);
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) std::signal(sig, on_signal);
    hooks = true;
  }
  [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, kEnter, sizeof kEnter - 1);
  active_ = true;
  return true;
}

void RawTerminal::leave() {
  if (!active_) return;
  restore_now();
  active_ = false;
}

std::string RawTerminal::read_available() {
  std::string bytes;
  pollfd p{STDIN_FILENO, POLLIN, 0};
  while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
    char buf[64];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

bool RawTerminal::size(int& columns, int& rows) {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return false;
  columns = ws.ws_col;
  rows = ws.ws_row;
  return true;
}

}  // namespace cli
