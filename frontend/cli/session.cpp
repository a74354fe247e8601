#include "frontend/cli/session.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "board/fault_record.h"
#include "frontend/gdb/board_target.h"
#include "frontend/gdb/run_link.h"
#include "frontend/outputs/input_csv.h"
#include "frontend/text.h"

namespace cli {

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kPassSeconds = board::PassTracker::kPassSeconds;
// --fault's windows and those a face adds while the board runs share one limit.
static_assert(kMaxFaultWindows == run::kMaxFaultWindows);

}  // namespace

Session::Session(const Options& options, board::Voltmeter& voltmeter)
    : options_(options), vm_(voltmeter), board_(voltmeter.board()) {}

Session::~Session() = default;

board::Status Session::fits_untracked() const {
  // What is asked in passes cannot be kept by a run that does not count them.
  const std::string why =
      options_.elf + " runs by virtual time, without passes (" + run_->untracked_why() + ")";
  if (scenario_ != nullptr) {
    if (scenario_->passes > 0) {
      return board::Failure{scenario_->file +
                            ": run: {passes: " + std::to_string(scenario_->passes) + "}: " + why +
                            "; give run: {until: SECONDS}"};
    }
    for (const ScenarioCheck& c : scenario_->checks) {
      if (c.when == ScenarioCheck::When::kPass || c.when == ScenarioCheck::When::kEachPass) {
        return board::Failure{scenario_->file + ":" + std::to_string(c.line) + ": a check at " +
                              c.when_text() + ": " + why + "; check at a time or at the end"};
      }
    }
  }
  if (options_.passes_given) return board::Failure{"--passes: " + why + "; give --until"};
  return board::ok();
}

board::Status Session::prepare() {
  // Without a terminal the live view cannot begin: nothing else is done.
  if (options_.live) {
    if (board::Status there = RawTerminal::available(); !there) return there;
  }
  run::RunController::Settings settings;
  settings.passes = options_.passes;
  settings.count_passes = (!options_.live && !on_desk() && !on_page()) || options_.passes_given;
  if (options_.until > 0) {
    // 0 would mean no limit at all: a run that never ends.
    settings.until_ps = board::picoseconds_or_zero(options_.until);
    if (settings.until_ps == 0) return board::Failure{"--until: rounds to no time"};
  }
  settings.paced = options_.realtime || options_.live || on_desk() || on_page();
  settings.record_samples = !options_.record_file.empty() || on_page();
  settings.debugger = options_.gdb_port >= 0;
  settings.stop_signal = stop_signal_;
  board::Result<std::unique_ptr<run::RunController>> made =
      run::RunController::create(vm_, settings);
  if (!made) {
    refused_ = Exit::kImage;
    return board::Failure{options_.elf + ": " + made.error()};
  }
  run_ = std::move(*made);
  if (!run_->tracked()) {
    if (board::Status fits = fits_untracked(); !fits) return fits;
  }
  if (options_.live) {
    live_ = std::make_unique<LiveRun>(*run_, !options_.screen_given ? LivePanel::kFit
                                             : options_.screen == ScreenMode::kBlocks
                                                 ? LivePanel::kBlocks
                                                 : LivePanel::kBraille);
  }
  if (board::Status set = set_input(); !set) return set;

  checks_ = std::make_unique<Checks>(options_, scenario_, vm_, run_->reader());
  if (!run_->tracked()) checks_->set_untracked();
  if (board::Status checks = checks_->prepare(); !checks) return checks;
  outputs_ = std::make_unique<RunOutputs>(options_, vm_, output_error_);
  if (board::Status opened = outputs_->open(series_); !opened) return opened;
  // The faces hear the run from here on: the input set above is in the
  // outputs already.
  run_->add_observer(this);
  if (live_) run_->add_observer(live_.get());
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
    if (run_->stop_signalled()) return board::Failure{"interrupted"};
    board::Fault fault;
    if (!board::parse_fault(f.kind, fault))
      return board::Failure{"the board cannot inject the fault " + f.kind};
    vm_.schedule_fault(fault, f.start, f.end);
  }
  // Pins driven from outside, likewise: one from 0 s is driven from the start.
  for (const PinSpec& p : options_.pins) {
    const board::Drive level = p.level == '1'   ? board::Drive::kHigh
                               : p.level == '0' ? board::Drive::kLow
                                                : board::Drive::kFloat;
    vm_.schedule_pin(p.port, p.pin, level, p.at);
  }

  // The debugger's port is taken now, so a port in use is an error before
  // anything runs.
  if (options_.gdb_port >= 0) {
    server_ = std::make_unique<gdb::GdbServer>();
    if (board::Status listening = server_->listen(static_cast<std::uint16_t>(options_.gdb_port));
        !listening) {
      return listening;
    }
  }
  if (on_page()) {
    web_ = std::make_unique<web::WebServer>(*run_);
    run_->add_observer(&web_->observer());
    if (board::Status listening =
            web_->listen(options_.web_address, static_cast<std::uint16_t>(options_.web_port));
        !listening) {
      return listening;
    }
  }
  if (options_.paused) run_->start_paused();
  checks_->start();
  screens_.use_progress(
      !options_.live && ::isatty(STDERR_FILENO) != 0 &&
      (options_.until > 3 * kPassSeconds || (options_.until == 0 && options_.passes > 3)));
  return board::ok();
}

