/*
 * Runs a program on a pseudo-terminal and keeps its output twice: raw in output_, and as a window
 * in screen_. Both are fed by read_some() alone, so the window advances only while wait_for() or
 * wait() is running. A test typically alternates type(), resize() or signal() with wait_for(),
 * then calls wait() once to reap the program and get its status.
 */
#include "pty_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <chrono>

namespace systest {

namespace {

using Clock = std::chrono::steady_clock;

winsize window(int columns, int rows) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(columns);
  ws.ws_row = static_cast<unsigned short>(rows);
  return ws;
}

int left_ms(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  // Clamped at 0 because a negative timeout would make poll() wait without limit.
  return static_cast<int>(std::max<long long>(0, left.count()));
}

}  // namespace

PtyProcess::PtyProcess(const std::vector<std::string>& argv, int columns, int rows)
    : screen_(columns, rows) {
  int slave = -1;
  winsize ws = window(columns, rows);
  // On failure pid_ stays -1, which started() reports as false.
  if (::openpty(&master_, &slave, nullptr, nullptr, &ws) != 0) return;
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::tcgetattr(slave, &before_);
  // Built before the fork, so the child has nothing to allocate before it calls execv.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // The child: a session of its own with the pty as its controlling
    // terminal on 0, 1 and 2.
    if (::login_tty(slave) != 0) ::_exit(126);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(slave);
}

PtyProcess::~PtyProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
}

void PtyProcess::type(std::string_view keys) {
  // The terminal may accept only part of the keys, so the rest is offered again from here.
  std::size_t done = 0;
  while (done < keys.size()) {
    const ssize_t n = ::write(master_, keys.data() + done, keys.size() - done);
    if (n <= 0 && errno != EINTR) return;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
}

void PtyProcess::resize(int columns, int rows) {
  winsize ws = window(columns, rows);
  ::ioctl(master_, TIOCSWINSZ, &ws);
  // The model must change with the terminal, or output laid out for the new size would be drawn on
  // the old one.
  screen_.resize(columns, rows);
}

void PtyProcess::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

termios PtyProcess::settings_now() const {
  termios t{};
  ::tcgetattr(master_, &t);
  return t;
}

bool PtyProcess::read_some(int timeout_ms) {
  pollfd p{master_, POLLIN, 0};
  const int ready = ::poll(&p, 1, timeout_ms);
  // A time-out or an interrupted poll returns true: nothing came, but the output has not ended.
  // Callers therefore check their own deadline.
  if (ready <= 0) return ready == 0 || errno == EINTR;
  char buf[65536];
  const ssize_t n = ::read(master_, buf, sizeof buf);
  if (n <= 0) return false;  // EIO: every holder of the terminal's other side has gone
  output_.append(buf, static_cast<std::size_t>(n));
  screen_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
  return true;
}

::testing::AssertionResult PtyProcess::wait_for(const std::function<bool(const VtScreen&)>& done,
                                                double timeout_s) {
  const auto start = Clock::now();
  const auto end = start + std::chrono::milliseconds(static_cast<long long>(timeout_s * 1e3));
  // The condition is tested before any read, so a window that already satisfies it succeeds at
  // once. With a time-out of 0.25 s and a silent program, the polls last about 100, 100 and 50 ms.
  while (!done(screen_)) {
    // The program ended: no screen will come any more.
    if (!read_some(std::min(left_ms(end), 100))) {
      return ::testing::AssertionFailure()
             << "the program ended before the window showed what was awaited; its last window:\n"
             << screen_.text();
    }
    if (Clock::now() >= end) {
      return ::testing::AssertionFailure()
             << timeout_s << " s passed without the window showing what was awaited; its window:\n"
             << screen_.text();
    }
  }
  return ::testing::AssertionSuccess();
}

Outcome PtyProcess::wait(double timeout_s) {
  Outcome o;
  const auto end =
      Clock::now() + std::chrono::milliseconds(static_cast<long long>(timeout_s * 1e3));
  // Reading goes on while waiting, since a program blocked on a full terminal could not exit. A
  // program killed at the deadline is reaped below and shows up as signal 9.
  while (read_some(std::min(left_ms(end), 100))) {
    if (Clock::now() >= end) {
      ::kill(pid_, SIGKILL);
      break;
    }
  }
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  // Keeps signal() and the destructor away from a pid that no longer belongs to this program.
  pid_ = -1;
  if (WIFEXITED(st)) o.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) o.signal = WTERMSIG(st);
  // Everything since the start, including what wait_for() read. Standard error is mixed in, as
  // both go to the terminal, so err stays empty.
  o.out = output_;
  return o;
}

}  // namespace systest
