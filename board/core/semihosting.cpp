/*
 * Answers a firmware's semihosting calls: call() takes the operation and its parameter, picks the
 * handler, and returns either a value for r0 or an exit request. Handlers fetch their parameter
 * words from target memory with args(), look up open files by handle number, and record failures
 * in errno_, which the firmware can ask for afterwards. File names pass through name_at() and then
 * open_beneath(), directly or by way of parent_of(), so set_root() has to succeed before a host
 * file can be reached. Console reads and single-character reads drain one shared input queue,
 * filled by give_input().
 */
#include "board/core/semihosting.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace board {

namespace {

using namespace semihosting;

// The 32-bit pattern of -1. Read and write mostly answer with a count of bytes left over instead,
// using this just when their parameter block can't be read.
constexpr std::uint32_t kFail = 0xFFFFFFFFu;
// Bounds the length the firmware passes before a buffer of that size is allocated.
constexpr std::size_t kMaxName = 4096;
// Reads and writes go through the host in pieces no larger than this.
constexpr std::uint32_t kChunk = 64 * 1024;
// What ":semihosting-features" holds: the magic, then a byte of feature
// bits (bit 0: SYS_EXIT_EXTENDED; bit 1: ":tt" opened for append is stderr).
constexpr unsigned char kFeatures[] = {'S', 'H', 'F', 'B', 0x03};

struct Reason {
  std::uint32_t value;
  const char* name;
};
constexpr Reason kReasons[] = {
    {0x20000, "BranchThroughZero"},
    {0x20001, "UndefinedInstr"},
    {0x20002, "SoftwareInterrupt"},
    {0x20003, "PrefetchAbort"},
    {0x20004, "DataAbort"},
    {0x20005, "AddressException"},
    {0x20006, "IRQ"},
    {0x20007, "FIQ"},
    {0x20020, "BreakPoint"},
    {0x20021, "WatchPoint"},
    {0x20022, "StepComplete"},
    {0x20023, "RunTimeErrorUnknown"},
    {0x20024, "InternalError"},
    {0x20025, "UserInterruption"},
    {0x20026, "ApplicationExit"},
    {0x20027, "StackOverflow"},
    {0x20028, "DivisionByZero"},
    {0x20029, "OSSpecific"},
};

// fopen's modes by SYS_OPEN's number: r, rb, r+, r+b, w, wb, w+, w+b, a,
// ab, a+, a+b.
int open_flags(std::uint32_t mode) {
  // Modes come in pairs that differ just by "b", which means nothing to a POSIX open, so halving
  // picks the behaviour: 4 (w) and 5 (wb) both give 2, create and truncate. The default serves 10
  // and 11, since open() turns away larger numbers first.
  switch (mode / 2) {
    case 0:
      return O_RDONLY;
    case 1:
      return O_RDWR;
    case 2:
      return O_WRONLY | O_CREAT | O_TRUNC;
    case 3:
      return O_RDWR | O_CREAT | O_TRUNC;
    case 4:
      return O_WRONLY | O_CREAT | O_APPEND;
    default:
      return O_RDWR | O_CREAT | O_APPEND;
  }
}

}  // namespace

// A reason in the table prints as its name, as in "ApplicationExit, code 0"; one that isn't listed
// keeps its decimal number, as in "reason 5, code 1".
std::string SemihostingExit::text() const {
  std::string name = "reason " + std::to_string(reason);
  for (const Reason& r : kReasons) {
    if (r.value == reason) name = r.name;
  }
  return name + ", code " + std::to_string(code);
}

Semihosting::Semihosting(SemihostingHost host) : host_(std::move(host)) {}

Semihosting::~Semihosting() {
  // Console and features handles carry negative descriptors, and closed handles stay in the list
  // with a stale one, so both tests are needed to avoid closing a descriptor that isn't ours.
  for (const Handle& h : handles_) {
    if (h.open && h.fd >= 0) ::close(h.fd);
  }
  if (root_fd_ >= 0) ::close(root_fd_);
}

