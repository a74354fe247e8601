#include "frontend/cli/session.h"

#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <variant>

#include "board/core/read_file.h"
#include "board/fault_record.h"
#include "frontend/cli/panel_reading.h"
#include "frontend/gdb/monitor.h"
#include "frontend/outputs/input_csv.h"
#include "frontend/outputs/junit.h"
#include "frontend/outputs/plot.h"
#include "frontend/outputs/render.h"
#include "frontend/text.h"

namespace cli {

namespace {

using frontend::number_text;

using Clock = std::chrono::steady_clock;

constexpr double kPassSeconds = board::PassTracker::kPassSeconds;
constexpr std::uint64_t kTickNs = 20'000'000;  // wall-clock pace: 50 ticks a second
// A pass that has not ended in twice its length, or start-up that has not
// reached the loop's first wait by then, will not: the run stops there
// instead of running on for ever.
constexpr auto kPassDeadlinePs = static_cast<std::uint64_t>(2 * kPassSeconds * board::kPsPerSecond);
constexpr std::uint64_t kStartupDeadlinePs = 10 * board::kPsPerSecond;
// The same guard in host terms, in the host work a stretch has cost: an
// instruction counts 1 and a register access 12 (it costs the host about as
// much). A pass of the firmware costs about 760,000 (32 million instructions
// and 2.7 million accesses, 64 million, with a conversion that never ends,
// the slowest fault), so one that has cost this much without ending is not
// the main loop, whatever virtual time it took. The budget is looked at
// between runs of at most kWorkSlice instructions, more than any pass of the
// firmware runs, so the firmware's runs are never cut for it.
constexpr std::uint64_t kMaxWorkPerPass = 400'000'000;
constexpr std::uint64_t kAccessWork = 12;
constexpr std::uint64_t kWorkSlice = 50'000'000;
// A pass lasts 206 s. An image that ends passes far sooner (or calls DelayS
// more often, which the pass tracker reports) would stop the run at every
// call and write a screen each time without end.
constexpr std::uint64_t kShortestPassPs = 103 * board::kPsPerSecond;
constexpr const char* kTrapHandlers[] = {"HardFault_Handler", "MemManage_Handler",
                                         "BusFault_Handler", "UsageFault_Handler",
                                         "Default_Handler"};
constexpr std::size_t kFontBytes = 92 * 6;        // F6x8: codes 0x20-0x7B
constexpr std::size_t kLargeFontBytes = 95 * 16;  // F8X16: codes 0x20-0x7E

using board::seconds_text;

double code_to_volts(int code) {
  return code * 3.3 * 115.0 / 15.0 / 4096.0;
}

std::uint16_t code_of(double volts) {
  return board::AnalogInput::volts_to_code(volts);
}

}  // namespace

Session::Session(const Options& options, board::Voltmeter& voltmeter)
    : options_(options), vm_(voltmeter), board_(voltmeter.board()) {}

Session::~Session() {
  vm_.display_bus().set_transaction_sink({});
}

std::uint64_t Session::now_ps() const {
  return board_.scheduler().picoseconds(board_.scheduler().now());
}

Stretch& Session::stretch() {
  return pass_started() ? report_.passes.back() : report_.startup;
}

bool Session::prepare(std::string& error) {
  // Without a terminal the live view cannot begin: nothing else is done.
  if (options_.live && !RawTerminal::available(error)) return false;
  if (options_.live) {
    live_ = std::make_unique<LiveRun>(*this, !options_.screen_given ? LivePanel::kFit
                                             : options_.screen == ScreenMode::kBlocks
                                                 ? LivePanel::kBlocks
                                                 : LivePanel::kBraille);
  }

  // The input.
  switch (options_.input) {
    case InputKind::kVolts:
      vm_.input().set_volts(options_.volts);
      volts_ = options_.volts;
      volts_given_ = true;
      break;
    case InputKind::kDefault:
    case InputKind::kRaw:
      vm_.input().set_code(options_.raw);
      volts_ = code_to_volts(options_.raw);
      break;
    case InputKind::kFile: {
      outputs::InputFile f = outputs::read_input_csv(options_.input_file);
      if (!f.ok()) {
        error = f.error;
        return false;
      }
      series_ = std::move(f.points);
      vm_.input().set_series(series_, board::InputUnit::kVolts);
      volts_ = series_.front().value;
      break;
    }
    case InputKind::kSeries:
      series_ = options_.input_series;
      vm_.input().set_series(series_, board::InputUnit::kVolts);
      volts_ = series_.empty() ? 0.0 : series_.front().value;
      break;
  }

  if (options_.noise_lsb > 0) {
    vm_.input().set_noise(board::AnalogInput::kBoardInput, options_.noise_lsb, options_.seed);
  }
  vm_.input().set_converter_error(options_.adc_offset_lsb, options_.adc_gain_lsb);

  // The symbols the phases hang on.
  try {
    passes_ = std::make_unique<board::PassTracker>(board_);
    if (!options_.record_file.empty()) passes_->record_samples(true);
  } catch (const board::PassTracker::MissingSymbol& e) {
    error = options_.elf + ": " + e.what();
    return false;
  }
  passes_->keep_breakpoints_at(
      [this](std::uint32_t addr) { return user_breakpoints_.count(addr) != 0; });
  if (passes_->pass_started()) start_pass();  // no way to tell start-up apart
  for (const char* name : kTrapHandlers) {
    if (const board::ElfSymbol* h = board_.symbol(name)) {
      traps_.emplace_back(h->address(), name);
      board_.add_breakpoint(h->address());
    }
  }
  // The image's fonts, to read the panel as a person does.
  const auto table = [this](const char* name, std::size_t bytes) {
    std::vector<std::uint8_t> t;
    if (const board::ElfSymbol* s = board_.symbol(name); s != nullptr && s->size >= bytes) {
      t.resize(bytes);
      if (!board_.read_memory(s->address(), t.data(), t.size())) t.clear();
    }
    return t;
  };
  reader_ =
      std::make_unique<PanelReader>(table("F6x8", kFontBytes), table("F8X16", kLargeFontBytes));
  checks_ = std::make_unique<Checks>(options_, scenario_, vm_, *reader_);
  if (!checks_->prepare(error)) return false;

  // Outputs.
  outputs_ = std::make_unique<RunOutputs>(options_, vm_, output_error_);
  if (!outputs_->open(series_, error)) return false;
  vm_.display_bus().set_transaction_sink(
      [this](const board::I2cTransaction& t) { on_transaction(t); });
  if (options_.verbose) {
    board_.diagnostics().set_sink([](const board::Diagnostic& d) {
      const char* kind = d.severity == board::Severity::kGuestError   ? "guest error"
                         : d.severity == board::Severity::kUnmodelled ? "not modelled"
                                                                      : "note";
      std::fprintf(stderr, "larkspur-board: %s: %s: %s\n", d.source.c_str(), kind, d.text.c_str());
    });
  }

  // Faults: the board switches them at their times; one from 0 s is there
  // before the first instruction.
  for (const auto& f : options_.faults) {
    if (stop_signalled()) return false;
    board::Fault fault;
    if (!board::parse_fault(f.kind, fault)) {
      error = "the board cannot inject the fault " + f.kind;
      return false;
    }
    vm_.schedule_fault(fault, f.start, f.end);
  }

  // The debugger's port is taken now, so a port in use is an error before
  // anything runs.
  if (options_.gdb_port >= 0) {
    server_ = std::make_unique<gdb::GdbServer>();
    if (!server_->listen(static_cast<std::uint16_t>(options_.gdb_port), error)) return false;
  }

  if (options_.until > 0) {
    // 0 would mean no limit at all: a run that never ends.
    until_ps_ = board::picoseconds_or_zero(options_.until);
    if (until_ps_ == 0) {
      error = "--until: rounds to no time";
      return false;
    }
  }
  if (options_.realtime || options_.live) {
    tick_ = std::make_unique<board::Event>([this] { on_tick(); });
  }
  checks_->start();
  screens_.use_progress(
      !options_.live && ::isatty(STDERR_FILENO) != 0 &&
      (options_.until > 3 * kPassSeconds || (options_.until == 0 && options_.passes > 3)));
  return true;
}

void Session::on_transaction(const board::I2cTransaction& t) {
  Stretch& s = stretch();
  ++s.transactions;
  if (t.stop_ps > t.start_ps) s.bus_ps += t.stop_ps - t.start_ps;
  if (std::any_of(t.frames.begin(), t.frames.end(), [](const auto& f) { return !f.ack; })) {
    ++s.nacks;
  }
  outputs_->transaction(t);
}

void Session::start_pass() {
  report_.passes.emplace_back();
  stretch_instructions_ = board_.counters().instructions;
  stretch_accesses_ = board_.counters().mmio_accesses;
}

void Session::end_pass() {
  const std::uint64_t took = passes_->last_pass_ps();
  // A debugger may move the firmware on (a jump past the hold): its user
  // decides how long a pass lasts.
  if (took < kShortestPassPs && server_ == nullptr) {
    failure_ = "pass " + std::to_string(report_.passes.size()) + " ended " + seconds_text(took, 6) +
               " after it began; a pass of the main loop lasts " +
               seconds_text(static_cast<std::uint64_t>(kPassSeconds * board::kPsPerSecond), 0) +
               ": the image does not run it";
    return;
  }
  report_.passes.back().complete = true;
  const bool counted = options_.until == 0 && (!options_.live || options_.passes_given);
  if (counted && passes_->passes_done() >= options_.passes) {
    end("");
    return;
  }
  start_pass();
  update_progress();
}

void Session::end(const std::string& why) {
  ended_ = true;
  if (ended_why_.empty()) ended_why_ = why;
}

bool Session::is_internal(std::uint32_t addr) const {
  return addr != 0 && ((passes_ && passes_->watches(addr)) || !trap_name(addr).empty());
}

std::string Session::trap_name(std::uint32_t addr) const {
  for (const auto& [a, name] : traps_) {
    if (a == addr) return name;
  }
  return {};
}

std::uint64_t Session::stretch_work() const {
  return (board_.counters().instructions - stretch_instructions_) +
         kAccessWork * (board_.counters().mmio_accesses - stretch_accesses_);
}

std::uint64_t Session::deadline_ps() const {
  const bool waiting_for_loop = !pass_started() || (report_.passes.size() == 1 && phase() == 0);
  return waiting_for_loop ? startup_from_ps_ + kStartupDeadlinePs
                          : passes_->pass_start_ps() + kPassDeadlinePs;
}

void Session::on_internal_breakpoint(std::uint32_t pc) {
  const board::PassTracker::Events e = passes_->on_breakpoint(pc);
  if (e.pass_ended) end_pass();
  if (!failure_.empty() || ended_) return;
  if (e.pass_started) start_pass();
  if (e.extra_phase) {
    failure_ = "pass " + std::to_string(report_.passes.size()) +
               " entered DelayS a fifth time before its fourth wait returned; the main loop "
               "waits four times a pass: the image does not run it";
    return;
  }
  if (e.phase) on_phase();
}

void Session::on_phase() {
  const int phase = passes_->phase();
  const board::Picture picture = vm_.picture();
  const std::string name = passes_->phase_name();
  if (phase == board::PassTracker::kPhasesPerPass) {
    on_reading(picture);
  }
  last_phase_picture_ = picture;
  show_phase(phase, name, picture);
  frames_.publish(frame(false));
  update_progress();
}

void Session::on_reading(const board::Picture& picture) {
  Stretch& s = report_.passes.back();
  // Whatever text the panel holds, wherever it stands: the reading is the
  // first number in volts on it.
  const std::vector<PanelText> text = reader_->read(picture);
  const ShownReading shown = find_reading(text);
  s.reading = shown.reading;
  s.line = shown.line;
  if (s.line.empty()) {
    for (const PanelText& t : text) s.line += (s.line.empty() ? "" : " | ") + t.text;
  }
  if (s.reading.empty()) s.reading = "(none readable)";
  checks_->on_reading(static_cast<int>(report_.passes.size()), picture, s.line);
  if (!shown.reading.empty()) {
    outputs_->reading(static_cast<double>(now_ps()) * 1e-12, std::stod(shown.reading));
  }

  if (outputs_->recording()) {
    outputs::ReadingRow row;
    const auto& samples = passes_->samples();
    const std::uint64_t sampled = samples.empty() ? now_ps() : samples.front().ps;
    row.seconds = static_cast<double>(sampled) * 1e-12;
    row.input_volts = vm_.input().volts_at_ps(board::AnalogInput::kBoardInput, sampled);
    std::uint32_t sum = 0;
    for (const auto& smp : samples) {
      row.codes.push_back(smp.code);
      sum += smp.code;
    }
    row.mean = samples.empty() ? 0 : sum / static_cast<std::uint32_t>(samples.size());
    row.line = s.line;
    row.reading = shown.reading;
    for (const auto& f : options_.faults) {
      if (row.seconds >= f.start && row.seconds < f.end) row.faults.push_back(f.kind);
    }
    row.counters = board::read_fault_record(board_);
    outputs_->record(row);
  }
}

void Session::show_phase(int index, const std::string& name, const board::Picture& picture) {
  const int pass = static_cast<int>(report_.passes.size());
  if (!options_.png_dir.empty()) {
    const std::uint16_t code =
        vm_.input().code(board::AnalogInput::kBoardInput, board_.scheduler().now());
    std::string input = "code " + std::to_string(code);
    if (volts_given_) {
      input = number_text(volts_) + " V at the input (" + input + ")";
    } else if (options_.input == InputKind::kFile) {
      input += " from the input file";
    } else if (options_.input == InputKind::kSeries) {
      input += " from the scenario";
    }
    outputs_->phase_png(pass, index, name, picture, input, now_ps());
  }
  if (options_.live) {
    live_phase_shown(pass, index);
    return;
  }
  if (!screens_.phase(pass, index, name, picture, now_ps())) {
    // Nobody sees the screens: the run ends rather than go on unseen. A
    // reader that went away (SIGPIPE came with the write) interrupts it.
    if (stop_signalled()) {
      interrupted_ = true;
      end("interrupted");
    } else {
      if (output_error_.empty()) output_error_ = "standard output: write failed";
      end("");
    }
  }
}

bool Session::add_user_breakpoint(std::uint32_t addr) {
  if ((addr & 1u) != 0) return false;
  user_breakpoints_.insert(addr);
  if (!board_.has_breakpoint(addr)) board_.add_breakpoint(addr);
  return true;
}

bool Session::remove_user_breakpoint(std::uint32_t addr) {
  if (user_breakpoints_.erase(addr) == 0) return false;
  if (!is_internal(addr)) board_.remove_breakpoint(addr);
  return true;
}

void Session::clear_user_breakpoints() {
  const auto all = user_breakpoints_;
  for (std::uint32_t a : all) remove_user_breakpoint(a);
  board_.clear_watchpoints();
}

bool Session::add_user_watchpoint(std::uint32_t addr, std::uint32_t len, board::WatchKind kind) {
  return board_.add_watchpoint(addr, len, kind);
}

bool Session::remove_user_watchpoint(std::uint32_t addr, std::uint32_t len, board::WatchKind kind) {
  return board_.remove_watchpoint(addr, len, kind);
}

void Session::interrupt_for_debugger() {
  debugger_stop_ = true;
  board_.request_stop();
}

gdb::RunControl::Outcome Session::advance_for_debugger(bool single_step) {
  switch (advance(single_step)) {
    case Advance::kRunning:
      return Outcome::kRunning;
    case Advance::kUserBreak:
      return board_.last_watch() ? Outcome::kWatch : Outcome::kBreak;
    case Advance::kHalted:
      return Outcome::kHalted;
    case Advance::kDone:
    case Advance::kInterrupted:
      return Outcome::kExited;
    case Advance::kFailed:
      break;
  }
  return Outcome::kFailed;
}

bool Session::monitor(const std::string& command, std::string& output) {
  const gdb::MonitorRequest r = gdb::parse_monitor(command);
  switch (r.kind) {
    case gdb::MonitorRequest::Kind::kUnknown:
      return false;
    case gdb::MonitorRequest::Kind::kUsage:
      output = r.text;
      return true;
    case gdb::MonitorRequest::Kind::kReading: {
      const std::string reading = last_reading();
      output = reading.empty() ? "no reading shown yet\n" : "reading " + reading + "\n";
      return true;
    }
    case gdb::MonitorRequest::Kind::kFaults:
      // The firmware's own record, then what the core recorded of the
      // faults it took.
      output.clear();
      if (const std::optional<board::FaultCounters> counts = board::read_fault_record(board_)) {
        output += "larkspur_faults\n";
        for (std::size_t i = 0; i < counts->size(); ++i) {
          char line[64];
          std::snprintf(line, sizeof line, "  %-20s %u\n",
                        std::string(board::kFaultCounterNames[i]).c_str(), (*counts)[i]);
          output += line;
        }
      } else {
        output += "no larkspur_faults in this image\n";
      }
      output += board_.scb().fault_status_text() + "\n";
      output += board_.current_exception() == 0
                    ? "thread mode\n"
                    : "in exception " + std::to_string(board_.current_exception()) + "\n";
      return true;
    case gdb::MonitorRequest::Kind::kCommand: {
      std::string said;
      const bool done = apply(r.command, &said);
      output = done ? said : "monitor " + r.word + ": " + said + "\n";
      return true;
    }
  }
  return false;
}

bool Session::apply(const run::Command& command, std::string* output) {
  std::string said;
  bool done = true;
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, run::SetVolts>) {
          set_input_volts(c.volts);
          said = "input " + number_text(volts_) + " V (code " + std::to_string(code_of(volts_)) +
                 ")\n";
        } else if constexpr (std::is_same_v<C, run::SetCode>) {
          const int code = std::clamp(c.code, 0, 4095);
          vm_.input().set_code(code);
          volts_ = code_to_volts(code);
          volts_given_ = false;
          outputs_->input_code(now_ps(), static_cast<std::uint16_t>(code));
          said = "input code " + std::to_string(code) + "\n";
        } else if constexpr (std::is_same_v<C, run::SetNoise>) {
          vm_.input().set_noise(board::AnalogInput::kBoardInput, std::max(0.0, c.lsb), c.seed);
          said = "noise " + number_text(c.lsb) + " LSB\n";
        } else if constexpr (std::is_same_v<C, run::SetFault>) {
          vm_.set_fault(c.fault, c.on);
          said = std::string(board::to_string(c.fault)) + (c.on ? " on\n" : " off\n");
        } else if constexpr (std::is_same_v<C, run::Pace>) {
          if (live_) live_->pace(c.what);
        } else if constexpr (std::is_same_v<C, run::Reset>) {
          // The reset line: core and peripherals, and the panel, which hangs
          // on the same line, starts over.
          board_.reset();
          restart_tracking();
          said = "reset: the firmware starts over at " +
                 board_.describe_address(board_.reg(board::Reg::kPc)) + "\n";
        } else if constexpr (std::is_same_v<C, run::TakeSnapshot>) {
          try {
            saved_ = std::make_unique<Saved>(
                Saved{board_.snapshot(), report_.passes, passes_->state(), startup_from_ps_});
            said = "snapshot taken at " + seconds_text(now_ps(), 9) + "\n";
          } catch (const std::logic_error& e) {
            said = e.what();
            done = false;
          }
        } else if constexpr (std::is_same_v<C, run::RestoreSnapshot>) {
          if (!saved_) {
            said = "no snapshot taken yet (monitor snapshot)";
            done = false;
            return;
          }
          try {
            board_.restore(*saved_->board);
          } catch (const std::logic_error& e) {
            said = e.what();  // a new image was loaded since
            done = false;
            return;
          }
          report_.passes = saved_->passes;
          passes_->restore(saved_->tracker);
          startup_from_ps_ = saved_->startup_from_ps;
          said = "restored the snapshot of " + seconds_text(now_ps(), 9) + "\n";
        } else if constexpr (std::is_same_v<C, run::Breakpoint>) {
          done = c.add ? add_user_breakpoint(c.addr) : remove_user_breakpoint(c.addr);
        } else if constexpr (std::is_same_v<C, run::Stop>) {
          // As q (the run ends) or Ctrl-C (interrupted) in the live view:
          // the run stops at once and says which.
          quit_ = quit_ || c.quit;
          stopping_ = true;
          board_.request_stop();
        }
      },
      command);
  if (output != nullptr) *output = said;
  return done;
}

