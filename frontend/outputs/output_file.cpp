#include "frontend/outputs/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <streambuf>
#include <utility>

namespace outputs {

// A stream over the descriptor that keeps the errno of the first failed
// write, for the one line that reports it.
class OutputFile::Sink : public std::streambuf {
 public:
  explicit Sink(int fd) : fd_(fd), out_(this) {
    setp(buf_.data(), buf_.data() + buf_.size());
    if (fd_ < 0) out_.setstate(std::ios::badbit);
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() override = default;

  std::ostream& stream() { return out_; }
  int failed_errno() const { return errno_; }
  // The descriptor is closed: nothing more may reach it (its number may be
  // another file's by now).
  void detach() {
    fd_ = -1;
    setp(buf_.data(), buf_.data() + buf_.size());
    out_.setstate(std::ios::badbit);
  }

 protected:
  int_type overflow(int_type c) override {
    if (drain() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return drain(); }

 private:
  int drain() {
    if (fd_ < 0 || errno_ != 0) return -1;
    const char* p = pbase();
    auto left = static_cast<std::size_t>(pptr() - pbase());
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        errno_ = n < 0 ? errno : EIO;
        return -1;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    setp(buf_.data(), buf_.data() + buf_.size());
    return 0;
  }

  int fd_;
  int errno_ = 0;
  std::array<char, 65536> buf_{};
  std::ostream out_;
};

namespace {

// Devices and FIFOs opened by claim(), by device and inode, until their
// OutputFile takes them.
struct Held {
  std::mutex mutex;
  std::map<std::pair<dev_t, ino_t>, int> fds;
};

Held& held() {
  static Held h;
  return h;
}

int take_held(const struct stat& st) {
  Held& h = held();
  const std::lock_guard<std::mutex> lock(h.mutex);
  const auto it = h.fds.find({st.st_dev, st.st_ino});
  if (it == h.fds.end()) return -1;
  const int fd = it->second;
  h.fds.erase(it);
  return fd;
}

bool written_in_place(mode_t mode) {
  return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode);
}

// What stands at an output's path. A link is replaced, never followed into
// a file, unless it leads to a device or FIFO, or it is one of the system's
// own (/dev/stdout, /dev/fd/N, /proc/self/fd/N): replacing those would
// break the machine for everyone, and they name what the user means.
struct AtPath {
  bool exists = false;
  bool follow = false;  // written through the link, at what it leads to
  struct stat st = {};
  int error = 0;  // of lstat, when it is not there
};

AtPath at_path(const std::string& path) {
  AtPath a;
  if (::lstat(path.c_str(), &a.st) != 0) {
    a.error = errno;
    return a;
  }
  a.exists = true;
  if (!S_ISLNK(a.st.st_mode)) return a;
  std::error_code ec;
  const std::filesystem::path dir =
      std::filesystem::canonical(std::filesystem::absolute(path, ec).parent_path(), ec);
  const std::string d = ec ? std::string() : dir.string();
  const bool systems = d == "/dev" || d.starts_with("/dev/") || d.starts_with("/proc/");
  struct stat target = {};
  if (::stat(path.c_str(), &target) == 0 &&
      (written_in_place(target.st_mode) || (systems && S_ISREG(target.st_mode)))) {
    a.st = target;
    a.follow = true;
  }
  return a;
}

bool taken_in_place(const AtPath& a) {
  return a.exists && (a.follow || (!S_ISREG(a.st.st_mode) && !S_ISLNK(a.st.st_mode)));
}

// Opens what at_path() found to be written in place, or says why it
// cannot take an output.
int open_in_place(const std::string& path, const AtPath& at, std::string& why) {
  const struct stat& st = at.st;
  if (S_ISDIR(st.st_mode)) {
    why = "is a directory, not a file";
    return -1;
  }
  const auto takes = [&at](mode_t mode) {
    return written_in_place(mode) || (at.follow && S_ISREG(mode));
  };
  if (!takes(st.st_mode)) {
    why = S_ISSOCK(st.st_mode) ? "is a socket, which cannot be written"
                               : "is neither a file nor a device";
    return -1;
  }
  if (const int fd = take_held(st); fd >= 0) return fd;
  // Without waiting: a FIFO with no reader is ENXIO at once, not a hang.
  // A regular file reached through the system's link is another's stream:
  // appended to, never cut.
  const int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (at.follow ? 0 : O_NOFOLLOW) |
                    (S_ISREG(st.st_mode) ? O_APPEND : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    why = errno == ENXIO && S_ISFIFO(st.st_mode)
              ? "is a FIFO with no reader: start its reader first"
              : std::string("cannot be written: ") + std::strerror(errno);
    return -1;
  }
  struct stat now = {};
  if (::fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino ||
      !takes(now.st_mode)) {
    ::close(fd);
    why = "changed while it was opened";
    return -1;
  }
  // Opened: from here writes wait for the reader as any writer's do.
  const int now_flags = ::fcntl(fd, F_GETFL);
  if (now_flags < 0 || ::fcntl(fd, F_SETFL, now_flags & ~O_NONBLOCK) != 0) {
    why = std::string("cannot be written: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string directory_of(const std::filesystem::path& p) {
  const std::filesystem::path dir = p.parent_path();
  return dir.empty() ? std::string(".") : dir.string();
}

}  // namespace

std::string OutputFile::claim(const std::string& path) {
  const std::filesystem::path p(path);
  const AtPath at = at_path(path);
  if (taken_in_place(at)) {
    std::string why;
    const int fd = open_in_place(path, at, why);
    if (fd < 0) return why;
    Held& h = held();
    const std::lock_guard<std::mutex> lock(h.mutex);
    if (!h.fds.emplace(std::pair{at.st.st_dev, at.st.st_ino}, fd).second) ::close(fd);
    return {};
  }
  if (!at.exists && at.error != ENOENT) {
    return std::string("cannot be written: ") + std::strerror(at.error);
  }
  if (p.filename().empty()) return "is not a file name";
  // A new file, or one replaced: its temporary file goes beside it.
  const std::string dir = directory_of(p);
  struct stat ds = {};
  if (::stat(dir.c_str(), &ds) != 0)
    return std::string("cannot be written: ") + std::strerror(errno);
  if (!S_ISDIR(ds.st_mode)) return std::string("cannot be written: ") + std::strerror(ENOTDIR);
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return std::string("cannot be written: ") + std::strerror(errno);
  }
  return {};
}

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  const std::filesystem::path p(path_);
  if (const AtPath at = at_path(path_); taken_in_place(at)) {
    std::string why;
    fd_ = open_in_place(path_, at, why);
    if (fd_ < 0) {
      error_ = path_ + ": " + why;
    } else {
      in_place_ = true;
    }
    return;
  }
  if (p.filename().empty()) {
    error_ = path_ + ": not a file name";
    return;
  }
  const std::filesystem::path dir = p.parent_path();
  // Created with O_EXCL under a name nobody else holds, so it is a new file
  // of ours, and the mode is what the umask gives any new file.
  std::random_device seed;
  std::mt19937_64 rng(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%012llx.tmp",
                  static_cast<unsigned long long>(rng() & 0xFFFF'FFFF'FFFFull));
    const std::filesystem::path candidate = dir / ("." + p.filename().string() + suffix);
    const int fd =
        ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      fd_ = fd;
      temp_ = candidate.string();
      return;
    }
    if (errno != EEXIST) {
      error_ = path_ + ": cannot be written: " + std::strerror(errno);
      return;
    }
  }
  error_ = path_ + ": cannot be written: no free temporary name beside it";
}

