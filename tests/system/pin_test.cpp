// Pins driven from outside on the command line: the real program with
// --pin and --vcd, and a malformed --pin refused before anything runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "process.h"

namespace systest {
namespace {

const std::string kBoard = LARKSPUR_BOARD;
const std::string kElf = LARKSPUR_ELF;

// The value changes of one VCD variable, by name: (time in ns, value).
std::vector<std::pair<std::uint64_t, char>> changes_of(const std::string& vcd,
                                                       const std::string& name) {
  std::istringstream in(vcd);
  std::string line, id;
  std::uint64_t now = 0;
  std::vector<std::pair<std::uint64_t, char>> out;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string w0, w1, w2, w3, w4;
    words >> w0 >> w1 >> w2 >> w3 >> w4;
    if (w0 == "$var" && w4 == name) id = w3;
    if (!line.empty() && line[0] == '#') now = std::stoull(line.substr(1));
    if (!id.empty() && line.size() == id.size() + 1 && line.substr(1) == id &&
        std::string("01xz").find(line[0]) != std::string::npos) {
      out.emplace_back(now, line[0]);
    }
  }
  return out;
}

// PA0 is a floating input on this board (the firmware leaves it as reset
// configures it): driven high at 0.5 s it reads 1, let go at 1.25 s nobody
// drives it and it reads 0 again. The VCD holds its wire, pa0, with those
// changes at those times in ns.
TEST(Pins, ADrivenPinChangesInTheVcdAtItsTimes) {
  const std::string vcd = temp_path("pins.vcd");
  const Outcome o = run({kBoard, "--until", "2", "--screen", "none", "--pin", "PA0=1@0.5", "--pin",
                         "PA0=z@1.25", "--vcd", vcd, kElf});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string text = slurp(vcd);
  std::remove(vcd.c_str());
  const std::vector<std::pair<std::uint64_t, char>> expected = {
      {0, 'x'}, {0, '0'}, {500'000'000, '1'}, {1'250'000'000, '0'}};
  EXPECT_EQ(changes_of(text, "pa0"), expected);
  // The LED wires are still there, and no pin was driven that was not asked.
  EXPECT_NE(text.find("$var wire 1 # pc1 $end"), std::string::npos);
  EXPECT_EQ(text.find(" pa1 "), std::string::npos);
}

// A pin given as a level alone is driven from reset on: PC13 high from 0 s.
TEST(Pins, APinWithoutATimeIsDrivenFromTheStart) {
  const std::string vcd = temp_path("pin-at-0.vcd");
  const Outcome o =
      run({kBoard, "--until", "0.1", "--screen", "none", "--pin", "PC13=1", "--vcd", vcd, kElf});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::vector<std::pair<std::uint64_t, char>> changes = changes_of(slurp(vcd), "pc13");
  std::remove(vcd.c_str());
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back(), (std::pair<std::uint64_t, char>{0, '1'}));
}

// A scenario's pin step with a bounce: PB5 (a floating input) pressed high
// at 0.2 s, its contact making and breaking twice over 2 ms (1 at 0.2 and
// 0.201 s, let go at 0.2005 and 0.2015 s), high for good at 0.202 s.
TEST(Pins, AScenarioPinStepBouncesThenSettles) {
  const std::string yaml = temp_path("pin-scenario.yaml"), vcd = temp_path("pin-scenario.vcd");
  {
    std::ofstream f(yaml);
    f << "run: {until: 0.5}\n"
         "input: {volts: 3}\n"
         "pins: [{pin: PB5, level: 1, at: 0.2, bounce: 2, bounce_for: 0.002}]\n"
         "expect: [{end: true, faults: {hse_failures: 0}}]\n";
  }
  const Outcome o = run({kBoard, "--screen", "none", "--scenario", yaml, "--vcd", vcd, kElf});
  EXPECT_EQ(o.status, 0) << o.err << o.out;
  const std::vector<std::pair<std::uint64_t, char>> expected = {
      {0, 'x'},           {0, '0'},           {200'000'000, '1'}, {200'500'000, '0'},
      {201'000'000, '1'}, {201'500'000, '0'}, {202'000'000, '1'}};
  EXPECT_EQ(changes_of(slurp(vcd), "pb5"), expected);
  std::remove(yaml.c_str());
  std::remove(vcd.c_str());
}

TEST(Pins, AMalformedPinIsAUsageError) {
  const struct {
    const char* value;
    const char* error;
  } cases[] = {
      {"PF0=1", "--pin: 'PF0=1': the board has no port F (ports A to E)"},
      {"PA16=1", "--pin: 'PA16=1': no pin 16 (0 to 15)"},
      {"PA0=2", "--pin: 'PA0=2': the level is 0, 1 or z (released)"},
      {"PA0=1@-1", "--pin: 'PA0=1@-1': the time is before reset"},
      {"PA0=1@later", "--pin: 'PA0=1@later': the time is not a number of seconds"},
  };
  for (const auto& c : cases) {
    const Outcome o = run({kBoard, "--pin", c.value, kElf});
    EXPECT_EQ(o.status, 2) << c.value;
    EXPECT_EQ(o.err, std::string("larkspur-board: ") + c.error + "\n");
    EXPECT_EQ(o.out, "");
  }
}

}  // namespace
}  // namespace systest