// Commands sent from other threads, at a stop of the run, in order.
void Session::take_commands() {
  for (const run::Command& c : commands_.take()) apply(c);
}

run::Frame Session::frame(bool finished) const {
  run::Frame f;
  f.picture = vm_.picture();
  f.ps = now_ps();
  f.pass = static_cast<int>(report_.passes.size());
  f.phase = passes_ ? passes_->phase_name() : std::string();
  for (int n = 1; n <= 3; ++n) f.leds[static_cast<std::size_t>(n - 1)] = vm_.led_lit(n);
  f.reading = last_reading();
  f.finished = finished;
  if (finished) f.ended = interrupted_ ? "interrupted" : !failure_.empty() ? failure_ : ended_why_;
  return f;
}

void Session::restart_tracking() {
  // Start-up again: the pass under way is left incomplete.
  passes_->restart();
  startup_from_ps_ = now_ps();
  stretch_instructions_ = board_.counters().instructions;
  stretch_accesses_ = board_.counters().mmio_accesses;
  if (passes_->pass_started()) start_pass();  // no way to tell start-up apart
}

std::string Session::monitor_help() const {
  return gdb::monitor_help();
}

std::string Session::last_reading() const {
  for (auto it = report_.passes.rbegin(); it != report_.passes.rend(); ++it) {
    if (!it->reading.empty()) return it->reading;
  }
  return {};
}

