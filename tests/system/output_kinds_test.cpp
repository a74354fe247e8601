// Outputs that are not regular files, as the real program meets them: a
// device node is written in place and stays a device, a FIFO's reader gets
// the bytes, and an output the run cannot write (a directory, a socket, a
// FIFO nobody reads) is refused before the run instead of after it. The
// device nodes are private ones made in the test's own directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace systest {
namespace {

namespace fs = std::filesystem;

const std::string kBoard = LARKSPUR_BOARD;
const std::string kElf = LARKSPUR_ELF;

class Workdir {
 public:
  explicit Workdir(const std::string& name) : dir_(temp_path("kinds-" + name)) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~Workdir() { fs::remove_all(dir_); }
  Workdir(const Workdir&) = delete;
  Workdir& operator=(const Workdir&) = delete;
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  // A character device node (major, minor); an empty string, with why,
  // where mknod is not permitted.
  std::string node(const std::string& name, unsigned major, unsigned minor,
                   std::string* why) const {
    if (::mknod(at(name).c_str(), S_IFCHR | 0666, makedev(major, minor)) == 0) return at(name);
    if (why != nullptr) *why = std::string("mknod not permitted here: ") + std::strerror(errno);
    return {};
  }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir_)) found.push_back(e.path().filename());
    std::sort(found.begin(), found.end());
    return found;
  }

 private:
  std::string dir_;
};

bool is_char_device(const std::string& path, unsigned major, unsigned minor) {
  struct stat st = {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
         st.st_rdev == makedev(major, minor);
}

// A private /dev/null takes the log, the register trace and the plot (which
// gnuplot writes by name) in place: each stays the device it was, nothing
// is left beside it, and the run holds.
TEST(OutputKinds, ANullDeviceStaysADevice) {
  Workdir w("null");
  std::string why;
  const std::string log = w.node("log-null", 1, 3, &why);
  if (log.empty()) GTEST_SKIP() << why;
  const std::string trace = w.node("trace-null", 1, 3, &why);
  const std::string plot = w.node("plot.png", 1, 3, &why);
  const Outcome o = run({kBoard, "--screen", "none", "--passes", "1", "--log", log,
                         "--trace-registers", "adc1", "--trace-file", trace, "--plot", plot, kElf});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  for (const std::string& node : {log, trace, plot})
    EXPECT_TRUE(is_char_device(node, 1, 3)) << node;
  EXPECT_EQ(w.names(), (std::vector<std::string>{"log-null", "plot.png", "trace-null"}));
}

// A private /dev/full: the VCD is lost, said in one line with the reason,
// and the run fails as for any output it could not write.
TEST(OutputKinds, AFullDeviceFailsTheRunWithOneLine) {
  Workdir w("full");
  std::string why;
  const std::string vcd = w.node("full", 1, 7, &why);
  if (vcd.empty()) GTEST_SKIP() << why;
  const Outcome o = run({kBoard, "--screen", "none", "--passes", "1", "--vcd", vcd, kElf});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "larkspur-board: " + vcd + ": write failed (No space left on device)\n");
  EXPECT_TRUE(is_char_device(vcd, 1, 7));
}

// A link to a device is written through, not replaced: the link stays, the
// device takes the bytes (a link to a file is still replaced, elsewhere).
TEST(OutputKinds, ALinkToADeviceIsWrittenThrough) {
  Workdir w("link");
  std::string why;
  const std::string full = w.node("full", 1, 7, &why);
  if (full.empty()) GTEST_SKIP() << why;
  fs::create_symlink("full", w.at("log"));
  const Outcome o = run({kBoard, "--screen", "none", "--passes", "1", "--log", w.at("log"), kElf});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "larkspur-board: " + w.at("log") + ": write failed (No space left on device)\n");
  EXPECT_TRUE(fs::is_symlink(w.at("log")));
  EXPECT_TRUE(is_char_device(full, 1, 7));
  EXPECT_EQ(w.names(), (std::vector<std::string>{"full", "log"}));
}

