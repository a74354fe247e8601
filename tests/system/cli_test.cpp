// larkspur-board as a user or a script runs it: the text screen, the
// readings of several passes, and every error case.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "tests/support/image_tables.h"
#include "tests/support/param_name.h"
#include "tests/support/screen.h"

namespace systest {
namespace {

const std::string kBoard = LARKSPUR_BOARD;
const std::string kElf = LARKSPUR_ELF;

int count_lines(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

struct ScreenCase {
  int raw;
  const char* line;  // the reading line as a person reads it
};

void PrintTo(const ScreenCase& c, std::ostream* os) {
  *os << c.raw << " -> \"" << c.line << '"';
}

class TextScreen : public ::testing::TestWithParam<ScreenCase> {};

// The reading line for a given averaged raw value, as the firmware's
// conversion defines it (double steps, narrowed to float, split, the
// fraction scaled in single precision).
TEST_P(TextScreen, ShowsTitleAndReading) {
  const support::Tables tables = support::read_tables(kElf);
  const Outcome o =
      run({kBoard, "--raw", std::to_string(GetParam().raw), "--screen", "text", kElf});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string expected = support::pass_screen(tables, GetParam().line).text();
  EXPECT_EQ(count_lines(o.out), 64);
  EXPECT_TRUE(o.out == expected) << support::screen_diff(expected, o.out);
  // The summary goes to standard error in this mode.
  EXPECT_NE(o.err.find(std::string("reading ") + (GetParam().line + 5)), std::string::npos)
      << o.err;
}

INSTANTIATE_TEST_SUITE_P(
    Readings, TextScreen,
    ::testing::Values(ScreenCase{0, "VOL: 00.000000 V"}, ScreenCase{1, "VOL: 00.006176 V"},
                      ScreenCase{91, "VOL: 00.562085 V"}, ScreenCase{585, "VOL: 03.613403 V"},
                      ScreenCase{1619, "VOL: 10.000170 V"}, ScreenCase{2048, "VOL: 12.649999 V"},
                      ScreenCase{4095, "VOL: 25.293823 V"}),
    [](const auto& info) { return "raw" + std::to_string(info.param.raw); });

// The panel after a pass at half scale, written out as it looks: the title
// (the logo and "VOLT" on pages 0-1) and the reading on page 3, each one
// column right of where it is positioned. Pages 4-7 stay dark.
constexpr const char* kHalfScaleScreenTop = R"(
............................######..............................................................................................
..........................##......##....###.......###......#######.......###............#############...........................
.........................#....##....#...###.......###....###########.....###............#############...........................
........................#.....##.....#...###.....###.....####...####.....###............#############...........................
........................#............#...###.....###....###.......###....###.................###................................
.......................#..#........#..#..###.....###....###.......###....###.................###................................
.......................#..........#...#...###...###.....###.......###....###.................###................................
.......................#.........#....#...###...###.....###.......###....###.................###................................
.......................#........#.....#...###...###.....###.......###....###.................###................................
.......................#.....####.....#....###.###......###.......###....###.................###................................
.......................#.....###......#....###.###......###.......###....###.................###................................
........................#....###.....#.....###.###......###.......###....###.................###................................
........................#............#......#####........####...####.....###########.........###................................
.........................#..........#.......#####........###########.....###########.........###................................
..........................##......##.........###...........#######.......###########.........###................................
............................######..............................................................................................
................................................................................................................................
................................................................................................................................
................................................................................................................................
................................................................................................................................
................................................................................................................................
................................................................................................................................
................................................................................................................................
................................................................................................................................
..#...#..###..#...................#....###..........##.....#...###...###...###...###........#...#...............................
..#...#.#...#.#......##..........##...#...#........#......##..#...#.#...#.#...#.#...#.......#...#...............................
..#...#.#...#.#......##...........#.......#.......#......#.#..#...#.#...#.#...#.#...#.......#...#...............................
..#...#.#...#.#...................#......#........####..#..#...####..####..####..####.......#...#...............................
..#...#.#...#.#......##...........#.....#.........#...#.#####.....#.....#.....#.....#.......#...#...............................
...#.#..#...#.#......##...........#....#.....##...#...#....#.....#.....#.....#.....#.........#.#................................
....#....###..#####..............###..#####..##....###.....#...##....##....##....##...........#.................................
................................................................................................................................
)";

TEST(TextScreen, HalfScaleLooksAsDrawnHere) {
  const Outcome o = run({kBoard, "--raw", "2048", "--screen", "text", kElf});
  ASSERT_EQ(o.status, 0) << o.err;
  std::string expected = std::string(kHalfScaleScreenTop).substr(1);  // the literal's first '\n'
  for (int row = 32; row < 64; ++row) expected += std::string(128, '.') + "\n";
  EXPECT_TRUE(o.out == expected) << support::screen_diff(expected, o.out);
}

// --svd writes the chip's description and nothing else: the file the build
// leaves beside the image, refused with an image, a failed write reported.
TEST(Cli, SvdWritesTheChipsDescription) {
  const std::string path = temp_path("chip.svd");
  const Outcome o = run({kBoard, "--svd", path});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  const std::string svd = slurp(path);
  EXPECT_NE(svd.find("<name>ADC1</name>"), std::string::npos);
  EXPECT_EQ(svd, slurp(std::string(LARKSPUR_BUILD_DIR) + "/firmware/larkspur.svd"));
  std::filesystem::remove(path);

  const Outcome with_image = run({kBoard, "--svd", path, kElf});
  EXPECT_EQ(with_image.status, 2);
  EXPECT_EQ(with_image.err, "larkspur-board: --svd describes the chip and takes no IMAGE\n");
  EXPECT_FALSE(std::filesystem::exists(path));

  const Outcome unwritable = run({kBoard, "--svd", "/nonexistent-dir/chip.svd"});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_NE(unwritable.err.find("--svd: "), std::string::npos) << unwritable.err;
}

TEST(Cli, DefaultInputIsMidScale) {
  const Outcome o = run({kBoard, "--screen", "none", kElf});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("reading 12.649999 V"), std::string::npos) << o.out;
}

TEST(Cli, TermScreenShowsFourFramedPhasesPerPass) {
  const Outcome o = run({kBoard, "--raw", "2048", kElf});
  ASSERT_EQ(o.status, 0) << o.err;
  for (const char* phase : {"pass 1 \u00B7 dark \u00B7 ", "pass 1 \u00B7 title \u00B7 ",
                            "pass 1 \u00B7 label \u00B7 ", "pass 1 \u00B7 reading \u00B7 "}) {
    EXPECT_NE(o.out.find(phase), std::string::npos) << phase;
  }
  // Four frames of 18 lines, then the summary.
  EXPECT_EQ(o.out.find("pass 2 \u00B7"), std::string::npos);
  EXPECT_GE(count_lines(o.out), 4 * 18);
  EXPECT_NE(o.out.find("Summary: 1 pass, "), std::string::npos);
}

// Three passes with the input stepping between them: each pass shows the
// value sampled at its own start (about 0.1 s, 206.2 s and 412.3 s).
TEST(Cli, EachPassShowsItsOwnReading) {
  const std::string csv = temp_path("steps.csv");
  std::ofstream(csv) << "seconds,volts\n0,3.614\n100,10.001\n300,12.65\n";
  const Outcome o = run({kBoard, "--input", csv, "--passes", "3", "--screen", "none", kElf});
  std::remove(csv.c_str());
  ASSERT_EQ(o.status, 0) << o.err;
  const std::regex pass(R"(pass (\d)\s+(\d+) transactions.*reading (\S+ V))");
  std::vector<std::string> readings;
  std::vector<int> transactions;
  for (std::sregex_iterator it(o.out.begin(), o.out.end(), pass), end; it != end; ++it) {
    readings.push_back((*it)[3]);
    transactions.push_back(std::stoi((*it)[2]));
  }
  EXPECT_EQ(readings, (std::vector<std::string>{"03.613403 V", "10.000170 V", "12.649999 V"}))
      << o.out;
  // Each pass draws 1048 + 190 + 144 single-byte transactions.
  EXPECT_EQ(transactions, (std::vector<int>{1382, 1382, 1382})) << o.out;
  EXPECT_NE(o.out.find("Summary: 3 passes"), std::string::npos) << o.out;
}

// A series made on the fly comes through a pipe: process substitution, and
// standard input as /dev/stdin. Read to its end, it is the same series as
// from a file (the readings of EachPassShowsItsOwnReading).
TEST(Cli, InputFromAPipe) {
  const std::string series = "printf 'seconds,volts\\n0,3.614\\n100,10.001\\n'";
  const std::string board = "'" + kBoard + "' --passes 2 --screen none '" + kElf + "'";
  for (const std::string& command :
       {board + " --input <(" + series + ")", series + " | " + board + " --input /dev/stdin"}) {
    SCOPED_TRACE(command);
    const Outcome o = run({"/bin/bash", "-c", command});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::regex pass(R"(pass \d\s+\d+ transactions.*reading (\S+ V))");
    std::vector<std::string> readings;
    for (std::sregex_iterator it(o.out.begin(), o.out.end(), pass), end; it != end; ++it) {
      readings.push_back((*it)[1]);
    }
    EXPECT_EQ(readings, (std::vector<std::string>{"03.613403 V", "10.000170 V"})) << o.out;
  }
}

// A panel that does not answer for the first second: the first pass shows
// nothing readable, the second (after the firmware initialises the panel
// again) the reading.
TEST(Cli, FaultWindowFromTheCommandLine) {
  const Outcome o =
      run({kBoard, "--fault", "panel-absent@0-1", "--passes", "2", "--screen", "none", kElf});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::regex pass(
      R"(pass (\d)\s+\d+ transactions[^\n]*?(\(\d+ not acknowledged\))?  reading ([^\n]+))");
  std::vector<std::string> nacks, readings;
  for (std::sregex_iterator it(o.out.begin(), o.out.end(), pass), end; it != end; ++it) {
    nacks.push_back((*it)[2]);
    readings.push_back((*it)[3]);
  }
  ASSERT_EQ(readings.size(), 2u) << o.out;
  EXPECT_EQ(readings[0], "(none readable)");
  EXPECT_FALSE(nacks[0].empty()) << o.out;
  EXPECT_EQ(readings[1], "12.649999 V");
  EXPECT_TRUE(nacks[1].empty()) << o.out;
}

TEST(Cli, PngPerPhase) {
  const std::string dir = temp_path("png");
  const Outcome o = run({kBoard, "--png", dir, "--screen", "none", kElf});
  ASSERT_EQ(o.status, 0) << o.err;
  for (const char* name :
       {"pass1-1-dark.png", "pass1-2-title.png", "pass1-3-label.png", "pass1-4-reading.png"}) {
    std::ifstream f(dir + "/" + name, std::ios::binary);
    char sig[8] = {};
    f.read(sig, 8);
    EXPECT_EQ(std::string(sig, 8), "\x89PNG\r\n\x1a\n") << name;
    std::remove((dir + "/" + name).c_str());
  }
  ::rmdir(dir.c_str());
}

// The chunks of a PNG file, read here byte by byte: the size from IHDR and
// every tEXt chunk as keyword -> text.
struct PngChunks {
  bool signature = false;
  std::uint32_t width = 0, height = 0;
  std::map<std::string, std::string> text;
};

PngChunks read_png_chunks(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  const std::string d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  PngChunks c;
  c.signature = d.rfind("\x89PNG\r\n\x1a\n", 0) == 0;
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(d[at + i]);
    return v;
  };
  for (std::size_t at = 8; c.signature && at + 12 <= d.size();) {
    const std::uint32_t length = be32(at);
    const std::string type = d.substr(at + 4, 4);
    if (at + 12 + length > d.size()) break;
    const std::string data = d.substr(at + 8, length);
    if (type == "IHDR" && length >= 8) {
      c.width = be32(at + 8);
      c.height = be32(at + 12);
    } else if (type == "tEXt") {
      const std::size_t nul = data.find('\0');
      c.text[data.substr(0, nul)] = nul == std::string::npos ? "" : data.substr(nul + 1);
    }
    at += 12 + length;
  }
  return c;
}

