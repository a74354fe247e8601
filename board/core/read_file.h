// Reading a whole file the board was given by name (the image, an input
// series): only a regular file (an input series also from a pipe), and no
// more than a cap, so a device, a pipe or a file that keeps growing cannot
// make the host read until its memory runs out.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "board/core/result.h"

namespace board {

// What a file is when it is not a regular one, for the message.
inline const char* file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "is a directory";
  if (S_ISCHR(mode)) return "is a character device, not a regular file";
  if (S_ISBLK(mode)) return "is a block device, not a regular file";
  if (S_ISFIFO(mode)) return "is a pipe, not a regular file";
  if (S_ISSOCK(mode)) return "is a socket, not a regular file";
  return "is not a regular file";
}

enum class Pipes { kRefused, kRead };

// The file's bytes, or "PATH: reason" when it cannot be opened ("PATH:
// <cannot_open>: <why>"), is not a regular file (nor, with Pipes::kRead, a
// pipe or FIFO), or holds more than max_bytes. A pipe is read to its
// writer's end under the same cap; a FIFO waits for its writer as `cat`
// would.
inline Result<std::vector<char>> read_regular_file(const std::string& path, std::size_t max_bytes,
                                                   const char* cannot_open = "cannot open",
                                                   Pipes pipes = Pipes::kRefused) {
  std::vector<char> out;
  // Non-blocking: opening a pipe that is refused must not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return Failure{path + ": " + cannot_open + ": " + std::strerror(errno)};
  }
  struct Closer {
    int& fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  struct stat st = {};
  if (::fstat(fd, &st) != 0) {
    return Failure{path + ": cannot read: " + std::strerror(errno)};
  }
  if (S_ISFIFO(st.st_mode) && pipes == Pipes::kRead) {
    // Opened again blocking: a non-blocking read of a FIFO whose writer has
    // not opened it yet would take that for its end. The first stays open
    // meanwhile, so a writer already there never meets a pipe without a
    // reader.
    int blocking = -1;
    do {
      blocking = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (blocking < 0 && errno == EINTR);
    if (blocking < 0) {
      return Failure{path + ": " + cannot_open + ": " + std::strerror(errno)};
    }
    ::close(fd);
    fd = blocking;
    if (::fstat(fd, &st) != 0) {
      return Failure{path + ": cannot read: " + std::strerror(errno)};
    }
    if (!S_ISFIFO(st.st_mode)) {
      return Failure{path + ": " + file_kind(st.st_mode)};
    }
    st.st_size = 0;
  } else if (!S_ISREG(st.st_mode)) {
    return Failure{path + ": " + file_kind(st.st_mode)};
  }
  const std::string too_big =
      path + ": larger than " + std::to_string(max_bytes >> 20) + " MiB, refused";
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
    return Failure{too_big};
  }
  // The size may change under us: read to the end, never past the cap.
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (out.size() > max_bytes) {
        return Failure{too_big};
      }
      out.resize(std::min(max_bytes + 1, out.size() + 65536));
    }
    const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failure{path + ": read error: " + std::strerror(errno)};
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return out;
}

}  // namespace board