// The system's own links to a descriptor (/dev/stdout and the like lead
// through /proc/self/fd) are written through even to a regular file: the
// log arrives in the file standard output was sent to (for appending, as
// two writers of one file must).
TEST(OutputKinds, TheSystemsLinkToStandardOutputTakesTheLog) {
  Workdir w("stdout");
  const Outcome o = run({"/bin/sh", "-c",
                         "exec " + kBoard + " --screen none --passes 1 --log /proc/self/fd/1 " +
                             kElf + " >>" + w.at("out") + " 2>&1"});
  EXPECT_EQ(o.status, 0) << o.out;
  const std::string out = slurp(w.at("out"));
  EXPECT_NE(out.find("  0x3C W  cmd  0xAE  display off\n"), std::string::npos)
      << out.substr(0, 400);
}

// Reads a FIFO until its writer is done with it, on a thread of its own:
// opened without waiting, so that it is there when the program looks.
class FifoReader {
 public:
  explicit FifoReader(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    if (fd_ < 0) return;
    thread_ = std::thread([this] {
      // Until a writer has come and gone; 20 s at most.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      bool writer_seen = false;
      char buf[65536];
      while (std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) {
          got_.append(buf, static_cast<std::size_t>(n));
          writer_seen = true;
          continue;
        }
        if (n == 0 && writer_seen) break;
        if (n < 0 && errno == EAGAIN) writer_seen = true;
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, 50);
      }
    });
  }
  ~FifoReader() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;
  bool open() const { return fd_ >= 0; }
  std::string finish() {
    if (thread_.joinable()) thread_.join();
    return got_;
  }

 private:
  int fd_;
  std::string got_;
  std::thread thread_;
};

// The register trace through a FIFO is the trace a file gets, byte for
// byte, and the FIFO is still a FIFO.
TEST(OutputKinds, AFifosReaderGetsTheTrace) {
  Workdir w("fifo");
  ASSERT_EQ(::mkfifo(w.at("trace").c_str(), 0600), 0) << std::strerror(errno);
  const std::vector<std::string> args = {kBoard, "--screen",          "none", "--passes",
                                         "1",    "--trace-registers", "adc1", "--trace-file"};
  std::vector<std::string> to_file = args;
  to_file.insert(to_file.end(), {w.at("trace.txt"), kElf});
  const Outcome f = run(to_file);
  ASSERT_EQ(f.status, 0) << f.err;
  const std::string expected = slurp(w.at("trace.txt"));
  ASSERT_NE(expected.find("ADC1"), std::string::npos) << expected.substr(0, 200);

  FifoReader reader(w.at("trace"));
  ASSERT_TRUE(reader.open()) << std::strerror(errno);
  std::vector<std::string> to_fifo = args;
  to_fifo.insert(to_fifo.end(), {w.at("trace"), kElf});
  const Outcome o = run(to_fifo);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(reader.finish(), expected);
  struct stat st = {};
  ASSERT_EQ(::lstat(w.at("trace").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

std::string bind_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  return bound == 0 ? path : path + "-not-made";
}

// Outputs the run cannot write are refused before it: status 2, one line,
// no summary (nothing was run), and the path as it was.
struct Refused {
  const char* name;
  // Makes what the case needs in w; returns the arguments before the image.
  std::vector<std::string> (*setup)(const Workdir& w);
  const char* message;  // after "larkspur-board: "; "DIR" stands for the directory
};

void PrintTo(const Refused& c, std::ostream* os) {
  *os << c.name;
}

class RefusedOutputs : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedOutputs, BeforeTheRun) {
  Workdir w(GetParam().name);
  std::vector<std::string> argv = {kBoard, "--screen", "none", "--passes", "1"};
  const std::vector<std::string> extra = GetParam().setup(w);
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(kElf);
  const std::vector<std::string> before = w.names();
  const Outcome o = run(argv);
  std::string message = GetParam().message;
  message.replace(message.find("DIR"), 3, w.at(""));
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "larkspur-board: " + message + "\n");
  EXPECT_EQ(o.out, "") << "a summary: the run was made";
  EXPECT_EQ(w.names(), before);
}

