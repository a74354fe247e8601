#include "frontend/cli/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace cli {

std::string format_duration(double seconds) {
  char buf[48];
  const double a = std::fabs(seconds);
  if (a >= 1.0 || a == 0.0) {
    std::snprintf(buf, sizeof buf, "%.3f s", seconds);
  } else if (a >= 1e-3) {
    std::snprintf(buf, sizeof buf, "%.3f ms", seconds * 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%.3f us", seconds * 1e6);
  }
  return buf;
}

namespace {

std::string stretch_line(const std::string& name, const Stretch& s) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "  %-10s %6llu transactions  bus %s", name.c_str(),
                static_cast<unsigned long long>(s.transactions),
                format_duration(static_cast<double>(s.bus_ps) * 1e-12).c_str());
  std::string line = buf;
  if (s.nacks != 0) line += "  (" + std::to_string(s.nacks) + " not acknowledged)";
  if (!s.reading.empty()) line += "  reading " + s.reading;
  return line + "\n";
}

}  // namespace

std::string format_summary(const RunReport& r) {
  std::size_t complete = 0;
  for (const auto& p : r.passes) complete += p.complete ? 1 : 0;
  char buf[200];
  std::string ratio;
  if (r.host_seconds > 0) {
    std::snprintf(buf, sizeof buf, "%.0fx real time", r.virtual_seconds / r.host_seconds);
    ratio = buf;
  } else {
    ratio = "host time too short to measure";
  }
  std::snprintf(buf, sizeof buf, "%zu %s, %.6f s virtual in %s host (%s)\n", complete,
                complete == 1 ? "pass" : "passes", r.virtual_seconds,
                format_duration(r.host_seconds).c_str(), ratio.c_str());
  std::string out = "Summary: ";
  out += buf;
  out += stretch_line("start-up", r.startup);
  for (std::size_t i = 0; i < r.passes.size(); ++i) {
    std::string name = "pass " + std::to_string(i + 1);
    if (!r.passes[i].complete) name += "*";
    out += stretch_line(name, r.passes[i]);
  }
  if (!r.passes.empty() && !r.passes.back().complete) {
    out += "  (* the run ended during this pass)\n";
  }
  if (!r.ended.empty()) out += "  stopped: " + r.ended + "\n";
  return out;
}

std::string progress_line(double fraction, int width, const std::string& label) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  const int filled = static_cast<int>(fraction * width);
  std::string s = "[";
  s.append(static_cast<std::size_t>(filled), '#');
  s.append(static_cast<std::size_t>(width - filled), '.');
  char pct[16];
  std::snprintf(pct, sizeof pct, "] %3d%%", static_cast<int>(fraction * 100.0));
  s += pct;
  if (!label.empty()) s += "  " + label;
  return s;
}

}  // namespace cli
