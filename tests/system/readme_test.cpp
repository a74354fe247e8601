// The README as a newcomer uses it. Every line of its command blocks (the
// blocks indented by four spaces) is run as written, from the top of the
// tree, and must print roughly what the README promises; a command no test
// knows fails the suite, so a new README command needs a check here. The
// sample output must be what the program prints today.
//
// Only paths change on the way: `build` is this build tree, and the sample
// VCD goes to a file of this test's own. ./tools/run and the flash target
// run the build again; on the tree ctest runs in, that build has nothing
// left to do.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace systest {
namespace {

const std::string kSource = LARKSPUR_SOURCE_DIR;
const std::string kBuild = LARKSPUR_BUILD_DIR;
const std::string kBoard = LARKSPUR_BOARD;
const std::string kElf = LARKSPUR_ELF;

// Single quotes for the shell.
std::string sh_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The command lines of the README's command blocks, comments removed. A
// block is indented by four spaces, outside ``` fences, after a blank line
// (so the continuation lines of a list item are not taken for one).
std::vector<std::string> readme_commands(const std::string& readme) {
  std::vector<std::string> commands;
  std::istringstream in(readme);
  bool fenced = false, in_block = false, after_blank = true;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("```", 0) == 0) fenced = !fenced;
    const bool indented = line.rfind("    ", 0) == 0;
    if (fenced || !indented || !(in_block || after_blank)) {
      in_block = false;
      after_blank = line.find_first_not_of(' ') == std::string::npos;
      continue;
    }
    in_block = true;
    std::string command = line.substr(4);
    if (const std::size_t hash = command.find(" #"); hash != std::string::npos) {
      command.erase(hash);
    }
    command.erase(command.find_last_not_of(' ') + 1);
    if (!command.empty() && command[0] != '#') commands.push_back(command);
  }
  return commands;
}

// The command with `build` meaning this build tree.
std::string in_this_tree(std::string command) {
  std::error_code ec;
  if (std::filesystem::equivalent(kBuild, kSource + "/build", ec)) return command;
  return std::regex_replace(command, std::regex(R"((^|\s|=)(\./)?build(/|\s|$))"),
                            "$1" + kBuild + "$3");
}

// Runs a README command from the top of the tree under sh.
Outcome run_as_written(const std::string& command, const std::string& env = "") {
  return run({"/bin/sh", "-c",
              "cd " + sh_quoted(kSource) + " && LARKSPUR_BUILD=" + sh_quoted(kBuild) + " " + env +
                  " " + command});
}

struct Check {
  const char* pattern;  // the whole command line
  std::function<void(const std::string& command)> run;
};