OutputFile::OutputFile() = default;

OutputFile::~OutputFile() {
  discard();
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::exchange(other.temp_, {})),
      fd_(std::exchange(other.fd_, -1)),
      in_place_(std::exchange(other.in_place_, false)),
      sink_(std::move(other.sink_)),
      error_(std::move(other.error_)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    temp_ = std::exchange(other.temp_, {});
    fd_ = std::exchange(other.fd_, -1);
    in_place_ = std::exchange(other.in_place_, false);
    sink_ = std::move(other.sink_);
    error_ = std::move(other.error_);
  }
  return *this;
}

std::ostream& OutputFile::stream() {
  if (sink_ == nullptr) {
    sink_ = std::make_unique<Sink>(fd_);
    if (fd_ < 0 && error_.empty()) error_ = path_ + ": cannot be written";
  }
  return sink_->stream();
}

bool OutputFile::commit() {
  if (fd_ < 0) {
    if (error_.empty()) error_ = path_ + ": nothing to write";
    return false;
  }
  if (sink_ != nullptr) {
    sink_->stream().flush();
    if (!sink_->stream() && error_.empty()) {
      const int e = sink_->failed_errno();
      error_ =
          path_ + ": write failed" + (e != 0 ? " (" + std::string(std::strerror(e)) + ")" : "");
    }
    sink_->detach();
  }
  if (::close(std::exchange(fd_, -1)) != 0 && error_.empty()) {
    error_ = path_ + ": write failed (" + std::strerror(errno) + ")";
  }
  if (!error_.empty()) {
    discard();
    return false;
  }
  if (in_place_) return true;
  if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
    error_ = path_ + ": cannot be written: " + std::strerror(errno);
    discard();
    return false;
  }
  temp_.clear();
  return true;
}

void OutputFile::discard() {
  if (sink_ != nullptr) sink_->detach();
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  // Only ever the temporary file of ours: a device or FIFO written in place
  // stays where it is.
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}

}  // namespace outputs
