// larkspur-board --sweep: the voltmeter's transfer characteristic, input by
// input through the image, as a table, a summary of the error and a plot.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "board/sweep.h"
#include "frontend/cli/cli_options.h"

namespace cli {

// The inputs of the sweep the options ask for, in order.
std::vector<board::SweepInput> sweep_inputs(const Options& options);

// The error of a point: the reading against the input, in volts and in
// steps of the converter.
struct SweepError {
  double volts = 0, lsb = 0;
};
SweepError sweep_error(const board::SweepPoint& p);

// "mean -0.45 LSB, rms 0.71 LSB, largest 2.10 LSB at 12.340 V" for points.
std::string error_summary(const std::vector<board::SweepPoint>& points);

// Runs the sweep: table to out row by row, progress and summary to err, the
// plot if asked. stop, when set (a signal), ends it with the rows done so
// far and status 130. The exit status.
int run_sweep_command(const Options& options, std::FILE* out, std::FILE* err,
                      const std::atomic<bool>* stop = nullptr);

}  // namespace cli
