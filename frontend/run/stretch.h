// What a run records of each stretch of it: start-up, then each pass.
#pragma once

#include <cstdint>
#include <string>

namespace run {

// Bus traffic of a stretch of the run, and what the panel showed at its end.
struct Stretch {
  std::uint64_t transactions = 0;
  std::uint64_t nacks = 0;   // transactions with any refused byte
  std::uint64_t bus_ps = 0;  // START to STOP, summed
  std::string reading;       // e.g. "12.649999 V"; empty when none was shown
  bool complete = false;     // a pass that ran to its end
  std::string line;          // the panel's line holding the reading, or its text when none does

  // Same traffic and reading: such passes are summarised together.
  bool alike(const Stretch& o) const {
    return transactions == o.transactions && nacks == o.nacks && bus_ps == o.bus_ps &&
           reading == o.reading && complete == o.complete;
  }
};

}  // namespace run
