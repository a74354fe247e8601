// What a CI pipeline asks of a run: --expect and --expect-screen pass and
// fail with the difference shown, --record writes one row per reading, --json
// is a document a parser reads, a noisy input repeats for its seed, and the
// summary names the firmware's fault counters and a fault handler's cause.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "tests/support/image_tables.h"
#include "tests/support/reading.h"
#include "tests/support/screen.h"

namespace systest {
namespace {

const std::string kBoard = LARKSPUR_BOARD;
const std::string kElf = LARKSPUR_ELF;
// Wall clock a run that should take well under a second may have before it
// is taken to be stuck (more under the sanitizers).
#ifndef LARKSPUR_TEST_WAIT_SECONDS
#define LARKSPUR_TEST_WAIT_SECONDS 10
#endif
constexpr int kBudgetSeconds = LARKSPUR_TEST_WAIT_SECONDS;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> f;
  std::istringstream in(line);
  for (std::string x; std::getline(in, x, ',');) f.push_back(x);
  if (!line.empty() && line.back() == ',') f.emplace_back();
  return f;
}

struct ExpectCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* message;  // in standard error; "" for none
};

void PrintTo(const ExpectCase& c, std::ostream* os) {
  *os << c.name;
}

class Expect : public ::testing::TestWithParam<ExpectCase> {};

