// Semihosting calls against a target memory of the test's own: the console,
// files beneath the root only, time, exit.
#include "board/core/semihosting.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace board {
namespace {

namespace fs = std::filesystem;
using namespace semihosting;

// Plays the guest's side of semihosting: a test lays out names and argument words in a byte vector
// that stands for 64 KiB of RAM at 0x2000'0000, then passes the block's address to the call.
// Results come back in r0, in that RAM, in the captured console text or in a scratch directory on
// the host. The fixture supplies the memory, clock and console behind the calls, so a test can
// change them between calls. RAM places are chosen by hand, and opening a file overwrites those at
// 0x80 and 0x100.
constexpr std::uint32_t kRam = 0x2000'0000;
constexpr std::uint32_t kFail = 0xFFFFFFFFu;

class SemihostingTest : public ::testing::Test {
 protected:
  // The process id keeps test processes running at once apart. Tests within one process share the
  // name, so leftovers are removed first. The secret sits beside the root, giving the escape tests
  // a real file to reach for.
  SemihostingTest() {
    dir = fs::temp_directory_path() / ("semihosting-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "root" / "sub");
    fs::create_directories(dir / "outside");
    std::ofstream(dir / "outside" / "secret") << "secret";
  }
  ~SemihostingTest() override { fs::remove_all(dir); }

  // The callbacks capture the fixture itself, not copies, so a test that sets ns or ram later is
  // seen by the next call.
  SemihostingHost host() {
    SemihostingHost h;
    h.read = [this](std::uint32_t a, void* out, std::size_t n) {
      // The lower bound is tested first because a - kRam is unsigned and would wrap. The last byte
      // must fit too: 2 bytes at 0x2000'FFFF give 0xFFFF + 2 = 0x10001, past the size 0x10000, and
      // fail.
      if (a < kRam || a - kRam + n > ram.size()) return false;
      std::memcpy(out, &ram[a - kRam], n);
      return true;
    };
    h.write = [this](std::uint32_t a, const void* in, std::size_t n) {
      if (a < kRam || a - kRam + n > ram.size()) return false;
      std::memcpy(&ram[a - kRam], in, n);
      return true;
    };
    h.nanoseconds = [this] { return ns; };
    h.out = [this](std::string_view s) { console += s; };
    h.heap_base = 0x2000'1000;
    h.heap_limit = 0x2000'8000;
    h.stack_base = 0x2000'C000;
    h.stack_limit = 0x2000'8000;
    return h;
  }
  // Puts bytes at a place in RAM; returns its address.
  std::uint32_t put(std::uint32_t at, std::string_view s) {
    // No terminator is added and the bounds are not checked: a caller needing a NUL must include
    // it or rely on RAM that is still zero.
    std::memcpy(&ram[at], s.data(), s.size());
    return kRam + at;
  }
  std::uint32_t block(std::uint32_t at, std::vector<std::uint32_t> words) {
    std::memcpy(&ram[at], words.data(), 4 * words.size());
    return kRam + at;
  }
  std::uint32_t word(std::uint32_t at) const {
    std::uint32_t w = 0;
    std::memcpy(&w, &ram[at], 4);
    return w;
  }
  // Returns the handle, or kFail. The argument block is name address, mode, and length without a
  // NUL; the length is the string's full size, so a NUL inside the name is passed on too.
  std::uint32_t open(const std::string& name, std::uint32_t mode) {
    const std::uint32_t p = put(0x100, name);
    return sh.call(kOpen, block(0x80, {p, mode, static_cast<std::uint32_t>(name.size())})).r0;
  }
  std::uint32_t errno_now() { return sh.call(kErrno, 0).r0; }

  fs::path dir;
  // Parentheses, not braces: a braced list would be taken as two elements instead of a size and a
  // fill value.
  std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(0x10000, 0);
  std::uint64_t ns = 0;
  std::string console;
  // Declared last, so the members its callbacks use are built before it and destroyed after it.
  Semihosting sh{host()};
};

TEST_F(SemihostingTest, WritesToTheConsole) {
  ram[0] = 'A';
  sh.call(kWriteC, kRam);
  // The explicit length 13 keeps the NUL and the 7 characters after it; without it the string
  // would end at "hello" and not show that the call stops at the NUL.
  sh.call(kWrite0, put(0x10, std::string("hello\0ignored", 13)));
  const std::uint32_t tt = open(":tt", 4);
  ASSERT_NE(tt, kFail);
  // SYS_WRITE returns the bytes not written.
  EXPECT_EQ(sh.call(kWrite, block(0x40, {tt, put(0x20, "world!"), 5})).r0, 0u);
  // The length 5 leaves out the "!" that is in RAM.
  EXPECT_EQ(console, "Ahelloworld");
  EXPECT_EQ(sh.call(kIsTty, block(0x40, {tt})).r0, 1u);
}

TEST_F(SemihostingTest, ReadsWhatInputThereIsWithoutWaiting) {
  const std::uint32_t tt = open(":tt", 0);
  sh.give_input("ab");
  // Four asked, two there: two not read.
  EXPECT_EQ(sh.call(kRead, block(0x40, {tt, kRam + 0x200, 4})).r0, 2u);
  EXPECT_EQ(ram[0x200], 'a');
  EXPECT_EQ(ram[0x201], 'b');
  // The read above used up both characters, so this one fails at once instead of waiting.
  EXPECT_EQ(sh.call(kReadC, 0).r0, kFail);
  sh.give_input("z");
  EXPECT_EQ(sh.call(kReadC, 0).r0, static_cast<std::uint32_t>('z'));
}

TEST_F(SemihostingTest, FilesWithoutARootAreRefused) {
  EXPECT_EQ(open("data.txt", 4), kFail);
  EXPECT_EQ(errno_now(), static_cast<std::uint32_t>(EACCES));
}

TEST_F(SemihostingTest, AFileBeneathTheRootIsWrittenReadAndMeasured) {
  std::string error;
  ASSERT_TRUE(sh.set_root((dir / "root").string(), error)) << error;
  const std::uint32_t h = open("sub/log.txt", 4);  // "w"
  ASSERT_NE(h, kFail);
  EXPECT_EQ(sh.call(kWrite, block(0x40, {h, put(0x20, "0123456789"), 10})).r0, 0u);
  EXPECT_EQ(sh.call(kClose, block(0x40, {h})).r0, 0u);
  // Read after the close, so the check does not depend on when written bytes reach the file.
  std::ifstream in(dir / "root" / "sub" / "log.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "0123456789");

  const std::uint32_t r = open("sub/log.txt", 0);
  ASSERT_NE(r, kFail);
  EXPECT_EQ(sh.call(kFlen, block(0x40, {r})).r0, 10u);
  EXPECT_EQ(sh.call(kIsTty, block(0x40, {r})).r0, 0u);
  EXPECT_EQ(sh.call(kSeek, block(0x40, {r, 7})).r0, 0u);
  // From position 7 of 10 only 3 bytes remain; 8 asked less 3 read leaves 5.
  EXPECT_EQ(sh.call(kRead, block(0x40, {r, kRam + 0x300, 8})).r0, 5u);  // 3 read
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&ram[0x300]), 3), "789");
  sh.call(kClose, block(0x40, {r}));
  EXPECT_EQ(sh.call(kClose, block(0x40, {r})).r0, kFail);  // closed already
  EXPECT_EQ(errno_now(), static_cast<std::uint32_t>(EBADF));