// Each PNG says which pass, phase, time and input it shows; the scale sets
// the size: 128 x 64 panel pixels times the scale, and 8 pixels of glass
// around them.
TEST(Cli, PngCarriesItsPassPhaseTimeAndInput) {
  const std::string dir = temp_path("png-text");
  const Outcome o = run({kBoard, "--volts", "3.3", "--passes", "2", "--png", dir, "--png-scale",
                         "2", "--screen", "none", kElf});
  ASSERT_EQ(o.status, 0) << o.err;
  // 3.3 V through the 115/15 divider: floor(3.3 * 15 / 115 / 3.3 * 4096) = 534.
  const std::string input = "3.3 V at the input (code 534)";
  struct Expected {
    const char* file;
    const char* pass;
    const char* phase;
    double seconds;  // roughly: the phase's DelayS begins after the waits before it
  };
  for (const Expected& e : {Expected{"pass1-1-dark.png", "1", "dark", 0.25},
                            Expected{"pass1-4-reading.png", "1", "reading", 6.25},
                            Expected{"pass2-2-title.png", "2", "title", 208.3}}) {
    PngChunks c = read_png_chunks(dir + "/" + e.file);
    EXPECT_TRUE(c.signature) << e.file;
    EXPECT_EQ(c.width, 128u * 2 + 16) << e.file;
    EXPECT_EQ(c.height, 64u * 2 + 16) << e.file;
    EXPECT_EQ(c.text["Pass"], e.pass) << e.file;
    EXPECT_EQ(c.text["Phase"], e.phase) << e.file;
    EXPECT_EQ(c.text["Input"], input) << e.file;
    EXPECT_EQ(c.text["Software"], "larkspur-board") << e.file;
    const std::string t = c.text["Virtual time"];
    ASSERT_TRUE(std::regex_match(t, std::regex(R"(\d+\.\d{6} s)"))) << e.file << ": " << t;
    EXPECT_NEAR(std::stod(t), e.seconds, 0.25) << e.file;
  }
  std::filesystem::remove_all(dir);
}

