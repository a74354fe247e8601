/*
 * Drives the voltmeter image through a range of inputs and compares what it shows with what it was
 * given. The options become a list of inputs, board::run_sweep works through them and hands back
 * each point through a callback, and that callback writes it as a CSV row to out. Progress, the
 * error summary and failures go to err, so the table stays clean when piped. The rows, the summary
 * and the plot take their error from the same function, so their figures agree.
 */
#include "frontend/cli/sweep_command.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <thread>

#include "board/core/elf.h"
#include "board/models/analog_input.h"
#include "board/pass_tracker.h"
#include "frontend/cli/exit_status.h"
#include "frontend/cli/report.h"
#include "frontend/outputs/plot.h"

namespace cli {

// Both ends are included when the step divides the range. The 1e-9 keeps the last input when
// division lands just short: 0 to 0.3 by 0.1 gives 2.9999999999999996, which floor alone would cut
// to 2; with it n is 3 and four inputs result. A range that runs backwards against a positive step
// gives an empty list.
std::vector<board::SweepInput> sweep_inputs(const Options& o) {
  std::vector<board::SweepInput> inputs;
  // Counted, not accumulated: a step of 0.01 V adds no rounding drift.
  const auto n =
      static_cast<long long>(std::floor((o.sweep_to - o.sweep_from) / o.sweep_step + 1e-9));
  for (long long i = 0; i <= n; ++i) {
    // sweep_volts travels with each value and says whether it is in volts or in converter codes.
    inputs.push_back({o.sweep_volts, o.sweep_from + static_cast<double>(i) * o.sweep_step});
  }
  return inputs;
}

// Positive when the display reads high.
SweepError sweep_error(const board::SweepPoint& p) {
  const double volts = p.shown_volts() - p.input_volts;
  return {volts, volts / board::AnalogInput::kVoltsPerLsb};
}

// The largest error is chosen by magnitude but keeps its sign, and the first of equals wins.
// Errors of +1, -2 and +2 LSB give mean +0.333, rms 1.732 and largest -2.000, at the second
// point's input. The empty case returns early because the mean divides by the count.
std::string error_summary(const std::vector<board::SweepPoint>& points) {
  if (points.empty()) return "no points";
  double sum = 0, squares = 0, largest = 0, at = 0;
  for (const board::SweepPoint& p : points) {
    const double e = sweep_error(p).lsb;
    sum += e;
    squares += e * e;
    if (std::fabs(e) > std::fabs(largest)) {
      largest = e;
      at = p.input_volts;
    }
  }
  const double n = static_cast<double>(points.size());
  char buf[160];
  std::snprintf(buf, sizeof buf, "mean %+.3f LSB, rms %.3f LSB, largest %+.3f LSB at %.4f V",
                sum / n, std::sqrt(squares / n), largest, at);
  return buf;
}

namespace {

outputs::PlotSeries error_series(const std::string& title,
                                 const std::vector<board::SweepPoint>& points) {
  outputs::PlotSeries s{title, {}, false};
  for (const board::SweepPoint& p : points)
    s.points.emplace_back(p.input_volts, sweep_error(p).lsb);
  return s;
}

}  // namespace

int run_sweep_command(const Options& o, std::FILE* out, std::FILE* err,
                      const std::atomic<bool>* stop) {
  board::SweepOptions so;
  so.elf = o.elf;
  so.inputs = sweep_inputs(o);
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of one thread.
  so.threads = o.sweep_threads > 0
                   ? o.sweep_threads
                   : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  so.impairments.offset_lsb = o.adc_offset_lsb;
  so.impairments.gain_lsb = o.adc_gain_lsb;
  so.stop = stop;
  // Decides together the extra CSV columns, the second summary line and the second plot series.
  const bool noisy = o.noise_lsb > 0;
  if (noisy) {
    so.impairments.noise_lsb = o.noise_lsb;
    so.impairments.seed = o.seed;
  }
  const std::size_t total = so.inputs.size();
  // Escape sequences are written only to a terminal, so a redirected err gets none.
  const bool bar = ::isatty(::fileno(err)) != 0;
  // Redraws at every 16th input and at the last: for 100 inputs at 16, 32 and so on to 96, then
  // 100.
  so.progress = [&](std::size_t done) {
    if (!bar || (done % 16 != 0 && done != total)) return;
    const double f = static_cast<double>(done) / static_cast<double>(total);
    std::fprintf(
        err, "\r%s\x1b[K",
        progress_line(f, 40, std::to_string(done) + " of " + std::to_string(total) + " inputs")
            .c_str());
    std::fflush(err);
  };
  // Each row leaves as soon as it and the rows before it are done, so a
  // reader sees the sweep come in and a closed pipe or a full disk ends it
  // at once.
  int write_error = 0;
  // The flush brings a write failure to light now rather than at exit. EIO stands in when errno is
  // 0, since a zero write_error means success further down.
  const auto written = [&] {
    if (std::fflush(out) == 0 && std::ferror(out) == 0) return true;
    write_error = errno != 0 ? errno : EIO;
    return false;
  };
  std::fprintf(out, "input_volts,code,reading_volts,error_volts,error_lsb%s\n",
               noisy ? ",noisy_reading_volts,noisy_error_volts,noisy_error_lsb" : "");
  board::SweepResult result;
  // If even the header cannot be written, no sweep is run and the result stays empty.
  if (written()) {
    so.row = [&](const board::SweepPoint& p, const board::SweepPoint* q) {
      const SweepError e = sweep_error(p);
      // The fraction is padded to six digits: integer 3 with fraction 4500 prints as 3.004500.
      std::fprintf(out, "%.6f,%u,%u.%06u,%.6f,%.4f", p.input_volts, p.code, p.integer, p.fraction,
                   e.volts, e.lsb);
      if (q != nullptr) {
        const SweepError f = sweep_error(*q);
        std::fprintf(out, ",%u.%06u,%.6f,%.4f", q->integer, q->fraction, f.volts, f.lsb);
      }
      std::fputc('\n', out);
      return written();
    };
    // An image that cannot be used is refused as a run refuses it; a run
    // that the board stops is stopped as a run is.
    Exit failed = Exit::kHeld;
    std::string why;
    try {
      result = board::run_sweep(so);
    } catch (const board::LoadError& e) {
      failed = Exit::kImage;
      why = e.what();
    } catch (const board::PassTracker::CannotFollow& e) {
      failed = Exit::kImage;
      why = o.elf + ": " + e.what();
    } catch (const board::SweepCannotRead& e) {
      failed = Exit::kImage;
      why = e.what();
    } catch (const std::exception& e) {
      failed = Exit::kBoardStopped;
      why = std::string("--sweep: ") + e.what();
    }
    // kHeld doubles as the mark that nothing was thrown. A failure returns here without summary or
    // plot, though rows already written remain in out.
    if (failed != Exit::kHeld) {
      if (bar) std::fputs("\r\x1b[K", err);
      std::fprintf(err, "larkspur-board: %s\n", why.c_str());
      return code(failed);
    }
  }
  if (bar) std::fputs("\r\x1b[K", err);

  // A reader that went away is an interruption (SIGPIPE came with the
  // failed write); any other write error is a failure of its own.
  const bool interrupted = stop != nullptr && stop->load();
  if (write_error != 0 && !interrupted) {
    std::fprintf(err, "larkspur-board: standard output: write failed: %s\n",
                 std::strerror(write_error));
    return code(Exit::kCheckFailed);
  }
  char noise_name[64];
  std::snprintf(noise_name, sizeof noise_name, "noise %.3g LSB", o.noise_lsb);
  // After an early end the line reads, for example, "40 inputs of 100 done".
  const std::string of =
      result.ideal.size() < total ? " of " + std::to_string(total) + " done" : "";
  std::fprintf(err, "sweep: %zu %s%s, ideal input: %s\n", result.ideal.size(),
               o.sweep_volts ? "inputs" : "codes", of.c_str(), error_summary(result.ideal).c_str());
  if (noisy) std::fprintf(err, "sweep: %s: %s\n", noise_name, error_summary(result.noisy).c_str());
  // Tested after the summary, so an interrupted sweep still sums up its finished rows but draws no
  // plot.
  if (interrupted) {
    std::fprintf(err, "larkspur-board: interrupted\n");
    return code(Exit::kInterrupted);
  }

  if (!o.plot_file.empty()) {
    outputs::PlotSpec spec;
    // What the converter was given: a plot read later says what it shows.
    char given[160];
    std::snprintf(given, sizeof given, " (offset %.3g LSB, gain %.3g LSB, noise %.3g LSB)",
                  o.adc_offset_lsb, o.adc_gain_lsb, o.noise_lsb);
    spec.title = std::string("larkspur: reading minus input over the range") + given;
    spec.x_label = "input (V)";
    spec.y_label = "error (LSB, 6.18 mV each)";
    spec.series.push_back(error_series("ideal input", result.ideal));
    if (noisy) spec.series.push_back(error_series(noise_name, result.noisy));
    if (const board::Status plotted = outputs::write_plot(spec, o.plot_file); !plotted) {
      std::fprintf(err, "larkspur-board: --plot: %s\n", plotted.error().c_str());
      return code(Exit::kCheckFailed);
    }
  }
  // The size of the errors has no say in the status: a completed sweep returns kHeld however far
  // off the readings are.
  return code(Exit::kHeld);
}

}  // namespace cli