void Session::arrive(std::uint32_t pc) {
  // The same arrival seen twice (a stop at a breakpoint, then the run that
  // starts there) is handled once.
  const std::uint64_t done = board_.counters().instructions;
  if (pc == arrival_pc_ && done == arrival_instructions_) return;
  arrival_pc_ = pc;
  arrival_instructions_ = done;
  if (is_internal(pc)) on_internal_breakpoint(pc);
}

Session::Advance Session::advance(bool single_step) {
  if (commands_.pending()) take_commands();
  if (ended_) return Advance::kDone;
  if (tick_) {
    // Pace from here: time stood still while the run was stopped.
    host_start_ = Clock::now();
    virtual_start_ps_ = now_ps();
    if (!tick_->pending()) board_.scheduler().schedule_in(*tick_, 0);
  }

  // A debugger may have put the core on one of the session's own addresses
  // (a return from the hold lands where the pass ends): a run starting there
  // would go past it unseen.
  arrive(board_.reg(board::Reg::kPc));
  if (!failure_.empty()) return Advance::kFailed;
  if (ended_) return Advance::kDone;

  board::RunResult r;
  if (single_step) {
    r = board_.step();
  } else {
    std::uint64_t stop = deadline_ps();
    if (until_ps_ != 0) stop = std::min(stop, until_ps_);
    const std::uint64_t now = now_ps();
    const std::uint64_t ns = stop > now ? (stop - now + 999) / 1000 : 0;
    const std::uint64_t work = stretch_work();
    const std::uint64_t left = work < kMaxWorkPerPass ? kMaxWorkPerPass - work : 0;
    r = board_.run(board::RunLimits{ns, std::min(left, kWorkSlice)});
  }

  switch (r.reason) {
    case board::StopReason::kBudget:
    case board::StopReason::kInstructionLimit:
      // A step always ends in a stop the debugger is told of.
      if (single_step) return Advance::kUserBreak;
      break;
    case board::StopReason::kStep:
    case board::StopReason::kBreakpoint:
      if (const std::string trap = trap_name(r.pc); !trap.empty()) {
        // The exception frame on the main stack holds where it came from.
        std::uint32_t from = 0;
        board_.read_memory(board_.reg(board::Reg::kSp) + 24, &from, sizeof from);
        failure_ = "the firmware entered " + trap + " (from " + board_.describe_address(from) +
                   ") and stays there";
        report_.trap = trap + ": " + board_.scb().fault_status_text() + "; stacked PC " +
                       board_.describe_address(from);
        return Advance::kFailed;
      }
      arrive(r.pc);
      if (!failure_.empty()) return Advance::kFailed;
      if (single_step || user_breakpoints_.count(r.pc) != 0) return Advance::kUserBreak;
      break;
    case board::StopReason::kWatchpoint:
      return Advance::kUserBreak;
    case board::StopReason::kHang:
      failure_ = "the firmware waits for something that never comes: " + r.message;
      return Advance::kFailed;
    case board::StopReason::kLockup:
      failure_ = "the core locked up: " + r.message;
      return Advance::kFailed;
    case board::StopReason::kStopRequested:
      // A signal that came with the debugger's interrupt is not taken for it.
      if (!stop_signalled() && debugger_stop_.exchange(false)) return Advance::kHalted;
      if (!stop_signalled() && !stopping_) {
        // A command from another thread asked for the stop: take it and run
        // on. (It may have been taken already, when the run began, before
        // its request to stop came: nothing else asked, so run on as well.)
        take_commands();
        if (!stopping_) return ended_ ? Advance::kDone : Advance::kRunning;
      }
      if (quit_) {
        end("quit");
        return Advance::kDone;
      }
      interrupted_ = true;
      end("interrupted");
      return Advance::kInterrupted;
    case board::StopReason::kReturned:
    case board::StopReason::kError:
      failure_ = "the board stopped: " + r.message;
      return Advance::kFailed;
  }
  if (until_ps_ != 0 && now_ps() >= until_ps_) {
    end("");
  } else if (!ended_ && stretch_work() >= kMaxWorkPerPass) {
    const bool waiting_for_loop = !pass_started() || (report_.passes.size() == 1 && phase() == 0);
    const std::string ran = std::to_string(board_.counters().instructions - stretch_instructions_) +
                            " instructions and " +
                            std::to_string(board_.counters().mmio_accesses - stretch_accesses_) +
                            " register accesses";
    failure_ = (waiting_for_loop ? "start-up ran " + ran +
                                       " without reaching the main loop's "
                                       "first DelayS"
                                 : "pass " + std::to_string(report_.passes.size()) + " ran " + ran +
                                       " without ending") +
               " (a pass of the firmware: about 320000 and 37000); the core is at " +
               board_.describe_address(board_.reg(board::Reg::kPc));
    return Advance::kFailed;
  } else if (!ended_ && now_ps() >= deadline_ps()) {
    const std::string where = board_.describe_address(board_.reg(board::Reg::kPc));
    failure_ = pass_started() && phase() > 0
                   ? "pass " + std::to_string(report_.passes.size()) + " did not end in " +
                         seconds_text(kPassDeadlinePs, 0) + "; the core is at " + where
                   : "the firmware did not reach its main loop's first DelayS in " +
                         seconds_text(kStartupDeadlinePs, 0) + "; the core is at " + where;
    return Advance::kFailed;
  }
  return ended_ ? Advance::kDone : Advance::kRunning;
}

