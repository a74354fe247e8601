/*
 * Starts programs with their output on pipes, collects what they write and how they end, and adds
 * small file helpers and a loopback TCP client. run() goes through spawn(), drain() and collect()
 * in one call; Background spreads the same steps over its lifetime, so a test can take standard
 * error line by line before wait() gathers the rest. Both drain before they reap, because a child
 * blocked on a full pipe would never exit.
 */
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

extern char** environ;

namespace systest {

namespace {

pid_t spawn(const std::vector<std::string>& argv, int& out_fd, int& err_fd) {
  int out[2], err[2];
  // Close-on-exec leaves the child only the copies that dup2 puts on 1 and 2. A write end
  // inherited by another child would hold off the end of file drain() waits for.
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  if (::pipe2(err, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // The first argument must be a path: posix_spawn does not search PATH.
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  out_fd = out[0];
  err_fd = err[0];
  return pid;
}

// Reads both pipes until both are closed.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  // Both pipes are polled together, since reading one to its end first could block a child that is
  // filling the other. poll() ignores negative descriptors, so a finished pipe keeps its slot.
  pollfd p[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open = (out_fd >= 0) + (err_fd >= 0);
  if (out_fd < 0) p[0].fd = -1;
  if (err_fd < 0) p[1].fd = -1;
  while (open > 0) {
    if (::poll(p, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up without POLLIN also goes on to read(), whose 0 closes the pipe.
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(p[i].fd);
        p[i].fd = -1;
        --open;
      }
    }
  }
}

void collect(pid_t pid, Outcome& o) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // Exit code 3 gives status 3 and signal 0; death by SIGKILL leaves status at -1 and gives signal
  // 9.
  if (WIFEXITED(st)) o.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) o.signal = WTERMSIG(st);
}

}  // namespace

Outcome run(const std::vector<std::string>& argv) {
  Outcome o;
  int out_fd = -1, err_fd = -1;
  const pid_t pid = spawn(argv, out_fd, err_fd);
  if (pid < 0) {
    o.err = "cannot start " + argv.front();
    return o;
  }
  drain(out_fd, err_fd, o.out, o.err);
  collect(pid, o);
  return o;
}

Background::Background(const std::vector<std::string>& argv) {
  pid_ = spawn(argv, out_fd_, err_fd_);
}

Background::~Background() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

std::string Background::err_line() {
  for (;;) {
    const std::size_t nl = err_buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = err_buffer_.substr(0, nl);
      err_buffer_.erase(0, nl + 1);
      // From "a\nb" this returns "a", leaves "b" buffered and keeps "a\n" here for wait() to
      // report.
      err_seen_ += line + "\n";
      return line;
    }
    // An unfinished last line is not returned; it stays in the buffer for wait().
    if (err_fd_ < 0) return {};
    char buf[4096];
    const ssize_t n = ::read(err_fd_, buf, sizeof buf);
    if (n <= 0) {
      ::close(err_fd_);
      err_fd_ = -1;
      continue;
    }
    err_buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

Outcome Background::wait() {
  Outcome o;
  if (pid_ <= 0) return o;
  drain(out_fd_, err_fd_, o.out, o.err);
  out_fd_ = err_fd_ = -1;
  // Order of arrival: lines already handed out, bytes read but not handed out, then what drain()
  // found.
  o.err = err_seen_ + err_buffer_ + o.err;
  collect(pid_, o);
  // Once reaped, the pid may be reused by the system; -1 stops signal() and the destructor from
  // hitting a stranger, and makes a second wait() return an empty Outcome.
  pid_ = -1;
  return o;
}

void Background::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

void Background::close_out() {
  if (out_fd_ >= 0) ::close(out_fd_);
  // The -1 also tells drain() to skip this pipe.
  out_fd_ = -1;
}

std::string temp_path(const std::string& name) {
  // The process id keeps test programs running in parallel off each other's files.
  return (std::filesystem::temp_directory_path() /
          ("larkspur-system-" + std::to_string(::getpid()) + "-" + name))
      .string();
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

RawClient::RawClient(const std::string& port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{20, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

void RawClient::send(const std::string& bytes) {
  ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

char RawClient::byte() {
  char c = 0;
  return ::recv(fd_, &c, 1, 0) == 1 ? c : '\0';
}

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close, such as the destructor's, do nothing.
  fd_ = -1;
}

}  // namespace systest