TEST_P(Expect, ExitsAsTheLineAsks) {
  std::vector<std::string> argv = {kBoard, "--screen", "none", "--passes", "2"};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  argv.push_back(kElf);
  const Outcome o = run(argv);
  EXPECT_EQ(o.status, GetParam().status) << o.err;
  if (*GetParam().message == '\0') {
    EXPECT_EQ(o.err, "");
  } else {
    EXPECT_NE(o.err.find(GetParam().message), std::string::npos) << o.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Expect,
    ::testing::Values(
        ExpectCase{"exact", {"--expect", "VOL: 12.649999 V"}, 0, ""},
        ExpectCase{"pattern", {"--volts", "3.3", "--expect", "VOL: 03.2*V"}, 0, ""},
        ExpectCase{"other_reading",
                   {"--raw", "1619", "--expect", "VOL: 12.649999 V"},
                   1,
                   "check failed: pass 1: expected \"VOL: 12.649999 V\", the panel shows "
                   "\"VOL: 10.000170 V\""},
        ExpectCase{"each_pass_checked", {"--raw", "1619", "--expect", "VOL: 1?.*"}, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A long run whose every pass fails names the first twenty and counts the
// rest; one whose passes after the twentieth hold counts none.
TEST(Expect, ALongRunNamesTheFirstFailuresAndCountsTheRest) {
  const Outcome all = run(
      {kBoard, "--screen", "none", "--passes", "23", "--raw", "5", "--expect", "VOL: 12.*", kElf});
  EXPECT_EQ(all.status, 1);
  EXPECT_NE(all.err.find("check failed: pass 20: expected"), std::string::npos) << all.err;
  EXPECT_EQ(all.err.find("check failed: pass 21: expected"), std::string::npos) << all.err;
  EXPECT_NE(all.err.find("check failed: and 3 more passes whose line differs"), std::string::npos)
      << all.err;
  const std::string input = temp_path("late-step.csv");
  write_file(input, "seconds,volts\n0,3\n4000,12.65\n");  // pass 21 samples at 4123 s
  const Outcome some = run({kBoard, "--screen", "none", "--passes", "23", "--input", input,
                            "--expect", "VOL: 12.*", kElf});
  EXPECT_EQ(some.status, 1);
  EXPECT_NE(some.err.find("check failed: pass 20: expected"), std::string::npos) << some.err;
  EXPECT_EQ(some.err.find("more passes"), std::string::npos) << some.err;
}

TEST(ExpectScreen, PassesForTheScreenDrawnHereAndDrawsTheDifferenceOtherwise) {
  const support::Tables t = support::read_tables(kElf);
  const std::string file = temp_path("expected-screen.txt");
  write_file(file, support::pass_screen(t, support::reading_line(2048u)).text());
  const Outcome same = run({kBoard, "--screen", "none", "--expect-screen", file, kElf});
  EXPECT_EQ(same.status, 0) << same.err;

  const Outcome other =
      run({kBoard, "--screen", "none", "--raw", "1619", "--expect-screen", file, kElf});
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("check failed: the last panel is not " + file), std::string::npos)
      << other.err;
  // 12.649999 against 10.000170: the art marks the digits' pixels, only on
  // page 3 (rows 24 to 31).
  EXPECT_NE(other.err.find("pixels differ ('X' should be lit, 'o' should be dark"),
            std::string::npos);
  int marked_rows = 0;
  for (const std::string& row : lines_of(other.err)) {
    if (row.size() < 4 || row[3] != '|') continue;
    const int y = std::stoi(row.substr(0, 2));
    const bool marked = row.find_first_of("Xo", 4) != std::string::npos;
    if (y < 24 || y >= 32) {
      EXPECT_FALSE(marked) << row;
    }
    marked_rows += marked ? 1 : 0;
  }
  EXPECT_GT(marked_rows, 3);
}

TEST(ExpectScreen, AFileThatIsNoScreenIsRefused) {
  const std::string file = temp_path("not-a-screen.txt");
  write_file(file, std::string(128, '#') + "\n" + std::string(127, '.') + "x\n");
  const Outcome o = run({kBoard, "--screen", "none", "--expect-screen", file, kElf});
  EXPECT_EQ(o.status, 2);  // an unusable input file
  EXPECT_EQ(o.err, "larkspur-board: " + file +
                       ": not a screen in the --screen text form: line 2, column 128: 'x' is "
                       "neither '#' nor '.'\n");
  EXPECT_EQ(o.out, "");
}

// A stepped input over three passes: each row holds the codes of its input,
// their mean, and the line the conversion worked out here gives.
TEST(Record, OneRowPerReadingOfAStepInput) {
  const std::string input = temp_path("steps.csv");
  write_file(input, "seconds,volts\n0,0\n100,12.65\n300,25\n");
  const std::string csv = temp_path("record.csv");
  const Outcome o = run({kBoard, "--screen", "none", "--passes", "3", "--input", input, "--record",
                         csv, "--fault", "panel-nack-data@500-600", kElf});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::vector<std::string> rows = lines_of(slurp(csv));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].substr(0, 30), "seconds,input_volts,code1,code");
  struct Want {
    double volts;
    unsigned code;  // 0 V, 12.65 V (half scale), 25 V: 25 * 122880 / 759 = 4047.4
  };
  const Want want[] = {{0.0, 0}, {12.65, 2048}, {25.0, 4047}};
  for (int i = 0; i < 3; ++i) {
    const std::vector<std::string> f = fields_of(rows[static_cast<std::size_t>(i) + 1]);
    ASSERT_EQ(f.size(), 26u) << rows[static_cast<std::size_t>(i) + 1];
    EXPECT_NEAR(std::stod(f[0]), 0.103 + 206.151 * i, 0.01) << "the pass's first sample";
    EXPECT_DOUBLE_EQ(std::stod(f[1]), want[i].volts);
    for (int k = 2; k < 12; ++k)
      EXPECT_EQ(f[static_cast<std::size_t>(k)], std::to_string(want[i].code));
    EXPECT_EQ(f[12], std::to_string(want[i].code));
    EXPECT_EQ(f[13], support::reading_line(want[i].code));
    EXPECT_EQ(f[15], "") << "no fault while these passes sample";
    for (int k = 16; k < 26; ++k) EXPECT_EQ(f[static_cast<std::size_t>(k)], "0");
  }
}

TEST(Record, JsonRowsCarryTheFaultsActiveAndTheFirmwaresCounters) {
  const std::string json = temp_path("record.json");
  const Outcome o = run({kBoard, "--screen", "none", "--passes", "2", "--record", json, "--fault",
                         "panel-absent@0-1", kElf});
  ASSERT_EQ(o.status, 0) << o.err;
  const nlohmann::json rows = nlohmann::json::parse(slurp(json));
  ASSERT_EQ(rows.size(), 2u);
  // Absent for the first second: the set-up at start-up and the new set-up
  // at the first pass are refused at their first byte; the panel shows
  // nothing until the second pass sets it up again.
  EXPECT_EQ(rows[0]["faults"], nlohmann::json::array({"panel-absent"}));
  EXPECT_EQ(rows[0]["line"], "");
  EXPECT_EQ(rows[0]["fault_counters"]["i2c_addr_timeouts"], 2);
  EXPECT_EQ(rows[0]["fault_counters"]["panel_reinits"], 1);
  EXPECT_EQ(rows[1]["faults"], nlohmann::json::array());
  EXPECT_EQ(rows[1]["line"], "VOL: 12.649999 V");
  EXPECT_EQ(rows[1]["fault_counters"]["panel_reinits"], 2);
  EXPECT_EQ(rows[1]["codes"].size(), 10u);

  // A window that opens and closes inside pass 2 after it sampled (at about
  // 206.3 s) and before its reading is shown (about 6 s later): the pass had
  // the fault, and its row says so.
  const Outcome inside = run({kBoard, "--screen", "none", "--passes", "2", "--record", json,
                              "--fault", "panel-nack-data@208-208.5", kElf});
  ASSERT_EQ(inside.status, 0) << inside.err;
  const nlohmann::json later = nlohmann::json::parse(slurp(json));
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0]["faults"], nlohmann::json::array());
  EXPECT_EQ(later[1]["faults"], nlohmann::json::array({"panel-nack-data"}));
}

