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

// A file's whole contents; empty when it cannot be read.
std::string slurp(const std::string& path);
void write_file(const std::string& path, const std::string& text);

// A debugger's connection spoken by hand, for what gdb itself never does
// (vanish mid-run, send its interrupt with a signal on its heels).
class RawClient {
 public:
  // Connects to 127.0.0.1:port; a reply that takes more than 20 s counts
  // as none, so a broken server fails the test instead of hanging it.
  explicit RawClient(const std::string& port);
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool connected() const { return connected_; }
  void send(const std::string& bytes);
  // The next byte received; '\0' at the end or after the time-out.
  char byte();
  void close();

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace systest
