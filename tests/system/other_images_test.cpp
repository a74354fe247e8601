// Images other than larkspur.elf: the same firmware stripped, as Intel HEX
// and as raw binary; the same loop with another hold; and a second program
// on the board's drivers that counts on the panel. What has the firmware's
// main loop is followed pass by pass; what has not runs by virtual time, its
// panel read at each change.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "tests/support/reading.h"

namespace systest {
namespace {

const std::string kBoard = LARKSPUR_BOARD;
const std::string kImages = std::string(LARKSPUR_BUILD_DIR) + "/firmware/";
// Wall clock a run that should take well under a second may have before it
// is taken to be stuck (more under the sanitizers).
#ifndef LARKSPUR_TEST_WAIT_SECONDS
#define LARKSPUR_TEST_WAIT_SECONDS 10
#endif
constexpr int kBudgetSeconds = LARKSPUR_TEST_WAIT_SECONDS;

// The count the second image shows at its n-th panel change (from 1).
std::string count_line(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "COUNT: %05d", n - 1);
  return text;
}

std::vector<std::string> csv_column(const std::string& csv, const std::string& name) {
  std::istringstream in(csv);
  std::string header;
  std::getline(in, header);
  std::vector<std::string> names;
  std::istringstream h(header);
  for (std::string f; std::getline(h, f, ',');) names.push_back(f);
  const auto at = std::find(names.begin(), names.end(), name) - names.begin();
  std::vector<std::string> column;
  for (std::string row; std::getline(in, row);) {
    std::istringstream r(row);
    std::string f;
    for (long i = 0; i <= at && std::getline(r, f, ','); ++i) {
    }
    column.push_back(f);
  }
  return column;
}

// The firmware without its symbols runs by time and still shows the
// reading a person would compute for the code.
class SameFirmware : public ::testing::TestWithParam<const char*> {};

TEST_P(SameFirmware, RunsByTimeAndShowsTheReading) {
  const std::string line = support::reading_line(1234);
  const Outcome o =
      run({kBoard, "--screen", "none", "--raw", "1234", "--expect", line, kImages + GetParam()});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  // Ten seconds by default: dark, title, label and reading two seconds
  // apart; the dark screen is no change from the panel at power-on.
  EXPECT_NE(o.out.find("Summary: 0 passes, 10.000000 s virtual"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("passes not tracked (the image has no symbols: stripped, Intel HEX or "
                       "raw binary): the run went by virtual time, the panel changed 3 times"),
            std::string::npos)
      << o.out;
  // A line no panel of the run shows fails the run, saying so.
  const Outcome wrong = run(
      {kBoard, "--screen", "none", "--raw", "1234", "--expect", "VOL: 13.*", kImages + GetParam()});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("expected \"VOL: 13.*\", but no panel of the run (3 changes) showed "
                           "such a line"),
            std::string::npos)
      << wrong.err;
}

INSTANTIATE_TEST_SUITE_P(Forms, SameFirmware,
                         ::testing::Values("larkspur-stripped.elf", "larkspur.hex", "larkspur.bin"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n) {
                             if (c == '.' || c == '-') c = '_';
                           }
                           return n;
                         });

// A hold of 20 s instead of 200: the loop is the firmware's, so its passes
// are followed, each 180 s shorter.
TEST(OtherLoop, AnotherHoldIsFollowedPassByPass) {
  const Outcome o = run({kBoard, "--screen", "none", "--raw", "1234", "--passes", "3", "--json",
                         kImages + "larkspur-hold20.elf"});
  ASSERT_EQ(o.status, 0) << o.err;
  const nlohmann::json j = nlohmann::json::parse(o.out);
  EXPECT_EQ(j["passes"], 3);
  EXPECT_EQ(j["passes_tracked"], true);
  // Three passes of 2 + 2 + 2 + 20 s of waits and a quarter second of work.
  EXPECT_GT(j["virtual_seconds"].get<double>(), 3 * 26.0);
  EXPECT_LT(j["virtual_seconds"].get<double>(), 3 * 26.5);
  EXPECT_EQ(j["pass_list"][2]["line"], support::reading_line(1234));
}

// The second program: its ELF (symbols, but no DelayS in its loop), HEX and
// binary all run by time, one record row, one PNG and one screen per change.
class Counter : public ::testing::TestWithParam<const char*> {};

