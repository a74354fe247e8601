#include "frontend/outputs/input_csv.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace board {

namespace {

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A whole field as a finite number, nothing left over.
bool to_number(std::string_view s, double& out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && end == s.data() + s.size() && std::isfinite(out);
}

std::string quoted(std::string_view s) {
  return "'" + std::string(s) + "'";
}

std::string number_text(double v) {
  std::ostringstream o;
  o << v;
  return o.str();
}

}  // namespace

InputFile parse_input_csv(std::string_view text, std::string_view name) {
  InputFile result;
  int line_no = 0;
  bool seen_content = false;
  auto fail = [&](const std::string& problem) {
    result.points.clear();
    result.error = std::string(name) + ":" + std::to_string(line_no) + ": " + problem;
    return result;
  };

  while (!text.empty()) {
    ++line_no;
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);

    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    line = trim(line);
    if (line.empty()) continue;
    if (line.find('\0') != std::string_view::npos) return fail("binary data, not a CSV text");

    std::vector<std::string_view> fields;
    for (std::size_t from = 0;;) {
      const std::size_t comma = line.find(',', from);
      fields.push_back(trim(line.substr(from, comma - from)));
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }

    double t = 0, v = 0;
    const bool first = !seen_content;
    seen_content = true;
    if (first) {
      // Column names: a first line of two fields, neither a number.
      if (fields.size() == 2 && !to_number(fields[0], t) && !to_number(fields[1], v)) continue;
    }
    if (fields.size() != 2) {
      return fail("expected 2 fields (seconds,volts), found " + std::to_string(fields.size()));
    }
    if (!to_number(fields[0], t)) return fail("time " + quoted(fields[0]) + " is not a number");
    if (!to_number(fields[1], v)) return fail("volts " + quoted(fields[1]) + " is not a number");
    if (t < 0) return fail("time " + number_text(t) + " s is negative");
    if (!result.points.empty() && t < result.points.back().seconds) {
      return fail("time " + number_text(t) + " s is before the previous point's " +
                  number_text(result.points.back().seconds) + " s");
    }
    if (v < 0 || v > kMaxInputVolts) {
      return fail("volts " + number_text(v) + " outside the input range 0-25.3 V");
    }
    result.points.push_back(InputPoint{t, v});
  }
  if (result.points.empty()) {
    result.error = std::string(name) + ": no data points";
  }
  return result;
}

InputFile read_input_csv(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    InputFile r;
    r.error = path + ": is a directory";
    return r;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    InputFile r;
    r.error = path + ": cannot read: " + std::strerror(errno);
    return r;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    InputFile r;
    r.error = path + ": read error";
    return r;
  }
  return parse_input_csv(text.str(), path);
}

}  // namespace board