bool Semihosting::set_root(const std::string& root, std::string& error) {
  // The new directory is opened before the old one is let go, so a failure leaves the previous
  // root in use. Files already open have descriptors of their own and survive the change.
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = "semihosting root " + root + ": " + std::strerror(errno);
    return false;
  }
  if (root_fd_ >= 0) ::close(root_fd_);
  root_fd_ = fd;
  return true;
}

void Semihosting::give_input(std::string_view text) {
  input_.insert(input_.end(), text.begin(), text.end());
}

// Copies n words byte for byte without swapping, so host and target must share a byte order.
bool Semihosting::args(std::uint32_t at, std::uint32_t* words, int n) {
  return host_.read(at, words, 4 * static_cast<std::size_t>(n));
}

// Stores the host's own errno number for SYS_ERRNO. Successful calls don't reset it, so it means
// something just after a failure.
std::uint32_t Semihosting::fail(int error) {
  errno_ = error;
  return kFail;
}

// What arg means depends on op: usually the address of a parameter block, but the character's
// address for kWriteC, the string's for kWrite0 and the reason itself for kExit. The two exit
// calls fill r.exit and leave r0 at 0.
Semihosting::Result Semihosting::call(std::uint32_t op, std::uint32_t arg) {
  Result r;
  switch (op) {
    case kOpen:
      r.r0 = open(arg);
      break;
    case kClose:
      r.r0 = close(arg);
      break;
    case kWriteC: {
      char c = 0;
      if (host_.read(arg, &c, 1)) host_.out(std::string_view(&c, 1));
      r.r0 = arg;  // r0 is corrupted, per the call; keep it defined
      break;
    }
    case kWrite0:
      r.r0 = write0(arg);
      break;
    case kWrite:
      r.r0 = write(arg);
      break;
    case kRead:
      r.r0 = read(arg);
      break;
    case kReadC:
      if (input_.empty()) {
        r.r0 = kFail;
      } else {
        // Going through unsigned char keeps an input byte 0xFF as 255, distinct from the -1 that
        // means no input.
        r.r0 = static_cast<unsigned char>(input_.front());
        input_.pop_front();
      }
      break;
    case kIsError: {
      std::uint32_t status = 0;
      // The sign bit decides: 0xFFFFFFFF is an error, 0x7FFFFFFF is not.
      r.r0 = args(arg, &status, 1) && static_cast<std::int32_t>(status) < 0 ? 1 : 0;
      break;
    }
    case kIsTty:
      r.r0 = is_tty(arg);
      break;
    case kSeek:
      r.r0 = seek(arg);
      break;
    case kFlen:
      r.r0 = flen(arg);
      break;
    case kRemove:
      r.r0 = remove(arg);
      break;
    case kRename:
      r.r0 = rename(arg);
      break;
    case kClock:
      // Centiseconds: 1.25 s of virtual time reads as 125.
      r.r0 = static_cast<std::uint32_t>(host_.nanoseconds() / 10'000'000u);
      break;
    case kTime:
      r.r0 = static_cast<std::uint32_t>(epoch_ + host_.nanoseconds() / 1'000'000'000u);
      break;
    case kErrno:
      r.r0 = static_cast<std::uint32_t>(errno_);
      break;
    case kGetCmdline:
      r.r0 = get_cmdline(arg);
      break;
    case kHeapInfo:
      r.r0 = heap_info(arg);
      break;
    case kElapsed:
      r.r0 = elapsed(arg);
      break;
    case kTickFreq:
      r.r0 = 1'000'000'000u;  // ELAPSED counts nanoseconds of virtual time
      break;
    case kExit:
      // On a 32-bit target the reason is r1 itself.
      r.exit = SemihostingExit{arg, arg == kApplicationExit ? 0u : 1u};
      break;
    case kExitExtended: {
      std::uint32_t w[2] = {};
      // An unreadable block still ends the run, with a reason and code for which success() is
      // false.
      r.exit = args(arg, w, 2) ? SemihostingExit{w[0], w[1]} : SemihostingExit{0, 1};
      break;
    }
    case kSystem:  // running a host command is never the firmware's to ask
    case kTmpNam:
      r.r0 = fail(EACCES);
      break;
    default:
      r.r0 = fail(ENOSYS);
      break;
  }
  return r;
}

// Handle numbers are list positions plus one, so 0 is never valid. The pointer is good until the
// next open(), which may move the list.
Semihosting::Handle* Semihosting::handle(std::uint32_t h) {
  if (h == 0 || h > handles_.size() || !handles_[h - 1].open) return nullptr;
  return &handles_[h - 1];
}

std::uint32_t Semihosting::write0(std::uint32_t at) {
  std::string text;
  for (std::uint32_t a = at;; ++a) {
    char c = 0;
    // The length isn't known in advance, so the string is read a byte at a time and nothing past
    // its terminator is touched. An unreadable address ends it too, and the text gathered so far
    // is still printed.
    if (!host_.read(a, &c, 1) || c == '\0') break;
    text += c;
    if (text.size() >= kChunk) {
      host_.out(text);
      text.clear();
    }
  }
  if (!text.empty()) host_.out(text);
  return at;
}

// Failures here set errno_ themselves, so callers return kFail directly instead of going through
// fail().
std::optional<std::string> Semihosting::name_at(std::uint32_t ptr, std::uint32_t len) {
  if (len == 0 || len > kMaxName) {
    errno_ = ENAMETOOLONG;
    return std::nullopt;
  }
  std::string name(len, '\0');
  if (!host_.read(ptr, name.data(), len)) {
    errno_ = EFAULT;
    return std::nullopt;
  }
  // The name is later passed on as a C string, which would stop at an embedded NUL and name
  // another file. A length that counts the terminator is refused for the same reason.
  if (name.find('\0') != std::string::npos) {
    errno_ = EINVAL;
    return std::nullopt;
  }
  return name;
}

// Beneath the root whatever the name holds: the kernel refuses an absolute
// name, "..", and links (symbolic or magic) that lead out.
int Semihosting::open_beneath(const std::string& name, int flags) {
  // This function and parent_of() report through the C library's errno, not errno_; callers carry
  // it over with fail(errno).
  if (root_fd_ < 0) {
    errno = EACCES;
    return -1;
  }
  open_how how{};
  // openat2 takes no flag beside O_PATH but these.
  const int extra = (flags & O_PATH) != 0 ? O_CLOEXEC : O_CLOEXEC | O_NOCTTY;
  how.flags = static_cast<std::uint64_t>(flags | extra);
  // openat2 rejects a nonzero mode when nothing may be created, so it is set just with O_CREAT.
  how.mode = (flags & O_CREAT) != 0 ? 0644 : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, root_fd_, name.c_str(), &how, sizeof how));
}

