// A scenario file as load_scenario reads it: a ramp turned into its steps,
// noise in LSB or in volts, and each check with its time and what it holds.
#include "frontend/cli/scenario.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace cli {
namespace {

class ScenarioFile : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove(path_); }
  board::Result<Scenario> load(const std::string& yaml) {
    std::ofstream(path_) << yaml;
    return load_scenario(path_);
  }
  const std::string path_ = (std::filesystem::temp_directory_path() /
                             ("larkspur_scenario_" + std::to_string(::getpid()) + ".yaml"))
                                .string();
};

// From 1 V at 10 s to 3 V at 14 s, a step a second: the input holds 1 V
// before the ramp and 0.5 V more each second of it.
TEST_F(ScenarioFile, ARampThatStartsLateBecomesItsSteps) {
  const board::Result<Scenario> s = load(
      "run: {passes: 1}\n"
      "input: {ramp: {from: [10, 1.0], to: [14, 3.0], every: 1}}\n"
      "expect: [{end: true, reading: 'VOL: *'}]\n");
  ASSERT_TRUE(s.ok()) << s.error();
  std::vector<std::pair<double, double>> steps;
  for (const board::InputPoint& p : s->steps) steps.emplace_back(p.seconds, p.value);
  const std::vector<std::pair<double, double>> want = {{0, 1.0},  {10, 1.0}, {11, 1.5}, {12, 2.0},
                                                       {13, 2.5}, {14, 3.0}, {14, 3.0}};
  EXPECT_EQ(steps, want);
}

// sigma in LSB as written, or in volts: 0.0253 V is 4.096 LSB (4096 codes
// over 25.3 V).
TEST_F(ScenarioFile, NoiseInLsbOrInVolts) {
  struct Case {
    const char* sigma;
    double lsb;
  };
  for (const Case& c : {Case{"2", 2.0}, Case{"0.5", 0.5}, Case{"0.0253V", 4.096}}) {
    const board::Result<Scenario> s =
        load(std::string("run: {passes: 1}\ninput: {volts: 3, noise: {sigma: ") + c.sigma +
             ", seed: 9}}\nexpect: [{end: true, reading: 'VOL: *'}]\n");
    ASSERT_TRUE(s.ok()) << c.sigma << ": " << s.error();
    EXPECT_NEAR(s->noise_lsb, c.lsb, 1e-9) << c.sigma;
    EXPECT_EQ(s->seed, 9u);
  }
}

// Pins in time order; a bounce of 2 over 4 ms from 1 s: the level at 1 s
// and 1.002 s, let go at 1.001 s and 1.003 s, the level for good at 1.004 s.
TEST_F(ScenarioFile, PinsComeInTimeOrderAndABounceMakesAndBreaks) {
  const board::Result<Scenario> s = load(
      "run: {passes: 1}\n"
      "input: {volts: 3}\n"
      "pins:\n"
      "  - {pin: PC13, level: 0, at: 1, bounce: 2, bounce_for: 0.004}\n"
      "  - {pin: PA0, level: 1, at: 0.5}\n"
      "  - {pin: PA0, level: z}\n"
      "expect: [{end: true, reading: 'VOL: *'}]\n");
  ASSERT_TRUE(s.ok()) << s.error();
  const std::vector<PinSpec> want = {
      {'A', 0, 'z', 0.0},    {'A', 0, '1', 0.5},    {'C', 13, '0', 1.0},  {'C', 13, 'z', 1.001},
      {'C', 13, '0', 1.002}, {'C', 13, 'z', 1.003}, {'C', 13, '0', 1.004}};
  ASSERT_EQ(s->pins.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(s->pins[i].port, want[i].port) << i;
    EXPECT_EQ(s->pins[i].pin, want[i].pin) << i;
    EXPECT_EQ(s->pins[i].level, want[i].level) << i;
    EXPECT_NEAR(s->pins[i].at, want[i].at, 1e-12) << i;
  }
  // The run takes them with the command line's.
  const board::Result<Options> o = apply_scenario(*s, Options{});
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_EQ(o->pins.size(), want.size());
  Options both;
  both.pins.push_back({'B', 1, '1', 0.0});
  EXPECT_FALSE(apply_scenario(*s, both).ok());
}

TEST_F(ScenarioFile, ChecksKeepTheirTimeLineAndWhatTheyHold) {
  const board::Result<Scenario> s = load(
      "name: four checks\n"
      "run: {until: 700}\n"
      "input: {raw: 2048}\n"
      "expect:\n"
      "  - pass: 2\n"
      "    reading: 'VOL: 12.6*'\n"
      "  - each_pass: true\n"
      "    faults: {hse_failures: 0, panel_reinits: 3}\n"
      "  - at: 650.5\n"
      "    leds: {1: on, 3: off}\n"
      "  - end: true\n"
      "    reading: 'x'\n");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->name, "four checks");
  EXPECT_DOUBLE_EQ(s->until, 700);
  ASSERT_EQ(s->checks.size(), 4u);
  struct Want {
    ScenarioCheck::When when;
    int line;
    const char* text;
  };
  const Want want[] = {{ScenarioCheck::When::kPass, 5, "pass 2"},
                       {ScenarioCheck::When::kEachPass, 7, "every pass"},
                       {ScenarioCheck::When::kAt, 9, "at 650.5 s"},
                       {ScenarioCheck::When::kEnd, 11, "at the end"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(s->checks[i].when, want[i].when) << i;
    EXPECT_EQ(s->checks[i].line, want[i].line) << i;
    EXPECT_EQ(s->checks[i].when_text(), want[i].text) << i;
  }
  EXPECT_EQ(s->checks[0].pass, 2);
  EXPECT_DOUBLE_EQ(s->checks[2].at, 650.5);
  EXPECT_EQ(s->what(s->checks[0]).reading, "VOL: 12.6*");
  EXPECT_EQ(s->what(s->checks[1]).counters,
            (std::map<std::string, std::uint32_t>{{"hse_failures", 0}, {"panel_reinits", 3}}));
  EXPECT_EQ(s->what(s->checks[2]).leds, (std::map<int, bool>{{1, true}, {3, false}}));
}

}  // namespace
}  // namespace cli