TEST_P(Counter, EachChangeOfThePanelIsSeenOnce) {
  const std::string dir = temp_path(std::string("counter-") + GetParam());
  std::filesystem::create_directories(dir);
  const std::string record = dir + "/r.csv";
  // A count every 503 ms from 0.19 s: ten of them by 5 s.
  const Outcome o =
      run({kBoard, "--screen", "term", "--until", "5", "--expect", "COUNT: 0000?", "--record",
           record, "--png", dir, kImages + std::string("larkspur-counter.") + GetParam()});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("the panel changed 10 times"), std::string::npos) << o.out;
  const std::vector<std::string> lines = csv_column(slurp(record), "line");
  ASSERT_EQ(lines.size(), 10u);
  const std::vector<std::string> seconds = csv_column(slurp(record), "seconds");
  for (int n = 1; n <= 10; ++n) {
    EXPECT_EQ(lines[n - 1], count_line(n));
    // DelayMs(500) and the drawing between changes.
    if (n > 1) {
      const double step = std::stod(seconds[n - 1]) - std::stod(seconds[n - 2]);
      EXPECT_NEAR(step, 0.5, 0.01) << n;
    }
    EXPECT_TRUE(std::filesystem::exists(dir + "/change" + std::to_string(n) + ".png")) << n;
    EXPECT_NE(o.out.find("panel change " + std::to_string(n) + " \u00B7 "), std::string::npos) << n;
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/change11.png"));
  // No conversions are followed, so no codes and no mean: empty, not 0.
  for (const char* column : {"code1", "mean"}) {
    for (const std::string& v : csv_column(slurp(record), column)) EXPECT_EQ(v, "") << column;
  }
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Forms, Counter, ::testing::Values("elf", "hex", "bin"));

// Counting without a pause, the bus is never quiet: the panel is still
// shown, every tenth of a second, its count going up.
TEST(Counter, APanelNeverQuietIsShownNowAndThen) {
  const std::string record = temp_path("busy.csv");
  const Outcome o = run({kBoard, "--screen", "none", "--until", "1", "--record", record,
                         kImages + "larkspur-counter-busy.elf"});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::vector<std::string> lines = csv_column(slurp(record), "line");
  const std::vector<std::string> seconds = csv_column(slurp(record), "seconds");
  // From its first drawing at about 0.2 s to the end at 1 s.
  ASSERT_GE(lines.size(), 7u);
  ASSERT_LE(lines.size(), 9u);
  int last = -1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].rfind("COUNT: ", 0), 0u) << lines[i];
    const int count = std::stoi(lines[i].substr(7));
    EXPECT_GT(count, last) << i;
    last = count;
    if (i > 0) {
      EXPECT_NEAR(std::stod(seconds[i]) - std::stod(seconds[i - 1]), 0.1, 0.01) << i;
    }
  }
}

// The program driven by interrupts runs by time: its line is read off the
// panel, and the button on PA0, pressed from outside, switches it to the raw
// code; each change is one record row.
TEST(Interrupts, APressFromOutsideSwitchesTheLine) {
  const std::string record = temp_path("interrupts.csv");
  const std::string image = kImages + "larkspur-interrupts.elf";
  const Outcome o =
      run({kBoard, "--screen", "none", "--raw", "2048", "--until", "0.5", "--pin", "PA0=0@0.2",
           "--pin", "PA0=z@0.3", "--expect", "RAW: 2048", "--record", record, image});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(csv_column(slurp(record), "line"),
            (std::vector<std::string>{"IN: 12.650 V", "RAW: 2048"}));
  const std::vector<std::string> seconds = csv_column(slurp(record), "seconds");
  ASSERT_EQ(seconds.size(), 2u);
  // The first line is up 28.2 ms after the first tick, the second 4.2 ms
  // after the press at the latest.
  EXPECT_LT(std::stod(seconds[0]), 0.035);
  EXPECT_GT(std::stod(seconds[1]), 0.2);
  EXPECT_LT(std::stod(seconds[1]), 0.205);
  // The volts line is a reading the summary names.
  EXPECT_NE(o.out.find("reading 12.650 V"), std::string::npos) << o.out;

  // No press, no raw code.
  const Outcome still = run({kBoard, "--screen", "none", "--raw", "2048", "--until", "0.5",
                             "--expect", "RAW: 2048", image});
  EXPECT_EQ(still.status, 1) << still.out << still.err;
}

