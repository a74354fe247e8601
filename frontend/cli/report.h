// What larkspur-board reports about a run: the summary at the end and the
// progress bar of long runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board/fault_record.h"
#include "frontend/run/stretch.h"

namespace cli {

using run::Stretch;

struct RunReport {
  Stretch startup;              // reset to the first pass
  std::vector<Stretch> passes;  // the last may be incomplete
  double virtual_seconds = 0;
  double host_seconds = 0;
  std::string ended;  // why the run stopped early, empty when it ran its course
  std::optional<board::FaultCounters> fault_counters;  // the firmware's record at the end
  std::string trap;                        // the fault handler entered and what the core says of it
  std::vector<std::string> failed_checks;  // --expect, --expect-screen and a scenario's
  std::string scenario;                    // "ramp: 5 of 5 checks passed"
  // Why passes were not tracked (the image lacks the firmware's symbols),
  // and how often the panel changed instead; empty when they were.
  std::string untracked;
  int panel_changes = 0;
};

// One line per pass when each_pass is set; otherwise a run of consecutive
// whole passes with the same reading and traffic is one line, "passes 3-1500".
std::string format_summary(const RunReport& report, bool each_pass = false);

// The same as one JSON document (with every pass, and the exit status).
std::string format_json(const RunReport& report, int exit_status);

// "[########............]  40%  pass 2 of 5" in `width` columns of bar.
std::string progress_line(double fraction, int width, const std::string& label);

// "1.234 ms", "206.071 s", "12.3 us": three decimals in a fitting unit.
std::string format_duration(double seconds);

}  // namespace cli
