// The board's speed and the firmware's budgets, measured in one run.
//
//   larkspur-bench [IMAGE] [--json PATH] [--passes N] [--threads N] [--codes N]
//                  [--only pass|off|sweep|access|budgets]
//
// - One whole pass of the main loop (from one 200 s hold to the next, display
//   traffic included) with the poll fast-forward on: host time per pass.
// - The same pass with the fast-forward off: everything between the waits is
//   executed in full; each DelayS wait is executed for a slice of virtual time
//   and scaled to its length (so the figure is an extrapolation, labelled so).
// - The sweep of all 4096 input codes through the image: every code is set at
//   the input, the pass runs until it has drawn its reading, the two numbers
//   handed to OLED_ShowNum are compared with the conversion done here in IEEE
//   float and double. One board per thread, booted once. Twice: each code
//   from a snapshot taken near the end of the first hold (the run stops at
//   the second number), and pass after pass on the booted board.
// - Instructions, register accesses and fast-forward jumps per pass, and the
//   host time of one register read and one write, measured by a loop run
//   from RAM against the same loop on RAM (and what a guest store to RAM
//   costs more than a load).
// - The image's flash and static RAM against their budgets, and the stack's
//   high-water mark after a pass (painted words left untouched from _sstack).
// Prints a table, each figure beside its budget with a pass/fail mark, and
// writes the figures as JSON (by default bench.json in the build tree).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "board/harness.h"
#include "board/pass_tracker.h"
#include "board/sweep.h"
#include "tests/support/reading.h"

namespace {

using Clock = std::chrono::steady_clock;

// The firmware's budgets are the build's (cache variables); the board's are
// fixed here. Host time varies with the machine's load, so a time over its
// budget is marked in the table but does not fail the run.
constexpr std::uint32_t kFlashBudget = LARKSPUR_FLASH_BUDGET;
constexpr std::uint32_t kRamBudget = LARKSPUR_RAM_BUDGET;
constexpr double kPassBudgetMs = 5.0;
constexpr double kSweepBudgetS = 15.0;
constexpr std::uint32_t kStackSize = 1024;
constexpr std::uint32_t kStackPaint = 0xDEADBEEFu;
constexpr int kCodes = 4096;

const char* mark(bool within) {
  return within ? "pass" : "FAIL";
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Options {
  std::string image = LARKSPUR_ELF;
  std::string json = LARKSPUR_BENCH_JSON;
  int passes = 20;
  int threads = 0;  // 0: every core
  int codes = kCodes;
  std::string only;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "larkspur-bench: %s\nusage: larkspur-bench [IMAGE] [--json PATH] [--passes N] "
               "[--threads N] [--codes N] [--only pass|off|sweep|access|budgets]\n",
               why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value after " + a).c_str());
      return argv[++i];
    };
    auto number = [&](int lo, int hi) {
      const std::string v = value();
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      if (end == v.c_str() || *end != '\0' || n < lo || n > hi) {
        usage(("bad number for " + a + ": " + v).c_str());
      }
      return static_cast<int>(n);
    };
    if (a == "--json") {
      o.json = value();
    } else if (a == "--passes") {
      o.passes = number(1, 100000);
    } else if (a == "--threads") {
      o.threads = number(1, 256);
    } else if (a == "--codes") {
      o.codes = number(1, kCodes);
    } else if (a == "--only") {
      o.only = value();
      if (o.only != "pass" && o.only != "off" && o.only != "sweep" && o.only != "access" &&
          o.only != "budgets") {
        usage(("unknown part: " + o.only).c_str());
      }
    } else if (a.starts_with("--")) {
      usage(("unknown option " + a).c_str());
    } else {
      o.image = a;
    }
  }
  if (o.threads == 0) o.threads = std::max(1u, std::thread::hardware_concurrency());
  return o;
}

// --- the main loop on a board -------------------------------------------------

// Runs to the next wait of the main loop. False (with a message) if the run
// ends otherwise.
bool run_to_wait(board::Harness& h, board::PassTracker& passes,
                 std::uint64_t max_instructions = 2'000'000'000) {
  for (;;) {
    const board::RunResult r = h.board().run(board::RunLimits::seconds(400, max_instructions));
    const board::PassTracker::Events e = r.reason == board::StopReason::kBreakpoint
                                             ? passes.on_breakpoint(r.pc)
                                             : board::PassTracker::Events{};
    if (!e.any() || e.extra_phase) {
      std::fprintf(stderr, "larkspur-bench: the pass stopped by %s: %s\n",
                   std::string(board::to_string(r.reason)).c_str(), r.message.c_str());
      return false;
    }
    if (e.phase) return true;
  }
}

