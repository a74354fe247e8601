// Semihosting: the calls a firmware makes to its debug host with BKPT 0xAB,
// operation in r0, its parameter (a value or a block's address) in r1, the
// result back in r0.
//
// Answered: SYS_WRITEC, SYS_WRITE0, SYS_WRITE and SYS_READ on the console
// (":tt"), SYS_READC, SYS_OPEN/CLOSE/FLEN/SEEK/ISTTY/REMOVE/RENAME on files,
// SYS_CLOCK, SYS_TIME, SYS_ELAPSED and SYS_TICKFREQ from the board's virtual
// time, SYS_ERRNO, SYS_ISERROR, SYS_HEAPINFO, SYS_GET_CMDLINE, SYS_EXIT and
// SYS_EXIT_EXTENDED. Files exist only under a root directory the user names:
// a name is always taken relative to it and opened beneath it (no absolute
// name, no "..", no link leading out); without a root every file call fails
// with EACCES. SYS_SYSTEM (run a host command) and SYS_TMPNAM are refused.
// Console input comes from what the host was given: a read takes what there
// is and returns at once (a READC with nothing there returns -1), so a
// firmware waiting for a key never stalls the run.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace board {

namespace semihosting {

enum Op : std::uint32_t {
  kOpen = 0x01,
  kClose = 0x02,
  kWriteC = 0x03,
  kWrite0 = 0x04,
  kWrite = 0x05,
  kRead = 0x06,
  kReadC = 0x07,
  kIsError = 0x08,
  kIsTty = 0x09,
  kSeek = 0x0A,
  kFlen = 0x0C,
  kTmpNam = 0x0D,
  kRemove = 0x0E,
  kRename = 0x0F,
  kClock = 0x10,
  kTime = 0x11,
  kSystem = 0x12,
  kErrno = 0x13,
  kGetCmdline = 0x15,
  kHeapInfo = 0x16,
  kExit = 0x18,
  kExitExtended = 0x20,
  kElapsed = 0x30,
  kTickFreq = 0x31,
};

// SYS_EXIT's reasons (ADP_Stopped_*) the board tells by name.
inline constexpr std::uint32_t kApplicationExit = 0x20026;
inline constexpr std::uint32_t kRunTimeErrorUnknown = 0x20023;

}  // namespace semihosting

// What semihosting needs of the board.
struct SemihostingHost {
  // Target memory as a debugger reads and writes it; false where nothing is.
  std::function<bool(std::uint32_t addr, void* out, std::size_t len)> read;
  std::function<bool(std::uint32_t addr, const void* in, std::size_t len)> write;
  // Virtual time since the run began, in nanoseconds.
  std::function<std::uint64_t()> nanoseconds;
  // Console output.
  std::function<void(std::string_view)> out;
  // SYS_HEAPINFO's four words: heap base and limit, stack base and limit
  // (0 for "not known": the C library then works them out itself).
  std::uint32_t heap_base = 0, heap_limit = 0, stack_base = 0, stack_limit = 0;
};

// How a SYS_EXIT ended the run.
struct SemihostingExit {
  std::uint32_t reason = 0;
  std::uint32_t code = 0;  // SYS_EXIT_EXTENDED's subcode; 0 for SYS_EXIT
  bool success() const { return reason == semihosting::kApplicationExit && code == 0; }
  std::string text() const;
};

class Semihosting {
 public:
  explicit Semihosting(SemihostingHost host);
  ~Semihosting();
  Semihosting(const Semihosting&) = delete;
  Semihosting& operator=(const Semihosting&) = delete;

  // Files live under root (empty: no file access). Fails when it is not a
  // directory.
  bool set_root(const std::string& root, std::string& error);
  void set_command_line(std::string line) { cmdline_ = std::move(line); }
  // SYS_TIME's seconds at the start of the run (virtual time adds to it).
  void set_epoch(std::uint64_t seconds) { epoch_ = seconds; }

  // Console input for SYS_READ and SYS_READC.
  void give_input(std::string_view text);

  // One call: r0 to set, or the exit the firmware asked for.
  struct Result {
    std::uint32_t r0 = 0;
    std::optional<SemihostingExit> exit;
  };
  Result call(std::uint32_t op, std::uint32_t arg);

 private:
  struct Handle {
    int fd = -1;  // host file; -1 for the console
    bool console = false;
    bool open = false;
  };
  bool args(std::uint32_t at, std::uint32_t* words, int n);
  std::uint32_t fail(int error);
  std::uint32_t open(std::uint32_t block);
  std::uint32_t close(std::uint32_t block);
  std::uint32_t write(std::uint32_t block);
  std::uint32_t read(std::uint32_t block);
  std::uint32_t is_tty(std::uint32_t block);
  std::uint32_t seek(std::uint32_t block);
  std::uint32_t flen(std::uint32_t block);
  std::uint32_t remove(std::uint32_t block);
  std::uint32_t rename(std::uint32_t block);
  std::uint32_t write0(std::uint32_t at);
  std::uint32_t get_cmdline(std::uint32_t block);
  std::uint32_t heap_info(std::uint32_t block);
  std::uint32_t elapsed(std::uint32_t block);
  Handle* handle(std::uint32_t h);
  // A file name from the target, checked to stay under the root: the name
  // relative to it, or nullopt with errno_ set.
  std::optional<std::string> name_at(std::uint32_t ptr, std::uint32_t len);
  int open_beneath(const std::string& name, int flags);
  struct Parent {
    int dir;           // opened beneath the root; the caller closes it
    std::string base;  // the name's last part
  };
  std::optional<Parent> parent_of(const std::string& name);

  SemihostingHost host_;
  int root_fd_ = -1;
  std::string cmdline_;
  std::uint64_t epoch_ = 0;
  std::deque<char> input_;
  std::vector<Handle> handles_;
  std::vector<std::uint32_t> features_at_;  // each handle's place in the features file
  int errno_ = 0;
};

}  // namespace board
