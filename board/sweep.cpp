#include "board/sweep.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "board/harness.h"
#include "board/models/analog_input.h"
#include "board/pass_tracker.h"

namespace board {

namespace {

constexpr double kPassBudgetSeconds = 400;  // a pass is 206 s
constexpr std::uint64_t kPassInstructions = 2'000'000'000;

[[noreturn]] void stopped(const std::string& where, const RunResult& r) {
  throw std::runtime_error(where + ": the run stopped by " + std::string(to_string(r.reason)) +
                           (r.message.empty() ? "" : ": " + r.message));
}

// Runs points first, first + step, ... of the inputs on a board of its own.
void sweep_share(const SweepOptions& o, std::size_t first, std::size_t step,
                 std::vector<SweepPoint>& out, const std::function<void()>& done) {
  Harness h(o.elf);
  Board& b = h.board();
  AnalogInput& input = h.voltmeter().input();
  const SweepImpairments& imp = o.impairments;
  input.set_converter_error(imp.offset_lsb, imp.gain_lsb);
  const std::uint32_t show_num = h.address("OLED_ShowNum");
  {
    PassTracker passes(b);
    for (;;) {
      const RunResult r = b.run(RunLimits::seconds(kPassBudgetSeconds, kPassInstructions));
      const PassTracker::Events e =
          r.reason == StopReason::kBreakpoint ? passes.on_breakpoint(r.pc) : PassTracker::Events{};
      if (!e.any() || e.extra_phase) stopped("running to the first hold", r);
      if (e.phase && passes.phase() == PassTracker::kPhasesPerPass) break;
    }
  }
  // Near the end of the hold: the next pass samples what is at the input a
  // second from now, and draws it.
  b.clear_breakpoints();
  b.run(RunLimits::seconds(PassTracker::kHoldSeconds - 1));
  b.add_breakpoint(show_num);
  const auto snap = b.snapshot();
  for (std::size_t i = first; i < o.inputs.size(); i += step) {
    b.restore(*snap);
    const SweepInput& in = o.inputs[i];
    if (in.volts) {
      input.set_volts(in.value);
    } else {
      input.set_code(in.value);
    }
    if (imp.noise_lsb > 0) input.set_noise(AnalogInput::kBoardInput, imp.noise_lsb, imp.seed + i);
    SweepPoint p;
    p.input = in;
    const std::uint64_t now = b.scheduler().picoseconds(b.scheduler().now());
    p.input_volts = input.volts_at_ps(AnalogInput::kBoardInput, now);
    p.code = in.volts
                 ? AnalogInput::volts_to_code(in.value)
                 : static_cast<std::uint16_t>(std::clamp(
                       std::llround(in.value), 0LL, static_cast<long long>(AnalogInput::kMaxCode)));
    for (std::uint32_t* n : {&p.integer, &p.fraction}) {
      const RunResult r = b.run(RunLimits::seconds(kPassBudgetSeconds, kPassInstructions));
      if (r.reason != StopReason::kBreakpoint || r.pc != show_num) {
        stopped("input " + std::to_string(in.value), r);
      }
      *n = h.reg(Reg::kR2);
      ++p.numbers;
    }
    out[i] = p;
    done();
  }
}

}  // namespace

std::vector<SweepPoint> run_sweep(const SweepOptions& o) {
  std::vector<SweepPoint> out(o.inputs.size());
  const std::size_t threads = std::max<std::size_t>(
      1, std::min<std::size_t>(static_cast<std::size_t>(o.threads), o.inputs.size()));
  std::mutex lock;
  std::size_t done = 0;
  const std::function<void()> one_done = [&] {
    const std::lock_guard<std::mutex> hold(lock);
    ++done;
    if (o.progress) o.progress(done);
  };
  // What a worker throws goes to the caller: leaving the thread would end
  // the process.
  std::vector<std::exception_ptr> failed(threads);
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      try {
        sweep_share(o, t, threads, out, one_done);
      } catch (...) {
        failed[t] = std::current_exception();
      }
    });
  }
  for (std::thread& w : workers) w.join();
  for (const std::exception_ptr& e : failed) {
    if (e) std::rethrow_exception(e);
  }
  return out;
}

}  // namespace board