TEST(Json, TheSummaryIsOneDocumentOnStandardOutput) {
  const Outcome o = run({kBoard, "--json", "--raw", "91", "--fault", "panel-absent@0-1", kElf});
  ASSERT_EQ(o.status, 0) << o.err;
  const nlohmann::json j = nlohmann::json::parse(o.out);
  EXPECT_EQ(j["passes"], 1);
  EXPECT_EQ(j["pass_list"][0]["line"], "") << "the panel was not set up again before the pass";
  EXPECT_EQ(j["fault_counters"]["i2c_addr_timeouts"], 2);
  EXPECT_EQ(j["exit_status"], 0);
  const Outcome two = run({kBoard, "--json", "--raw", "91", "--passes", "2", kElf});
  const nlohmann::json k = nlohmann::json::parse(two.out);
  EXPECT_EQ(k["pass_list"][1]["reading"], "00.562085 V");
  EXPECT_EQ(run({kBoard, "--json", "--screen", "term", kElf}).status, 2);
}

TEST(Summary, NamesTheFaultCountersThatAreNotZero) {
  const Outcome o = run({kBoard, "--screen", "none", "--fault", "panel-absent@0-1", kElf});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("  fault counters: i2c_addr_timeouts 2, panel_reinits 1\n"),
            std::string::npos)
      << o.out;
  const Outcome clean = run({kBoard, "--screen", "none", kElf});
  EXPECT_EQ(clean.out.find("fault counters"), std::string::npos) << clean.out;
}

TEST(Summary, DecodesTheFaultStatusOfTheHandlerEntered) {
  // An exception return to an exception number that is not active: an
  // invalid PC load (UsageFault INVPC), escalated to HardFault (FORCED) as
  // the UsageFault is not enabled.
  const Outcome o =
      run({kBoard, "--screen", "none", std::string(CRAFTED_IMAGE_DIR) + "/ipsr511.elf"});
  EXPECT_EQ(o.status, 4);  // the board stopped the run
  EXPECT_TRUE(std::regex_search(
      o.out, std::regex(R"(exception 3 \(HardFault\) into HardFault_Handler \(0x[0-9A-F]{8}\): )"
                        R"(CFSR 0x00040000 \(INVPC\), HFSR 0x40000000 \(FORCED\); )"
                        R"(stacked PC 0xFFFFFFF8)")))
      << o.out;
}

