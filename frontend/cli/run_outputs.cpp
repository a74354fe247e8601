/*
 * Opens, feeds and closes the files of a run. open comes first and makes a writer for the VCD, the
 * log, the register trace and the record where asked for; during the run the event methods hand
 * their data to the writers that exist, a null pointer meaning the output was not requested.
 * close_traces and then close_rest finish the writers and commit their files. Failures after
 * opening collect in the caller's error string, where the first one stays, and a held error also
 * stops further PNGs and the plot.
 */
#include "frontend/cli/run_outputs.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "board/core/time_units.h"
#include "frontend/outputs/plot.h"
#include "frontend/outputs/render.h"

namespace cli {

namespace {

std::uint16_t code_of(double volts) {
  return board::AnalogInput::volts_to_code(volts);
}

// Peripheral names as typed: "adc1" is ADC1.
bool same_name(std::string_view a, std::string_view b) {
  // This form of equal compares the lengths too, so "adc" does not match "adc1". The casts are
  // needed because tolower is undefined for a negative char.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

RunOutputs::RunOutputs(const Options& options, board::Voltmeter& vm, std::string& error)
    : options_(options), vm_(vm), error_(error) {}

// The pin sink captures this and the board holds a plain pointer to the trace, so both are
// detached before the members go. This also covers a run abandoned before close_traces; the
// voltmeter must still exist here.
RunOutputs::~RunOutputs() {
  if (vcd_) vm_.gpio().set_pin_change_sink({});
  if (trace_) vm_.board().set_register_trace(nullptr);
}

// Collects the peripherals asked for, chooses a stream and attaches the trace to the board. The
// stream is the trace file if one is named, else the log's, else standard error.
board::Status RunOutputs::open_register_trace() {
  // The names were checked against the wiring as the options were read.
  std::vector<board::Peripheral*> chosen;
  for (const std::string& wanted : options_.trace_registers) {
    bool found = false;
    for (const board::PeripheralRow& row : vm_.wiring()) {
      if (wanted != "all" && !same_name(wanted, row.name)) continue;
      board::Peripheral* p = vm_.model(row.name);
      // Rows without a model or without registers are passed over, also for "all"; a name that
      // matches only such rows counts as not found.
      if (p == nullptr || p->register_block().registers.empty()) continue;
      chosen.push_back(p);
      found = true;
    }
    if (!found) {
      return board::Failure{"--trace-registers: '" + wanted + "' has no registers on this board (" +
                            board::peripheral_names() + ", or all)"};
    }
  }
  std::ostream* out = &std::cerr;
  if (!options_.trace_file.empty()) {
    trace_file_ = outputs::OutputFile(options_.trace_file);
    if (trace_file_.ok()) out = &trace_file_.stream();
    if (!trace_file_.ok()) return board::Failure{trace_file_.error()};
  } else if (log_) {
    // open has set up the log before it calls this, so log_ already tells whether there is a
    // stream to share.
    out = &log_file_.stream();
  }
  trace_ = std::make_unique<board::RegisterTrace>(*out);
  for (board::Peripheral* p : chosen) trace_->add(*p);
  vm_.board().set_register_trace(trace_.get());
  return board::ok();
}

void RunOutputs::fail(const std::string& why) {
  if (error_.empty()) error_ = why;
}

void RunOutputs::commit(outputs::OutputFile& file) {
  if (!file.commit()) fail(file.error());
}

// The order matters: the log must be open before the register trace, which may borrow its stream.
// A failure returns at once and leaves what is already open to the destructors.
board::Status RunOutputs::open(const std::vector<board::InputPoint>& series) {
  if (!options_.png_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(options_.png_dir, ec);
    if (ec || !std::filesystem::is_directory(options_.png_dir)) {
      return board::Failure{options_.png_dir + ": cannot create the PNG directory" +
                            (ec ? ": " + ec.message() : std::string())};
    }
  }
  const auto open = [](const std::string& path, outputs::OutputFile& file) -> board::Status {
    file = outputs::OutputFile(path);
    // ok() is asked again after the stream is taken, so a failure that shows only then is reported
    // before the run starts.
    if (file.ok()) file.stream();
    if (file.ok()) return board::ok();
    return board::Failure{file.error()};
  };
  if (!options_.vcd_file.empty()) {
    if (board::Status s = open(options_.vcd_file, vcd_file_); !s) return s;
    std::vector<outputs::TracedPin> pins;
    for (const PinSpec& p : options_.pins) pins.push_back({p.port, p.pin});
    vcd_ = std::make_unique<outputs::VcdWriter>(vcd_file_.stream(), pins);
  }
  if (!options_.log_file.empty()) {
    if (board::Status s = open(options_.log_file, log_file_); !s) return s;
    log_ = std::make_unique<outputs::TransactionLog>(log_file_.stream());
  }
  if (!options_.trace_registers.empty()) {
    if (board::Status s = open_register_trace(); !s) return s;
  }
  if (!options_.record_file.empty()) {
    if (board::Status s = open(options_.record_file, record_file_); !s) return s;
    record_ = std::make_unique<outputs::ReadingRecord>(
        record_file_.stream(), outputs::ReadingRecord::format_of(options_.record_file));
  }
  // The sink is attached only once all the files above have opened. It captures this, so the
  // object must stay in place until the destructor clears it.
  if (vcd_) {
    vm_.gpio().set_pin_change_sink([this](const board::PinChange& c) { vcd_->pin(c); });
    // A pin driven from outside starts at its level now; its changes follow.
    const board::Scheduler& clock = vm_.board().scheduler();
    for (const PinSpec& p : options_.pins) {
      vcd_->pin({clock.picoseconds(clock.now()), p.port, static_cast<std::uint8_t>(p.pin),
                 vm_.gpio().level(p.port, p.pin)});
    }
    if (options_.input == InputKind::kFile || options_.input == InputKind::kSeries) {
      // The whole series is known now and goes to the writer at once, while pin changes arrive
      // during the run; the writer's calls are therefore not in time order.
      for (const auto& p : series)
        vcd_->adc_code(board::picoseconds_or_zero(p.seconds), code_of(p.value));
    } else {
      vcd_->adc_code(0, options_.input == InputKind::kVolts
                            ? code_of(options_.volts)
                            : static_cast<std::uint16_t>(options_.raw));
    }
  }
  return board::ok();
}

void RunOutputs::transaction(const board::I2cTransaction& t) {
  if (log_) log_->transaction(t);
  if (vcd_) vcd_->transaction(t);
}

void RunOutputs::input_code(std::uint64_t ps, std::uint16_t code) {
  if (vcd_) vcd_->adc_code(ps, code);
}

// Pass 2, index 3 and name "idle" give pass2-3-idle.png. is_phase_png_name accepts this form with
// lower-case letters only, so a change to the names here needs the same change there, or
// output_clash will overlook the files.
void RunOutputs::phase_png(int pass, int index, const std::string& name,
                           const board::Picture& picture, const std::string& input,
                           std::uint64_t ps) {
  // Once an error is held no more pictures are tried: a failure of theirs could not be reported
  // anyway, as only the first is kept.
  if (options_.png_dir.empty() || !error_.empty()) return;
  // Pass 0: a run that does not follow passes, one picture per panel change.
  const std::string file =
      pass > 0 ? "pass" + std::to_string(pass) + "-" + std::to_string(index) + "-" + name + ".png"
               : "change" + std::to_string(index) + ".png";
  std::vector<outputs::PngText> text = {{"Software", "larkspur-board"}};
  if (pass > 0) {
    text.push_back({"Pass", std::to_string(pass)});
    text.push_back({"Phase", name});
  } else {
    text.push_back({"Panel change", std::to_string(index)});
  }
  text.push_back({"Virtual time", board::seconds_text(ps, 6)});
  text.push_back({"Input", input});
  outputs::PngStyle style;
  style.scale = options_.png_scale;
  const board::Status written = outputs::write_png(
      picture, (std::filesystem::path(options_.png_dir) / file).string(), style, text);
  if (!written) fail(written.error());
}

void RunOutputs::record(const outputs::ReadingRow& row) {
  if (record_) record_->add(row);
}

// Readings stay in memory until close_rest draws them, so they are gathered only when there is a
// plot.
void RunOutputs::reading(double seconds, double volts) {
  if (!options_.plot_file.empty()) readings_.emplace_back(seconds, volts);
}

void RunOutputs::close_traces(std::uint64_t end_ps) {
  if (trace_) {
    // The trace may share the log's stream: its last lines go first.
    trace_->flush();
    // Detached before the commit, so that no later register access writes to a finished file.
    vm_.board().set_register_trace(nullptr);
    // Without a trace file there is nothing to commit here: the lines went to the log, committed
    // below, or to standard error.
    if (!options_.trace_file.empty()) commit(trace_file_);
  }
  if (vcd_) {
    vcd_->finish(end_ps);
    // The file's own failure first: it says why (a full disk, a reader gone).
    const bool written = vcd_->ok();
    commit(vcd_file_);
    if (!written) fail(options_.vcd_file + ": write failed");
  }
  if (log_) {
    log_->flush();
    const bool written = log_->ok();
    commit(log_file_);
    if (!written) fail(options_.log_file + ": write failed");
  }
}

// The plot is skipped when an error is held, but the record is still finished and committed.
void RunOutputs::close_rest(std::uint64_t end_ps, const std::vector<board::InputPoint>& series,
                            double volts) {
  if (!options_.plot_file.empty() && error_.empty()) {
    const double end = static_cast<double>(end_ps) * 1e-12;
    outputs::PlotSpec spec;
    spec.title = "larkspur: the input and the reading shown";
    spec.x_label = "virtual time (s)";
    spec.y_label = "volts at the input";
    // A constant input still gets an axis of a few millivolts, ticks a
    // millivolt or two apart (a step of the converter is 6.18 mV).
    spec.min_y_span = 0.01;
    spec.y_format = "%.3f";
    outputs::PlotSeries input{"input", {}, true};
    if (options_.input == InputKind::kFile || options_.input == InputKind::kSeries) {
      input.points.emplace_back(0.0, 0.0);  // 0 V before the first point
      for (const auto& p : series) {
        // A run can end before its series does; points after the end are left out.
        if (p.seconds <= end) input.points.emplace_back(p.seconds, p.value);
      }
    } else {
      input.points.emplace_back(0.0, volts);
    }
    // Both lines are carried on to the end at their last value: a series with 3 V at 1 s and a run
    // of 5 s gives (0, 0), (1, 3), (5, 3). input has a point from either branch, so back() is
    // valid; shown may be empty and is tested first.
    input.points.emplace_back(end, input.points.back().second);
    outputs::PlotSeries shown{"reading shown", readings_, true};
    if (!shown.points.empty()) shown.points.emplace_back(end, shown.points.back().second);
    spec.series = {input, shown};
    for (const auto& f : options_.faults) {
      // A fault from 2 to 10 s in a run of 5 s is shaded from 2 to 5; one that starts at the end
      // or later is dropped.
      if (f.start < end) spec.shaded.emplace_back(f.start, std::min(f.end, end));
    }
    if (!spec.shaded.empty()) spec.shaded_title = "fault injected";
    if (const board::Status plotted = outputs::write_plot(spec, options_.plot_file); !plotted) {
      fail("--plot: " + plotted.error());
    }
  }
  if (record_) {
    record_->finish();
    const bool written = record_->ok();
    commit(record_file_);
    if (!written) fail(options_.record_file + ": write failed");
  }
}

}  // namespace cli