std::uint32_t Semihosting::open(std::uint32_t block) {
  std::uint32_t w[3] = {};
  if (!args(block, w, 3)) return fail(EFAULT);
  const std::optional<std::string> name = name_at(w[0], w[2]);
  if (!name) return kFail;
  const std::uint32_t mode = w[1];
  if (mode > 11) return fail(EINVAL);
  Handle h;
  if (*name == ":tt") {
    h.console = true;
  } else if (*name == ":semihosting-features") {
    // The features are constant bytes, so just the two plain read modes are accepted.
    if (mode > 1) return fail(EACCES);
    h.console = false;
    h.fd = -2;  // the features' bytes, read from memory
  } else {
    h.fd = open_beneath(*name, open_flags(mode));
    if (h.fd < 0) return fail(errno);
  }
  h.open = true;
  // Both lists grow together because a handle number indexes each of them.
  handles_.push_back(h);
  features_at_.push_back(0);
  return static_cast<std::uint32_t>(handles_.size());
}

std::uint32_t Semihosting::close(std::uint32_t block) {
  std::uint32_t h = 0;
  if (!args(block, &h, 1)) return fail(EFAULT);
  Handle* f = handle(h);
  if (f == nullptr) return fail(EBADF);
  if (f->fd >= 0) ::close(f->fd);
  // The entry stays and its number is never given out again, so later use of a closed handle fails
  // with EBADF instead of reaching another file.
  f->open = false;
  return 0;
}