TEST(Noise, ARunRepeatsForItsSeedAndNotForAnother) {
  const auto record = [](const std::string& name, const std::string& seed) {
    const std::string path = temp_path(name);
    const Outcome o = run({kBoard, "--screen", "none", "--passes", "2", "--noise", "3", "--seed",
                           seed, "--record", path, kElf});
    EXPECT_EQ(o.status, 0) << o.err;
    return slurp(path);
  };
  const std::string a = record("noise-a.csv", "5"), b = record("noise-b.csv", "5"),
                    c = record("noise-c.csv", "6");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // Three LSB of noise: the ten codes of a reading are not all alike.
  const std::vector<std::string> f = fields_of(lines_of(a).at(1));
  bool varied = false;
  for (int k = 3; k < 12; ++k) varied = varied || f[static_cast<std::size_t>(k)] != f[2];
  EXPECT_TRUE(varied) << lines_of(a).at(1);
}

// A small sweep of codes against the conversion worked out here: each row's
// reading is the line the host computes, and the error is the reading's
// six-digit truncation, far below one step.
TEST(Sweep, CodesReadAsTheHostConvertsThem) {
  const Outcome o = run({kBoard, "--sweep", "2040..2056", "--sweep-step", "4", kElf});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::vector<std::string> rows = lines_of(o.out);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0], "input_volts,code,reading_volts,error_volts,error_lsb");
  for (unsigned i = 0; i < 5; ++i) {
    const unsigned code = 2040 + 4 * i;
    const std::vector<std::string> f = fields_of(rows[i + 1]);
    ASSERT_EQ(f.size(), 5u) << rows[i + 1];
    EXPECT_EQ(f[1], std::to_string(code));
    EXPECT_EQ("VOL: " + f[2] + " V", support::reading_line(code));
    EXPECT_LT(std::fabs(std::stod(f[4])), 0.001) << rows[i + 1];
  }
  EXPECT_NE(o.err.find("sweep: 5 codes, ideal input: "), std::string::npos) << o.err;
}

TEST(Sweep, VoltsLandOnTheirCodesStepByStep) {
  const Outcome o = run({kBoard, "--sweep", "12.6V..12.7V", "--sweep-step", "0.05V", kElf});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::vector<std::string> rows = lines_of(o.out);
  ASSERT_EQ(rows.size(), 4u);
  // volts * 15/115 / 3.3 * 4096 rounded down: 2039.9, 2048.0, 2056.1.
  const unsigned codes[] = {2039, 2048, 2056};
  const double volts[] = {12.6, 12.65, 12.7};
  for (int i = 0; i < 3; ++i) {
    const std::vector<std::string> f = fields_of(rows[static_cast<std::size_t>(i) + 1]);
    EXPECT_DOUBLE_EQ(std::stod(f[0]), volts[i]);
    EXPECT_EQ(f[1], std::to_string(codes[i]));
    EXPECT_EQ("VOL: " + f[2] + " V", support::reading_line(codes[i]));
    // The reading is the code's step: below the input by less than a step.
    const double error = std::stod(f[4]);
    EXPECT_LE(error, 0.0);
    EXPECT_GT(error, -1.0);
  }
}

TEST(Sweep, NoiseRepeatsForItsSeedAndTheTruncatingMeanReadsLow) {
  const std::vector<std::string> argv = {kBoard, "--sweep", "1000..1200", "--noise",
                                         "2",    "--seed",  "11",         kElf};
  const Outcome a = run(argv), b = run(argv);
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, b.out);
  // Ten codes of level c + 0.5 + N(0, 2) rounded down average to c; the
  // firmware's integer division then drops 0.45 of a step on average.
  double sum = 0;
  const std::vector<std::string> rows = lines_of(a.out);
  ASSERT_EQ(rows.size(), 202u);
  for (std::size_t i = 1; i < rows.size(); ++i) sum += std::stod(fields_of(rows[i]).at(7));
  EXPECT_NEAR(sum / 201, -0.45, 0.15);
}