  const std::uint32_t from = put(0x500, "sub/log.txt"), to = put(0x520, "renamed");
  EXPECT_EQ(sh.call(kRename, block(0x40, {from, 11, to, 7})).r0, 0u);
  EXPECT_TRUE(fs::exists(dir / "root" / "renamed"));
  EXPECT_EQ(sh.call(kRemove, block(0x40, {to, 7})).r0, 0u);
  EXPECT_FALSE(fs::exists(dir / "root" / "renamed"));
}

TEST_F(SemihostingTest, NoNameLeadsOutOfTheRoot) {
  std::string error;
  ASSERT_TRUE(sh.set_root((dir / "root").string(), error)) << error;
  fs::create_symlink(dir / "outside", dir / "root" / "link");
  fs::create_symlink(dir / "outside" / "secret", dir / "root" / "secret-link");
  const std::string outside_abs = (dir / "outside" / "secret").string();
  // In turn: an absolute path, a leading "..", a climb that starts in a real subdirectory, a
  // linked directory and a linked file. Each is tried for reading and for writing.
  for (const std::string& name :
       {outside_abs, std::string("../outside/secret"), std::string("sub/../../outside/secret"),
        std::string("link/secret"), std::string("secret-link")}) {
    EXPECT_EQ(open(name, 0), kFail) << name;
    EXPECT_EQ(open(name, 4), kFail) << name;
  }
  // Neither removed nor renamed through a link.
  const std::uint32_t n = put(0x500, "link/secret");
  EXPECT_EQ(sh.call(kRemove, block(0x40, {n, 11})).r0, kFail);
  // The new name is a plain one within the root, so the refusal must come from the source.
  const std::uint32_t to = put(0x520, "stolen");
  EXPECT_EQ(sh.call(kRename, block(0x40, {n, 11, to, 6})).r0, kFail);
  EXPECT_TRUE(fs::exists(dir / "outside" / "secret"));
  EXPECT_FALSE(fs::exists(dir / "root" / "stolen"));
  // A name with a NUL in it, or none at all.
  EXPECT_EQ(open(std::string("ok\0../x", 7), 4), kFail);
  EXPECT_EQ(open("", 4), kFail);
}

