/*
 * Turns CSV text into a series of time and voltage points. read_input_csv loads the whole file, up
 * to the size limit, and hands it to parse_input_csv, which takes it line by line and stops at the
 * first problem. The caller gets either the full series or one error, never part of a series.
 */
#include "frontend/outputs/input_csv.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "board/core/read_file.h"
#include "board/core/scheduler.h"
#include "board/models/analog_input.h"
#include "frontend/text.h"

namespace outputs {

using board::kMaxVirtualSeconds;
using board::picoseconds_from_seconds;
using board::read_regular_file;

namespace {

using frontend::number_text;
using frontend::quote;

std::string_view trim(std::string_view s) {
  // Taking '\r' as space lets files with CRLF line ends through.
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A whole field as a finite number, nothing left over.
bool to_number(std::string_view s, double& out) {
  if (s.empty()) return false;
  // from_chars ignores the locale and skips no blanks, so fields must come trimmed; it also reads
  // "inf" and "nan", which isfinite refuses below.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && end == s.data() + s.size() && std::isfinite(out);
}

}  // namespace

InputSeries parse_input_csv(std::string_view text, std::string_view name) {
  std::vector<InputPoint> points;
  int line_no = 0;
  bool seen_content = false;
  // Captures line_no by reference, so each message names the line being read at that moment.
  auto fail = [&](const std::string& problem) {
    return board::Failure{std::string(name) + ":" + std::to_string(line_no) + ": " + problem};
  };

  while (!text.empty()) {
    ++line_no;
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);

    // Cut before the commas are counted, so commas inside a comment do no harm.
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    line = trim(line);
    if (line.empty()) continue;
    if (line.find('\0') != std::string_view::npos) return fail("binary data, not a CSV text");

    // Two fields are all a point has; more are only counted.
    const std::size_t commas = static_cast<std::size_t>(std::count(line.begin(), line.end(), ','));
    // Stays empty unless there is exactly one comma: "1,2,3" has two and is reported as 3 fields.
    std::vector<std::string_view> fields;
    if (commas == 1) {
      const std::size_t comma = line.find(',');
      fields = {trim(line.substr(0, comma)), trim(line.substr(comma + 1))};
    }

    double t = 0, v = 0;
    const bool first = !seen_content;
    // Set before the column-name test, so only the first line with content can be a heading.
    // "time,3.3" is no heading, as one field is a number, and fails below.
    seen_content = true;
    if (first) {
      // Column names: a first line of two fields, neither a number.
      if (fields.size() == 2 && !to_number(fields[0], t) && !to_number(fields[1], v)) continue;
    }
    if (fields.size() != 2) {
      return fail("expected 2 fields (seconds,volts), found " + std::to_string(commas + 1));
    }
    if (!to_number(fields[0], t)) return fail("time " + quote(fields[0]) + " is not a number");
    if (!to_number(fields[1], v)) return fail("volts " + quote(fields[1]) + " is not a number");
    if (t < 0) return fail("time " + number_text(t) + " s is negative");
    // Only whether the conversion succeeds matters here; the point keeps seconds.
    if (!picoseconds_from_seconds(t)) {
      return fail("time " + number_text(t) + " s is beyond the " + number_text(kMaxVirtualSeconds) +
                  " s the board's clock holds");
    }
    // Equal times pass: "1,2" followed by "1,3" keeps both points in file order.
    if (!points.empty() && t < points.back().seconds) {
      return fail("time " + number_text(t) + " s is before the previous point's " +
                  number_text(points.back().seconds) + " s");
    }
    if (v < 0 || v > board::AnalogInput::kMaxVolts) {
      return fail("volts " + number_text(v) + " outside the input range 0-25.3 V");
    }
    points.push_back(InputPoint{t, v});
  }
  // Comments or column names alone are an error, so a successful result holds at least one point.
  if (points.empty()) return board::Failure{std::string(name) + ": no data points"};
  return points;
}

InputSeries read_input_csv(const std::string& path) {
  const board::Result<std::vector<char>> text =
      read_regular_file(path, kMaxInputFileBytes, "cannot read", board::Pipes::kRead);
  if (!text) return board::Failure{text.error()};
  // The points hold numbers, not views, so the text may go away on return.
  return parse_input_csv(std::string_view(text->data(), text->size()), path);
}

}  // namespace outputs