// Runs to the next entry of the hold, the pass's fourth wait.
bool run_to_hold(board::Harness& h, board::PassTracker& passes) {
  while (run_to_wait(h, passes)) {
    if (passes.phase() == board::PassTracker::kPhasesPerPass) return true;
  }
  return false;
}

struct PassFigures {
  double best_ms = 0, median_ms = 0, virtual_s = 0;
  std::uint64_t instructions = 0, mmio = 0, jumps = 0;
  std::uint32_t stack_used = 0;
};

std::uint32_t stack_high_water(board::Harness& h) {
  const std::uint32_t base = h.address("_sstack");
  std::uint32_t untouched = 0;
  while (untouched < kStackSize / 4 && h.read_u32(base + 4 * untouched) == kStackPaint) {
    ++untouched;
  }
  return kStackSize - 4 * untouched;
}

PassFigures measure_pass(const Options& o) {
  board::Harness h(o.image);
  board::Board& b = h.board();
  board::PassTracker passes(b);
  if (!run_to_hold(h, passes)) std::exit(1);  // start-up and a first pass warm the engine
  if (!run_to_hold(h, passes)) std::exit(1);
  std::vector<double> ms;
  const board::BoardCounters c0 = b.counters();
  const double v0 = b.scheduler().seconds();
  for (int i = 0; i < o.passes; ++i) {
    const Clock::time_point t0 = Clock::now();
    if (!run_to_hold(h, passes)) std::exit(1);
    ms.push_back(ms_since(t0));
  }
  PassFigures f;
  const board::BoardCounters& c = b.counters();
  f.virtual_s = (b.scheduler().seconds() - v0) / o.passes;
  f.instructions = (c.instructions - c0.instructions) / static_cast<std::uint64_t>(o.passes);
  f.mmio = (c.mmio_accesses - c0.mmio_accesses) / static_cast<std::uint64_t>(o.passes);
  f.jumps = (c.fast_forward_jumps - c0.fast_forward_jumps) / static_cast<std::uint64_t>(o.passes);
  std::sort(ms.begin(), ms.end());
  f.best_ms = ms.front();
  f.median_ms = ms[ms.size() / 2];
  f.stack_used = stack_high_water(h);
  return f;
}

struct OffFigures {
  double host_ms = 0;      // extrapolated whole pass
  double executed_ms = 0;  // measured: the work between the waits, executed in full
  double slice_s = 0;      // virtual seconds of waiting executed, then scaled
  double waited_s = 0;     // virtual seconds of waits in the pass
  double virtual_s = 0;    // the pass
  double mips = 0;         // million instructions per host second, executing the waits
};

