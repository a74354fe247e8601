#include "frontend/cli/terminal.h"

#include <poll.h>
#include <pthread.h>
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
volatile std::sig_atomic_t g_signalled = 0;
volatile std::sig_atomic_t g_resized = 0;
// Alternate screen, no line wrap (a line the terminal counts wider than we
// do is cut, not wrapped), no cursor, cleared.
constexpr char kEnter[] = "\x1b[?1049h\x1b[?7l\x1b[?25l\x1b[2J";
// Line wrap and cursor back, normal screen.
constexpr char kLeave[] = "\x1b[?7h\x1b[?25h\x1b[?1049l";

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kStopCount = sizeof kStopSignals / sizeof kStopSignals[0];
// What the program itself does on each stop signal, run from ours.
struct sigaction g_outer[kStopCount];
struct sigaction g_outer_winch;

void restore_now() {
  if (g_raw == 0) return;
  [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, kLeave, sizeof kLeave - 1);
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
  g_raw = 0;
}

int stop_index(int sig) {
  for (int i = 0; i < kStopCount; ++i) {
    if (kStopSignals[i] == sig) return i;
  }
  return -1;
}

void on_stop_signal(int sig, siginfo_t* info, void* context);

void install_stop_handler(int sig) {
  struct sigaction ours = {};
  ours.sa_sigaction = on_stop_signal;
  ours.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&ours.sa_mask);
  ::sigaction(sig, &ours, nullptr);
}

// The program's handler runs as it would without the live view (a stop
// signal asks the run to end, and the run puts the terminal back on its
// way out). A signal whose action is to end the program finds the terminal
// restored first.
void on_stop_signal(int sig, siginfo_t* info, void* context) {
  g_signalled = 1;
  const int i = stop_index(sig);
  if (i < 0) return;
  const struct sigaction outer = g_outer[i];
  if ((outer.sa_flags & SA_SIGINFO) != 0) {
    outer.sa_sigaction(sig, info, context);
  } else if (outer.sa_handler == SIG_IGN) {
    return;
  } else if (outer.sa_handler == SIG_DFL) {
    restore_now();
    ::signal(sig, SIG_DFL);
    ::raise(sig);  // delivered when this handler returns
    return;
  } else {
    outer.sa_handler(sig);
  }
  // The program's handler may have made the next such signal fatal: stay
  // in front of what it installed.
  struct sigaction now = {};
  ::sigaction(sig, nullptr, &now);
  if ((now.sa_flags & SA_SIGINFO) == 0 || now.sa_sigaction != on_stop_signal) {
    g_outer[i] = now;
    install_stop_handler(sig);
  }
}

void on_resize(int) {
  g_resized = 1;
}

void at_exit() {
  restore_now();
}

sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  sigaddset(&set, SIGWINCH);
  return set;
}

}  // namespace

std::vector<Key> take_keys(std::string& pending) {
  std::vector<Key> keys;
  std::size_t i = 0;
  while (i < pending.size()) {
    const char c = pending[i];
    if (c == '\x1b') {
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
      continue;
    }
    switch (c) {
      case 'q':
      case 'Q':
        keys.push_back(Key::kQuit);
        break;
      case '\x03':
        keys.push_back(Key::kInterrupt);
        break;
      case ' ':
      case 'p':
      case 'P':
        keys.push_back(Key::kPause);
        break;
      case '+':
      case '=':
        keys.push_back(Key::kFaster);
        break;
      case '-':
      case '_':
        keys.push_back(Key::kSlower);
        break;
      case 'r':
      case 'R':
        keys.push_back(Key::kRealTime);
        break;
      case 'n':
      case 'N':
        keys.push_back(Key::kNextReading);
        break;
      default:
        break;
    }
    ++i;
  }
  pending.erase(0, i);
  return keys;
}

board::Status RawTerminal::available() {
  const bool in = ::isatty(STDIN_FILENO) != 0;
  const bool out = ::isatty(STDOUT_FILENO) != 0;
  if (in && out) return board::ok();
  return board::Failure{std::string("--live needs a terminal, and standard ") +
                        (in    ? "output"
                         : out ? "input"
                               : "input and output") +
                        (in || out ? " is" : " are") + " not one"};
}

board::Status RawTerminal::enter() {
  if (active_) return board::ok();
  if (board::Status there = available(); !there) return there;
  if (::tcgetattr(STDIN_FILENO, &g_saved) != 0)
    return board::Failure{std::string("cannot read the terminal settings: ") +
                          std::strerror(errno)};
  termios raw = g_saved;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
  raw.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL));
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;

  const sigset_t handled = handled_signals();
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &handled, &before);
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return board::Failure{std::string("cannot set the terminal to raw mode: ") +
                          std::strerror(errno)};
  }
  g_raw = 1;
  g_signalled = 0;
  g_resized = 0;
  static bool at_exit_set = false;
  if (!at_exit_set) {
    std::atexit(at_exit);
    at_exit_set = true;
  }
  for (int i = 0; i < kStopCount; ++i) {
    ::sigaction(kStopSignals[i], nullptr, &g_outer[i]);
    install_stop_handler(kStopSignals[i]);
  }
  struct sigaction winch = {};
  winch.sa_handler = on_resize;  // a wait in poll() ends at once all the same
  winch.sa_flags = SA_RESTART;
  sigemptyset(&winch.sa_mask);
  ::sigaction(SIGWINCH, &winch, &g_outer_winch);
  [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, kEnter, sizeof kEnter - 1);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  active_ = true;
  return board::ok();
}

void RawTerminal::leave() {
  if (!active_) return;
  // No handler may run half-way through: a signal that comes now is taken
  // by the program's own handler once they are back.
  const sigset_t handled = handled_signals();
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &handled, &before);
  restore_now();
  for (int i = 0; i < kStopCount; ++i) ::sigaction(kStopSignals[i], &g_outer[i], nullptr);
  ::sigaction(SIGWINCH, &g_outer_winch, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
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

bool RawTerminal::wait(int ms) {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  // A signal ends it early (EINTR), which is what we want.
  if (::poll(&p, 1, ms) <= 0) return true;
  return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
}

void RawTerminal::show(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      return;  // the terminal is gone; the run ends by its hang-up
    }
  }
}

bool RawTerminal::take_resized() {
  if (g_resized == 0) return false;
  g_resized = 0;
  return true;
}

bool RawTerminal::signalled() {
  return g_signalled != 0;
}

bool RawTerminal::size(int& columns, int& rows) {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) {
    return false;
  }
  columns = ws.ws_col;
  rows = ws.ws_row;
  return true;
}

}  // namespace cli