TEST_F(SemihostingTest, TimeIsTheBoardsVirtualTime) {
  ns = 2'345'678'901;                      // 2.35 s
  // 2,345,678,901 ns is 234.57 centiseconds, cut down to 234. The time below likewise adds only 2
  // whole seconds to the epoch.
  EXPECT_EQ(sh.call(kClock, 0).r0, 234u);  // centiseconds
  sh.set_epoch(1'700'000'000);
  EXPECT_EQ(sh.call(kTime, 0).r0, 1'700'000'002u);
  EXPECT_EQ(sh.call(kTickFreq, 0).r0, 1'000'000'000u);
  // More than 32 bits, to show the tick count stored as two words, low one first.
  ns = 0x1'2345'6789;
  EXPECT_EQ(sh.call(kElapsed, kRam + 0x40).r0, 0u);
  EXPECT_EQ(word(0x40), 0x2345'6789u);
  EXPECT_EQ(word(0x44), 1u);
}

TEST_F(SemihostingTest, HeapInfoAndTheCommandLine) {
  // One step more indirect than the other calls: the block holds the address of the four-word
  // result, here 0x400.
  block(0x60, {kRam + 0x400});
  EXPECT_EQ(sh.call(kHeapInfo, kRam + 0x60).r0, 0u);
  EXPECT_EQ(word(0x400), 0x2000'1000u);
  EXPECT_EQ(word(0x404), 0x2000'8000u);
  EXPECT_EQ(word(0x408), 0x2000'C000u);
  EXPECT_EQ(word(0x40C), 0x2000'8000u);
  sh.set_command_line("image --fast");
  EXPECT_EQ(sh.call(kGetCmdline, block(0x40, {kRam + 0x600, 64})).r0, 0u);
  EXPECT_STREQ(reinterpret_cast<char*>(&ram[0x600]), "image --fast");
  // The call writes the length back over the 64 given as the buffer size; 12 does not count the
  // NUL.
  EXPECT_EQ(word(0x44), 12u);
  EXPECT_EQ(sh.call(kGetCmdline, block(0x40, {kRam + 0x600, 5})).r0, kFail);  // too small
}

TEST_F(SemihostingTest, ExitSaysHowTheRunEnded) {
  // Success needs both the reason kApplicationExit and code 0. The plain call carries no code, so
  // its code follows from the reason: 0 for an application exit, 1 for the run-time error.
  struct Case {
    std::uint32_t op;
    std::vector<std::uint32_t> args;  // empty: r1 is the reason itself
    std::uint32_t reason, code;
    bool success;
  } cases[] = {
      {kExit, {}, kApplicationExit, 0, true},
      {kExit, {}, kRunTimeErrorUnknown, 1, false},
      {kExitExtended, {kApplicationExit, 0}, kApplicationExit, 0, true},
      {kExitExtended, {kApplicationExit, 3}, kApplicationExit, 3, false},
      {kExitExtended, {0x20027, 0}, 0x20027, 0, false},
  };
  for (const Case& c : cases) {
    const std::uint32_t arg = c.args.empty() ? c.reason : block(0x40, c.args);
    const Semihosting::Result r = sh.call(c.op, arg);
    // Must stop the test here, as the lines below dereference the exit.
    ASSERT_TRUE(r.exit) << c.reason;
    EXPECT_EQ(r.exit->reason, c.reason);
    EXPECT_EQ(r.exit->code, c.code);
    EXPECT_EQ(r.exit->success(), c.success);
  }
  EXPECT_EQ(SemihostingExit({kApplicationExit, 3}).text(), "ApplicationExit, code 3");
}

TEST_F(SemihostingTest, AHostCommandAndUnknownCallsAreRefused) {
  const std::uint32_t cmd = put(0x20, "rm -rf /");
  EXPECT_EQ(sh.call(kSystem, block(0x40, {cmd, 8})).r0, kFail);
  EXPECT_EQ(errno_now(), static_cast<std::uint32_t>(EACCES));
  EXPECT_EQ(sh.call(0x99, 0).r0, kFail);
  EXPECT_EQ(errno_now(), static_cast<std::uint32_t>(ENOSYS));
  // A block outside memory.
  EXPECT_EQ(sh.call(kWrite, 0x1000'0000).r0, kFail);
}

TEST_F(SemihostingTest, TheFeaturesFileTellsExitExtended) {
  // Opens with no root set, since the name is a special one like ":tt". Its 5 bytes are the four
  // of "SHFB" and one byte of feature bits, where bit 0 stands for the extended exit.
  const std::uint32_t h = open(":semihosting-features", 0);
  ASSERT_NE(h, kFail);
  EXPECT_EQ(sh.call(kFlen, block(0x40, {h})).r0, 5u);
  EXPECT_EQ(sh.call(kRead, block(0x40, {h, kRam + 0x700, 5})).r0, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&ram[0x700]), 4), "SHFB");
  EXPECT_EQ(ram[0x704] & 1u, 1u);
}

}  // namespace
}  // namespace board
