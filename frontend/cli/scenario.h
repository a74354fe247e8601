// A scenario: one YAML file that drives a run and states what it must show.
// It sets the input over time (a constant, steps, a linear ramp, noise), the
// faults and their windows, pins driven from outside at times (a button,
// its contacts bouncing if asked), how long the run is, and the checks: the
// reading line (a shell pattern), the panel (a --screen text file), the
// firmware's fault counters and the LEDs, after a given pass, after every
// pass, at a virtual time, or at the end. See scenarios/README.md.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/core/records.h"
#include "board/core/result.h"
#include "frontend/cli/cli_options.h"

namespace cli {

// What a check looks at. Checks written once and repeated through YAML
// aliases share one.
struct CheckWhat {
  std::optional<std::string> reading;  // pattern of the line holding the reading
  std::shared_ptr<const board::Picture> screen;
  std::string screen_file;
  std::map<std::string, std::uint32_t> counters;  // firmware fault counters by name
  std::map<int, bool> leds;                       // LED number -> lit
};

// One check: when, and which CheckWhat of the scenario (a few dozen bytes,
// so a long list of checks at times costs little).
struct ScenarioCheck {
  enum class When : std::uint8_t { kPass, kEachPass, kAt, kEnd };
  When when = When::kEnd;
  std::uint32_t what = 0;  // index in Scenario::whats
  int pass = 0;            // kPass
  int line = 0;            // in the file, for messages
  double at = 0.0;         // kAt: virtual seconds

  // "pass 2", "every pass", "at 650 s", "at the end"
  std::string when_text() const;
};

// What a scenario may hold at most; more is refused with one line.
inline constexpr std::size_t kMaxScenarioChecks = 10'000;
inline constexpr std::size_t kMaxScenarioFaults = kMaxFaultWindows;
inline constexpr std::size_t kMaxScenarioSteps = 1'000'000;
// Values in the file with its aliases expanded: a file that repeats a
// subtree by alias is read as if written out.
inline constexpr std::size_t kMaxScenarioNodes = 4'000'000;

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
  std::vector<PinSpec> pins;  // in time order, a bounce written out
  std::vector<ScenarioCheck> checks;
  std::vector<CheckWhat> whats;
  std::vector<std::string> files_read;  // the screen files its checks name

  const CheckWhat& what(const ScenarioCheck& c) const { return whats[c.what]; }
};

// Reads and checks a scenario. Fails with "FILE:LINE: what" for anything it
// cannot use: YAML it cannot parse, a key written twice in one mapping, an
// unknown key, a value out of range, more than the limits above, a screen
// file that is no screen. Between steps it asks stop() (may be empty) and
// fails with "interrupted" when that says so.
board::Result<Scenario> load_scenario(const std::string& path,
                                      const std::function<bool()>& stop = {});

// The options of a run with the scenario's input, faults, noise and length
// (the rest as given). Fails when the command line sets one of those too.
board::Result<Options> apply_scenario(const Scenario& scenario, Options options);

}  // namespace cli
