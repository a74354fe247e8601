// The record of a run's readings, one row per reading the firmware showed:
// when it sampled, what the input held, the codes it read and their mean
// (truncated, as the firmware divides), the line on the panel, the faults
// injected at the time and the firmware's own fault counters. CSV with a
// header, or a JSON array of objects, chosen by the file's extension.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "board/fault_record.h"

namespace outputs {

using board::FaultCounters;
using board::kFaultCounterNames;

struct ReadingRow {
  double seconds = 0;      // virtual time of the first sample
  double input_volts = 0;  // at the board's input then, without noise
  std::vector<std::uint16_t> codes;
  std::uint32_t mean = 0;                 // sum / count, truncated
  std::string line;                       // the line holding the reading, as read off the panel
  std::string reading;                    // "12.649999 V", empty when none was readable
  std::vector<std::string> faults;        // injected and on at the first sample
  std::optional<FaultCounters> counters;  // none when the image keeps no record
};

class ReadingRecord {
 public:
  enum class Format { kCsv, kJson };
  // The format from the path's extension: .json, else CSV.
  static Format format_of(std::string_view path);

  explicit ReadingRecord(const std::string& path);  // check ok()
  ReadingRecord(std::ostream& out, Format format);
  ~ReadingRecord() { finish(); }
  ReadingRecord(const ReadingRecord&) = delete;
  ReadingRecord& operator=(const ReadingRecord&) = delete;

  bool ok() const { return error_.empty() && static_cast<bool>(*out_); }
  const std::string& error() const { return error_; }

  void add(const ReadingRow& row);
  // Closes the JSON array; rows added afterwards are dropped.
  void finish();

 private:
  void csv_header();

  std::ofstream file_;
  std::ostream* out_;
  Format format_;
  std::string error_;
  std::size_t rows_ = 0;
  bool finished_ = false;
};

// A CSV field: quoted when it holds a comma, a quote or a line end, with its
// quotes doubled.
std::string csv_field(std::string_view text);

}  // namespace outputs