// Every 20 ms of virtual time: wait for the wall clock. The live view has
// its own pace.
void Session::on_tick() {
  // Paced, a stretch of running lasts minutes of wall clock: a debugger
  // that connects meanwhile is served at once, not when the stretch ends.
  if (server_ && !serving_ && server_->connection_waiting()) interrupt_for_debugger();
  if (live_) {
    if (const std::uint64_t ns = live_->tick(); ns != 0) {
      board_.scheduler().schedule_in(*tick_, board_.scheduler().cycles_for_ns(ns));
    }
    return;
  }
  const std::uint64_t virtual_ps = now_ps() - virtual_start_ps_;
  const auto due = host_start_ + std::chrono::nanoseconds(virtual_ps / 1000);
  if (due > Clock::now()) std::this_thread::sleep_until(due);
  board_.scheduler().schedule_in(*tick_, board_.scheduler().cycles_for_ns(kTickNs));
}

// The first pass whose sampling begins from now on: the pass under way has
// sampled already (it samples as it begins).
int Session::next_sampled_pass() const {
  return static_cast<int>(report_.passes.size()) + 1;
}

// The live view at a phase: drawn at once, without waiting for the next
// tick.
void Session::live_phase_shown(int pass, int index) {
  if (live_ && live_->phase_shown(pass, index) && tick_) {
    board_.scheduler().cancel(*tick_);
    board_.scheduler().schedule_in(*tick_, 0);
  }
}

