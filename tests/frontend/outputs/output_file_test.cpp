// Where an output's bytes go for each kind of path: a new or regular file
// and a link get a temporary file renamed into place; a device node or a
// FIFO is written in place and stays what it was; a directory, a socket and
// a FIFO with no reader are refused at once. Device nodes are private ones
// made here (never the machine's own).
#include "frontend/outputs/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using outputs::OutputFile;

class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/larkspur-output-file-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr) << std::strerror(errno);
    dir_ = name;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  // A character device node of our own; false (the test skips) where
  // mknod is not permitted.
  bool make_node(const std::string& name, unsigned major, unsigned minor) {
    if (::mknod(at(name).c_str(), S_IFCHR | 0666, makedev(major, minor)) == 0) return true;
    skip_why_ = std::string("mknod not permitted here: ") + std::strerror(errno);
    return false;
  }
  // The names in the directory, so that a temporary file left behind shows.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir_)) found.push_back(e.path().filename());
    std::sort(found.begin(), found.end());
    return found;
  }

  std::string dir_;
  std::string skip_why_;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What stands at path, by lstat.
struct Node {
  mode_t type = 0;
  dev_t rdev = 0;
};
Node node_at(const std::string& path) {
  struct stat st = {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {static_cast<mode_t>(st.st_mode & S_IFMT), st.st_rdev};
}

// Reads a FIFO to its end on a thread of its own: opened (without waiting)
// before the writer, so that the writer finds its reader.
class FifoReader {
 public:
  explicit FifoReader(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
  ~FifoReader() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;
  bool open() const { return fd_ >= 0; }
  // Once a writer has the FIFO open: reads, waiting, until every writer
  // has closed it.
  void start() {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    thread_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  std::string finish() {
    if (thread_.joinable()) thread_.join();
    return got_;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::thread thread_;
  std::string got_;
};

TEST_F(OutputFileTest, ANullDeviceIsWrittenInPlaceAndStaysADevice) {
  if (!make_node("null", 1, 3)) GTEST_SKIP() << skip_why_;
  OutputFile out(at("null"));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(out.in_place());
  // gnuplot, which opens its output by name, writes the device itself.
  EXPECT_EQ(out.temp_path(), at("null"));
  out.stream() << std::string(100000, 'x');
  ASSERT_TRUE(out.commit()) << out.error();
  const Node n = node_at(at("null"));
  EXPECT_EQ(n.type, S_IFCHR);
  EXPECT_EQ(n.rdev, makedev(1, 3));
  EXPECT_EQ(names(), std::vector<std::string>{"null"}) << "a temporary file was left beside it";
}

TEST_F(OutputFileTest, AFullDeviceFailsTheCommitWithItsReason) {
  if (!make_node("full", 1, 7)) GTEST_SKIP() << skip_why_;
  OutputFile out(at("full"));
  ASSERT_TRUE(out.ok()) << out.error();
  out.stream() << "$version larkspur-board $end\n";
  EXPECT_FALSE(out.commit());
  EXPECT_EQ(out.error(), at("full") + ": write failed (No space left on device)");
  const Node n = node_at(at("full"));
  EXPECT_EQ(n.type, S_IFCHR);
  EXPECT_EQ(n.rdev, makedev(1, 7));
}

// Not committed, a device or FIFO is left where it is: discard() and the
// destructor remove only a temporary file of ours.
TEST_F(OutputFileTest, DiscardedADeviceOrFifoStaysWhereItIs) {
  if (!make_node("null", 1, 3)) GTEST_SKIP() << skip_why_;
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  {
    OutputFile dropped(at("null"));
    ASSERT_TRUE(dropped.ok()) << dropped.error();
    dropped.stream() << "partial";
  }
  OutputFile discarded(at("null"));
  ASSERT_TRUE(discarded.ok()) << discarded.error();
  discarded.discard();
  FifoReader reader(at("fifo"));
  ASSERT_TRUE(reader.open());
  {
    OutputFile fifo(at("fifo"));
    ASSERT_TRUE(fifo.ok()) << fifo.error();
  }
  EXPECT_EQ(node_at(at("null")).type, S_IFCHR);
  EXPECT_EQ(node_at(at("null")).rdev, makedev(1, 3));
  EXPECT_EQ(node_at(at("fifo")).type, S_IFIFO);
  EXPECT_EQ(names(), (std::vector<std::string>{"fifo", "null"}));
}

// More than a pipe holds: the writer waits for its reader as any writer
// does, and the reader gets every byte and then the end.
TEST_F(OutputFileTest, AFifoWithItsReaderGetsTheBytes) {
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  FifoReader reader(at("fifo"));
  ASSERT_TRUE(reader.open());
  std::string bytes;
  for (int i = 0; i < 50000; ++i) bytes += std::to_string(i) + "\n";
  OutputFile out(at("fifo"));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(out.in_place());
  reader.start();
  out.stream() << bytes;
  ASSERT_TRUE(out.commit()) << out.error();
  EXPECT_EQ(reader.finish(), bytes);
  EXPECT_EQ(node_at(at("fifo")).type, S_IFIFO);
  EXPECT_EQ(names(), std::vector<std::string>{"fifo"});
}

TEST_F(OutputFileTest, AFifoWithNoReaderIsRefusedAtOnce) {
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  const OutputFile out(at("fifo"));
  EXPECT_FALSE(out.ok());
  EXPECT_EQ(out.error(), at("fifo") + ": is a FIFO with no reader: start its reader first");
  EXPECT_EQ(OutputFile::claim(at("fifo")), "is a FIFO with no reader: start its reader first");
  EXPECT_EQ(names(), std::vector<std::string>{"fifo"});
}

// The FIFO claimed before a run is the one written after it: its reader
// sees a writer throughout, and the end only once the output is committed.
TEST_F(OutputFileTest, AClaimedFifoIsHeldForItsWriter) {
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  FifoReader reader(at("fifo"));
  ASSERT_TRUE(reader.open());
  ASSERT_EQ(OutputFile::claim(at("fifo")), "");
  char c = 0;
  // A writer holds it: no data yet rather than the end.
  EXPECT_EQ(::read(reader.fd(), &c, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  OutputFile out(at("fifo"));
  ASSERT_TRUE(out.ok()) << out.error();
  out.stream() << "abc";
  ASSERT_TRUE(out.commit()) << out.error();
  char buf[8];
  EXPECT_EQ(::read(reader.fd(), buf, sizeof buf), 3);
  // No other descriptor left open on it: the end.
  EXPECT_EQ(::read(reader.fd(), buf, sizeof buf), 0);
}

// What each kind of path gets, before a run (claim) and when opened.
struct Kind {
  const char* name;
  // Makes the path in dir; returns it.
  std::string (*make)(const std::string& dir);
  const char* claim;  // what claim() says: "" when it can be an output
};

void PrintTo(const Kind& k, std::ostream* os) {
  *os << k.name;
}

class PathKinds : public OutputFileTest, public ::testing::WithParamInterface<Kind> {};

std::string unix_socket(const std::string& dir) {
  const std::string path = dir + "/sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  return bound == 0 ? path : dir + "/no-socket-made";
}

TEST_P(PathKinds, AreClaimedOrRefused) {
  const std::string path = GetParam().make(dir_);
  const std::vector<std::string> before = names();
  EXPECT_EQ(OutputFile::claim(path), GetParam().claim);
  OutputFile out(path);
  if (std::string(GetParam().claim).empty()) {
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_FALSE(out.in_place());
    out.stream() << "written";
    ASSERT_TRUE(out.commit()) << out.error();
    EXPECT_EQ(node_at(path).type, S_IFREG);
    EXPECT_EQ(slurp(path), "written");
    if (fs::exists(dir_ + "/target")) {
      EXPECT_EQ(slurp(dir_ + "/target"), "keep");
    }
  } else {
    EXPECT_FALSE(out.ok());
    EXPECT_EQ(out.error(), path + ": " + GetParam().claim);
    out.discard();
    // Nothing made or removed.
    EXPECT_EQ(names(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, PathKinds,
    ::testing::Values(Kind{"new_file", [](const std::string& d) { return d + "/new.vcd"; }, ""},
                      Kind{"regular_file",
                           [](const std::string& d) {
                             std::ofstream(d + "/old.vcd") << "earlier run";
                             return d + "/old.vcd";
                           },
                           ""},
                      // Replaced, not followed: the file it points at is kept.
                      Kind{"symlink",
                           [](const std::string& d) {
                             std::ofstream(d + "/target") << "keep";
                             fs::create_symlink(d + "/target", d + "/link.vcd");
                             return d + "/link.vcd";
                           },
                           ""},
                      Kind{"directory",
                           [](const std::string& d) {
                             fs::create_directory(d + "/sub");
                             return d + "/sub";
                           },
                           "is a directory, not a file"},
                      Kind{"socket", unix_socket, "is a socket, which cannot be written"},
                      Kind{"missing_directory",
                           [](const std::string& d) { return d + "/none/x.vcd"; },
                           "cannot be written: No such file or directory"}),
    [](const ::testing::TestParamInfo<Kind>& i) { return std::string(i.param.name); });

}  // namespace