// A run of alike passes at one input: the terminal shows each phase once and
// the summary one line for the passes; --verbose shows every phase of every
// pass and a line per pass.
TEST(Cli, AlikePassesAreShownOnce) {
  const Outcome brief = run({kBoard, "--passes", "5", kElf});
  ASSERT_EQ(brief.status, 0) << brief.err;
  const std::regex frame("\u250C\u2500 pass (\\d+) \u00B7 (\\w+) \u00B7");
  auto frames = [&](const std::string& out) {
    std::vector<std::string> seen;
    for (std::sregex_iterator it(out.begin(), out.end(), frame), end; it != end; ++it) {
      seen.push_back((*it)[1].str() + " " + (*it)[2].str());
    }
    return seen;
  };
  EXPECT_EQ(frames(brief.out),
            (std::vector<std::string>{"1 dark", "1 title", "1 label", "1 reading"}));
  EXPECT_NE(brief.out.find("\n  passes 1-5 "), std::string::npos) << brief.out;
  EXPECT_EQ(brief.out.find("\n  pass 2 "), std::string::npos) << brief.out;
  EXPECT_LT(count_lines(brief.out), 4 * 18 + 6);

  const Outcome verbose = run({kBoard, "--passes", "5", "--verbose", kElf});
  ASSERT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_EQ(frames(verbose.out).size(), 20u);
  for (int pass = 1; pass <= 5; ++pass) {
    EXPECT_NE(verbose.out.find("\n  pass " + std::to_string(pass) + " "), std::string::npos);
  }
}

