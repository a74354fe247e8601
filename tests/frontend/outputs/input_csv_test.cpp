/*
 * Checks how CSV text becomes a series of time and voltage points, and how a path is read before
 * that parsing. The text cases sit in two tables, one with the points expected and one with the
 * exact error line. The path cases make temporary files or FIFOs, named by process id so that
 * parallel runs do not collide, and compare the result or the refusal. A FIFO needs a second
 * thread to write while the test reads, and that thread must finish before its FIFO is removed.
 */
#include "frontend/outputs/input_csv.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/param_name.h"

namespace outputs {
namespace {

struct Good {
  const char* what;
  const char* text;
  std::vector<std::pair<double, double>> points;
};

// GoogleTest finds this by argument lookup when it prints a parameter. PrintToString escapes line
// ends, so a case stays on one line.
void PrintTo(const Good& c, std::ostream* os) {
  *os << ::testing::PrintToString(std::string(c.text)) << " ->";
  for (const auto& [seconds, volts] : c.points) *os << " (" << seconds << " s, " << volts << " V)";
}

class InputCsvAccepts : public ::testing::TestWithParam<Good> {};

TEST_P(InputCsvAccepts, Points) {
  const InputSeries f = parse_input_csv(GetParam().text, "in.csv");
  ASSERT_TRUE(f.ok()) << GetParam().what << ": " << f.error();
  std::vector<std::pair<double, double>> got;
  for (const auto& p : *f) got.emplace_back(p.seconds, p.value);
  // Doubles are compared exactly: the parser must give the same value as the literal, so 1e2 has
  // to equal 100.
  EXPECT_EQ(got, GetParam().points) << GetParam().what;
}

// Two points at 5 s are kept in file order, which makes a step; time may stand still but not go
// back. In the CRLF case the comment and the blank line yield no point, and 1e2,0.25 becomes {100,
// 0.25}.
INSTANTIATE_TEST_SUITE_P(
    Files, InputCsvAccepts,
    ::testing::Values(
        Good{"plain", "0,1.5\n206,12.65\n", {{0, 1.5}, {206, 12.65}}},
        Good{"header", "seconds,volts\n0,0\n", {{0, 0}}},
        Good{"header with comment before", "# from the bench\ntime , volts\n0,25.3\n", {{0, 25.3}}},
        Good{"comments, blanks, spaces, CRLF",
             "  0 , 3.3  # start\r\n\r\n\t# a note\n 1e2,0.25\r\n",
             {{0, 3.3}, {100, 0.25}}},
        Good{"equal times step at once", "0,1\n5,2\n5,3\n", {{0, 1}, {5, 2}, {5, 3}}},
        Good{"no final newline", "0.5,10", {{0.5, 10}}},
        Good{"first point later than zero", "3,4\n", {{3, 4}}},
        Good{"far time within the clock", "0,1\n9.3e6,2\n", {{0, 1}, {9.3e6, 2}}}),
    [](const auto& info) { return testnames::param_name(info.param.what); });

struct Bad {
  const char* what;
  const char* text;
  const char* error;
};

void PrintTo(const Bad& c, std::ostream* os) {
  *os << ::testing::PrintToString(std::string(c.text)) << " -> \"" << c.error << '"';
}

class InputCsvRejects : public ::testing::TestWithParam<Bad> {};

TEST_P(InputCsvRejects, WithLineAndProblem) {
  const InputSeries f = parse_input_csv(GetParam().text, "in.csv");
  EXPECT_FALSE(f.ok()) << GetParam().what;
  EXPECT_THROW((void)f.value(), std::bad_optional_access) << "a refused file gives no points";
  EXPECT_EQ(f.error(), GetParam().error) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Files, InputCsvRejects,
    ::testing::Values(
        Bad{"empty", "", "in.csv: no data points"},
        Bad{"only comments and header", "# x\nseconds,volts\n\n", "in.csv: no data points"},
        Bad{"one field", "0,1\n2\n", "in.csv:2: expected 2 fields (seconds,volts), found 1"},
        Bad{"three fields", "0,1,2\n", "in.csv:1: expected 2 fields (seconds,volts), found 3"},
        Bad{"header not first", "0,1\nseconds,volts\n", "in.csv:2: time 'seconds' is not a number"},
        Bad{"bad volts", "0,1\n1,abc\n", "in.csv:2: volts 'abc' is not a number"},
        Bad{"trailing junk", "0,1.5V\n", "in.csv:1: volts '1.5V' is not a number"},
        Bad{"empty field", "0,\n", "in.csv:1: volts '' is not a number"},
        Bad{"infinite", "0,1\ninf,2\n", "in.csv:2: time 'inf' is not a number"},
        Bad{"nan", "0,nan\n", "in.csv:1: volts 'nan' is not a number"},
        Bad{"semicolon", "0;1\n", "in.csv:1: expected 2 fields (seconds,volts), found 1"},
        Bad{"negative time", "-1,2\n", "in.csv:1: time -1 s is negative"},
        Bad{"time goes back", "0,1\n\n# c\n5,2\n4.5,3\n",
            "in.csv:5: time 4.5 s is before the previous point's 5 s"},
        Bad{"too many volts", "0,25.31\n",
            "in.csv:1: volts 25.31 outside the input range 0-25.3 V"},
        Bad{"negative volts", "0,1\n1,-0.1\n",
            "in.csv:2: volts -0.1 outside the input range 0-25.3 V"},
        // Once moved to 9.2e6 s without a word.
        Bad{"time beyond the clock", "0,1\n2e7,2\n",
            "in.csv:2: time 2e+07 s is beyond the 1.8e+07 s the board's clock holds"},
        // A quoted field is cut, and control bytes are shown as codes.
        Bad{"long field", "0,1\n1,abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN\n",
            "in.csv:2: volts 'abcdefghijklmnopqrstuvwxyzABCDEF' (40 bytes, cut) is not a number"},
        Bad{"escape in a field", "0,\x1b[2J\n", "in.csv:1: volts '\\x1B[2J' is not a number"},
        Bad{"many fields", "0,1,,,,,,,,\n",
            "in.csv:1: expected 2 fields (seconds,volts), found 10"}),
    [](const auto& info) { return testnames::param_name(info.param.what); });

TEST(InputCsvFile, MissingFileIsNamed) {
  const InputSeries f = read_input_csv("/nonexistent/volts.csv");
  EXPECT_EQ(f.error(), "/nonexistent/volts.csv: cannot read: No such file or directory");
}

// On Linux a directory can be opened for reading and fails only at the read, so it gets a message
// of its own.
TEST(InputCsvFile, DirectoryIsRefused) {
  const InputSeries f = read_input_csv("/");
  EXPECT_EQ(f.error(), "/: is a directory");
}

TEST(InputCsvFile, ReadsAFileAndNamesItInErrors) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("larkspur_input_" + std::to_string(::getpid()) + ".csv"))
                               .string();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(path) << "seconds,volts\n0,3.3\n206,bad\n";
  const InputSeries f = read_input_csv(path);
  std::remove(path.c_str());
  EXPECT_EQ(f.error(), path + ":3: volts 'bad' is not a number");
}