void check_tools_run(const std::string& command) {
  const Outcome o = run_as_written(command);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("\u250C\u2500 pass 1 \u00B7 reading \u00B7 "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Summary: 1 pass, "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("reading 12.649999 V"), std::string::npos) << o.out;
  // The build talks on standard error: what it does, then the size report.
  EXPECT_NE(o.err.find("build: building into "), std::string::npos) << o.err;
  EXPECT_TRUE(std::regex_search(o.err, std::regex(R"((^|\n)\[ *\d+%\] )"))) << o.err;
  EXPECT_NE(o.err.find("build: done in "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("larkspur image size\n  flash "), std::string::npos) << o.err;
  EXPECT_TRUE(std::regex_search(
      o.err, std::regex(R"(since the last build: flash [+-]\d+ B, static RAM [+-]\d+ B)")))
      << o.err;
}

// It runs ctest itself, so CI runs it: .ci/run must call it as written.
void check_tools_test(const std::string& command) {
  const std::string ci = slurp(kSource + "/.ci/run");
  EXPECT_TRUE(std::regex_search(ci, std::regex("(^|\n)" + command + "(\n|$)"))) << ci;
}

// No board here: an openocd of our own stands in and records how it was
// called; without any openocd the target says what to install.
void check_flash(const std::string& command) {
  const std::string bin = temp_path("fake-openocd");
  std::filesystem::create_directories(bin);
  const std::string args = bin + "/args";
  std::ofstream(bin + "/openocd") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << sh_quoted(args)
                                  << "\n";
  std::filesystem::permissions(bin + "/openocd", std::filesystem::perms::owner_all);
  const Outcome o = run_as_written(in_this_tree(command), "PATH=" + sh_quoted(bin) + ":\"$PATH\"");
  const std::string called = slurp(args);
  std::filesystem::remove_all(bin);
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(called, "-f\ninterface/stlink.cfg\n-f\ntarget/stm32f1x.cfg\n-c\nprogram " + kBuild +
                        "/firmware/larkspur.elf verify reset exit\n");

  if (run({"/bin/sh", "-c", "command -v openocd"}).status != 0) {
    const Outcome missing =
        run({"/bin/sh", "-c", "cmake -DELF=x.elf -P " + sh_quoted(kSource + "/cmake/flash.cmake")});
    EXPECT_NE(missing.status, 0);
    EXPECT_NE(missing.err.find("flash: openocd not found (apt-get install openocd)"),
              std::string::npos)
        << missing.err;
  }
}

// The whole benchmark takes minutes and is run on purpose, not by tests: the
// target must exist, and the quick form below runs the same program.
void check_bench_target(const std::string&) {
  const Outcome o = run({"/bin/sh", "-c", "cmake --build " + sh_quoted(kBuild) + " --target help"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(std::regex_search(o.out, std::regex(R"((^|\s)bench(\s|:|$))"))) << o.out;
}

// The quick benchmark writes build/bench.json, where a full run may have left
// figures worth keeping: they are put back.
void check_quick_bench(const std::string& command) {
  const std::string json = kBuild + "/bench.json";
  const bool kept = std::filesystem::exists(json);
  const std::string before = kept ? slurp(json) : "";
  const Outcome o = run_as_written(in_this_tree(command));
  const std::string written = slurp(json);
  if (kept) {
    std::ofstream(json, std::ios::binary) << before;
  } else {
    std::filesystem::remove(json);
  }
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("sweep of 64 codes"), std::string::npos) << o.out;
  EXPECT_TRUE(std::regex_search(o.out, std::regex(R"(flash +\d+ B +\d+ B  pass)"))) << o.out;
  EXPECT_NE(o.out.find("figures written to " + json), std::string::npos) << o.out;
  // Not into the directory it was run from, the top of the tree.
  EXPECT_FALSE(std::filesystem::exists(kSource + "/bench.json"));
  EXPECT_NE(written.find("\"sweep\""), std::string::npos) << written;
}

void check_callgrind(const std::string& command) {
#if defined(__SANITIZE_ADDRESS__)
  // Valgrind cannot run a program built with AddressSanitizer: in the
  // sanitizer build the command is only known, the normal build runs it.
  (void)command;
  return;
#endif
  const std::string out = kBuild + "/callgrind.out";
  const Outcome o = run_as_written(in_this_tree(command));
  const bool written = std::filesystem::exists(out);
  std::filesystem::remove(out);
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_TRUE(written);
  EXPECT_NE(o.err.find("Collected : "), std::string::npos) << o.err;
}

// The two lines of the sigrok block run in turn on one file.
std::string g_vcd;

void check_vcd_run(const std::string& command) {
  g_vcd = temp_path("readme-pass.vcd");
  const Outcome o = run_as_written(
      in_this_tree(std::regex_replace(command, std::regex("/tmp/pass\\.vcd"), g_vcd)));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("Summary: 1 pass, "), std::string::npos) << o.out;
}

void check_sigrok(const std::string& command) {
  ASSERT_FALSE(g_vcd.empty()) << "the README decodes a VCD it did not write first";
  const Outcome o =
      run_as_written(std::regex_replace(command, std::regex("/tmp/pass\\.vcd"), g_vcd));
  std::filesystem::remove(g_vcd);
  ASSERT_EQ(o.status, 0) << o.err;
  // Start-up and one pass: more than 1382 transactions, all to the panel.
  std::size_t addresses = 0;
  for (std::size_t at = o.out.find("Address write: 3C"); at != std::string::npos;
       at = o.out.find("Address write: 3C", at + 1)) {
    ++addresses;
  }
  std::size_t all = 0;
  for (std::size_t at = o.out.find("Address write: "); at != std::string::npos;
       at = o.out.find("Address write: ", at + 1)) {
    ++all;
  }
  EXPECT_GT(addresses, 1382u) << o.out.substr(0, 2000);
  EXPECT_EQ(all, addresses);
  EXPECT_TRUE(std::regex_search(o.out, std::regex("Data write: [0-9A-F]{2}")));
}

// A command of the board's own whose files go to /tmp: run with them in a
// directory of the test's, and it must succeed and write them.
void check_board_files(const std::string& command) {
  const std::string dir = temp_path("readme-files");
  std::filesystem::create_directories(dir);
  const Outcome o =
      run_as_written(in_this_tree(std::regex_replace(command, std::regex("/tmp/"), dir + "/")));
  ASSERT_EQ(o.status, 0) << command << "\n" << o.out << o.err;
  std::smatch m;
  for (std::string rest = command; std::regex_search(rest, m, std::regex("/tmp/([^ ]+)"));
       rest = m.suffix()) {
    EXPECT_TRUE(std::filesystem::exists(dir + "/" + m[1].str())) << m[1];
  }
}

const std::vector<Check>& checks() {
  static const std::vector<Check> table = {
      {R"(\./tools/run)", check_tools_run},
      {R"(\./tools/test)", check_tools_test},
      {R"(cmake --build build --target flash)", check_flash},
      {R"(cmake --build build --target bench)", check_bench_target},
      {R"(\./build/bench/larkspur-bench build/firmware/larkspur\.elf --passes \d+ --codes \d+)",
       check_quick_bench},
      {R"(valgrind --tool=callgrind --callgrind-out-file=build/callgrind\.out \./build/bench/larkspur-bench build/firmware/larkspur\.elf .*)",
       check_callgrind},
      {R"(build/tools/larkspur-board --screen none --vcd /tmp/pass\.vcd build/firmware/larkspur\.elf)",
       check_vcd_run},
      {R"(sigrok-cli -I vcd:compress=\d+ -i /tmp/pass\.vcd -P i2c:scl=scl:sda=sda)", check_sigrok},
      {R"(build/tools/larkspur-board --screen none --passes \d+ --expect '[^']+' build/firmware/larkspur\.elf)",
       check_board_files},
      {R"(build/tools/larkspur-board --until \d+ --expect '[^']+' build/firmware/larkspur-counter\.hex)",
       check_board_files},
      {R"(build/tools/larkspur-board --raw \d+ --until [0-9.]+ --pin PA0=0@[0-9.]+ --expect '[^']+' build/firmware/larkspur-interrupts\.elf)",
       check_board_files},
      {R"(build/tools/larkspur-board (--scenario scenarios/\S+ --junit|--screen none --passes \d+ --noise \d+ --record|--sweep \S+ --sweep-step \S+ --noise \d+ --plot) /tmp/\S+ build/firmware/larkspur\.elf)",
       check_board_files},
  };
  return table;
}

TEST(ReadmeCommands, BlocksAreFoundAsANewcomerReadsThem) {
  const std::string text =
      "Run:\n\n    ./a   # comment\n    ./b\n\n- item\n    continued, not a command\n\n"
      "```\n    not a command either\n```\n\n    # a comment line\n    ./c\n";
  EXPECT_EQ(readme_commands(text), (std::vector<std::string>{"./a", "./b", "./c"}));
}

TEST(ReadmeCommands, EveryCommandRunsAsWritten) {
  const std::vector<std::string> commands = readme_commands(slurp(kSource + "/README.md"));
  ASSERT_FALSE(commands.empty());
  std::vector<bool> used(checks().size(), false);
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    bool known = false;
    for (std::size_t i = 0; i < checks().size() && !known; ++i) {
      if (std::regex_match(command, std::regex(checks()[i].pattern))) {
        known = true;
        used[i] = true;
        checks()[i].run(command);
      }
    }
    EXPECT_TRUE(known) << "a README command no test runs: " << command;
  }
  for (std::size_t i = 0; i < checks().size(); ++i) {
    EXPECT_TRUE(used[i]) << "no README command matches " << checks()[i].pattern;
  }
}

// --- the sample output ------------------------------------------------------

// The marker line names the compiler that built the sample's image.
const char* const kMarker = "<!-- sample: ./tools/run";

// The lines of the fenced block after the marker.
std::string readme_sample(const std::string& readme) {
  const std::size_t marker = readme.find(kMarker);
  if (marker == std::string::npos) return "(no sample marker)";
  const std::size_t open = readme.find("```\n", marker);
  const std::size_t close = readme.find("\n```\n", open + 4);
  if (open == std::string::npos || close == std::string::npos) return "(no sample block)";
  return readme.substr(open + 4, close + 1 - (open + 4));
}

// Host time is the one thing that changes from run to run.
std::string without_host_time(const std::string& s) {
  return std::regex_replace(s, std::regex(R"( in [0-9.]+ (s|ms|us) host \([^)]*\))"),
                            " in (host time)");
}

// The README with the marker's compiler left out.
std::string unmarked(const std::string& readme) {
  return std::regex_replace(readme, std::regex("<!-- sample: \\./tools/run[^\\n]*-->"),
                            "<!-- sample -->");
}

// Virtual times change with the code a compiler makes; the screens, the
// readings and the counts do not.
std::string without_times(const std::string& s) {
  const std::string t = std::regex_replace(without_host_time(s),
                                           std::regex(R"([0-9]+\.[0-9]+ (s|ms|us)\b)"), "(time)");
  return std::regex_replace(t, std::regex("(\u2500)+\u2510"), "\u2500\u2510");
}

// What ./tools/run shows last: the last screen and the summary.
std::string program_sample() {
  const Outcome o = run({kBoard, kElf});
  if (o.status != 0) return "(the program failed: " + o.err + ")";
  const std::size_t last = o.out.rfind("\u250C");
  return last == std::string::npos ? "(no screen)" : o.out.substr(last);
}

// All but the times whatever built the image; the times too, by the
// script's check, when the image's compiler is the one the sample names.
TEST(ReadmeSample, IsWhatTheProgramPrints) {
  const std::string shown = readme_sample(slurp(kSource + "/README.md"));
  EXPECT_EQ(without_times(shown), without_times(program_sample()))
      << "the README's sample has drifted: run tools/readme-sample";
  EXPECT_NE(shown.find("Summary: 1 pass, "), std::string::npos) << shown;
  EXPECT_NE(shown.find("reading 12.649999 V"), std::string::npos) << shown;
  const Outcome check = run({"/bin/sh", "-c",
                             "LARKSPUR_BUILD=" + sh_quoted(kBuild) + " " +
                                 sh_quoted(kSource + "/tools/readme-sample") + " --check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// tools/readme-sample puts the program's output in place of a stale sample,
// leaves the rest of the README as it was, and --check tells the two apart.
TEST(ReadmeSample, ScriptReplacesAStaleSample) {
  const std::string original = slurp(kSource + "/README.md");
  const std::string sample = readme_sample(original);
  const std::size_t at = original.find(sample, original.find(kMarker));
  ASSERT_NE(at, std::string::npos);
  std::string stale = original;
  stale.replace(at, sample.size(), "an old screen\nSummary: 1 pass, 999 s virtual\n");
  const std::string copy = temp_path("README.md");
  std::ofstream(copy, std::ios::binary) << stale;

  const std::string script = sh_quoted(kSource + "/tools/readme-sample");
  const std::string env = "LARKSPUR_BUILD=" + sh_quoted(kBuild) + " ";
  const Outcome check_stale =
      run({"/bin/sh", "-c", env + script + " --check --readme " + sh_quoted(copy)});
  const Outcome write = run({"/bin/sh", "-c", env + script + " --readme " + sh_quoted(copy)});
  const Outcome check_fresh =
      run({"/bin/sh", "-c", env + script + " --check --readme " + sh_quoted(copy)});
  const std::string rewritten = slurp(copy);
  std::filesystem::remove(copy);

  EXPECT_EQ(check_stale.status, 1) << check_stale.err;
  EXPECT_NE(check_stale.out.find("-an old screen"), std::string::npos) << check_stale.out;
  ASSERT_EQ(write.status, 0) << write.err;
  EXPECT_EQ(check_fresh.status, 0) << check_fresh.out << check_fresh.err;
  const std::string fresh = readme_sample(rewritten);
  EXPECT_EQ(without_host_time(fresh), without_host_time(program_sample()));
  // The rest as it was, but for the compiler the marker names.
  std::string expected = original;
  expected.replace(at, sample.size(), fresh);
  EXPECT_EQ(unmarked(rewritten), unmarked(expected));
  EXPECT_NE(rewritten.find("<!-- sample: ./tools/run (image by GCC: "), std::string::npos);
}

// A sample whose image another compiler built: its times may differ, not
// its screens, readings or counts; the same compiler's image must match in
// its times too.
TEST(ReadmeSample, CheckComparesTimesOnlyForTheSamplesOwnCompiler) {
  const std::string original = slurp(kSource + "/README.md");
  const std::regex marker("<!-- sample: \\./tools/run[^\\n]*-->");
  const std::string other =
      std::regex_replace(original, marker, "<!-- sample: ./tools/run (image by GCC: (x) 99.1) -->",
                         std::regex_constants::format_first_only);
  const auto edited = [&](const std::string& readme, const std::regex& what, const char* with) {
    std::string s = readme;
    const std::string shown = readme_sample(readme);
    const std::size_t at = s.find(shown, s.find(kMarker));
    s.replace(at, shown.size(),
              std::regex_replace(shown, what, with, std::regex_constants::format_first_only));
    return s;
  };
  // The README as the script writes it for this build: its own compiler.
  const std::string script = sh_quoted(kSource + "/tools/readme-sample");
  const std::string env = "LARKSPUR_BUILD=" + sh_quoted(kBuild) + " ";
  const std::string written = temp_path("README.md");
  std::ofstream(written, std::ios::binary) << original;
  ASSERT_EQ(run({"/bin/sh", "-c", env + script + " --readme " + sh_quoted(written)}).status, 0);
  const std::string own = slurp(written);
  std::filesystem::remove(written);
  const std::regex summary_time(R"(pass, [0-9]+\.[0-9]+ s virtual)");
  const std::regex reading(R"(reading [0-9.]+ V)");
  struct Case {
    const char* what;
    std::string readme;
    int status;
  } cases[] = {
      {"another compiler, other times", edited(other, summary_time, "pass, 1.5 s virtual"), 0},
      {"another compiler, another reading", edited(other, reading, "reading 1.000000 V"), 1},
      {"this compiler, other times", edited(own, summary_time, "pass, 1.5 s virtual"), 1},
  };
  for (const Case& c : cases) {
    ASSERT_NE(c.readme, original) << c.what;
    const std::string copy = temp_path("README.md");
    std::ofstream(copy, std::ios::binary) << c.readme;
    const Outcome check =
        run({"/bin/sh", "-c", env + script + " --check --readme " + sh_quoted(copy)});
    std::filesystem::remove(copy);
    EXPECT_EQ(check.status, c.status) << c.what << "\n" << check.out << check.err;
  }
}

}  // namespace
}  // namespace systest