LiveStatus Session::status() const {
  LiveStatus status;
  status.time_ps = now_ps();
  status.pass = static_cast<int>(report_.passes.size());
  status.phase = passes_->phase_name();
  const int code = vm_.input().code(board::AnalogInput::kBoardInput, board_.scheduler().now());
  char input[64];
  if (volts_given_) {
    std::snprintf(input, sizeof input, "%.2f V (code %d)", volts_, code);
  } else {
    std::snprintf(input, sizeof input, "code %d (%.2f V)", code, code_to_volts(code));
  }
  status.input = input;
  status.reading = last_reading();
  for (int n = 1; n <= 3; ++n) status.leds[static_cast<std::size_t>(n - 1)] = vm_.led_lit(n);
  return status;
}

// The knob turns from where the input is now: a code or an input file's
// value until it is first turned.
double Session::knob_volts() const {
  return volts_given_ ? volts_
                      : code_to_volts(vm_.input().code(board::AnalogInput::kBoardInput,
                                                       board_.scheduler().now()));
}

void Session::set_input_volts(double volts) {
  volts_ = std::clamp(volts, 0.0, kMaxVolts);
  volts_given_ = true;
  vm_.input().set_volts(volts_);
  outputs_->input_code(now_ps(), code_of(volts_));
}

