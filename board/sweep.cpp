#include "board/sweep.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "board/core/elf.h"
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

// What the workers share: the points as they come in, and the ordered
// prefix handed to the row callback so far.
struct Shared {
  explicit Shared(const SweepOptions& options) : o(options) {}
  const SweepOptions& o;
  std::vector<SweepPoint> ideal, noisy;
  std::vector<char> ready;
  std::size_t emitted = 0, done = 0;
  std::atomic<bool> ended{false};
  std::mutex lock;

  bool stopping() const { return ended.load() || (o.stop != nullptr && o.stop->load()); }

  void finished(std::size_t i) {
    const std::lock_guard<std::mutex> hold(lock);
    ready[i] = 1;
    ++done;
    if (o.progress) o.progress(done);
    while (emitted < ready.size() && ready[emitted] != 0 && !ended) {
      if (o.row && !o.row(ideal[emitted], noisy.empty() ? nullptr : &noisy[emitted])) {
        ended = true;
        break;
      }
      ++emitted;
    }
  }
};

// Runs inputs first, first + step, ... on a board of its own.
void sweep_share(Shared& s, std::size_t first, std::size_t step) {
  const SweepOptions& o = s.o;
  Harness h(o.elf);
  Board& b = h.board();
  AnalogInput& input = h.voltmeter().input();
  const SweepImpairments& imp = o.impairments;
  input.set_converter_error(imp.offset_lsb, imp.gain_lsb);
  std::uint32_t show_num = 0;
  {
    // Both refusals come before anything runs: an image the sweep cannot
    // read is no board that stopped.
    PassTracker passes(b);
    const ElfSymbol* show = b.symbol("OLED_ShowNum");
    if (show == nullptr) {
      throw SweepCannotRead(o.elf +
                            ": no symbol OLED_ShowNum: the sweep reads the numbers where the "
                            "voltmeter's firmware draws them");
    }
    show_num = show->address();
    for (;;) {
      if (s.stopping()) return;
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
  const auto read = [&](const SweepInput& in, bool noisy, std::size_t i) {
    b.restore(*snap);
    if (in.volts) {
      input.set_volts(in.value);
    } else {
      input.set_code(in.value);
    }
    // The noise is the input's, not the snapshot's: each read sets it, so an
    // ideal read after a noisy one on this board is ideal again.
    input.set_noise(AnalogInput::kBoardInput, noisy ? imp.noise_lsb : 0, imp.seed + i);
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
    return p;
  };
  for (std::size_t i = first; i < o.inputs.size() && !s.stopping(); i += step) {
    s.ideal[i] = read(o.inputs[i], false, i);
    if (!s.noisy.empty()) s.noisy[i] = read(o.inputs[i], true, i);
    s.finished(i);
  }
}

}  // namespace

SweepResult run_sweep(const SweepOptions& o) {
  Shared s{o};
  s.ideal.resize(o.inputs.size());
  if (o.impairments.noise_lsb > 0) s.noisy.resize(o.inputs.size());
  s.ready.assign(o.inputs.size(), 0);
  const std::size_t threads = std::max<std::size_t>(
      1, std::min<std::size_t>(static_cast<std::size_t>(o.threads), o.inputs.size()));
  // What a worker throws goes to the caller: leaving the thread would end
  // the process. The others stop at their next input.
  std::vector<std::exception_ptr> failed(threads);
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      try {
        sweep_share(s, t, threads);
      } catch (...) {
        failed[t] = std::current_exception();
        s.ended = true;
      }
    });
  }
  for (std::thread& w : workers) w.join();
  for (const std::exception_ptr& e : failed) {
    if (e) std::rethrow_exception(e);
  }
  // The prefix done in order: what the row callback was given, or with no
  // callback every input finished before the first gap.
  std::size_t n = s.emitted;
  if (!o.row) {
    n = 0;
    while (n < s.ready.size() && s.ready[n] != 0) ++n;
  }
  SweepResult r;
  r.stopped = n < o.inputs.size();
  r.ideal.assign(s.ideal.begin(), s.ideal.begin() + static_cast<std::ptrdiff_t>(n));
  if (!s.noisy.empty()) {
    r.noisy.assign(s.noisy.begin(), s.noisy.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return r;
}

}  // namespace board
