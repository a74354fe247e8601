// The build's own tools: the firmware's size report (budgets, the change
// since the last build) and the progress shown while building.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "process.h"

namespace systest {
namespace {

const std::string kSource = LARKSPUR_SOURCE_DIR;
const std::string kBuild = LARKSPUR_BUILD_DIR;
const std::string kElf = LARKSPUR_ELF;

std::string sh_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// --- size report ------------------------------------------------------------

Outcome size_report(int flash_budget, int ram_budget, const std::string& previous = "") {
  const std::string map = std::filesystem::path(kElf).replace_extension(".map").string();
  std::vector<std::string> argv = {kSource + "/Platform/tools/size_report.py",
                                   "--elf",
                                   kElf,
                                   "--map",
                                   map,
                                   "--size-tool",
                                   ARM_SIZE,
                                   "--flash-budget",
                                   std::to_string(flash_budget),
                                   "--ram-budget",
                                   std::to_string(ram_budget),
                                   "--stack",
                                   "1024",
                                   "--part-flash",
                                   "262144",
                                   "--part-ram",
                                   "49152"};
  if (!previous.empty()) {
    argv.push_back("--previous");
    argv.push_back(previous);
  }
  return run(argv);
}

// "  flash      10096 B of ..." and "  static RAM   1240 B of ..." in a report.
int figure(const std::string& report, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(report, m, std::regex("\n  " + name + " +(\\d+) B of "))) return -1;
  return std::stoi(m[1]);
}

struct BudgetCase {
  int flash_budget, ram_budget;
  int status;
  const char* names;  // the cache variable the error names; "" when none
};

class SizeBudgets : public ::testing::TestWithParam<BudgetCase> {};

// Far below and far above today's image (10 KiB of flash, 1.2 KiB of RAM):
// an exceeded budget fails and names the variable that raises it.
TEST_P(SizeBudgets, ExceededBudgetFailsAndNamesItsVariable) {
  const BudgetCase& c = GetParam();
  const Outcome o = size_report(c.flash_budget, c.ram_budget);
  EXPECT_EQ(o.status, c.status) << o.err;
  for (const char* variable : {"LARKSPUR_FLASH_BUDGET", "LARKSPUR_RAM_BUDGET"}) {
    const bool named =
        o.err.find(std::string("cmake -D") + variable + "=BYTES build") != std::string::npos;
    EXPECT_EQ(named, std::string(c.names).find(variable) != std::string::npos) << variable << "\n"
                                                                               << o.err;
  }
  EXPECT_NE(o.out.find("larkspur image size"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Table, SizeBudgets,
                         ::testing::Values(BudgetCase{1'000'000, 1'000'000, 0, ""},
                                           BudgetCase{1'000, 1'000'000, 1, "LARKSPUR_FLASH_BUDGET"},
                                           BudgetCase{1'000'000, 100, 1, "LARKSPUR_RAM_BUDGET"},
                                           BudgetCase{1'000, 100, 1,
                                                      "LARKSPUR_FLASH_BUDGET LARKSPUR_RAM_BUDGET"}),
                         [](const auto& info) {
                           return "flash" + std::to_string(info.param.flash_budget) + "_ram" +
                                  std::to_string(info.param.ram_budget);
                         });

// The change since the figures the last build kept: none at first (or when
// the file is unreadable), then against the kept figures, which each run
// replaces with its own.
TEST(SizeReport, ChangeSinceTheLastBuild) {
  const std::string previous = temp_path("size-previous.txt");
  std::filesystem::remove(previous);
  const Outcome first = size_report(1'000'000, 1'000'000, previous);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("  since the last build: no earlier figures in this build tree\n"),
            std::string::npos)
      << first.out;
  const int flash = figure(first.out, "flash");
  const int ram = figure(first.out, "static RAM");
  ASSERT_GT(flash, 0);
  ASSERT_GT(ram, 0);
  EXPECT_EQ(slurp(previous),
            "flash " + std::to_string(flash) + "\nram " + std::to_string(ram) + "\n");

  std::ofstream(previous) << "flash " << flash - 24 << "\nram " << ram + 8 << "\n";
  const Outcome grown = size_report(1'000'000, 1'000'000, previous);
  EXPECT_NE(grown.out.find("  since the last build: flash +24 B, static RAM -8 B\n"),
            std::string::npos)
      << grown.out;
  const Outcome same = size_report(1'000'000, 1'000'000, previous);
  EXPECT_NE(same.out.find("  since the last build: flash +0 B, static RAM +0 B\n"),
            std::string::npos)
      << same.out;

  std::ofstream(previous) << "flash ten\n";
  const Outcome garbled = size_report(1'000'000, 1'000'000, previous);
  EXPECT_EQ(garbled.status, 0) << garbled.err;
  EXPECT_NE(garbled.out.find("no earlier figures"), std::string::npos) << garbled.out;
  std::filesystem::remove(previous);
}

// The budgets the top-level build was configured with reach the firmware's
// build, and the report the build printed shows them.
TEST(SizeReport, BudgetsReachTheFirmwareBuild) {
  for (const char* variable : {"LARKSPUR_FLASH_BUDGET", "LARKSPUR_RAM_BUDGET"}) {
    const std::regex entry(std::string("\n") + variable + ":STRING=(\\d+)\n");
    std::smatch top, firmware;
    const std::string top_cache = slurp(kBuild + "/CMakeCache.txt");
    const std::string firmware_cache = slurp(kBuild + "/firmware/CMakeCache.txt");
    ASSERT_TRUE(std::regex_search(top_cache, top, entry)) << variable;
    ASSERT_TRUE(std::regex_search(firmware_cache, firmware, entry)) << variable;
    EXPECT_EQ(top[1], firmware[1]) << variable;
  }
  const std::string report = slurp(kBuild + "/firmware/size-report.txt");
  const std::string top_cache = slurp(kBuild + "/CMakeCache.txt");
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(top_cache, m, std::regex("\nLARKSPUR_FLASH_BUDGET:STRING=(\\d+)\n")));
  EXPECT_NE(report.find("budget " + m[1].str() + " B"), std::string::npos) << report;
}

// --- JOBS: how many at once --------------------------------------------------

// A JOBS that is no count is refused by each script before it installs,
// configures or builds anything (the build tree it names stays unmade).
TEST(Jobs, AWrongCountIsRefusedBeforeAnythingIsBuilt) {
  const std::string tree = temp_path("jobs-build-tree");
  std::filesystem::remove_all(tree);
  // Should a script go on, its cmake and ctest are stand-ins that fail at
  // once: a slip costs no build.
  const std::string stubs = temp_path("jobs-stubs");
  std::filesystem::create_directories(stubs);
  for (const char* tool : {"cmake", "ctest"}) {
    write_file(stubs + "/" + tool, "#!/bin/sh\nexit 97\n");
    std::filesystem::permissions(stubs + "/" + tool, std::filesystem::perms::owner_all);
  }
  const char* path = std::getenv("PATH");
  const std::string search = "PATH=" + stubs + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  for (const char* script : {"build", "test", "run"}) {
    for (const char* jobs : {"0", "-2", "four", "1025", "3x", "99999999999999999999"}) {
      SCOPED_TRACE(std::string(script) + " JOBS=" + jobs);
      const Outcome o = run({"/usr/bin/env", search, std::string("JOBS=") + jobs,
                             "LARKSPUR_BUILD=" + tree, kSource + "/tools/" + script});
      EXPECT_EQ(o.status, 2) << o.err;
      EXPECT_EQ(o.err, std::string(script) + ": JOBS must be a whole number from 1 to 1024, not '" +
                           jobs + "'\n");
      EXPECT_FALSE(std::filesystem::exists(tree));
      std::filesystem::remove_all(tree);
    }
  }
  std::filesystem::remove_all(stubs);
}

// The count the scripts run with: JOBS's, else the machine's cores.
TEST(Jobs, TheCountTheScriptsRunWith) {
  const std::string jobs = sh_quoted(kSource + "/tools/jobs");
  const Outcome cores = run({"/bin/bash", "-c", "unset JOBS; . " + jobs + "; echo \"$jobs\""});
  const Outcome nproc = run({"/bin/sh", "-c", "nproc"});
  EXPECT_EQ(cores.out, nproc.out);
  for (const char* n : {"1", "3", "1024"}) {
    const Outcome given =
        run({"/bin/bash", "-c", std::string("JOBS=") + n + "; . " + jobs + "; echo \"$jobs\""});
    EXPECT_EQ(given.out, std::string(n) + "\n") << given.err;
  }
}

// --- build progress -----------------------------------------------------------

// A piece of a real build's output: the top-level build and, inside it, the
// firmware's own build with its own percentages.
const char* const kBuildOutput =
    "[  1%] Building CXX object board/CMakeFiles/board.dir/scheduler.cpp.o\n"
    "[  6%] Performing configure step for 'firmware'\n"
    "-- The C compiler identification is GNU 12.2.1\n"
    "[  8%] Performing build step for 'firmware'\n"
    "[  5%] Building CXX object CMakeFiles/larkspur_main.dir/User/main.cpp.obj\n"
    "[  5%] Built target larkspur_main\n"
    "[  9%] Building CXX object board/CMakeFiles/board.dir/cpu.cpp.o\n"
    "[ 94%] Linking CXX executable larkspur.elf\n"
    "[100%] Writing larkspur.hex, larkspur.bin and main.o\n"
    "larkspur image size\n"
    "[100%] Built target size_report\n"
    "[ 53%] Building CXX object tests/CMakeFiles/board_tests.dir/board/core_rcc_test.cpp.o\n"
    "[ 54%] Building CXX object tests/CMakeFiles/board_tests.dir/__/tools/report.cpp.o\n"
    "[100%] Linking CXX executable system_tests\n";

Outcome progress(const std::string& mode) {
  const std::string input = temp_path("build-output.txt");
  std::ofstream(input) << kBuildOutput;
  Outcome o = run({"/bin/sh", "-c",
                   "LARKSPUR_PROGRESS=" + mode + " " +
                       sh_quoted(kSource + "/tools/build-progress") + " < " + sh_quoted(input)});
  std::filesystem::remove(input);
  return o;
}

// Plain lines (not a terminal): each step once, compiled files by their
// source path; the firmware's steps are marked and do not move the percentage.
TEST(BuildProgress, PlainLinesSayWhatIsBuiltAndHowFar) {
  const Outcome o = progress("plain");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "[  1%] compiling board/scheduler.cpp\n"
            "[  6%] Performing configure step for 'firmware'\n"
            "[  8%] Performing build step for 'firmware'\n"
            "[  8%] firmware: compiling User/main.cpp\n"
            "[  9%] compiling board/cpu.cpp\n"
            "[  9%] firmware: Linking CXX executable larkspur.elf\n"
            "[  9%] firmware: Writing larkspur.hex, larkspur.bin and main.o\n"
            "[ 53%] compiling tests/board/core_rcc_test.cpp\n"
            "[ 54%] compiling tools/report.cpp\n"
            "[100%] Linking CXX executable system_tests\n");
}

// On a terminal: one line rewritten in place, cleared at the end.
TEST(BuildProgress, OneUpdatingLineOnATerminal) {
  const Outcome o = progress("line");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err.find('\n'), std::string::npos);
  EXPECT_NE(o.err.find("\r[ 53%] compiling tests/board/core_rcc_test.cpp\x1b[K"),
            std::string::npos);
  EXPECT_EQ(o.err.substr(o.err.size() - 4), "\r\x1b[K");
}

TEST(BuildProgress, UnknownModeIsRefused) {
  const Outcome o = progress("fancy");
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("LARKSPUR_PROGRESS must be line or plain, not 'fancy'"), std::string::npos);
}

}  // namespace
}  // namespace systest