void Session::update_progress() {
  double fraction = 0;
  std::string label;
  const std::uint64_t t = now_ps();
  if (until_ps_ != 0) {
    fraction = static_cast<double>(t) / static_cast<double>(until_ps_);
    label = seconds_text(t, 0) + " of " + seconds_text(until_ps_, 0);
  } else {
    const double in_pass =
        std::min(0.99, static_cast<double>(t - passes_->pass_start_ps()) * 1e-12 / kPassSeconds);
    const int done = passes_->passes_done();
    fraction = (done + (pass_started() ? in_pass : 0.0)) / options_.passes;
    label = "pass " + std::to_string(std::min(done + 1, options_.passes)) + " of " +
            std::to_string(options_.passes);
  }
  screens_.progress(fraction, label);
}

void Session::serve_debugger() {
  // A stop signal ends the wait for a debugger as it ends a run.
  server_->set_give_up([this] { return stop_signalled(); });
  std::string error;
  if (!server_->accept(error)) {
    if (stop_signalled()) {
      interrupted_ = true;
      end("interrupted");
    } else {
      failure_ = error;
      end("");
    }
    return;
  }
  gdb::BoardTarget target(board_, *this);
  serving_ = true;
  const gdb::GdbServer::End how = server_->serve(target);
  serving_ = false;
  clear_user_breakpoints();
  debugger_stop_ = false;
  if (how == gdb::GdbServer::End::kKilled) end("ended by gdb");
  // Detached or gone: the board runs on to the end of its run by itself,
  // and the port stays open for a debugger that comes back.
}

