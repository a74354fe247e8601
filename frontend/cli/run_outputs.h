// The files a run writes, opened before it and closed as one set: the VCD,
// the transaction log and the register trace as the bus and the pins change, a PNG of each
// phase, the record of readings and the plot of input and reading. Each is
// written beside its name and renamed into place when complete (a device or
// a FIFO is written in place, see OutputFile); the first
// failure of any is kept, one line, for the run's report.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "board/core/register_trace.h"
#include "board/models/analog_input.h"
#include "board/voltmeter.h"
#include "frontend/cli/cli_options.h"
#include "frontend/outputs/output_file.h"
#include "frontend/outputs/record.h"
#include "frontend/outputs/txlog.h"
#include "frontend/outputs/vcd.h"

namespace cli {

class RunOutputs {
 public:
  // error: where the first failure goes (kept if it holds one already).
  RunOutputs(const Options& options, board::Voltmeter& vm, std::string& error);
  ~RunOutputs();
  RunOutputs(const RunOutputs&) = delete;
  RunOutputs& operator=(const RunOutputs&) = delete;

  // Creates the PNG directory and opens the VCD, the log, the register trace
  // (its peripherals checked against the board's) and the record;
  // the VCD gets the pins and the input's codes from `series` (or the one
  // input). Fails with a one-line reason.
  board::Status open(const std::vector<board::InputPoint>& series);

  void transaction(const board::I2cTransaction& t);
  // The input changed (a key, a command): the VCD's code.
  void input_code(std::uint64_t ps, std::uint16_t code);
  // A phase's picture, as pass<pass>-<index>-<name>.png with its text.
  void phase_png(int pass, int index, const std::string& name, const board::Picture& picture,
                 const std::string& input, std::uint64_t ps);
  bool recording() const { return record_ != nullptr; }
  void record(const outputs::ReadingRow& row);
  // A reading shown, for the plot.
  void reading(double seconds, double volts);

  // The run has ended at end_ps: the traces are closed (before the report).
  void close_traces(std::uint64_t end_ps);
  // Then the plot (the input: `series`, or `volts` throughout) and the record.
  void close_rest(std::uint64_t end_ps, const std::vector<board::InputPoint>& series, double volts);

 private:
  void fail(const std::string& why);
  board::Status open_register_trace();
  void commit(outputs::OutputFile& file);

  const Options& options_;
  board::Voltmeter& vm_;
  std::string& error_;
  // Each file before its writer, which holds its stream.
  outputs::OutputFile vcd_file_, log_file_, record_file_, trace_file_;
  std::unique_ptr<outputs::VcdWriter> vcd_;
  std::unique_ptr<outputs::TransactionLog> log_;
  std::unique_ptr<board::RegisterTrace> trace_;
  std::unique_ptr<outputs::ReadingRecord> record_;
  std::vector<std::pair<double, double>> readings_;  // --plot: seconds, volts shown
};

}  // namespace cli