// The input as the options give it, before anything runs.
board::Status Session::set_input() {
  switch (options_.input) {
    case InputKind::kVolts:
      run_->apply(run::SetVolts{options_.volts});
      break;
    case InputKind::kDefault:
    case InputKind::kRaw:
      run_->apply(run::SetCode{options_.raw});
      break;
    case InputKind::kFile: {
      outputs::InputSeries f = outputs::read_input_csv(options_.input_file);
      if (!f) return board::Failure{f.error()};
      series_ = std::move(*f);
      run_->apply(run::SetSeries{series_});
      break;
    }
    case InputKind::kSeries:
      series_ = options_.input_series;
      run_->apply(run::SetSeries{series_});
      break;
  }
  if (options_.noise_lsb > 0) run_->apply(run::SetNoise{options_.noise_lsb, options_.seed});
  vm_.input().set_converter_error(options_.adc_offset_lsb, options_.adc_gain_lsb);
  return board::ok();
}

void Session::on_transaction(const board::I2cTransaction& t) {
  outputs_->transaction(t);
}

void Session::on_input(std::uint64_t ps, std::uint16_t code) {
  outputs_->input_code(ps, code);
}

void Session::on_reading(const run::Reading& r) {
  checks_->on_reading(r.pass, *r.picture, r.line);
  if (!r.value.empty()) outputs_->reading(static_cast<double>(r.ps) * 1e-12, std::stod(r.value));
  if (!outputs_->recording() && !web_) return;
  outputs::ReadingRow row;
  const std::uint64_t sampled = r.samples->empty() ? r.ps : r.samples->front().ps;
  row.seconds = static_cast<double>(sampled) * 1e-12;
  row.input_volts = vm_.input().volts_at_ps(board::AnalogInput::kBoardInput, sampled);
  std::uint32_t sum = 0;
  for (const auto& smp : *r.samples) {
    row.codes.push_back(smp.code);
    sum += smp.code;
  }
  row.mean = r.samples->empty() ? 0 : sum / static_cast<std::uint32_t>(r.samples->size());
  row.line = r.line;
  row.reading = r.value;
  for (board::Fault f : r.faults) row.faults.emplace_back(board::to_string(f));
  row.counters = board::read_fault_record(board_);
  if (outputs_->recording()) outputs_->record(row);
  if (web_) web_->record(row);
}