int Session::run() {
  host_start_ = Clock::now();
  virtual_start_ps_ = now_ps();
  const auto started = host_start_;
  if (server_) {
    std::fprintf(stderr,
                 "larkspur-board: waiting for gdb on 127.0.0.1:%u  "
                 "(gdb-multiarch %s -ex 'target remote :%u')\n",
                 server_->port(), options_.elf.c_str(), server_->port());
    std::fflush(stderr);
    serve_debugger();
  }
  if (live_ && !ended_) {
    std::string error;
    if (!live_->enter(error)) {
      std::fprintf(stderr, "larkspur-board: %s\n", error.c_str());
      finish_outputs();
      return 1;
    }
  }
  while (!ended_) {
    if (server_ && server_->connection_waiting()) {
      serve_debugger();
      if (ended_) break;
    }
    const Advance a = advance(false);
    if (a == Advance::kFailed || a == Advance::kInterrupted) break;
  }
  if (live_) live_->leave();
  screens_.clear_progress();
  if (tick_) board_.scheduler().cancel(*tick_);
  finish_outputs();
  frames_.publish_final(frame(true));
  report_.host_seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return report();
}

void Session::finish_outputs() {
  if (outputs_) outputs_->close_traces(now_ps());
}

int Session::report() {
  report_.virtual_seconds = static_cast<double>(now_ps()) * 1e-12;
  report_.fault_counters = board::read_fault_record(board_);
  checks_->finish(last_phase_picture_, report_);
  if (!options_.junit_file.empty()) {
    std::string why;
    if (!checks_->write_junit(options_.junit_file,
                              std::chrono::duration<double>(Clock::now() - host_start_).count(),
                              why) &&
        output_error_.empty()) {
      output_error_ = why;
    }
  }
  outputs_->close_rest(now_ps(), series_, volts_);
  if (interrupted_) {
    report_.ended = "interrupted";
  } else if (!failure_.empty()) {
    report_.ended = failure_;
  } else if (!ended_why_.empty()) {
    report_.ended = ended_why_;
  }

  std::FILE* summary_out =
      screens_.final_panel(last_phase_picture_ ? *last_phase_picture_ : vm_.picture());
  int status = 0;
  if (!failure_.empty() || !output_error_.empty() || !report_.failed_checks.empty()) status = 1;
  // Interrupted, the checks that never came say nothing of the firmware.
  if (interrupted_) status = 130;
  const std::string summary =
      options_.json ? format_json(report_, status) : format_summary(report_, options_.verbose);
  std::fwrite(summary.data(), 1, summary.size(), summary_out);
  std::fflush(summary_out);
  // What went to standard output must have arrived (a full disk, a closed
  // pipe): a run whose results are lost has not held.
  if ((std::fflush(stdout) != 0 || std::ferror(stdout) != 0) && !stop_signalled()) {
    if (output_error_.empty()) output_error_ = "standard output: write failed";
    if (status == 0) status = 1;
  }

  if (!failure_.empty()) std::fprintf(stderr, "larkspur-board: %s\n", failure_.c_str());
  if (!output_error_.empty()) std::fprintf(stderr, "larkspur-board: %s\n", output_error_.c_str());
  for (const std::string& c : report_.failed_checks) {
    std::fprintf(stderr, "larkspur-board: check failed: %s\n", c.c_str());
  }
  if (!checks_->screen_diff().empty()) std::fputs(checks_->screen_diff().c_str(), stderr);
  return status;
}

}  // namespace cli