// A pass whose reading differs shows its reading screen again, and only that.
TEST(Cli, ChangedReadingIsShownAgain) {
  const std::string csv = temp_path("change.csv");
  std::ofstream(csv) << "0,3.614\n300,10.001\n";
  const Outcome o = run({kBoard, "--input", csv, "--passes", "3", kElf});
  std::remove(csv.c_str());
  ASSERT_EQ(o.status, 0) << o.err;
  std::vector<std::string> captions;
  const std::regex frame("\u250C\u2500 pass (\\d+) \u00B7 (\\w+) \u00B7");
  for (std::sregex_iterator it(o.out.begin(), o.out.end(), frame), end; it != end; ++it) {
    captions.push_back((*it)[1].str() + " " + (*it)[2].str());
  }
  // Pass 2 begins at about 206 s with 3.614 V; pass 3 at about 412 s with 10.001 V.
  EXPECT_EQ(captions,
            (std::vector<std::string>{"1 dark", "1 title", "1 label", "1 reading", "3 reading"}));
  EXPECT_NE(o.out.find("\n  passes 1-2 "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\n  pass 3 "), std::string::npos) << o.out;
}

TEST(Cli, HelpAndVersion) {
  const Outcome help = run({kBoard, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: larkspur-board [options] IMAGE\n", 0), 0u);
  EXPECT_TRUE(help.err.empty());
  const Outcome version = run({kBoard, "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("larkspur-board ", 0), 0u);
}

struct ErrorCase {
  const char* what;
  std::vector<std::string> args;  // after the program name
  int status;
  std::string message;  // the whole line on standard error
};

class CliErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(CliErrors, OneLineAndAStatus) {
  std::vector<std::string> argv = {kBoard};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  const Outcome o = run(argv);
  EXPECT_EQ(o.signal, 0) << GetParam().what;
  EXPECT_EQ(o.status, GetParam().status) << GetParam().what;
  EXPECT_EQ(o.err, "larkspur-board: " + GetParam().message + "\n") << GetParam().what;
  EXPECT_TRUE(o.out.empty()) << GetParam().what << ": " << o.out;
}

const std::string kBroken = temp_path("broken.elf");
const std::string kCsv = temp_path("bad.csv");

class CliErrorFiles : public ::testing::Environment {
 public:
  void SetUp() override {
    std::ofstream(kBroken) << "\x7f"
                              "ELF but not really";
    std::ofstream(kCsv) << "seconds,volts\n0,1\n1,much\n";
  }
  void TearDown() override {
    std::remove(kBroken.c_str());
    std::remove(kCsv.c_str());
  }
};
const auto* const kFiles = ::testing::AddGlobalTestEnvironment(new CliErrorFiles);

// The temporary files' paths carry the process id; a case shows them by
// their own names so that it reads the same from one run to the next.
void PrintTo(const ErrorCase& c, std::ostream* os) {
  std::string message = c.message;
  for (const std::string* path : {&kCsv, &kBroken}) {
    const std::size_t at = message.find(*path);
    if (at != std::string::npos)
      message.replace(at, path->size(), path->substr(path->rfind('-') + 1));
  }
  *os << "status " << c.status << ", \"" << message << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliErrors,
    ::testing::Values(
        ErrorCase{"unknown option", {"--bogus", kElf}, 2, "unknown option '--bogus' (try --help)"},
        ErrorCase{"volts out of range",
                  {"--volts", "30", kElf},
                  2,
                  "--volts: '30' is out of range (0 to 25.3)"},
        ErrorCase{"raw out of range",
                  {"--raw", "5000", kElf},
                  2,
                  "--raw: '5000' is out of range (0 to 4095)"},
        ErrorCase{"no image", {"--raw", "5"}, 2, "no ELF image given (try --help)"},
        ErrorCase{"malformed input file",
                  {"--input", kCsv, kElf},
                  2,
                  kCsv + ":3: volts 'much' is not a number"},
        // Read until memory ran out, once.
        ErrorCase{"image is a device",
                  {"/dev/zero"},
                  3,
                  "/dev/zero: is a character device, not a regular file"},
        ErrorCase{"load address not a number",
                  {"--load-address", "flash", kElf},
                  2,
                  "--load-address: 'flash' is not an address (0 to 0xFFFFFFFF)"},
        ErrorCase{"load address for an ELF file",
                  {"--load-address", "0x08000000", kElf},
                  3,
                  "a load address is for a raw binary: " + kElf + " is an ELF file"},
        ErrorCase{"input is a device",
                  {"--input", "/dev/zero", kElf},
                  2,
                  "/dev/zero: is a character device, not a regular file"},
        // 0.4 ps rounded to 0, which meant no limit: a run without end.
        ErrorCase{"until rounds to nothing",
                  {"--until", "4e-13", kElf},
                  2,
                  "--until: '4e-13' rounds to no time (the clock counts 1e-12 s)"},
        ErrorCase{"fault window beyond the clock",
                  {"--fault", "panel-absent@0-1e300", kElf},
                  2,
                  "--fault: 'panel-absent@0-1e300' ends beyond the 1.8e+07 s the board's clock "
                  "holds"}),
    [](const auto& info) { return testnames::param_name(info.param.what); });

// The loader's own words for a missing or broken image; what matters here is
// one line naming the file, the status of an image that cannot be used (3)
// and no crash.
TEST(CliImageErrors, MissingAndBrokenImage) {
  for (const std::string& path : {std::string("/nonexistent/larkspur.elf"), kBroken}) {
    const Outcome o = run({kBoard, path});
    EXPECT_EQ(o.signal, 0) << path;
    EXPECT_EQ(o.status, 3) << path;
    EXPECT_EQ(count_lines(o.err), 1) << o.err;
    EXPECT_EQ(o.err.rfind("larkspur-board: ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find(path), std::string::npos) << o.err;
    EXPECT_TRUE(o.out.empty()) << o.out;
  }
}

TEST(CliImageErrors, PortInUse) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  const Outcome o = run({kBoard, "--gdb", port, kElf});
  ::close(fd);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err,
            "larkspur-board: cannot listen on 127.0.0.1:" + port + ": Address already in use\n");
  EXPECT_TRUE(o.out.empty());
}

// Crafted images that once aborted the host or kept it busy for ever: each
// ends with one line naming what went wrong and status 1.
struct CraftedCase {
  const char* image;  // in CRAFTED_IMAGE_DIR, without .elf
  std::vector<std::string> args;
  const char* message;  // a regular expression for the line after "larkspur-board: "
};

void PrintTo(const CraftedCase& c, std::ostream* os) {
  *os << c.image << ": " << c.message;
}

class CraftedImages : public ::testing::TestWithParam<CraftedCase> {};

TEST_P(CraftedImages, EndWithOneLine) {
  std::vector<std::string> argv = {kBoard, "--screen", "none"};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  argv.push_back(std::string(CRAFTED_IMAGE_DIR) + "/" + GetParam().image + ".elf");
  const Outcome o = run(argv);
  EXPECT_EQ(o.signal, 0);
  EXPECT_EQ(o.status, 4);  // the board stopped the run
  EXPECT_TRUE(std::regex_match(
      o.err, std::regex(std::string("larkspur-board: ") + GetParam().message + "\n")))
      << o.err;
}

INSTANTIATE_TEST_SUITE_P(
    Reproducers, CraftedImages,
    ::testing::Values(
        // An exception return to IPSR 511.
        CraftedCase{
            "ipsr511",
            {},
            R"(the firmware took exception 3 \(HardFault\) from 0xFFFFFFF8 into its handler )"
            R"(at HardFault_Handler \(0x[0-9A-F]{8}\))"},
        // BKPT with no debugger escalates to HardFault (it froze the host).
        CraftedCase{
            "bkpt_first",
            {"--until", "1"},
            R"(the firmware took exception 3 \(HardFault\) from 0x08000014 into its handler )"
            R"(at HardFault_Handler \(0x[0-9A-F]{8}\))"},
        // An ARMv8-M instruction is UNDEFINED on this core.
        CraftedCase{
            "armv8m_first",
            {"--until", "1"},
            R"(the firmware took exception 3 \(HardFault\) from 0x08000014 into its handler )"
            R"(at HardFault_Handler \(0x[0-9A-F]{8}\))"},
        // DelayS is a tight loop: its breakpoint would stop every iteration.
        CraftedCase{"delays_spin",
                    {},
                    "pass 1 entered DelayS a fifth time before its fourth wait returned; the "
                    "main loop waits four times a pass: the image does not run it"},
        // Passes of four instant DelayS calls, run for 1000 s.
        CraftedCase{"delays_short_pass",
                    {"--until", "1000"},
                    R"(pass 1 ended 0\.\d{6} s after it began; a pass of the main loop waits )"
                    R"(seconds in DelayS: the image does not run it)"},
        // A pass that spins for ever without calling DelayS again: 412 s of
        // virtual time at 8 MHz would be 3.3 billion instructions.
        CraftedCase{"delays_then_spin",
                    {},
                    R"(pass 1 ran 400000000 instructions and 0 register accesses without ending )"
                    R"(\(a pass of the firmware: about 320000 and 37000\); the core is at )"
                    R"(0x[0-9A-F]{8})"},
        // The same with two register accesses in every three instructions:
        // stopped after about 33 million accesses, not 330 million.
        CraftedCase{"delays_then_poke",
                    {},
                    R"(pass 1 ran \d{8} instructions and \d{8} register accesses without )"
                    R"(ending \(a pass of the firmware: about 320000 and 37000\); the core is )"
                    R"(at 0x[0-9A-F]{8})"},
        // A store to USART1, which the board does not model: a bus fault.
        CraftedCase{
            "usart1_first",
            {"--until", "1"},
            R"(the firmware took exception 3 \(HardFault\) from 0x08000014 into its handler )"
            R"(at HardFault_Handler \(0x[0-9A-F]{8}\))"}),
    [](const auto& info) { return std::string(info.param.image); });

// What the board does not model is named: told (with --verbose) before the
// fault the access ends in, and in the fault address of the summary.
TEST(CraftedImageMessages, AnUnmodelledPeripheralIsNamedBeforeTheFault) {
  const Outcome o = run({kBoard, "--screen", "none", "--verbose", "--until", "1",
                         std::string(CRAFTED_IMAGE_DIR) + "/usart1_first.elf"});
  EXPECT_EQ(o.status, 4) << o.err;  // the board stopped the run
  EXPECT_TRUE(std::regex_match(
      o.err, std::regex(R"(larkspur-board: bus: not modelled: USART1 \(0x40013800-0x40013BFF\), )"
                        R"(write to 0x40013808: bus fault\n)"
                        R"(larkspur-board: the firmware took exception 3 \(HardFault\) from )"
                        R"(0x08000014 into its handler at HardFault_Handler \(0x[0-9A-F]{8}\)\n)")))
      << o.err;
  EXPECT_NE(o.out.find(", BFAR 0x40013808 (USART1); stacked PC 0x08000014\n"), std::string::npos)
      << o.out;
}

// With a PNG per phase, the tight DelayS loop writes the four of one pass,
// not one per iteration.
TEST(CraftedImageOutputs, PerPhaseOutputsAreBounded) {
  const std::string dir = temp_path("crafted-png");
  const Outcome o = run({kBoard, "--png", dir, "--screen", "term",
                         std::string(CRAFTED_IMAGE_DIR) + "/delays_spin.elf"});
  EXPECT_EQ(o.status, 4) << o.err;  // the board stopped the run
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
    std::filesystem::remove(e.path());
  }
  ::rmdir(dir.c_str());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"pass1-1-dark.png", "pass1-2-title.png",
                                             "pass1-3-label.png", "pass1-4-reading.png"}));
  // Four framed screens of 18 lines, then the summary.
  EXPECT_EQ(count_lines(o.out.substr(0, o.out.find("Summary:"))), 4 * 18);
}

// The traces of a run that was stopped are whole: the VCD ends with its
// closing time stamp, the log with a complete line of a transaction.
void expect_whole_traces(const std::string& vcd, const std::string& log) {
  const std::string v = slurp(vcd);
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v.back(), '\n');
  const std::size_t last = v.rfind('\n', v.size() - 2);
  EXPECT_TRUE(std::regex_match(v.substr(last + 1), std::regex("#\\d+\n"))) << v.substr(last + 1);
  const std::string l = slurp(log);
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l.back(), '\n');
  std::istringstream lines(l);
  int n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d+\.\d+ s  0x3C W  (cmd|data)  0x)")))
        << "line " << n + 1 << ": " << line;
  }
  EXPECT_GT(n, 0);
}