// What the --png pictures say of the input.
std::string Session::input_text() const {
  const std::uint16_t code =
      vm_.input().code(board::AnalogInput::kBoardInput, board_.scheduler().now());
  std::string input = "code " + std::to_string(code);
  if (run_->volts_given()) {
    return frontend::number_text(run_->input_volts()) + " V at the input (" + input + ")";
  }
  if (options_.input == InputKind::kFile) return input + " from the input file";
  if (options_.input == InputKind::kSeries) return input + " from the scenario";
  return input;
}

void Session::on_phase(int pass, int index, const std::string& name,
                       const board::Picture& picture) {
  last_phase_picture_ = picture;
  if (!options_.png_dir.empty()) {
    outputs_->phase_png(pass, index, name, picture, input_text(), run_->drawn_ps());
  }
  if (!options_.live && !screens_.phase(pass, index, name, picture, run_->drawn_ps())) {
    // Nobody sees the screens: the run ends rather than go on unseen. A
    // reader that went away (SIGPIPE came with the write) interrupts it.
    if (run_->stop_signalled()) {
      run_->interrupt();
    } else {
      if (output_error_.empty()) output_error_ = "standard output: write failed";
      run_->end("");
    }
  }
  update_progress();
}

void Session::on_pass_ended(int /*pass*/) {
  update_progress();
}

// Paced, a stretch of running lasts minutes of wall clock: a debugger that
// connects meanwhile is served at once, not when the stretch ends.
void Session::on_tick() {
  if (server_ && !serving_ && server_->connection_waiting()) run_->interrupt_for_debugger();
}

void Session::update_progress() {
  std::string label;
  const double fraction = run_->progress(label);
  screens_.progress(fraction, label);
}

void Session::serve_debugger() {
  // A stop signal ends the wait for a debugger as it ends a run.
  server_->set_give_up([this] { return run_->stop_signalled(); });
  if (const board::Status accepted = server_->accept(); !accepted) {
    if (run_->stop_signalled()) {
      run_->interrupt();
    } else {
      run_->fail(accepted.error());
    }
    return;
  }
  // The core stands until the debugger moves it on.
  run_->hold_for_debugger("held at " + board_.describe_address(board_.reg(board::Reg::kPc)));
  gdb::RunLink link(*run_);
  gdb::BoardTarget target(board_, link);
  serving_ = true;
  run_->set_debugger_attached(true);
  // On the desk, the debugger's continue runs the board as fast as it goes;
  // left alone, it runs at real time.
  if (on_desk() && !options_.realtime) run_->apply(run::SetPace{run::Pacing::kUnpaced});
  const gdb::GdbServer::End how = server_->serve(target);
  serving_ = false;
  run_->clear_user_breakpoints();
  run_->set_debugger_attached(false);
  if (on_desk() && !options_.realtime) run_->apply(run::SetPace{run::Pacing::kRealTime});
  if (how == gdb::GdbServer::End::kKilled) run_->end("ended by gdb");
  // Detached or gone: the board runs on to the end of its run by itself,
  // and the port stays open for a debugger that comes back.
}