// The first five fields of each row: the ideal input's reading and error.
std::vector<std::string> ideal_columns(const std::string& csv) {
  std::vector<std::string> rows;
  for (const std::string& line : lines_of(csv)) {
    std::vector<std::string> f = fields_of(line);
    f.resize(std::min<std::size_t>(f.size(), 5));
    std::string row;
    for (const std::string& x : f) row += x + ",";
    rows.push_back(row);
  }
  return rows;
}

// With noise each input is read twice from one snapshot; the noisy read
// once left its noise on the board's input for the thread's next ideal read,
// so the ideal column changed with the seed and the threads. It is the
// sweep without noise, and the noisy column is the same whichever thread
// read which input.
TEST(Sweep, UnderNoiseTheIdealColumnIsTheNoiselessSweep) {
  const std::vector<std::string> sweep = {kBoard, "--sweep", "0V..25V", "--sweep-step", "0.5V"};
  std::vector<std::string> plain = sweep;
  plain.push_back(kElf);
  const Outcome ideal = run(plain);
  ASSERT_EQ(ideal.status, 0) << ideal.err;
  const std::vector<std::string> expected = ideal_columns(ideal.out);
  ASSERT_EQ(expected.size(), 52u);  // the header and 51 inputs
  std::map<std::string, std::string> noisy_by_seed;
  for (const auto& [seed, threads] : std::vector<std::pair<const char*, const char*>>{
           {"1", "1"}, {"7", "3"}, {"7", "1"}, {"1", "4"}}) {
    SCOPED_TRACE(std::string("seed ") + seed + ", threads " + threads);
    std::vector<std::string> argv = sweep;
    for (const char* a : {"--noise", "2", "--seed", seed, "--threads", threads}) argv.push_back(a);
    argv.push_back(kElf);
    const Outcome o = run(argv);
    ASSERT_EQ(o.status, 0) << o.err;
    const std::vector<std::string> rows = ideal_columns(o.out);
    ASSERT_EQ(rows.size(), 52u);
    EXPECT_EQ(std::vector<std::string>(rows.begin() + 1, rows.end()),
              std::vector<std::string>(expected.begin() + 1, expected.end()));
    // The summary's ideal line is the noiseless sweep's.
    const std::string summary = "ideal input: ";
    const std::size_t at = ideal.err.find(summary);
    ASSERT_NE(at, std::string::npos) << ideal.err;
    const std::string ideal_line = ideal.err.substr(at, ideal.err.find('\n', at) - at);
    EXPECT_NE(o.err.find(ideal_line), std::string::npos) << o.err << "\n" << ideal_line;
    const auto [kept, first] = noisy_by_seed.emplace(seed, o.out);
    if (!first) {
      EXPECT_EQ(o.out, kept->second) << "the noisy column moved with the threads";
    }
  }
  EXPECT_NE(noisy_by_seed["1"], noisy_by_seed["7"]);
}

TEST(Plot, ARunAndASweepDrawPngs) {
  const std::string run_png = temp_path("run.png"), sweep_png = temp_path("sweep.png");
  const Outcome r =
      run({kBoard, "--screen", "none", "--fault", "panel-absent@100-150", "--plot", run_png, kElf});
  ASSERT_EQ(r.status, 0) << r.err;
  const Outcome s = run({kBoard, "--sweep", "0..64", "--plot", sweep_png, kElf});
  ASSERT_EQ(s.status, 0) << s.err;
  for (const std::string& png : {run_png, sweep_png}) {
    const std::string bytes = slurp(png);
    ASSERT_GT(bytes.size(), 1000u) << png;
    EXPECT_EQ(bytes.substr(1, 3), "PNG") << png;
  }
}

