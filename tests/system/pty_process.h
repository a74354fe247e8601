// A program on a pseudo-terminal of its own, as in a user's terminal window:
// the test types into it, resizes the window, sends signals, and looks at
// the window through a VtScreen.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "process.h"
#include "vt_screen.h"

// A hundred times what a passing wait takes; more under the sanitizers.
#ifndef LARKSPUR_TEST_WAIT_SECONDS
#define LARKSPUR_TEST_WAIT_SECONDS 10
#endif

namespace systest {

class PtyProcess {
 public:
  PtyProcess(const std::vector<std::string>& argv, int columns, int rows);
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  bool started() const { return pid_ > 0; }
  void type(std::string_view keys);
  // The window's new size: the program gets SIGWINCH from the kernel.
  void resize(int columns, int rows);
  void signal(int sig);

  // Reads what the program writes until the window satisfies `done`. Fails
  // at once when the program ends first, or after `timeout_s` (a ceiling for
  // a broken program, a hundred times what a passing wait takes, never a
  // measure), with the last window in its message.
  ::testing::AssertionResult wait_for(const std::function<bool(const VtScreen&)>& done,
                                      double timeout_s = kWaitSeconds);
  // Waits for the end (at most timeout_s, then kills it); the status and
  // all it wrote in `out`.
  Outcome wait(double timeout_s = kWaitSeconds);

  static constexpr double kWaitSeconds = LARKSPUR_TEST_WAIT_SECONDS;

  const VtScreen& screen() const { return screen_; }
  const std::string& output() const { return output_; }
  // The terminal's settings as they were before the program started, and
  // as they are now.
  const termios& settings_before() const { return before_; }
  termios settings_now() const;

 private:
  // False at the end of the output.
  bool read_some(int timeout_ms);

  pid_t pid_ = -1;
  int master_ = -1;
  termios before_{};
  VtScreen screen_;
  std::string output_;
};

}  // namespace systest
