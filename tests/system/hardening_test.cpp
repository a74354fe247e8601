// What a careless user or a hostile file must never do to a run: write over
// the image or an input through a link or a name, pass a check that saw
// nothing, lose standard output unnoticed, put the summary into a trace,
// keep the host busy with a long scenario, or shut the debugger out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace systest {
namespace {

namespace fs = std::filesystem;

const std::string kBoard = LARKSPUR_BOARD;
const std::string kElf = LARKSPUR_ELF;

// A directory of its own per test, holding a copy of the image (img.elf)
// that a run must never change.
class Workdir {
 public:
  explicit Workdir(const std::string& name) : dir_(temp_path("hard-" + name)) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::copy_file(kElf, at("img.elf"));
    image_ = slurp(at("img.elf"));
  }
  ~Workdir() { fs::remove_all(dir_); }
  Workdir(const Workdir&) = delete;
  Workdir& operator=(const Workdir&) = delete;
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  bool image_intact() const { return slurp(at("img.elf")) == image_; }
  // No temporary output was left behind anywhere in the directory.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (e.path().extension() == ".tmp") found.push_back(e.path().string());
    }
    return found;
  }

 private:
  std::string dir_;
  std::string image_;
};

// Every file the run reads and every one it writes (each PNG of the --png
// directory among them) is known before the run, and an overlap is refused
// with one line before anything is written.
struct Overlap {
  const char* name;
  // Prepares the directory; returns the arguments before the image.
  std::vector<std::string> (*setup)(const Workdir& w);
  const char* message;  // in the one line of standard error
  const char* kept;     // a file whose contents must be as before ("" none)
};

void PrintTo(const Overlap& c, std::ostream* os) {
  *os << c.name;
}

const char* const kScenario =
    "run: {passes: 1}\ninput: {raw: 2048}\nexpect: [{end: true, screen: scr.txt}]\n";

// A dark panel in the --screen text form.
std::string dark_screen() {
  std::string s;
  for (int y = 0; y < 64; ++y) s += std::string(128, '.') + "\n";
  return s;
}

class Overlaps : public ::testing::TestWithParam<Overlap> {};

