// A scenario: one YAML file that drives a run and states what it must show.
// It sets the input over time (a constant, steps, a linear ramp, noise), the
// faults and their windows, how long the run is, and the checks: the
// reading line (a shell pattern), the panel (a --screen text file), the
// firmware's fault counters and the LEDs, after a given pass, after every
// pass, at a virtual time, or at the end. See scenarios/README.md.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/core/records.h"
#include "frontend/cli/cli_options.h"

namespace cli {

struct ScenarioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ScenarioCheck {
  enum class When { kPass, kEachPass, kAt, kEnd };
  When when = When::kEnd;
  int pass = 0;                        // kPass
  double at = 0.0;                     // kAt: virtual seconds
  int line = 0;                        // in the file, for messages
  std::optional<std::string> reading;  // pattern of the line holding the reading
  std::optional<board::Picture> screen;
  std::string screen_file;
  std::map<std::string, std::uint32_t> counters;  // firmware fault counters by name
  std::map<int, bool> leds;                       // LED number -> lit

  // "pass 2", "every pass", "at 650 s", "at the end"
  std::string when_text() const;
};

struct Scenario {
  std::string name;
  std::string file;
  int passes = 0;      // one of these two
  double until = 0.0;  // virtual seconds
  std::optional<double> volts, raw;
  std::vector<board::InputPoint> steps;  // volts, sorted by time
  double noise_lsb = 0.0;
  std::uint64_t seed = 1;
  std::vector<FaultSpec> faults;
  std::vector<ScenarioCheck> checks;
};

// Reads and checks a scenario. Throws ScenarioError "FILE:LINE: what" for
// anything it cannot use: YAML it cannot parse, an unknown key, a value out
// of range, a screen file that is no screen.
Scenario load_scenario(const std::string& path);

// The options of a run with the scenario's input, faults, noise and length
// (the rest as given). Throws ScenarioError when the command line sets one
// of those too.
Options apply_scenario(const Scenario& scenario, Options options);

}  // namespace cli
