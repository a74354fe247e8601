/*
 * Writes one row per reading to a stream, as CSV lines or as elements of one JSON array. Nothing
 * goes out until the first add() or finish(), so the CSV header and the opening bracket wait for
 * whichever comes first. add() counts rows in rows_, and finish() uses that count to close the
 * output correctly. The destructor calls finish() as well, so a stream handed in must outlive the
 * record.
 */
#include "frontend/outputs/record.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace outputs {

namespace {

constexpr std::size_t kCodesPerReading = 10;  // the firmware's averaging

std::string join(const std::vector<std::string>& items, char sep) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

std::string number(double v, const char* format) {
  char buf[40];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

}  // namespace

std::string csv_field(std::string_view text) {
  // Plain text passes through unquoted, while a"b becomes "a""b".
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

ReadingRecord::Format ReadingRecord::format_of(std::string_view path) {
  // The length test comes first because size() - 5 would wrap for a shorter path and substr would
  // throw. The match is case-sensitive, so run.JSON gives CSV.
  return path.size() >= 5 && path.substr(path.size() - 5) == ".json" ? Format::kJson : Format::kCsv;
}

ReadingRecord::ReadingRecord(const std::string& path) : out_(&file_), format_(format_of(path)) {
  file_.open(path, std::ios::binary | std::ios::trunc);
  if (!file_) error_ = path + ": cannot write";
}

ReadingRecord::ReadingRecord(std::ostream& out, Format format) : out_(&out), format_(format) {}

void ReadingRecord::csv_header() {
  *out_ << "seconds,input_volts";
  for (std::size_t i = 1; i <= kCodesPerReading; ++i) *out_ << ",code" << i;
  *out_ << ",mean,line,reading,faults";
  for (std::string_view name : kFaultCounterNames) *out_ << ',' << name;
  *out_ << '\n';
}

// The JSON separator goes before a row rather than after it, so the array never ends in a comma.
void ReadingRecord::add(const ReadingRow& row) {
  if (finished_) return;
  if (format_ == Format::kJson) {
    nlohmann::ordered_json j;
    j["seconds"] = row.seconds;
    j["input_volts"] = row.input_volts;
    j["codes"] = row.codes;
    // No codes (a run that does not follow passes): no mean either.
    if (row.codes.empty()) {
      j["mean"] = nullptr;
    } else {
      j["mean"] = row.mean;
    }
    j["line"] = row.line;
    j["reading"] = row.reading;
    j["faults"] = row.faults;
    if (row.counters) {
      nlohmann::ordered_json c;
      for (std::size_t i = 0; i < row.counters->size(); ++i) {
        c[std::string(kFaultCounterNames[i])] = (*row.counters)[i];
      }
      j["fault_counters"] = c;
    } else {
      j["fault_counters"] = nullptr;
    }
    *out_ << (rows_ == 0 ? "[\n  " : ",\n  ") << j.dump();
  } else {
    if (rows_ == 0) csv_header();
    *out_ << number(row.seconds, "%.9f") << ',' << number(row.input_volts, "%.6f");
    // A CSV row has ten code columns whatever row.codes holds. With three codes the other seven
    // stay empty, so the mean and the columns after it keep their places.
    for (std::size_t i = 0; i < kCodesPerReading; ++i) {
      *out_ << ',';
      if (i < row.codes.size()) *out_ << row.codes[i];
    }
    *out_ << ',';
    if (!row.codes.empty()) *out_ << row.mean;
    *out_ << ',' << csv_field(row.line) << ',' << csv_field(row.reading) << ','
          << csv_field(join(row.faults, ' '));
    for (std::size_t i = 0; i < kFaultCounterNames.size(); ++i) {
      *out_ << ',';
      if (row.counters) *out_ << (*row.counters)[i];
    }
    *out_ << '\n';
  }
  ++rows_;
}

void ReadingRecord::finish() {
  if (finished_) return;
  finished_ = true;
  // A run without a reading still leaves a record a reader can open.
  if (format_ == Format::kJson) {
    *out_ << (rows_ == 0 ? "[]\n" : "\n]\n");
  } else if (rows_ == 0) {
    csv_header();
  }
  out_->flush();
}

}  // namespace outputs