// One pass with the fast-forward off. The work between the waits runs in
// full (each DelayS call is skipped: the core returns from it at once); the
// waits are costed by executing DelayMs(slice) and scaling to their length.
OffFigures measure_off(const Options& o, double slice_s) {
  board::Harness h(o.image);
  board::Board& b = h.board();
  board::PassTracker passes(b);
  if (!run_to_hold(h, passes)) std::exit(1);
  b.set_fast_forward(false);
  OffFigures f;
  f.slice_s = slice_s;
  const std::uint32_t slice_ms_arg = static_cast<std::uint32_t>(std::lround(slice_s * 1000));
  const double v0 = b.scheduler().seconds();
  for (;;) {
    // At a DelayS entry: skip the wait. The run starting where it returns
    // would not stop there, so the tracker is told of the arrival.
    b.set_reg(board::Reg::kPc, h.reg(board::Reg::kLr));
    passes.on_breakpoint(h.reg(board::Reg::kPc));
    const Clock::time_point t0 = Clock::now();
    // With the fast-forward off the waits' polls run in full.
    const bool at_wait = run_to_wait(h, passes, 20'000'000'000);
    f.executed_ms += ms_since(t0);
    if (!at_wait) std::exit(1);
    f.waited_s += h.reg(board::Reg::kR0);
    if (passes.phase() == board::PassTracker::kPhasesPerPass) break;
  }
  f.virtual_s = b.scheduler().seconds() - v0 + f.waited_s;
  // The waits: a slice of one, executed, scaled to all of them.
  const std::uint64_t i0 = b.counters().instructions;
  const Clock::time_point t0 = Clock::now();
  h.call("DelayMs", {slice_ms_arg}, board::RunLimits::seconds(slice_s + 1, 20'000'000'000));
  const double slice_ms = ms_since(t0);
  f.mips = static_cast<double>(b.counters().instructions - i0) / (slice_ms * 1000.0);
  f.host_ms = f.executed_ms + slice_ms * (f.waited_s / slice_s);
  return f;
}

// --- the cost of one access ---------------------------------------------------

struct AccessFigures {
  double read_ns = 0, write_ns = 0;          // a register access, host time
  double ram_load_ns = 0, ram_store_ns = 0;  // the same instruction on RAM
};

// Host time of one iteration of `insn; subs r1, #1; bne` run n times from
// RAM, best of a few runs: the loop's own cost plus one access by insn.
double loop_ns(board::Harness& h, std::uint16_t insn, std::uint32_t addr, std::uint32_t n) {
  constexpr std::uint32_t kScratch = 0x2000'8000;  // RAM the image leaves alone
  const std::uint16_t code[] = {insn, 0x3901 /* subs r1, #1 */, 0xD1FC /* bne insn */,
                                0x4770 /* bx lr */};
  std::vector<std::uint8_t> bytes(sizeof code);
  std::memcpy(bytes.data(), code, sizeof code);
  h.write_bytes(kScratch, bytes);
  double best = 1e30;
  for (int run = 0; run < 5; ++run) {
    const std::array<std::uint32_t, 3> args{addr, n, 0};
    const Clock::time_point t0 = Clock::now();
    const board::RunResult r =
        h.board().call_function(kScratch, args, board::RunLimits::seconds(10, 10ull * n + 100));
    const double ms = ms_since(t0);
    if (r.reason != board::StopReason::kReturned) {
      std::fprintf(stderr, "larkspur-bench: the access loop stopped by %s: %s\n",
                   std::string(board::to_string(r.reason)).c_str(), r.message.c_str());
      std::exit(1);
    }
    best = std::min(best, ms * 1e6 / n);
  }
  return best;
}

// A register read costs the emulator's I/O path, the board's dispatch and
// the model; the difference to the same loop loading from RAM is that cost.
// The poll fast-forward is off here, or the loop would be jumped.
AccessFigures measure_access(const Options& o) {
  board::Harness h(o.image);
  board::Board& b = h.board();
  board::PassTracker passes(b);
  if (!run_to_hold(h, passes)) std::exit(1);  // clocks and pins as the loop has them
  b.clear_breakpoints();
  b.set_fast_forward(false);
  constexpr std::uint32_t kI2c2Sr1 = 0x4000'5814;    // the register the firmware polls most
  constexpr std::uint32_t kGpiocBsrr = 0x4001'1010;  // the LED port's set/reset register
  constexpr std::uint32_t kRam = 0x2000'8100;
  constexpr std::uint16_t kLdr = 0x6802, kStr = 0x6002;  // ldr/str r2, [r0]
  constexpr std::uint32_t kLoops = 100'000;
  AccessFigures f;
  f.ram_load_ns = loop_ns(h, kLdr, kRam, kLoops);
  f.ram_store_ns = loop_ns(h, kStr, kRam, kLoops);
  f.read_ns = loop_ns(h, kLdr, kI2c2Sr1, kLoops) - f.ram_load_ns;
  f.write_ns = loop_ns(h, kStr, kGpiocBsrr, kLoops) - f.ram_load_ns;  // BSRR = 0: no change
  f.ram_store_ns -= f.ram_load_ns;
  return f;
}

// --- the sweep ------------------------------------------------------------------

struct SweepFigures {
  double host_s = 0;
  int codes = 0;
  int threads = 0;
  int mismatches = 0;
  std::string first_mismatch;
};

enum class SweepStart {
  kPassAfterPass,  // one booted board; each code measured by the next pass
  kSnapshot,       // each code from a snapshot taken at the hold after start-up
};

// Compares what the image drew for a code with the host's reading; counts a
// mismatch and keeps the first.
void check_reading(int code, const std::array<std::uint32_t, 2>& shown, int numbers,
                   int& mismatches, std::string& first_mismatch) {
  const support::Reading want = support::reference_reading(static_cast<unsigned>(code));
  if (numbers == 2 && shown[0] == want.integer && shown[1] == want.fraction) return;
  if (mismatches++ == 0) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "code %d: drew %u.%06u (%d numbers), expected %u.%06u", code,
                  shown[0], shown[1], numbers, want.integer, want.fraction);
    first_mismatch = buf;
  }
}

[[noreturn]] void sweep_stopped(int code, const board::RunResult& r) {
  std::fprintf(stderr, "larkspur-bench: code %d: the pass stopped by %s: %s\n", code,
               std::string(board::to_string(r.reason)).c_str(), r.message.c_str());
  std::exit(1);
}

// Runs codes first, first + step, ... on one booted board, each measured by
// the pass after the one before; returns mismatches.
int sweep_pass_after_pass(const Options& o, int first, int step, std::string& first_mismatch) {
  board::Harness h(o.image);
  board::Board& b = h.board();
  const std::uint32_t show_num = h.address("OLED_ShowNum");
  board::PassTracker passes(b);
  if (!run_to_hold(h, passes)) std::exit(1);
  b.add_breakpoint(show_num);
  int mismatches = 0;
  for (int code = first; code < o.codes; code += step) {
    // At the hold: the next pass measures this code.
    h.voltmeter().input().set_code(code);
    std::array<std::uint32_t, 2> shown{};
    int n = 0;
    for (;;) {
      const board::RunResult r = b.run(board::RunLimits::seconds(400, 2'000'000'000));
      if (r.reason != board::StopReason::kBreakpoint) sweep_stopped(code, r);
      if (r.pc == show_num) {
        if (n < 2) shown[static_cast<std::size_t>(n)] = h.reg(board::Reg::kR2);
        ++n;
        continue;
      }
      const board::PassTracker::Events e = passes.on_breakpoint(r.pc);
      if (!e.any() || e.extra_phase) sweep_stopped(code, r);
      if (e.phase && passes.phase() == board::PassTracker::kPhasesPerPass) break;
    }
    check_reading(code, shown, n, mismatches, first_mismatch);
  }
  return mismatches;
}

SweepFigures measure_sweep(const Options& o, SweepStart start) {
  SweepFigures f;
  f.codes = o.codes;
  f.threads = o.threads;
  if (start == SweepStart::kSnapshot) {
    // The command line's sweep: every code from a snapshot near the hold's end.
    board::SweepOptions so;
    so.elf = o.image;
    so.threads = o.threads;
    for (int code = 0; code < o.codes; ++code) so.inputs.push_back({false, double(code)});
    const Clock::time_point t0 = Clock::now();
    const std::vector<board::SweepPoint> points = board::run_sweep(so).ideal;
    f.host_s = ms_since(t0) / 1000.0;
    for (const board::SweepPoint& p : points) {
      check_reading(static_cast<int>(p.input.value), {p.integer, p.fraction}, p.numbers,
                    f.mismatches, f.first_mismatch);
    }
    return f;
  }
  std::vector<int> mismatches(static_cast<std::size_t>(o.threads), 0);
  std::vector<std::string> firsts(static_cast<std::size_t>(o.threads));
  const Clock::time_point t0 = Clock::now();
  // What a worker throws (the image lacks a function the sweep calls) is
  // passed to the caller: leaving the thread would end the process.
  std::vector<std::exception_ptr> failed(static_cast<std::size_t>(o.threads));
  std::vector<std::thread> workers;
  for (int t = 0; t < o.threads; ++t) {
    workers.emplace_back([&, t] {
      try {
        mismatches[static_cast<std::size_t>(t)] =
            sweep_pass_after_pass(o, t, o.threads, firsts[static_cast<std::size_t>(t)]);
      } catch (...) {
        failed[static_cast<std::size_t>(t)] = std::current_exception();
      }
    });
  }
  for (auto& w : workers) w.join();
  for (const std::exception_ptr& e : failed) {
    if (e) std::rethrow_exception(e);
  }
  f.host_s = ms_since(t0) / 1000.0;
  for (int t = 0; t < o.threads; ++t) {
    f.mismatches += mismatches[static_cast<std::size_t>(t)];
    if (f.first_mismatch.empty()) f.first_mismatch = firsts[static_cast<std::size_t>(t)];
  }
  return f;
}

// --- budgets --------------------------------------------------------------------

struct Budgets {
  std::uint32_t flash = 0, ram = 0;
  bool ok = false;
};

// Flash: what lies in flash plus the initial values of .data; static RAM:
// every section in RAM but the stack. From arm-none-eabi-size -A.
Budgets measure_budgets(const std::string& image) {
  Budgets b;
  const std::string cmd = "arm-none-eabi-size -A '" + image + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return b;
  char line[256];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    char name[128];
    unsigned long size = 0, addr = 0;
    if (std::sscanf(line, "%127s %lu %lu", name, &size, &addr) != 3) continue;
    const std::string n = name;
    if (addr >= 0x0800'0000 && addr < 0x0804'0000) {
      b.flash += static_cast<std::uint32_t>(size);
    } else if (addr >= 0x2000'0000 && addr < 0x2000'C000 && n != ".stack") {
      b.ram += static_cast<std::uint32_t>(size);
      if (n == ".data") b.flash += static_cast<std::uint32_t>(size);
    }
  }
  b.ok = pclose(p) == 0 && b.flash > 0;
  return b;
}

std::string json_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A bad image is refused before any table: loading it throws.
void refuse_a_bad_image(const std::string& image) {
  const board::Harness check(image);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const bool all = o.only.empty();
  try {
    std::ostringstream js;
    js << "{\n  \"image\": \"" << json_escape(o.image) << "\"";
    refuse_a_bad_image(o.image);
    std::printf("larkspur-bench: %s\n\n", o.image.c_str());
    std::printf("%-52s %14s %16s  %-9s %s\n", "measurement", "host", "virtual/host", "budget",
                "mark");

    PassFigures pass;
    if (all || o.only == "pass" || o.only == "budgets") {
      pass = measure_pass(o);
      for (const auto& [what, ms] :
           {std::pair{"one pass, fast-forward on (median)", pass.median_ms},
            std::pair{"one pass, fast-forward on (best)", pass.best_ms}}) {
        std::printf("%-52s %11.3f ms %15.0fx  <= %.0f ms   %s\n", what, ms,
                    pass.virtual_s / (ms / 1000), kPassBudgetMs, mark(ms <= kPassBudgetMs));
      }
      char buf[256];
      std::snprintf(buf, sizeof buf,
                    ",\n  \"pass\": {\"passes\": %d, \"virtual_s\": %.6f, \"median_ms\": %.4f, "
                    "\"best_ms\": %.4f, \"ratio\": %.1f, \"instructions\": %llu, \"mmio\": %llu, "
                    "\"ns_per_mmio\": %.1f, \"fast_forward_jumps\": %llu}",
                    o.passes, pass.virtual_s, pass.median_ms, pass.best_ms,
                    pass.virtual_s / (pass.median_ms / 1000),
                    static_cast<unsigned long long>(pass.instructions),
                    static_cast<unsigned long long>(pass.mmio),
                    pass.median_ms * 1e6 / static_cast<double>(pass.mmio),
                    static_cast<unsigned long long>(pass.jumps));
      js << buf;
    }
    if (all || o.only == "off") {
      const OffFigures off = measure_off(o, 0.25);
      std::printf("%-52s %11.0f ms %15.1fx\n", "one pass, fast-forward off (extrapolated)",
                  off.host_ms, off.virtual_s / (off.host_ms / 1000));
      std::printf(
          "  %.0f ms executed: the work between the waits in full, %.2f s of each wait\n"
          "  (%.0f s of waits in a %.1f s pass), %.1f M instructions per host second\n",
          off.executed_ms, off.slice_s, off.waited_s, off.virtual_s, off.mips);
      char buf[256];
      std::snprintf(buf, sizeof buf,
                    ",\n  \"pass_off\": {\"extrapolated_ms\": %.1f, \"executed_ms\": %.1f, "
                    "\"slice_s\": %.3f, \"virtual_s\": %.6f, \"ratio\": %.2f, \"mips\": %.1f}",
                    off.host_ms, off.executed_ms, off.slice_s, off.virtual_s,
                    off.virtual_s / (off.host_ms / 1000), off.mips);
      js << buf;
    }
    int status = 0;
    if (all || o.only == "sweep") {
      const SweepFigures snap = measure_sweep(o, SweepStart::kSnapshot);
      const SweepFigures passes = measure_sweep(o, SweepStart::kPassAfterPass);
      std::string json = ",\n  \"sweep\": {";
      for (const auto& [s, how, key] :
           {std::tuple{&snap, "each from a snapshot", "snapshot"},
            std::tuple{&passes, "pass after pass", "pass_after_pass"}}) {
        char what[96];
        std::snprintf(what, sizeof what, "sweep of %d codes, %d thread%s, %s", s->codes, s->threads,
                      s->threads == 1 ? "" : "s", how);
        // The budget is for every code; a part of the sweep has none.
        char budget[32] = "-";
        const char* verdict = "-";
        if (s->codes == kCodes) {
          std::snprintf(budget, sizeof budget, "<= %.0f s", kSweepBudgetS);
          verdict = mark(s->host_s <= kSweepBudgetS);
        }
        std::printf("%-52s %12.2f s %16s  %-9s %s   %d mismatches\n", what, s->host_s, "", budget,
                    verdict, s->mismatches);
        if (s->mismatches != 0) {
          std::printf("  first: %s\n", s->first_mismatch.c_str());
          status = 1;
        }
        char buf[160];
        std::snprintf(buf, sizeof buf,
                      "%s\"%s\": {\"codes\": %d, \"threads\": %d, \"host_s\": %.3f, "
                      "\"mismatches\": %d}",
                      s == &snap ? "" : ", ", key, s->codes, s->threads, s->host_s, s->mismatches);
        json += buf;
      }
      js << json << "}";
    }
    if (all || o.only == "pass") {
      std::printf(
          "\nper pass: %llu instructions, %llu register accesses (%.0f ns each, whole "
          "pass / accesses), %llu fast-forward jumps, %.1f s virtual\n",
          static_cast<unsigned long long>(pass.instructions),
          static_cast<unsigned long long>(pass.mmio),
          pass.median_ms * 1e6 / static_cast<double>(pass.mmio),
          static_cast<unsigned long long>(pass.jumps), pass.virtual_s);
    }
    if (all || o.only == "access") {
      const AccessFigures a = measure_access(o);
      std::printf(
          "host time of one register access (a loop from RAM, less the same loop on RAM): "
          "read %.0f ns, write %.0f ns;\na guest store to RAM costs %.0f ns more than a load "
          "(the emulator's check for code written over)\n",
          a.read_ns, a.write_ns, a.ram_store_ns);
      char buf[256];
      std::snprintf(buf, sizeof buf,
                    ",\n  \"access\": {\"read_ns\": %.1f, \"write_ns\": %.1f, "
                    "\"ram_load_loop_ns\": %.1f, \"ram_store_extra_ns\": %.1f}",
                    a.read_ns, a.write_ns, a.ram_load_ns, a.ram_store_ns);
      js << buf;
    }
    if (all || o.only == "budgets") {
      const Budgets b = measure_budgets(o.image);
      if (!b.ok) {
        std::printf("\nbudgets: arm-none-eabi-size could not read %s\n", o.image.c_str());
        status = 1;
      } else {
        std::printf("\n%-20s %8s %8s  %s\n", "firmware", "used", "budget", "mark");
        std::printf("%-20s %6u B %6u B  %s\n", "flash", b.flash, kFlashBudget,
                    mark(b.flash <= kFlashBudget));
        std::printf("%-20s %6u B %6u B  %s\n", "static RAM", b.ram, kRamBudget,
                    mark(b.ram <= kRamBudget));
        std::printf("%-20s %6u B %6u B  %s  (high-water mark after a pass)\n", "stack",
                    pass.stack_used, kStackSize, mark(pass.stack_used < kStackSize));
        if (b.flash > kFlashBudget || b.ram > kRamBudget || pass.stack_used >= kStackSize) {
          status = 1;
        }
      }
      char buf[256];
      std::snprintf(buf, sizeof buf,
                    ",\n  \"budgets\": {\"flash\": %u, \"flash_budget\": %u, \"static_ram\": %u, "
                    "\"static_ram_budget\": %u, \"stack_high_water\": %u, \"stack\": %u}",
                    b.flash, kFlashBudget, b.ram, kRamBudget, pass.stack_used, kStackSize);
      js << buf;
    }
    js << "\n}\n";
    std::ofstream out(o.json);
    out << js.str();
    if (!out) {
      std::fprintf(stderr, "larkspur-bench: cannot write %s\n", o.json.c_str());
      return 1;
    }
    std::printf("\nfigures written to %s\n", o.json.c_str());
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "larkspur-bench: %s\n", e.what());
    return 1;
  }
}