TEST_P(Overlaps, AreRefusedBeforeAnythingIsWritten) {
  Workdir w(GetParam().name);
  std::vector<std::string> args = {kBoard, "--screen", "none"};
  for (const std::string& a : GetParam().setup(w)) args.push_back(a);
  args.push_back(w.at("img.elf"));
  const std::string kept = *GetParam().kept ? slurp(w.at(GetParam().kept)) : "";
  const Outcome o = run(args);
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_NE(o.err.find(GetParam().message), std::string::npos) << o.err;
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  EXPECT_TRUE(w.image_intact());
  if (*GetParam().kept) {
    EXPECT_EQ(slurp(w.at(GetParam().kept)), kept);
  }
  EXPECT_TRUE(w.leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Overlaps,
    ::testing::Values(
        Overlap{"png_symlink_to_the_image",
                [](const Workdir& w) -> std::vector<std::string> {
                  fs::create_directories(w.at("pngdir"));
                  fs::create_symlink("../img.elf", w.at("pngdir/pass1-1-dark.png"));
                  return {"--png", w.at("pngdir")};
                },
                "a PNG the run may write, is the image", ""},
        Overlap{"png_hard_link_to_the_image",
                [](const Workdir& w) -> std::vector<std::string> {
                  fs::create_directories(w.at("pngdir"));
                  fs::create_hard_link(w.at("img.elf"), w.at("pngdir/pass1-2-title.png"));
                  return {"--png", w.at("pngdir")};
                },
                "a PNG the run may write, is the image", ""},
        Overlap{"vcd_named_as_a_png",
                [](const Workdir& w) -> std::vector<std::string> {
                  return {"--vcd", w.at("pngdir/pass1-1-dark.png"), "--png", w.at("pngdir")};
                },
                "--vcd: '", ""},
        Overlap{"log_named_as_a_png",
                [](const Workdir& w) -> std::vector<std::string> {
                  return {"--png", w.at("pngdir"), "--log", w.at("pngdir/pass2-4-reading.png")};
                },
                "is a PNG the --png directory will hold", ""},
        Overlap{"plot_named_as_a_png",
                [](const Workdir& w) -> std::vector<std::string> {
                  fs::create_directories(w.at("pngdir"));
                  write_file(w.at("pngdir/pass1-3-label.png"), "earlier");
                  return {"--png", w.at("pngdir"), "--plot", w.at("pngdir/pass1-3-label.png")};
                },
                "is a PNG the --png directory will hold", "pngdir/pass1-3-label.png"},
        Overlap{"junit_over_a_scenario_screen",
                [](const Workdir& w) -> std::vector<std::string> {
                  write_file(w.at("sc.yaml"), kScenario);
                  write_file(w.at("scr.txt"), dark_screen());
                  return {"--scenario", w.at("sc.yaml"), "--junit", w.at("scr.txt")};
                },
                "--junit: '", "scr.txt"},
        Overlap{"log_over_a_scenario_screen",
                [](const Workdir& w) -> std::vector<std::string> {
                  write_file(w.at("sc.yaml"), kScenario);
                  write_file(w.at("scr.txt"), dark_screen());
                  return {"--scenario", w.at("sc.yaml"), "--log", w.at("./scr.txt")};
                },
                "is a file the --scenario reads", "scr.txt"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without the clash, the scenario of the table runs and its screen check
// is met (a dark panel is not what a pass ends with): the refusals above
// come from the overlap alone.
TEST(Overlaps, TheScenarioOfTheTableRunsWithoutTheClash) {
  Workdir w("scenario-alone");
  write_file(w.at("sc.yaml"), kScenario);
  write_file(w.at("scr.txt"), dark_screen());
  const Outcome o = run({kBoard, "--screen", "none", "--scenario", w.at("sc.yaml"), "--junit",
                         w.at("r.xml"), w.at("img.elf")});
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_NE(o.err.find("at the end: the panel is not"), std::string::npos) << o.err;
  EXPECT_EQ(slurp(w.at("scr.txt")), dark_screen());
}

// An output that stands as a link is replaced by the file written; the file
// the link pointed at is untouched.
TEST(Outputs, ALinkIsReplacedNeverFollowed) {
  Workdir w("link");
  // Each to a file of its own: two outputs that lead to one file clash.
  for (const char* v : {"v1.txt", "v2.txt", "v3.txt"}) write_file(w.at(v), "keep me");
  fs::create_symlink(w.at("v1.txt"), w.at("out.vcd"));
  fs::create_symlink(w.at("v2.txt"), w.at("out.log"));
  fs::create_hard_link(w.at("v3.txt"), w.at("hard.csv"));
  const Outcome o = run({kBoard, "--screen", "none", "--until", "3", "--vcd", w.at("out.vcd"),
                         "--log", w.at("out.log"), "--record", w.at("hard.csv"), w.at("img.elf")});
  ASSERT_EQ(o.status, 0) << o.err;
  for (const char* v : {"v1.txt", "v2.txt", "v3.txt"}) EXPECT_EQ(slurp(w.at(v)), "keep me") << v;
  EXPECT_FALSE(fs::is_symlink(w.at("out.vcd")));
  EXPECT_EQ(slurp(w.at("out.vcd")).rfind("$version larkspur-board", 0), 0u)
      << "a VCD, from its first line";
  EXPECT_FALSE(fs::is_symlink(w.at("out.log")));
  // No reading by 3 s: the record is its header.
  EXPECT_EQ(slurp(w.at("hard.csv")).rfind("seconds,input_volts,code1,", 0), 0u);
  EXPECT_TRUE(w.leftovers().empty());
}

// Killed outright mid-run, nothing half-written appears under the names
// asked for: an earlier file keeps its contents.
TEST(Outputs, AKilledRunLeavesTheEarlierFileAsItWas) {
  Workdir w("killed");
  write_file(w.at("out.vcd"), "earlier run");
  Background board({kBoard, "--screen", "none", "--realtime", "--until", "30", "--vcd",
                    w.at("out.vcd"), w.at("img.elf")});
  ASSERT_TRUE(board.started());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  board.signal(SIGKILL);
  const Outcome o = board.wait();
  EXPECT_EQ(o.signal, SIGKILL);
  EXPECT_EQ(slurp(w.at("out.vcd")), "earlier run");
}

// A check that met nothing has not held: no reading, no screen.
TEST(Checks, ACheckThatMetNothingFails) {
  Workdir w("nothing");
  const Outcome o = run({kBoard, "--screen", "none", "--until", "3", "--expect", "VOL: 9*",
                         "--junit", w.at("x.xml"), w.at("img.elf")});
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_NE(o.err.find("check failed: expected \"VOL: 9*\", but the run showed no reading"),
            std::string::npos)
      << o.err;
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(w.at("x.xml").c_str()));
  const pugi::xml_node suite = doc.child("testsuites").child("testsuite");
  EXPECT_EQ(suite.attribute("failures").as_int(), 1);
  EXPECT_STREQ(suite.child("testcase").child("failure").attribute("message").value(),
               "expected \"VOL: 9*\", but the run showed no reading");

  // Nothing drawn yet at 1 ms: no screen to compare.
  write_file(w.at("screen.txt"), dark_screen());
  const Outcome s = run({kBoard, "--screen", "none", "--until", "0.001", "--expect-screen",
                         w.at("screen.txt"), w.at("img.elf")});
  EXPECT_EQ(s.status, 1) << s.err;
  EXPECT_NE(s.err.find("the run ended before the panel showed a screen"), std::string::npos)
      << s.err;
}

// Standard output that cannot be written is a failure with one line, and
// descriptors closed at start are never taken by an output file.
TEST(StandardOutput, AWriteErrorIsReported) {
  for (const char* args : {"--json", "--screen term", "--screen text"}) {
    const Outcome o = run(
        {"/bin/sh", "-c", "exec " + kBoard + " " + args + " --until 7 " + kElf + " >/dev/full"});
    EXPECT_EQ(o.status, 1) << args << "\n" << o.err;
    EXPECT_NE(o.err.find("larkspur-board: standard output: write failed"), std::string::npos)
        << args << "\n"
        << o.err;
  }
}

TEST(StandardOutput, ClosedAtStartTheSummaryGoesNowhereElse) {
  Workdir w("closed");
  const Outcome o = run({"/bin/sh", "-c",
                         "exec " + kBoard + " --json --until 3 --vcd " + w.at("v.vcd") + " " +
                             w.at("img.elf") + " >&- 2>&-"});
  EXPECT_EQ(o.status, 0);
  const std::string vcd = slurp(w.at("v.vcd"));
  EXPECT_EQ(vcd.rfind("$version larkspur-board", 0), 0u);
  EXPECT_EQ(vcd.find('{'), std::string::npos) << "the JSON summary went into the VCD";
}

// A --plot that is a link to a regular file is replaced by the plot, like
// any output: the file it led to is not written through.
TEST(Outputs, APlotOverALinkToAFileIsWrittenAsAFile) {
  Workdir w("plotlink");
  std::ofstream(w.at("notes.txt")) << "kept\n";
  fs::create_symlink("notes.txt", w.at("p.png"));
  const Outcome o =
      run({kBoard, "--screen", "none", "--passes", "1", "--plot", w.at("p.png"), w.at("img.elf")});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_FALSE(fs::is_symlink(w.at("p.png")));
  EXPECT_EQ(slurp(w.at("p.png")).substr(1, 3), "PNG");
  EXPECT_EQ(slurp(w.at("notes.txt")), "kept\n");
}

// A scenario's sizes are bounded: past a limit it is refused at once with
// one line (no quadratic arming, no gigabytes per check), and one at the
// limit runs as a short one does.
std::string aliased_scenario(const std::string& list, std::size_t count, const std::string& item,
                             const std::string& rest) {
  // A flow list: 240,000 items stay under the 1 MiB a scenario may have.
  std::string y = "run: {passes: 1}\ninput: {raw: 2048}\n" + rest + list + ": [&x " + item;
  for (std::size_t i = 1; i < count; ++i) y += ",*x";
  return y + "]\n";
}

struct Size {
  const char* name;
  std::string yaml;
  int status;
  const char* message;
};

void PrintTo(const Size& c, std::ostream* os) {
  *os << c.name;
}

class ScenarioSizes : public ::testing::TestWithParam<Size> {};

TEST_P(ScenarioSizes, AreBoundedWithOneLineAboveTheLimit) {
  Workdir w(GetParam().name);
  write_file(w.at("s.yaml"), GetParam().yaml);
  const Outcome o = run({kBoard, "--screen", "none", "--scenario", w.at("s.yaml"), kElf});
  EXPECT_EQ(o.status, GetParam().status) << o.err.substr(0, 2000);
  EXPECT_NE(o.err.find(GetParam().message), std::string::npos) << o.err.substr(0, 2000);
  if (GetParam().status != 0) {
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1);
  }
}

const std::string kEndCheck = "expect: [{end: true, reading: 'VOL: *'}]\n";

INSTANTIATE_TEST_SUITE_P(
    Table, ScenarioSizes,
    ::testing::Values(
        Size{"fault_windows_240000",
             aliased_scenario("faults", 240'000, "{kind: panel-nack-data, from: 900, to: 901}",
                              kEndCheck),
             2, "faults: 240000 given, at most 10000"},
        Size{"checks_at_times_240000",
             aliased_scenario("expect", 240'000, "{at: 3, leds: {1: off}}", ""), 2,
             "expect: 240000 given, at most 10000"},
        Size{"fault_windows_at_the_limit",
             aliased_scenario("faults", 10'000, "{kind: panel-nack-data, from: 900, to: 901}",
                              kEndCheck),
             0, ""},
        Size{"checks_at_times_at_the_limit",
             aliased_scenario("expect", 10'000, "{at: 100, leds: {1: off}}", ""), 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScenarioSizes, AnAliasBombIsRefused) {
  Workdir w("bomb");
  std::string y = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    y += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) y += std::string(j ? ", " : "") + "*a" + std::to_string(i - 1);
    y += "]\n";
  }
  write_file(w.at("s.yaml"), y);
  const Outcome o = run({kBoard, "--screen", "none", "--scenario", w.at("s.yaml"), kElf});
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("values with its aliases expanded; refused"), std::string::npos) << o.err;
}

TEST(FaultOptions, ManyWindowsAreBoundedAndArmCheaply) {
  std::vector<std::string> args = {kBoard, "--screen", "none", "--passes", "1"};
  for (int i = 0; i < 10'000; ++i) {
    args.push_back("--fault");
    args.push_back("panel-nack-data@" + std::to_string(1000 + i) + "-" + std::to_string(1000 + i) +
                   ".5");
  }
  args.push_back(kElf);
  const Outcome ok = run(args);
  EXPECT_EQ(ok.status, 0) << ok.err.substr(0, 2000);
  EXPECT_NE(ok.out.find("reading 12.649999 V"), std::string::npos) << ok.out;

  args.pop_back();
  args.push_back("--fault");
  args.push_back("sda-low@5000-5001");
  args.push_back(kElf);
  const Outcome refused = run(args);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "larkspur-board: --fault: 10001 windows given, at most 10000\n");
}

// A debugger that connects and goes away, again and again, while the board
// runs at the wall clock's pace: the port keeps accepting, every one gets
// its answer.
TEST(GdbServer, KeepsAcceptingUnderRealtime) {
  Background board({kBoard, "--gdb", "0", "--passes", "1", "--realtime", "--screen", "none", kElf});
  ASSERT_TRUE(board.started());
  const std::string line = board.err_line();
  const auto colon = line.find("127.0.0.1:");
  ASSERT_NE(colon, std::string::npos) << line;
  const std::string port = std::to_string(std::stoi(line.substr(colon + 10)));
  for (int i = 0; i < 200; ++i) {
    RawClient c(port);
    ASSERT_TRUE(c.connected()) << "connection " << i;
    c.send("$?#3f");
    EXPECT_EQ(c.byte(), '+') << "connection " << i;
    EXPECT_EQ(c.byte(), '$') << "connection " << i;
    if (HasFailure()) break;
  }
  board.signal(SIGTERM);
  const Outcome o = board.wait();
  EXPECT_EQ(o.status, 130) << o.err;
}

// Every phase answers a stop signal: reading a long scenario, arming its
// windows, the run.
TEST(Signals, AStopDuringALongScenarioEndsWith130) {
  Workdir w("sig");
  write_file(w.at("s.yaml"), "run: {passes: 1000}\ninput: {raw: 2048}\n" + kEndCheck);
  Background board(
      {kBoard, "--screen", "none", "--scenario", w.at("s.yaml"), "--vcd", w.at("v.vcd"), kElf});
  ASSERT_TRUE(board.started());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  board.signal(SIGTERM);
  const Outcome o = board.wait();
  EXPECT_EQ(o.status, 130) << o.err;
  EXPECT_EQ(slurp(w.at("v.vcd")).rfind("$version larkspur-board", 0), 0u)
      << "the VCD is closed whole";
}

// The sweep's rows as written: each complete, in order from the first code.
// The count of rows.
std::size_t ordered_rows(const std::string& out) {
  std::istringstream in(out);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "input_volts,code,reading_volts,error_volts,error_lsb");
  std::size_t n = 0;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string field;
    std::vector<std::string> f;
    while (std::getline(row, field, ',')) f.push_back(field);
    EXPECT_EQ(f.size(), 5u) << line;
    if (f.size() > 1) {
      EXPECT_EQ(f[1], std::to_string(n)) << line;
    }
    ++n;
  }
  EXPECT_TRUE(out.empty() || out.back() == '\n') << "a row cut in the middle";
  return n;
}

