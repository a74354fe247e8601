// What many breakpoints cost the board: setting them, clearing them all (a
// debugger's detach), removing them one by one (a debugger takes its
// breakpoints out at every stop), a second of the firmware run after, and
// runs with them all set where the code does not go (one of a second, one
// of 0.1 s with every instruction executed, in instructions per host second).
//
//   larkspur-bench-breakpoints [IMAGE] [N...]
//
// N breakpoints on flash halfwords from its start (default 40000 and
// 131072, every halfword of the 256 KB); those the run passes are set on
// flash's alias at 0, which the firmware does not run from.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "board/harness.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void add(board::Board& b, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) b.add_breakpoint(board::kFlashBase + 2 * i);
}

void measure(const std::string& image, std::uint32_t n) {
  board::Harness h(image);
  board::Board& b = h.board();
  Clock::time_point t0 = Clock::now();
  add(b, n);
  const double add_ms = ms_since(t0);
  t0 = Clock::now();
  b.clear_breakpoints();
  const double clear_ms = ms_since(t0);
  add(b, n);
  t0 = Clock::now();
  for (std::uint32_t i = 0; i < n; ++i) b.remove_breakpoint(board::kFlashBase + 2 * i);
  const double remove_ms = ms_since(t0);
  b.reset();
  t0 = Clock::now();
  const board::RunResult after = b.run(board::RunLimits::seconds(1.0));
  const double after_ms = ms_since(t0);
  // Set where the firmware does not run from: flash's alias at 0.
  b.reset();
  for (std::uint32_t i = 0; i < n; ++i) b.add_breakpoint(2 * i);
  t0 = Clock::now();
  const board::RunResult set = b.run(board::RunLimits::seconds(1.0));
  const double set_ms = ms_since(t0);
  // The same with every instruction executed (no poll fast-forward).
  b.reset();
  b.set_fast_forward(false);
  const std::uint64_t i0 = b.counters().instructions;
  t0 = Clock::now();
  const board::RunResult full = b.run(board::RunLimits::seconds(0.1));
  const double mips = static_cast<double>(b.counters().instructions - i0) / (ms_since(t0) * 1e3);
  std::printf(
      "%7u breakpoints: add %8.1f ms, clear %8.1f ms, remove one by one %8.1f ms; 1 s run after "
      "%7.1f ms (%s); with them set: 1 s run %7.1f ms (%s), without the fast-forward %5.1f M "
      "instructions/s (%s)\n",
      n, add_ms, clear_ms, remove_ms, after_ms, std::string(board::to_string(after.reason)).c_str(),
      set_ms, std::string(board::to_string(set.reason)).c_str(), mips,
      std::string(board::to_string(full.reason)).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string image = argc > 1 ? argv[1] : LARKSPUR_ELF;
    std::vector<std::uint32_t> counts;
    for (int i = 2; i < argc; ++i) {
      counts.push_back(static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 10)));
    }
    if (counts.empty()) counts = {40'000, 131'072};
    for (const std::uint32_t n : counts) measure(image, n);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "larkspur-bench-breakpoints: %s\n", e.what());
    return 1;
  }
}
