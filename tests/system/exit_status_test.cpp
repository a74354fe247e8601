// The exit status says why a run ended, the same way for every way of
// running, and a JUnit report asked for is written whatever happened: a
// failed check as a <failure>, anything that kept the run from being made
// or let the board stop it as an <error> naming why.
#include <gtest/gtest.h>

#include <filesystem>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "process.h"

namespace systest {
namespace {

const std::string kBoard = LARKSPUR_BOARD;
const std::string kElf = LARKSPUR_ELF;
const std::string kCrafted = CRAFTED_IMAGE_DIR;

struct ExitCase {
  const char* name;
  std::vector<std::string> args;  // after the program name and --junit FILE
  int status;
  const char* junit;  // "" none written, "pass", "failure" or "error"
  const char* says;   // part of the one line on standard error ("" when none)
};

void PrintTo(const ExitCase& c, std::ostream* os) {
  *os << c.name;
}

class ExitStatus : public ::testing::TestWithParam<ExitCase> {};

// Files the cases name, in a folder of their own: {dir} in an argument.
struct Files {
  Files() {
    std::filesystem::create_directories(dir);
    write_file(dir + "/broken.yaml", "run: {passes: 1}\ninput: {raw: [}\n");
    write_file(dir + "/bad.csv", "seconds,volts\n0,1\n1,much\n");
    write_file(dir + "/ok.yaml",
               "run: {passes: 1}\ninput: {raw: 2048}\nexpect: [{pass: 1, reading: 'VOL: *'}]\n");
    // Two records for the same four bytes of flash, with CRLF line ends.
    write_file(dir + "/twice.hex",
               ":020000040800F2\r\n:0400100001020304E2\r\n:0400100005060708D2\r\n:00000001FF\r\n");
  }
  ~Files() { std::filesystem::remove_all(dir); }
  const std::string dir = temp_path("exit-status");
};

TEST_P(ExitStatus, SaysWhyAndLeavesTheJunitReport) {
  const ExitCase& c = GetParam();
  const Files files;
  const std::string junit = files.dir + "/report.xml";
  std::vector<std::string> argv = {kBoard, "--screen", "none", "--junit", junit};
  for (std::string a : c.args) {
    if (const std::size_t at = a.find("{dir}"); at != std::string::npos)
      a.replace(at, 5, files.dir);
    argv.push_back(a);
  }
  const Outcome o = run(argv);
  EXPECT_EQ(o.signal, 0);
  EXPECT_EQ(o.status, c.status) << o.err;
  if (*c.says != '\0') {
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
  }

  const std::string kind = c.junit;
  if (kind.empty()) {
    EXPECT_FALSE(std::filesystem::exists(junit));
    return;
  }
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(junit.c_str())) << "no JUnit report";
  const pugi::xml_node suite = doc.child("testsuites").child("testsuite");
  int failures = 0, errors = 0;
  std::string error_message;
  for (const pugi::xml_node t : suite.children("testcase")) {
    failures += t.child("failure") ? 1 : 0;
    if (const pugi::xml_node e = t.child("error")) {
      ++errors;
      error_message = e.attribute("message").value();
    }
  }
  EXPECT_EQ(suite.attribute("failures").as_int(), failures);
  EXPECT_EQ(suite.attribute("errors").as_int(), errors);
  // (A check the stopped run never reached may fail beside the error.)
  if (kind != "error") {
    EXPECT_EQ(failures, kind == "failure" ? 1 : 0);
  }
  EXPECT_EQ(errors, kind == "error" ? 1 : 0);
  // The error names what the program said on standard error.
  if (kind == "error") {
    EXPECT_NE(error_message.find(c.says), std::string::npos) << error_message;
  }
}

// "Boots without a fault" in CI: --junit alone gives one test case, the run,
// passed, in a suite of one.
TEST(ExitStatus, JunitWithoutChecksHasTheRunAsItsOneCase) {
  const std::string junit = temp_path("run-alone.xml");
  const Outcome o = run({kBoard, "--screen", "none", "--junit", junit, kElf});
  ASSERT_EQ(o.status, 0) << o.err;
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(junit.c_str())) << slurp(junit);
  std::filesystem::remove(junit);
  const pugi::xml_node suite = doc.child("testsuites").child("testsuite");
  EXPECT_STREQ(suite.attribute("name").value(), "larkspur-board");
  EXPECT_EQ(suite.attribute("tests").as_int(), 1);
  EXPECT_EQ(suite.attribute("failures").as_int(), 0);
  EXPECT_EQ(suite.attribute("errors").as_int(), 0);
  std::vector<std::string> names;
  for (const pugi::xml_node t : suite.children("testcase")) {
    names.emplace_back(t.attribute("name").value());
    EXPECT_FALSE(t.first_child()) << "a passed case holds nothing";
    EXPECT_EQ(t.attribute("classname").value(), kElf);
  }
  EXPECT_EQ(names, std::vector<std::string>{"the run"});
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExitStatus,
    ::testing::Values(
        ExitCase{"held", {"--expect", "VOL: *", kElf}, 0, "pass", ""},
        ExitCase{"held_scenario", {"--scenario", "{dir}/ok.yaml", kElf}, 0, "pass", ""},
        ExitCase{"check_failed",
                 {"--expect", "VOL: 99*", kElf},
                 1,
                 "failure",
                 "check failed: pass 1: expected \"VOL: 99*\""},
        // No check: the run itself is the report's case, as its status says.
        ExitCase{"held_without_checks", {kElf}, 0, "pass", ""},
        ExitCase{
            "output_lost_without_checks", {"--log", "/dev/full", kElf}, 1, "failure", "/dev/full"},
        ExitCase{"fault_handler_entered_without_checks",
                 {kCrafted + "/ipsr511.elf"},
                 4,
                 "error",
                 "the firmware took exception 3 (HardFault) from 0xFFFFFFF8"},
        ExitCase{"not_an_image_without_checks", {"/bin/sh"}, 3, "error", "not a 32-bit ELF file"},
        // The command line itself cannot be read: no report to write.
        ExitCase{"wrong_option", {"--volts", "30", kElf}, 2, "", "--volts: '30' is out of range"},
        // More passes than the board's clock holds: refused before the run
        // (which once failed 611 s of host time later, blamed on start-up).
        ExitCase{"passes_past_the_clock",
                 {"--passes", "100000", kElf},
                 2,
                 "",
                 "--passes: '100000' passes do not fit in the board's clock (18,446,744 s of "
                 "virtual time): at most 44719"},
        ExitCase{"broken_scenario",
                 {"--scenario", "{dir}/broken.yaml", kElf},
                 2,
                 "error",
                 "/broken.yaml:2:"},
        ExitCase{"scenario_and_its_input_given",
                 {"--scenario", "{dir}/ok.yaml", "--volts", "3", kElf},
                 2,
                 "error",
                 "--scenario sets the input: leave it off the command line"},
        ExitCase{"malformed_input_file",
                 {"--expect", "VOL: *", "--input", "{dir}/bad.csv", kElf},
                 2,
                 "error",
                 "/bad.csv:3: volts 'much' is not a number"},
        ExitCase{"missing_screen_file",
                 {"--expect-screen", "{dir}/none.txt", kElf},
                 2,
                 "error",
                 "/none.txt: cannot open"},
        ExitCase{
            "not_an_image", {"--expect", "VOL: *", "/bin/sh"}, 3, "error", "not a 32-bit ELF file"},
        ExitCase{"image_that_is_no_image",
                 {"--expect", "VOL: *", "{dir}/bad.csv"},
                 3,
                 "error",
                 "not an ELF file"},
        // Loaded, it would run whichever record came last.
        ExitCase{"image_with_a_byte_given_twice",
                 {"--expect", "VOL: *", "{dir}/twice.hex"},
                 3,
                 "error",
                 "/twice.hex:3: bytes at 0x08000010-0x08000013 were already given at line 2"},
        ExitCase{"fault_handler_entered",
                 {"--expect", "VOL: *", kCrafted + "/ipsr511.elf"},
                 4,
                 "error",
                 "the firmware took exception 3 (HardFault) from 0xFFFFFFF8 into its handler at "
                 "HardFault_Handler"},
        // No names: the exception is named by its number, the handler by its address.
        ExitCase{"fault_handler_entered_without_symbols",
                 {"--expect", "VOL: *", kCrafted + "/ipsr511.bin"},
                 4,
                 "error",
                 "the firmware took exception 3 (HardFault) from 0xFFFFFFF8 into its handler at "
                 "0x0"},
        ExitCase{"runaway",
                 {"--expect", "VOL: *", kCrafted + "/delays_then_spin.elf"},
                 4,
                 "error",
                 "pass 1 ran 400000000 instructions"}),
    [](const auto& info) { return std::string(info.param.name); });