// Every scenario shipped in scenarios/ runs and all its checks pass, on the
// voltmeter or, the button's, on the image driven by interrupts.
TEST(Scenarios, EveryShippedScenarioPasses) {
  int seen = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(LARKSPUR_SOURCE_DIR) + "/scenarios")) {
    if (entry.path().extension() != ".yaml") continue;
    ++seen;
    const std::string image =
        entry.path().filename() == "button-press.yaml"
            ? std::string(LARKSPUR_BUILD_DIR) + "/firmware/larkspur-interrupts.elf"
            : kElf;
    const Outcome o = run({kBoard, "--screen", "none", "--scenario", entry.path().string(), image});
    EXPECT_EQ(o.status, 0) << entry.path() << "\n" << o.out << o.err;
    EXPECT_NE(o.out.find("checks passed"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("check failed"), std::string::npos) << o.out;
  }
  EXPECT_EQ(seen, 4) << "ramp, panel lost, dead crystal, button press";
}

// Time checks due between two nanoseconds (the clock counts picoseconds;
// the times a person copies from a log have nine decimals or more): each is
// looked at once, at its time, and the run goes on to its end. A wait that
// came up short of the due time would look again at the same instant for
// ever; such a run is killed at its budget.
TEST(Scenarios, TimeChecksBetweenNanosecondsAreTakenAndTheRunEnds) {
  const std::string file = temp_path("odd-times.yaml");
  write_file(file,
             "name: odd times\n"
             "run: {until: 6}\n"
             "input: {volts: 1}\n"
             "expect:\n"
             "  - at: 5.497870681\n"
             "    leds: {1: off, 2: off, 3: off}\n"
             "  - at: 2.0000000004\n"
             "    leds: {1: off}\n"
             "  - at: 0.0000010007\n"
             "    leds: {2: off}\n");
  // timeout kills the run and itself (a process group of their own).
  const std::string budget = std::to_string(kBudgetSeconds);
  const Outcome o = run({"/usr/bin/timeout", "-s", "KILL", budget, kBoard, "--screen", "none",
                         "--scenario", file, kElf});
  std::remove(file.c_str());
  ASSERT_EQ(o.status, 0) << (o.signal == SIGKILL
                                 ? "killed, still running after " + budget +
                                       " s of wall clock: a time check never let go\n"
                                 : std::string())
                         << o.out << o.err;
  EXPECT_NE(o.out.find("scenario odd times: 3 of 3 checks passed"), std::string::npos) << o.out;
}

// A scenario of each kind of check that fails, and the JUnit report read
// back with an XML parser.
TEST(Scenarios, FailedChecksAreNamedAndReportedAsJunit) {
  const std::string dir = temp_path("scenario");
  std::filesystem::create_directories(dir);
  const support::Tables t = support::read_tables(kElf);
  write_file(dir + "/other.txt", support::pass_screen(t, support::reading_line(1619u)).text());
  write_file(dir + "/s.yaml", R"(name: "checks that fail"
run: {passes: 2}
input: {steps: [[0, 12.65], [300, 3.0]]}
faults: [{kind: panel-absent, from: 400}]
expect:
  - pass: 1
    reading: "VOL: 12.649999 V"
  - pass: 2
    reading: "VOL: 03.*"
  - at: 100
    leds: {1: on, 2: on, 3: on}
  - end: true
    screen: other.txt
  - end: true
    faults: {i2c_addr_timeouts: 5}
  - pass: 3
    reading: "VOL: *"
)");
  const std::string junit = dir + "/report.xml";
  const Outcome o =
      run({kBoard, "--screen", "none", "--scenario", dir + "/s.yaml", "--junit", junit, kElf});
  EXPECT_EQ(o.status, 1) << o.err;
  const std::string file = dir + "/s.yaml";
  for (const std::string& want :
       {file + ":8: pass 2: expected \"VOL: 03.*\", the panel shows \"VOL: 12.649999 V\"",
        file + ":10: at 100 s: LED1 is off, expected on; LED2 is off, expected on; LED3 is off, "
               "expected on",
        file + ":12: at the end: the panel is not " + dir + "/other.txt",
        file + ":14: at the end: i2c_addr_timeouts is 0, expected 5",
        file + ":16: pass 3 never came: the run ended first"}) {
    EXPECT_NE(o.err.find(want), std::string::npos) << want << "\n" << o.err;
  }
  EXPECT_EQ(o.err.find(file + ":6:"), std::string::npos) << "pass 1 holds";
  // The screen that differs is drawn, as --expect-screen draws it, after
  // the line of its check.
  const std::regex drawn(file + R"(:12: at the end: the panel is not .*other\.txt: (\d+) pixels )"
                                R"(differ\n\d+ pixels differ \('X' should be lit, 'o' should be )"
                                R"(dark; pages marked\):\n   \+-{128}\n 0 \|)");
  EXPECT_TRUE(std::regex_search(o.err, drawn)) << o.err;

  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(junit.c_str())) << slurp(junit);
  const pugi::xml_node suite = doc.child("testsuites").child("testsuite");
  EXPECT_STREQ(suite.attribute("name").value(), "checks that fail");
  EXPECT_EQ(suite.attribute("tests").as_int(), 6);
  int failures = 0, cases = 0;
  for (const pugi::xml_node c : suite.children("testcase")) {
    ++cases;
    if (c.child("failure")) ++failures;
  }
  EXPECT_EQ(cases, 6);
  EXPECT_EQ(suite.attribute("failures").as_int(), failures);
  // All but the first: the LEDs stay off in this firmware.
  EXPECT_EQ(failures, 5);
  EXPECT_STREQ(suite.first_child().attribute("name").value(),
               "line 6: pass 1: reading \"VOL: 12.649999 V\"");
  EXPECT_FALSE(suite.first_child().child("failure"));
  // The screen check's failure carries the drawing.
  bool screen_drawn = false;
  for (const pugi::xml_node c : suite.children("testcase")) {
    if (std::string(c.attribute("name").value()).rfind("line 12:", 0) != 0) continue;
    const std::string text = c.child("failure").text().get();
    screen_drawn = text.find("pixels differ ('X' should be lit") != std::string::npos &&
                   text.find("   +" + std::string(128, '-')) != std::string::npos;
  }
  EXPECT_TRUE(screen_drawn) << slurp(junit);
}