// A run by time ends when the clock lands on its limit exactly: the image
// spins on the 8 MHz reset clock, whose 125 ns cycles end on every whole
// second (the voltmeter's 72 MHz ones never end on one). Unpaced, its three
// virtual seconds take the host a fraction of a second; a run that misses
// its end is killed at its budget.
TEST(ClockOnTheLimit, ARunByTimeEndsExactlyThere) {
  // timeout kills the run and itself (a process group of their own).
  const std::string budget = std::to_string(kBudgetSeconds);
  const Outcome o =
      run({"/usr/bin/timeout", "-s", "KILL", budget, kBoard, "--screen", "none", "--until", "3",
           "--json", std::string(CRAFTED_IMAGE_DIR) + "/hsi_spin.elf"});
  ASSERT_EQ(o.status, 0) << (o.signal == SIGKILL ? "killed, still running after " + budget +
                                                       " s of wall clock: the run missed its end\n"
                                                 : std::string())
                         << o.err;
  const nlohmann::json j = nlohmann::json::parse(o.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << o.out;
  EXPECT_EQ(j["passes_tracked"], false);
  EXPECT_EQ(j["virtual_seconds"], 3.0);  // 24,000,000 cycles of 125 ns, not one more
  EXPECT_EQ(j["stopped"], nullptr);
}

TEST(Counter, TheJsonSummarySaysWhyPassesAreNotTracked) {
  const Outcome o = run({kBoard, "--until", "5", "--json", kImages + "larkspur-counter.elf"});
  ASSERT_EQ(o.status, 0) << o.err;
  const nlohmann::json j = nlohmann::json::parse(o.out);
  EXPECT_EQ(j["passes"], 0);
  EXPECT_EQ(j["passes_tracked"], false);
  EXPECT_EQ(j["not_tracked_because"],
            "main calls DelayS 0 times: not the voltmeter's main loop, which waits four");
  EXPECT_EQ(j["panel_changes"], 10);
  EXPECT_EQ(j["startup"]["line"], count_line(10));  // the whole run, untracked
  EXPECT_EQ(j["pass_list"].size(), 0u);
}

// A scenario holds an untracked run to times and the end; the LEDs follow
// the count (LED n + 1 lit for a count n modulo 3).
TEST(Counter, ScenarioChecksAtTimesAndTheEnd) {
  const std::string file = temp_path("counter.yaml");
  write_file(file,
             "name: counter\n"
             "run: {until: 5.2}\n"
             "input: {volts: 1}\n"
             "expect:\n"
             "  - at: 3.1\n"
             "    reading: \"COUNT: 00005\"\n"
             "    leds: {1: off, 2: off, 3: on}\n"
             "  - end: true\n"
             "    reading: \"COUNT: 00009\"\n"
             "    leds: {1: on, 2: off, 3: off}\n");
  const Outcome o =
      run({kBoard, "--screen", "none", "--scenario", file, kImages + "larkspur-counter.bin"});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("scenario counter: 2 of 2 checks passed"), std::string::npos) << o.out;
}

// What only passes can say is refused before the run, naming why.
struct Refusal {
  const char* name;
  std::vector<std::string> args;
  const char* scenario;  // written to a file and given with --scenario when not empty
  const char* message;   // a regular expression for standard error
};

void PrintTo(const Refusal& r, std::ostream* os) {
  *os << r.name;
}

class Untracked : public ::testing::TestWithParam<Refusal> {};

TEST_P(Untracked, RefusesWhatNeedsPasses) {
  std::vector<std::string> argv = {kBoard, "--screen", "none"};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  if (*GetParam().scenario != '\0') {
    const std::string file = temp_path(std::string(GetParam().name) + ".yaml");
    write_file(file, GetParam().scenario);
    argv.insert(argv.end(), {"--scenario", file});
  }
  argv.push_back(kImages + "larkspur-counter.elf");
  const Outcome o = run(argv);
  EXPECT_EQ(o.status, 2);
  EXPECT_TRUE(std::regex_search(o.err, std::regex(GetParam().message))) << o.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Untracked,
    ::testing::Values(
        Refusal{"passes",
                {"--passes", "2"},
                "",
                R"(--passes: .*larkspur-counter\.elf runs by virtual time, without passes \(main )"
                R"(calls DelayS 0 times: not the voltmeter's main loop, which waits four\); give )"
                R"(--until)"},
        Refusal{"scenario_passes",
                {},
                "run: {passes: 2}\ninput: {volts: 1}\nexpect:\n  - end: true\n    leds: {1: on}\n",
                R"(\.yaml: run: \{passes: 2\}: .* runs by virtual time, without passes)"},
        Refusal{"pass_check",
                {},
                "run: {until: 5}\ninput: {volts: 1}\nexpect:\n  - pass: 1\n    reading: x\n",
                R"(\.yaml:4: a check at pass 1: .* runs by virtual time, without passes .*; )"
                R"(check at a time or at the end)"},
        Refusal{"each_pass_check",
                {},
                "run: {until: 5}\ninput: {volts: 1}\nexpect:\n  - each_pass: true\n"
                "    leds: {1: on}\n",
                R"(\.yaml:4: a check at every pass: )"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace systest