INSTANTIATE_TEST_SUITE_P(
    OutputKinds, RefusedOutputs,
    ::testing::Values(
        Refused{"log_directory",
                [](const Workdir& w) {
                  fs::create_directory(w.at("d"));
                  return std::vector<std::string>{"--log", w.at("d")};
                },
                "--log: 'DIRd' is a directory, not a file"},
        Refused{"vcd_directory",
                [](const Workdir& w) {
                  fs::create_directory(w.at("d.vcd"));
                  return std::vector<std::string>{"--vcd", w.at("d.vcd")};
                },
                "--vcd: 'DIRd.vcd' is a directory, not a file"},
        // Written only when the run ends: refused before it all the same.
        Refused{"junit_directory",
                [](const Workdir& w) {
                  fs::create_directory(w.at("d.xml"));
                  return std::vector<std::string>{"--expect", "VOL*", "--junit", w.at("d.xml")};
                },
                "--junit: 'DIRd.xml' is a directory, not a file"},
        Refused{"plot_directory",
                [](const Workdir& w) {
                  fs::create_directory(w.at("d.png"));
                  return std::vector<std::string>{"--plot", w.at("d.png")};
                },
                "--plot: 'DIRd.png' is a directory, not a file"},
        Refused{"record_directory",
                [](const Workdir& w) {
                  fs::create_directory(w.at("d.csv"));
                  return std::vector<std::string>{"--record", w.at("d.csv")};
                },
                "--record: 'DIRd.csv' is a directory, not a file"},
        // Why it cannot be written, as the system says it: no directory.
        Refused{"log_missing_directory",
                [](const Workdir& w) {
                  return std::vector<std::string>{"--log", w.at("none/bus.log")};
                },
                "--log: 'DIRnone/bus.log' cannot be written: No such file or directory"},
        Refused{"vcd_missing_directory",
                [](const Workdir& w) {
                  return std::vector<std::string>{"--vcd", w.at("none/bus.vcd")};
                },
                "--vcd: 'DIRnone/bus.vcd' cannot be written: No such file or directory"},
        // Under a regular file: not a directory.
        Refused{"vcd_under_a_file",
                [](const Workdir& w) {
                  write_file(w.at("file"), "a file");
                  return std::vector<std::string>{"--vcd", w.at("file/bus.vcd")};
                },
                "--vcd: 'DIRfile/bus.vcd' cannot be written: Not a directory"},
        Refused{"plot_missing_directory",
                [](const Workdir& w) {
                  return std::vector<std::string>{"--plot", w.at("none/plot.png")};
                },
                "--plot: 'DIRnone/plot.png' cannot be written: No such file or directory"},
        Refused{"png_regular_file",
                [](const Workdir& w) {
                  write_file(w.at("png"), "a file");
                  return std::vector<std::string>{"--png", w.at("png")};
                },
                "--png: 'DIRpng' is not a directory"},
        Refused{"log_socket",
                [](const Workdir& w) {
                  return std::vector<std::string>{"--log", bind_socket(w.at("sock"))};
                },
                "--log: 'DIRsock' is a socket, which cannot be written"},
        // No reader: refused at once rather than waiting for one.
        Refused{"trace_fifo_without_reader",
                [](const Workdir& w) {
                  ::mkfifo(w.at("fifo").c_str(), 0600);
                  return std::vector<std::string>{"--trace-registers", "adc1", "--trace-file",
                                                  w.at("fifo")};
                },
                "--trace-file: 'DIRfifo' is a FIFO with no reader: start its reader first"},
        // A node read as the input is no output, device or not.
        Refused{"log_device_is_the_input",
                [](const Workdir& w) {
                  std::string node = w.node("null", 1, 3, nullptr);
                  if (node.empty()) {
                    // Without mknod, a FIFO stands for the node.
                    ::mkfifo(w.at("null").c_str(), 0600);
                    node = w.at("null");
                  }
                  return std::vector<std::string>{"--input", node, "--log", node};
                },
                "--log: 'DIRnull' is the --input file"}),
    [](const ::testing::TestParamInfo<Refused>& i) { return std::string(i.param.name); });

// --svd writes without a run, and so without the check before one: the
// file itself says why it cannot be written.
TEST(OutputKinds, AnSvdIntoAMissingDirectorySaysWhy) {
  Workdir w("svd");
  const std::string path = w.at("none/chip.svd");
  const Outcome o = run({kBoard, "--svd", path});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "larkspur-board: --svd: " + path + ": cannot be written: No such file or directory\n");
  EXPECT_TRUE(w.names().empty());
}

}  // namespace
}  // namespace systest