// "larkspur-board ... | head -3": the reader of standard output goes away;
// the run stops as on Ctrl-C, with the traces closed, instead of dying of
// SIGPIPE in the middle of a line.
TEST(Signals, AReaderThatGoesAwayStopsTheRunCleanly) {
  const std::string vcd = temp_path("pipe.vcd"), log = temp_path("pipe.log");
  Background board({kBoard, "--passes", "2", "--vcd", vcd, "--log", log, kElf});
  ASSERT_TRUE(board.started());
  board.close_out();
  const Outcome o = board.wait();
  EXPECT_EQ(o.signal, 0);
  EXPECT_EQ(o.status, 130) << o.err;
  expect_whole_traces(vcd, log);
  std::remove(vcd.c_str());
  std::remove(log.c_str());
}

class StopSignals : public ::testing::TestWithParam<int> {};

// A closed terminal (SIGHUP) and Ctrl-\ (SIGQUIT) stop a run as Ctrl-C and
// SIGTERM do: the summary says so and the traces are whole.
TEST_P(StopSignals, EndTheRunWithTheOutputsClosed) {
  const std::string name = std::to_string(GetParam());
  const std::string vcd = temp_path("signal" + name + ".vcd");
  const std::string log = temp_path("signal" + name + ".log");
  const std::string trace = temp_path("signal" + name + ".trace");
  // At wall-clock pace the pass would take 206 s.
  Background board({kBoard, "--realtime", "--screen", "none", "--vcd", vcd, "--log", log,
                    "--trace-registers", "I2C2", "--trace-file", trace, kElf});
  ASSERT_TRUE(board.started());
  // Signalled once the panel's start-up traffic is in the log.
  for (int i = 0; i < 1000 && slurp(log).find("display on") == std::string::npos; ++i) {
    ::usleep(10'000);
  }
  board.signal(GetParam());
  const Outcome o = board.wait();
  EXPECT_EQ(o.signal, 0);
  EXPECT_EQ(o.status, 130) << o.err;
  EXPECT_NE(o.out.find("interrupted"), std::string::npos) << o.out;
  expect_whole_traces(vcd, log);
  const std::string registers = slurp(trace);
  EXPECT_NE(registers.find(" I2C2.CR1 <- 0x00000501 START=1\n"), std::string::npos);
  EXPECT_EQ(registers.back(), '\n');
  std::remove(vcd.c_str());
  std::remove(log.c_str());
  std::remove(trace.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, StopSignals, ::testing::Values(SIGHUP, SIGQUIT, SIGTERM, SIGINT),
                         [](const auto& info) {
                           return std::string(info.param == SIGHUP    ? "SIGHUP"
                                              : info.param == SIGQUIT ? "SIGQUIT"
                                              : info.param == SIGTERM ? "SIGTERM"
                                                                      : "SIGINT");
                         });

#ifdef LARKSPUR_BENCH
// The benchmark's sweep runs on worker threads: an image it cannot sweep
// (no OLED_ShowNum here) once ended it with std::terminate.
TEST(BenchImage, AnImageTheSweepCannotUseIsOneLine) {
  const std::string image = std::string(CRAFTED_IMAGE_DIR) + "/delays_short_pass.elf";
  const std::string json = temp_path("bench.json");
  const Outcome o = run({LARKSPUR_BENCH, image, "--only", "sweep", "--json", json});
  std::remove(json.c_str());
  EXPECT_EQ(o.signal, 0);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "larkspur-bench: " + image +
                       ": no symbol OLED_ShowNum: the sweep reads the numbers where the "
                       "voltmeter's firmware draws them\n");
}
#endif

// --vcd IMAGE once overwrote the image, --vcd x --log x wrote both into one
// file with status 0: both are refused before anything is written.
TEST(CliOutputs, AnOutputThatIsAnInputOrAnotherOutputIsRefused) {
  const std::string image = temp_path("image.elf");
  std::filesystem::copy_file(kElf, image);
  const std::string before = slurp(image);
  const Outcome over_image = run({kBoard, "--vcd", image, image});
  EXPECT_EQ(over_image.status, 2);
  EXPECT_EQ(over_image.err, "larkspur-board: --vcd: '" + image + "' is the image\n");
  EXPECT_TRUE(slurp(image) == before);
  const std::string shared = temp_path("shared.trace");
  const Outcome one_file = run({kBoard, "--vcd", shared, "--log", shared, kElf});
  EXPECT_EQ(one_file.status, 2);
  EXPECT_EQ(one_file.err, "larkspur-board: --log: '" + shared + "' is also the --vcd file\n");
  EXPECT_FALSE(std::filesystem::exists(shared));
  std::remove(image.c_str());
}

}  // namespace
}  // namespace systest
