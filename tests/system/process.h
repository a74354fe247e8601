// Running a program from a test: its arguments, standard input closed,
// standard output and error captured, exit status or signal.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace systest {

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // exit status; -1 when it did not exit normally
  int signal = 0;   // the signal that ended it, if any
};

Outcome run(const std::vector<std::string>& argv);

// A program left running while the test talks to it.
class Background {
 public:
  explicit Background(const std::vector<std::string>& argv);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  bool started() const { return pid_ > 0; }
  // The next line of its standard error (without '\n'); empty at the end.
  std::string err_line();
  // Waits for the end and collects what is left of both outputs.
  Outcome wait();
  // Sends it a signal.
  void signal(int sig);
  // Stops reading its standard output, as "| head" does once it has its
  // lines: its next write there meets a closed pipe.
  void close_out();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string err_buffer_;
  std::string err_seen_;
};

std::string temp_path(const std::string& name);

}  // namespace systest
