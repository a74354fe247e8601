// How fast the board runs the firmware's waits and its main loop.
//
//   larkspur-bench-delay [IMAGE]
//
// Boots the image to main, runs DelayInit, then measures DelayS(200) called
// through the harness: host time and virtual seconds per host second, with
// the poll fast-forward on, and with it off (every poll executed; measured
// on DelayS(2) and scaled to 200 s, as labelled). Then one whole pass of the
// main loop (from one 200 s hold to the next) with the fast-forward on.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "board/harness.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Sample {
  double host_ms = 0;
  double virtual_s = 0;
  std::uint64_t instructions = 0;
  std::uint64_t mmio = 0;
  std::uint64_t jumps = 0;
};

Sample delay_s(board::Harness& h, std::uint32_t seconds) {
  board::Board& b = h.board();
  const board::BoardCounters c0 = b.counters();
  const double v0 = b.scheduler().seconds();
  const board::RunLimits limits = board::RunLimits::seconds(seconds + 1.0, 100'000'000'000ull);
  const Clock::time_point t0 = Clock::now();
  h.call("DelayS", {seconds}, limits);
  Sample s;
  s.host_ms = ms_since(t0);
  s.virtual_s = b.scheduler().seconds() - v0;
  s.instructions = b.counters().instructions - c0.instructions;
  s.mmio = b.counters().mmio_accesses - c0.mmio_accesses;
  s.jumps = b.counters().fast_forward_jumps - c0.fast_forward_jumps;
  return s;
}

void print(const char* what, const Sample& s, double scale = 1.0) {
  const double host_ms = s.host_ms * scale;
  std::printf(
      "%-44s %10.3f ms host %10.1f s virtual %12.1fx  %12llu insns %8llu MMIO %6llu jumps\n", what,
      host_ms, s.virtual_s * scale, s.virtual_s * scale / (host_ms / 1000.0),
      static_cast<unsigned long long>(s.instructions * scale),
      static_cast<unsigned long long>(s.mmio * scale),
      static_cast<unsigned long long>(s.jumps * scale));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string image = argc > 1 ? argv[1] : LARKSPUR_ELF;
  try {
    board::Harness h(image);
    board::Board& b = h.board();
    h.run_to_main();
    h.call("DelayInit");
    std::printf("image %s, core clock %u Hz\n\n", image.c_str(), b.scheduler().hz());

    // Fast-forward on: the best and the median of a few runs.
    std::vector<Sample> runs;
    for (int i = 0; i < 15; ++i) runs.push_back(delay_s(h, 200));
    std::sort(runs.begin(), runs.end(),
              [](const Sample& x, const Sample& y) { return x.host_ms < y.host_ms; });
    print("DelayS(200), fast-forward on (best of 15)", runs.front());
    print("DelayS(200), fast-forward on (median)", runs[runs.size() / 2]);

    // Fast-forward off: every poll runs; 2 s measured, scaled to 200 s.
    b.set_fast_forward(false);
    const Sample off = delay_s(h, 2);
    print("DelayS(2), fast-forward off (measured)", off);
    print("DelayS(200), fast-forward off (x100 of that)", off, 100.0);
    std::printf("  plain execution: %.1f million instructions per host second\n\n",
                static_cast<double>(off.instructions) / (off.host_ms * 1000.0));
    b.set_fast_forward(true);

    // One pass of the main loop: from one 200 s hold to the next. The image
    // is reset first so the loop runs as from power-on.
    b.reset();
    const std::uint32_t hold = h.address("DelayS");
    b.add_breakpoint(hold);
    int holds = 0;
    Sample pass;
    board::BoardCounters c0{};
    double v0 = 0;
    Clock::time_point t0{};
    while (holds < 8) {
      const board::RunResult r = b.run(board::RunLimits::seconds(300, 1'000'000'000));
      if (r.reason != board::StopReason::kBreakpoint) {
        std::printf("pass: stopped by %s: %s\n", std::string(board::to_string(r.reason)).c_str(),
                    r.message.c_str());
        return 1;
      }
      if (h.reg(board::Reg::kR0) != 200) continue;  // the 2 s waits of a pass
      if (++holds == 1) {
        c0 = b.counters();
        v0 = b.scheduler().seconds();
        t0 = Clock::now();
      }
    }
    const int passes = holds - 1;
    pass.host_ms = ms_since(t0) / passes;
    pass.virtual_s = (b.scheduler().seconds() - v0) / passes;
    pass.instructions = (b.counters().instructions - c0.instructions) / passes;
    pass.mmio = (b.counters().mmio_accesses - c0.mmio_accesses) / passes;
    pass.jumps = (b.counters().fast_forward_jumps - c0.fast_forward_jumps) / passes;
    print("one pass of the main loop, fast-forward on", pass);
    std::printf("  %.0f ns of host time per register access (whole pass / accesses)\n",
                pass.host_ms * 1e6 / static_cast<double>(pass.mmio));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "larkspur-bench-delay: %s\n", e.what());
    return 1;
  }
  return 0;
}