class SweepSignals : public ::testing::TestWithParam<int> {};

// Each stop signal ends the sweep with 130, the rows done so far and the
// summary of those rows.
TEST_P(SweepSignals, EndWith130AndTheRowsDone) {
  Background sweep({kBoard, "--sweep", "codes", kElf});
  ASSERT_TRUE(sweep.started());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  sweep.signal(GetParam());
  const Outcome o = sweep.wait();
  EXPECT_EQ(o.status, 130) << o.err;
  const std::size_t rows = ordered_rows(o.out);
  EXPECT_LT(rows, 4096u);
  EXPECT_NE(o.err.find("sweep: " + std::to_string(rows) + " codes of 4096 done, ideal input: "),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("larkspur-board: interrupted\n"), std::string::npos) << o.err;
}

INSTANTIATE_TEST_SUITE_P(Stop, SweepSignals, ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return std::string(sigabbrev_np(i.param));
                         });

// A reader that has what it wants ends the sweep at once, not after every
// code has run.
TEST(Sweep, AClosedPipeEndsItAtOnce) {
  const Outcome o = run({"/bin/sh", "-c", kBoard + " --sweep codes " + kElf + " | head -n 2"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(ordered_rows(o.out), 1u);
  EXPECT_NE(o.err.find(" codes of 4096 done"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("larkspur-board: interrupted\n"), std::string::npos) << o.err;
}

TEST(Sweep, AFullDiskIsOneLineAndStatus1) {
  const Outcome o =
      run({"/bin/sh", "-c", "exec " + kBoard + " --sweep 0..50 " + kElf + " >/dev/full"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "larkspur-board: standard output: write failed: No space left on device\n");
}

}  // namespace
}  // namespace systest