// The sweep says the same of an image it cannot use and of a board that
// stopped it.
TEST(ExitStatus, TheSweepAsARun) {
  const Outcome image = run({kBoard, "--sweep", "0..1", "/bin/sh"});
  EXPECT_EQ(image.status, 3) << image.err;
  const Outcome stopped = run({kBoard, "--sweep", "0..1", kCrafted + "/ipsr511.elf"});
  EXPECT_EQ(stopped.status, 4) << stopped.err;
  // Stopped on its way to the first hold (the image has all the sweep needs).
  EXPECT_NE(stopped.err.find("--sweep: running to the first hold: the run stopped by "),
            std::string::npos)
      << stopped.err;
}

// The sweep refuses before it runs anything an image it cannot read its
// numbers from: status 3 (the image), as a run says of an image it cannot
// use. Only a board that stopped a sweep already running is status 4
// (TheSweepAsARun).
struct SweepCase {
  const char* name;
  std::string image;
  int status;
  const char* says;  // part of the line on standard error
};

void PrintTo(const SweepCase& c, std::ostream* os) {
  *os << c.name;
}

class SweepExitStatus : public ::testing::TestWithParam<SweepCase> {};

TEST_P(SweepExitStatus, SaysWhy) {
  const SweepCase& c = GetParam();
  const Outcome o = run({kBoard, "--sweep", "0..1", c.image});
  EXPECT_EQ(o.signal, 0);
  EXPECT_EQ(o.status, c.status) << o.err;
  EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("ideal input:"), std::string::npos) << "a summary of points: " << o.err;
}

const std::string kFirmware = std::string(LARKSPUR_BUILD_DIR) + "/firmware/";

INSTANTIATE_TEST_SUITE_P(
    Table, SweepExitStatus,
    ::testing::Values(
        // The pass tracker's refusals: another main loop, no DelayS, no symbols.
        SweepCase{"main_of_another_loop", kFirmware + "larkspur-counter.elf", 3,
                  "larkspur-counter.elf: main calls DelayS 0 times: not the voltmeter's main "
                  "loop, which waits four"},
        SweepCase{"no_delay", kCrafted + "/systick_poll.elf", 3,
                  "systick_poll.elf: no symbol DelayS: not the voltmeter's firmware"},
        SweepCase{"stripped", kFirmware + "larkspur-stripped.elf", 3,
                  "larkspur-stripped.elf: the image has no symbols: stripped, Intel HEX or raw "
                  "binary"},
        // Followed, but with nothing where the sweep reads the numbers.
        SweepCase{"no_number_drawn", kCrafted + "/delays_short_pass.elf", 3,
                  "delays_short_pass.elf: no symbol OLED_ShowNum"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace systest