std::string temp_csv(const std::string& name) {
  return (std::filesystem::temp_directory_path() /
          ("larkspur_input_" + std::to_string(::getpid()) + "_" + name))
      .string();
}

// A device would be read until memory runs out: only regular files and
// pipes are read, and not beyond a cap.
TEST(InputCsvFile, OnlyARegularFileOfSaneSizeIsRead) {
  EXPECT_EQ(read_input_csv("/dev/zero").error(),
            "/dev/zero: is a character device, not a regular file");
  const std::string big = temp_csv("big.csv");
  std::ofstream(big) << "0,1\n";
  // Grows the file to one byte past the cap without writing 16 MiB of data.
  std::filesystem::resize_file(big, kMaxInputFileBytes + 1);
  EXPECT_EQ(read_input_csv(big).error(), big + ": larger than 16 MiB, refused");
  std::remove(big.c_str());
}

// Writes `text` into the FIFO at `path` from a thread of its own, opening
// it once the reader has (the reader waits for its writer); a reader that closes early
// ends the writing (EPIPE, SIGPIPE ignored meanwhile).
class FifoWriter {
 public:
  FifoWriter(const std::string& path, std::string text) : path_(path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_);
    // Started last: the thread uses path_, and SIGPIPE must be ignored before its first write.
    thread_ = std::thread([this, text = std::move(text)] {
      // Non-blocking, the open fails until a reader has it open: bounded,
      // so a reader that never comes cannot hang the test.
      int fd = -1;
      // 500 tries 10 ms apart give the reader about 5 s.
      for (int tries = 0; fd < 0 && tries < 500; ++tries) {
        fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (fd < 0) return;
      ::fcntl(fd, F_SETFL, 0);
      // Blocking again from here, so a full pipe makes the write wait rather than fail. A write
      // may take less than asked, hence the running offset: 188904 bytes go out as 65536, 65536
      // and 57832 if each write is complete.
      for (std::size_t at = 0; at < text.size();) {
        const ssize_t n =
            ::write(fd, text.data() + at, std::min<std::size_t>(65536, text.size() - at));
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  ~FifoWriter() {
    // Joined first: restoring SIGPIPE while the thread still writes could end the process, and the
    // thread uses path_.
    thread_.join();
    ::sigaction(SIGPIPE, &old_, nullptr);
    std::remove(path_.c_str());
  }
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

 private:
  std::string path_;
  struct sigaction old_ = {};
  std::thread thread_;
};

// A series made on the fly (--input <(generate), a FIFO): read to the
// writer's end, even when the writer opens it after the reader, in pieces
// larger than one pipe buffer.
TEST(InputCsvFile, APipeIsReadToItsEnd) {
  std::string text = "seconds,volts\n";
  for (int i = 0; i < 20000; ++i) text += std::to_string(i) + ",1.5\n";
  // 65536 bytes is the usual capacity of a Linux pipe; the text must exceed it, or one filling
  // would do.
  ASSERT_GT(text.size(), 65536u);
  const std::string fifo = temp_csv("fifo.csv");
  const FifoWriter writer(fifo, text);
  const InputSeries f = read_input_csv(fifo);
  ASSERT_TRUE(f) << f.error();
  ASSERT_EQ(f->size(), 20000u);
  EXPECT_EQ(f->back().seconds, 19999);
  EXPECT_EQ(f->back().value, 1.5);
}

// A pipe has no size to refuse it by: it is read up to the cap and no more.
TEST(InputCsvFile, APipeBeyondTheCapIsRefused) {
  const std::string fifo = temp_csv("big-fifo.csv");
  // 4096 bytes past the cap. When the reader stops and closes, a write still waiting fails and the
  // thread ends.
  const FifoWriter writer(fifo, std::string(kMaxInputFileBytes + 4096, '0'));
  EXPECT_EQ(read_input_csv(fifo).error(), fifo + ": larger than 16 MiB, refused");
}

// A 10 MB field once came back in a 10 MB error line.
TEST(InputCsvFile, AHugeFieldIsCutInTheMessage) {
  const std::string path = temp_csv("field.csv");
  // 10 << 20 is 10485760, the byte count in the message.
  std::ofstream(path) << "0,1\n1," << std::string(10 << 20, 'x') << "\n";
  const InputSeries f = read_input_csv(path);
  std::remove(path.c_str());
  EXPECT_EQ(f.error(), path + ":2: volts '" + std::string(32, 'x') +
                           "' (10485760 bytes, cut) is not a number");
}

TEST(InputCsv, NulByteInsideALineIsReportedAsBinary) {
  // The length is given because the constructor from a plain literal would stop at the NUL,
  // leaving 6 of the 8 bytes.
  const std::string text("0,1\n1,\0\n", 8);
  const InputSeries f = parse_input_csv(text, "in.csv");
  EXPECT_EQ(f.error(), "in.csv:2: binary data, not a CSV text");
}

}  // namespace
}  // namespace outputs