void Session::hold_page() {
  if (!web_) return;
  while (stop_signal_ == nullptr || !stop_signal_->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int Session::run() {
  host_start_ = Clock::now();
  if (web_) {
    std::fprintf(stderr, "web: %s\n", web_->url().c_str());
    if (!web_->loopback()) {
      std::fprintf(stderr,
                   "larkspur-board: the page is served beyond this machine (%s): anyone who "
                   "reaches it can drive the board\n",
                   options_.web_address.c_str());
    }
    std::fflush(stderr);
    web_->start();
  }
  if (server_) {
    // gdb reads symbols from an ELF file only; an image without them gives
    // it nothing to read (and HEX or binary it cannot read at all).
    const std::string file = board_.image().symbols.empty() ? "" : options_.elf + " ";
    std::fprintf(stderr,
                 "larkspur-board: waiting for gdb on 127.0.0.1:%u  "
                 "(gdb-multiarch %s-ex 'target remote :%u')\n",
                 server_->port(), file.c_str(), server_->port());
    std::fflush(stderr);
    run_->hold_for_debugger("waiting for gdb to connect");
    serve_debugger();
  }
  if (live_ && !run_->ended()) {
    if (const board::Status entered = live_->enter(); !entered) {
      std::fprintf(stderr, "larkspur-board: %s\n", entered.error().c_str());
      outputs_->close_traces(run_->now_ps());
      return 1;
    }
  }
  const auto debugger_waiting = [this] { return server_ && server_->connection_waiting(); };
  while (!run_->ended()) {
    if (debugger_waiting()) {
      serve_debugger();
      continue;
    }
    const run::RunController::Advance a = run_->run(debugger_waiting);
    if (a == run::RunController::Advance::kFailed ||
        a == run::RunController::Advance::kInterrupted) {
      break;
    }
  }
  if (live_) live_->leave();
  screens_.clear_progress();
  outputs_->close_traces(run_->now_ps());
  run_->finish();
  host_seconds_ = std::chrono::duration<double>(Clock::now() - host_start_).count();
  if (!run_->interrupted()) hold_page();  // the page's time is not the run's
  if (web_) web_->stop();
  return report();
}

int Session::report() {
  RunReport report;
  report.startup = run_->startup();
  report.passes = run_->passes();
  report.trap = run_->trap();
  if (!run_->tracked()) {
    report.untracked = run_->untracked_why();
    report.panel_changes = run_->panel_changes();
  }
  report.host_seconds = host_seconds_;
  report.virtual_seconds = static_cast<double>(run_->now_ps()) * 1e-12;
  report.fault_counters = board::read_fault_record(board_);
  checks_->finish(last_phase_picture_, report);
  outputs_->close_rest(run_->now_ps(), series_, run_->input_volts());
  // After the other outputs are closed: one that was lost fails the run.
  if (!options_.junit_file.empty()) {
    const board::Status written =
        checks_->write_junit(options_.junit_file, report.host_seconds, run_->failure(),
                             output_error_, run_->interrupted());
    if (!written && output_error_.empty()) output_error_ = written.error();
  }
  report.ended = run_->ended_why();

  std::FILE* summary_out =
      screens_.final_panel(last_phase_picture_ ? *last_phase_picture_ : vm_.picture());
  const std::string& failure = run_->failure();
  Exit status = Exit::kHeld;
  if (!output_error_.empty() || !report.failed_checks.empty()) status = Exit::kCheckFailed;
  if (!failure.empty()) status = Exit::kBoardStopped;
  // Interrupted, the checks that never came say nothing of the firmware.
  if (run_->interrupted()) status = Exit::kInterrupted;
  const std::string summary =
      options_.json ? format_json(report, code(status)) : format_summary(report, options_.verbose);
  std::fwrite(summary.data(), 1, summary.size(), summary_out);
  std::fflush(summary_out);
  // What went to standard output must have arrived (a full disk, a closed
  // pipe): a run whose results are lost has not held.
  if ((std::fflush(stdout) != 0 || std::ferror(stdout) != 0) && !run_->stop_signalled()) {
    if (output_error_.empty()) output_error_ = "standard output: write failed";
    if (status == Exit::kHeld) status = Exit::kCheckFailed;
  }

  // A failure the debugger's user saw as it happened is not told again.
  if (!failure.empty() && !run_->failure_told()) {
    std::fprintf(stderr, "larkspur-board: %s\n", failure.c_str());
  }
  if (!output_error_.empty()) std::fprintf(stderr, "larkspur-board: %s\n", output_error_.c_str());
  for (const std::string& c : report.failed_checks) {
    std::fprintf(stderr, "larkspur-board: check failed: %s\n", c.c_str());
  }
  if (const std::string diffs = checks_->screen_diffs(); !diffs.empty()) {
    std::fputs(diffs.c_str(), stderr);
  }
  return code(status);
}

}  // namespace cli