std::uint32_t Semihosting::write(std::uint32_t block) {
  std::uint32_t w[3] = {};
  if (!args(block, w, 3)) return fail(EFAULT);
  Handle* f = handle(w[0]);
  if (f == nullptr) {
    errno_ = EBADF;
    return w[2];
  }
  // The result is the number of bytes not written, 0 for success. A write of 150000 bytes goes out
  // as 65536, 65536 and 18928; if the second piece can't be read from the target, 84464 is
  // returned.
  std::uint32_t left = w[2];
  std::string buf;
  for (std::uint32_t at = w[1]; left > 0;) {
    const std::uint32_t n = left < kChunk ? left : kChunk;
    buf.resize(n);
    if (!host_.read(at, buf.data(), n)) {
      errno_ = EFAULT;
      return left;
    }
    if (f->console) {
      host_.out(buf);
    } else if (f->fd < 0 || ::write(f->fd, buf.data(), n) != static_cast<ssize_t>(n)) {
      errno_ = f->fd < 0 ? EBADF : errno;
      return left;
    }
    at += n;
    left -= n;
  }
  return 0;
}

std::uint32_t Semihosting::read(std::uint32_t block) {
  std::uint32_t w[3] = {};
  if (!args(block, w, 3)) return fail(EFAULT);
  Handle* f = handle(w[0]);
  if (f == nullptr) {
    errno_ = EBADF;
    return w[2];
  }
  std::string buf;
  if (f->console) {
    // What input there is, at once.
    const std::size_t n = std::min<std::size_t>(w[2], input_.size());
    buf.assign(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
  } else if (f->fd == -2) {
    // A reference, so the loop moves this handle's own place. Asking for 8 bytes from the start
    // delivers 5 and returns 3; the next such read returns 8, meaning end of file.
    std::uint32_t& pos = features_at_[w[0] - 1];
    while (buf.size() < w[2] && pos < sizeof kFeatures) {
      buf += static_cast<char>(kFeatures[pos++]);
    }
  } else {
    // One call delivers at most a chunk: a request for 100000 bytes from a large file gets up to
    // 65536 and returns at least 34464, and the firmware asks again for the rest.
    buf.resize(std::min<std::uint32_t>(w[2], kChunk));
    const ssize_t got = ::read(f->fd, buf.data(), buf.size());
    if (got < 0) {
      errno_ = errno;
      return w[2];
    }
    buf.resize(static_cast<std::size_t>(got));
  }
  if (!buf.empty() && !host_.write(w[1], buf.data(), buf.size())) {
    errno_ = EFAULT;
    return w[2];
  }
  return w[2] - static_cast<std::uint32_t>(buf.size());
}

std::uint32_t Semihosting::is_tty(std::uint32_t block) {
  std::uint32_t h = 0;
  if (!args(block, &h, 1)) return fail(EFAULT);
  const Handle* f = handle(h);
  if (f == nullptr) return fail(EBADF);
  return f->console ? 1 : 0;
}

std::uint32_t Semihosting::seek(std::uint32_t block) {
  std::uint32_t w[2] = {};
  if (!args(block, w, 2)) return fail(EFAULT);
  Handle* f = handle(w[0]);
  if (f == nullptr) return fail(EBADF);
  if (f->console) return fail(ESPIPE);
  if (f->fd == -2) {
    // A place beyond the end is accepted; reads from there deliver nothing.
    features_at_[w[0] - 1] = w[1];
    return 0;
  }
  return ::lseek(f->fd, static_cast<off_t>(w[1]), SEEK_SET) < 0 ? fail(errno) : 0;
}

std::uint32_t Semihosting::flen(std::uint32_t block) {
  std::uint32_t h = 0;
  if (!args(block, &h, 1)) return fail(EFAULT);
  Handle* f = handle(h);
  if (f == nullptr) return fail(EBADF);
  if (f->console) return 0;
  if (f->fd == -2) return sizeof kFeatures;
  struct stat st = {};
  if (::fstat(f->fd, &st) != 0) return fail(errno);
  return static_cast<std::uint32_t>(st.st_size);
}

// The directory a name is in, opened beneath the root first so that no link
// on the way leads out, and the last part of the name; nullopt with errno set.
std::optional<Semihosting::Parent> Semihosting::parent_of(const std::string& name) {
  // "a/b/c.txt" splits into "a/b" and "c.txt", and a bare name gets ".". For "/x" the directory
  // part is empty, which the kernel refuses to open.
  const std::size_t slash = name.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : name.substr(0, slash);
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  // A last part like these names a directory rather than an entry in it, and ".." would step out
  // of the directory just opened.
  if (base.empty() || base == "." || base == "..") {
    errno = EINVAL;
    return std::nullopt;
  }
  const int d = open_beneath(dir, O_PATH | O_DIRECTORY);
  if (d < 0) return std::nullopt;
  return Parent{d, std::move(base)};
}

std::uint32_t Semihosting::remove(std::uint32_t block) {
  std::uint32_t w[2] = {};
  if (!args(block, w, 2)) return fail(EFAULT);
  const std::optional<std::string> name = name_at(w[0], w[1]);
  if (!name) return kFail;
  const std::optional<Parent> p = parent_of(*name);
  if (!p) return fail(errno);
  // Works on the entry itself: a link as the last part is removed, not followed, and with flags 0
  // a directory is refused.
  const int rc = ::unlinkat(p->dir, p->base.c_str(), 0);
  // Saved first, because closing the directory may overwrite errno.
  const int e = errno;
  ::close(p->dir);
  return rc == 0 ? 0 : fail(e);
}

std::uint32_t Semihosting::rename(std::uint32_t block) {
  std::uint32_t w[4] = {};
  if (!args(block, w, 4)) return fail(EFAULT);
  const std::optional<std::string> from = name_at(w[0], w[1]);
  if (!from) return kFail;
  const std::optional<std::string> to = name_at(w[2], w[3]);
  if (!to) return kFail;
  const std::optional<Parent> a = parent_of(*from);
  if (!a) return fail(errno);
  const std::optional<Parent> b = parent_of(*to);
  // The first directory is already open here and must be closed on this path too.
  if (!b) {
    const int e = errno;
    ::close(a->dir);
    return fail(e);
  }
  const int rc = ::renameat(a->dir, a->base.c_str(), b->dir, b->base.c_str());
  const int e = errno;
  ::close(a->dir);
  ::close(b->dir);
  return rc == 0 ? 0 : fail(e);
}

std::uint32_t Semihosting::get_cmdline(std::uint32_t block) {
  std::uint32_t w[2] = {};
  if (!args(block, w, 2)) return fail(EFAULT);
  // The terminator needs room as well: "run" takes a buffer of 4 bytes, and the length written
  // back into the block's second word is 3.
  if (cmdline_.size() + 1 > w[1]) return fail(ENOSPC);
  if (!host_.write(w[0], cmdline_.c_str(), cmdline_.size() + 1)) return fail(EFAULT);
  const auto length = static_cast<std::uint32_t>(cmdline_.size());
  if (!host_.write(block + 4, &length, 4)) return fail(EFAULT);
  return 0;
}

std::uint32_t Semihosting::heap_info(std::uint32_t block) {
  // r1 holds the address of a word that points at the four words.
  std::uint32_t at = 0;
  if (!args(block, &at, 1)) return fail(EFAULT);
  const std::uint32_t words[4] = {host_.heap_base, host_.heap_limit, host_.stack_base,
                                  host_.stack_limit};
  return host_.write(at, words, sizeof words) ? 0 : fail(EFAULT);
}

std::uint32_t Semihosting::elapsed(std::uint32_t block) {
  const std::uint64_t ticks = host_.nanoseconds();
  // Low word first: 5,000,000,000 ns is stored as 705032704 and then 1.
  const std::uint32_t words[2] = {static_cast<std::uint32_t>(ticks),
                                  static_cast<std::uint32_t>(ticks >> 32)};
  return host_.write(block, words, sizeof words) ? 0 : fail(EFAULT);
}

}  // namespace board