struct BadScenario {
  const char* name;
  const char* yaml;
  const char* error;  // after "FILE:"
};

void PrintTo(const BadScenario& b, std::ostream* os) {
  *os << b.name;
}

class BadScenarios : public ::testing::TestWithParam<BadScenario> {};

TEST_P(BadScenarios, AreRefusedWithTheirLine) {
  const std::string file = temp_path(std::string("bad-") + GetParam().name + ".yaml");
  write_file(file, GetParam().yaml);
  const Outcome o = run({kBoard, "--screen", "none", "--scenario", file, kElf});
  EXPECT_EQ(o.status, 2);  // an unusable input file
  EXPECT_EQ(o.err, "larkspur-board: " + file + ":" + GetParam().error + "\n");
  EXPECT_EQ(o.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadScenarios,
    ::testing::Values(
        BadScenario{"unknown_key",
                    "run: {passes: 1}\ninput: {volts: 1}\nexpect: [{end: true, "
                    "reading: x}]\ncolour: red\n",
                    "4: the scenario: unknown key 'colour' (name, run, input, faults, pins, "
                    "expect)"},
        BadScenario{"pin_name",
                    "run: {passes: 1}\ninput: {volts: 1}\npins: [{pin: PF3, level: 1}]\n"
                    "expect: [{end: true, reading: x}]\n",
                    "3: pin 'PF3' is not one the board has (PA0 to PE15)"},
        BadScenario{"pin_level",
                    "run: {passes: 1}\ninput: {volts: 1}\npins:\n  - {pin: PA0, level: high}\n"
                    "expect: [{end: true, reading: x}]\n",
                    "4: pin level: 'high' is not 0, 1 or z"},
        BadScenario{"pin_time",
                    "run: {passes: 1}\ninput: {volts: 1}\npins: [{pin: PA0, level: 1, at: -2}]\n"
                    "expect: [{end: true, reading: x}]\n",
                    "3: pin at: -2 is out of range (0 to 1e+07)"},
        BadScenario{"pin_bounce_onto_z",
                    "run: {passes: 1}\ninput: {volts: 1}\npins: [{pin: PA0, level: z, bounce: 3}]\n"
                    "expect: [{end: true, reading: x}]\n",
                    "3: pin bounce: a contact bounces onto 0 or 1, not z"},
        BadScenario{"syntax", "run: {passes: 1\n", "2: end of map flow not found"},
        // The board's clock ends at 18,446,744 s; a pass may take twice its
        // 206.25 s: (18,446,744 - 10) / 412.5 = 44,719.4 passes fit.
        BadScenario{"passes_past_the_clock",
                    "run: {passes: 44720}\ninput: {volts: 1}\nexpect: [{end: true, "
                    "reading: x}]\n",
                    "1: run passes: 44720 passes do not fit in the board's clock (18,446,744 s "
                    "of virtual time): at most 44719"},
        BadScenario{"until_past_the_clock",
                    "run: {until: 18446745}\ninput: {volts: 1}\nexpect: [{end: true, "
                    "reading: x}]\n",
                    "1: run until: 18446745 is out of range (1e-06 to 1e+07)"},
        BadScenario{"volts_range",
                    "run: {passes: 1}\ninput: {volts: 30}\nexpect: [{end: true, "
                    "reading: x}]\n",
                    "2: input volts: 30 is out of range (0 to 25.3)"},
        BadScenario{"two_inputs",
                    "run: {passes: 1}\ninput: {volts: 3, raw: 4}\nexpect: [{end: "
                    "true, reading: x}]\n",
                    "2: input: give one of volts, raw, steps or ramp"},
        BadScenario{"no_when", "run: {passes: 1}\ninput: {raw: 4}\nexpect: [{reading: x}]\n",
                    "3: expect: say when, with one of pass, each_pass, at or end"},
        BadScenario{"counter",
                    "run: {passes: 1}\ninput: {raw: 4}\nexpect: [{end: true, faults: "
                    "{meteors: 1}}]\n",
                    "3: expect faults: no counter 'meteors' (i2c_busy_timeouts, "
                    "i2c_start_timeouts, i2c_addr_timeouts, i2c_byte_timeouts, i2c_bus_resets, "
                    "i2c_bus_clears, panel_reinits, adc_cal_timeouts, adc_eoc_timeouts, "
                    "hse_failures)"},
        BadScenario{"fault_kind",
                    "run: {passes: 1}\ninput: {raw: 4}\nfaults: [{kind: "
                    "meteor}]\nexpect: [{end: true, reading: x}]\n",
                    "3: fault kind 'meteor' is not one the board can inject"},
        // A key written twice would leave one of its values unread.
        BadScenario{"two_expect_lists",
                    "run: {passes: 1}\ninput: {raw: 4}\nexpect: [{end: true, reading: "
                    "x}]\nexpect: [{end: true, reading: y}]\n",
                    "4: the key 'expect' is written twice (first on line 3)"},
        BadScenario{"two_readings_in_a_check",
                    "run: {passes: 1}\ninput: {raw: 4}\nexpect:\n  - end: true\n    reading: "
                    "x\n    reading: y\n",
                    "6: the key 'reading' is written twice (first on line 5)"},
        BadScenario{"two_lengths",
                    "run: {passes: 1, passes: 3}\ninput: {raw: 4}\nexpect: [{end: true, "
                    "reading: x}]\n",
                    "1: the key 'passes' is written twice (first on line 1)"},
        BadScenario{"two_leds",
                    "run: {passes: 1}\ninput: {raw: 4}\nexpect: [{end: true, leds: {1: on, "
                    "1: off}}]\n",
                    "3: the key '1' is written twice (first on line 3)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Scenarios, TheCommandLineCannotSetWhatTheScenarioSets) {
  const Outcome o = run({kBoard, "--raw", "5", "--scenario",
                         std::string(LARKSPUR_SOURCE_DIR) + "/scenarios/ramp.yaml", kElf});
  EXPECT_EQ(o.status, 2);  // a wrong command line
  EXPECT_EQ(o.err, "larkspur-board: --scenario sets the input: leave it off the command line\n");
}

}  // namespace
}  // namespace systest
