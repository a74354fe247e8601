// What larkspur-board reports about a run: the summary at the end and the
// progress bar of long runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

// Bus traffic of a stretch of the run, and what the panel showed at its end.
struct Stretch {
  std::uint64_t transactions = 0;
  std::uint64_t nacks = 0;   // transactions with any refused byte
  std::uint64_t bus_ps = 0;  // START to STOP, summed
  std::string reading;       // e.g. "12.649999 V"; empty when none was shown
  bool complete = false;     // a pass that ran to its end

  // Same traffic and reading: such passes are summarised together.
  bool alike(const Stretch& o) const {
    return transactions == o.transactions && nacks == o.nacks && bus_ps == o.bus_ps &&
           reading == o.reading && complete == o.complete;
  }
};

struct RunReport {
  Stretch startup;              // reset to the first pass
  std::vector<Stretch> passes;  // the last may be incomplete
  double virtual_seconds = 0;
  double host_seconds = 0;
  std::string ended;  // why the run stopped early, empty when it ran its course
};

// One line per pass when each_pass is set; otherwise a run of consecutive
// whole passes with the same reading and traffic is one line, "passes 3-1500".
std::string format_summary(const RunReport& report, bool each_pass = false);

// "[########............]  40%  pass 2 of 5" in `width` columns of bar.
std::string progress_line(double fraction, int width, const std::string& label);

// "1.234 ms", "206.071 s", "12.3 us": three decimals in a fitting unit.
std::string format_duration(double seconds);

}  // namespace cli
