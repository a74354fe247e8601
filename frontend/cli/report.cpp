/*
 * Formats a finished run's RunReport for people and for programs, and draws the bar shown while a
 * run is going. format_summary first collects named lines, merging alike passes unless each pass
 * is wanted, then prints them in aligned columns through stretch_line and appends the notes that
 * apply. format_json gives the same report without merging and writes null where the report has no
 * value. The functions only read the report and return strings, so they can be called in any
 * order.
 */
#include "frontend/cli/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace cli {

std::string format_duration(double seconds) {
  char buf[48];
  const double a = std::fabs(seconds);
  // Zero is tested with the seconds, else it would come out as "0.000 us". The unit is chosen by
  // magnitude, so a negative time keeps its sign: 0.0123 gives "12.300 ms".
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

std::string stretch_line(const std::string& name, int name_width, const Stretch& s) {
  char buf[200];
  std::snprintf(buf, sizeof buf, "  %-*s %6llu transactions  bus %s", name_width, name.c_str(),
                static_cast<unsigned long long>(s.transactions),
                format_duration(static_cast<double>(s.bus_ps) * 1e-12).c_str());
  std::string line = buf;
  if (s.nacks != 0) line += "  (" + std::to_string(s.nacks) + " not acknowledged)";
  // No number on the panel: what text it holds says more than "(none readable)".
  const bool readable = !s.reading.empty() && s.reading.front() != '(';
  // A reading that starts with '(' is a placeholder and not a number. It is printed only when the
  // stretch has no line of text to show instead.
  if (!readable && !s.line.empty()) {
    line += "  text \"" + s.line + "\"";
  } else if (!s.reading.empty()) {
    line += "  reading " + s.reading;
  }
  return line;
}

}  // namespace

std::string format_summary(const RunReport& r, bool each_pass) {
  std::size_t complete = 0;
  for (const auto& p : r.passes) complete += p.complete ? 1 : 0;
  char buf[200];
  std::string ratio;
  // Guards the division: a run too short for the host's clock has no ratio.
  if (r.host_seconds > 0) {
    std::snprintf(buf, sizeof buf, "%.0fx real time", r.virtual_seconds / r.host_seconds);
    ratio = buf;
  } else {
    ratio = "host time too short to measure";
  }
  // buf can be reused here because the ratio was copied to its own string. It must then stay
  // untouched until it is appended to out below.
  std::snprintf(buf, sizeof buf, "%zu %s, %.6f s virtual in %s host (%s)\n", complete,
                complete == 1 ? "pass" : "passes", r.virtual_seconds,
                format_duration(r.host_seconds).c_str(), ratio.c_str());

  // The lines' names first, so the figures line up however long they are.
  struct Line {
    std::string name;
    // Points into the report, which outlives this list.
    const Stretch* stretch;
    std::size_t count;
  };
  std::vector<Line> lines{{r.untracked.empty() ? "start-up" : "the run", &r.startup, 1}};
  // i is the first pass of a group and j the one after its last. Passes are compared with the
  // first of the group, not with their neighbour. With i = 2 and j = 10 the line is "passes 3-10"
  // and its count is 8, so the figures, which are those of one pass, get "(each)".
  for (std::size_t i = 0; i < r.passes.size();) {
    std::size_t j = i + 1;
    while (!each_pass && j < r.passes.size() && r.passes[j].alike(r.passes[i])) ++j;
    std::string name = j - i == 1 ? "pass " + std::to_string(i + 1)
                                  : "passes " + std::to_string(i + 1) + "-" + std::to_string(j);
    // The asterisk refers to the note printed below the lines when the last pass is incomplete.
    if (!r.passes[i].complete) name += "*";
    lines.push_back({name, &r.passes[i], j - i});
    i = j;
  }
  int width = 10;
  for (const auto& l : lines) width = std::max(width, static_cast<int>(l.name.size()));

  std::string out = "Summary: ";
  out += buf;
  for (const auto& l : lines) {
    out += stretch_line(l.name, width, *l.stretch);
    if (l.count > 1) out += "  (each)";
    out += "\n";
  }
  if (!r.untracked.empty()) {
    const int n = r.panel_changes;
    out += "  passes not tracked (" + r.untracked + "): the run went by virtual time, the panel " +
           (n == 1 ? std::string("changed once") : "changed " + std::to_string(n) + " times") +
           "\n";
  }
  if (!r.passes.empty() && !r.passes.back().complete) {
    out += "  (* the run ended during this pass)\n";
  }
  if (r.fault_counters) {
    // An empty description means there is nothing to tell, and the line is left out.
    if (const std::string f = board::describe_faults(*r.fault_counters); !f.empty()) {
      out += "  fault counters: " + f + "\n";
    }
  }
  if (!r.trap.empty()) out += "  " + r.trap + "\n";
  if (!r.ended.empty()) out += "  stopped: " + r.ended + "\n";
  if (!r.scenario.empty()) out += "  scenario " + r.scenario + "\n";
  for (const std::string& c : r.failed_checks) out += "  check failed: " + c + "\n";
  return out;
}

std::string format_json(const RunReport& r, int exit_status) {
  nlohmann::ordered_json j;
  std::size_t complete = 0;
  for (const auto& p : r.passes) complete += p.complete ? 1 : 0;
  j["passes"] = complete;
  // Untracked, "startup" stands for the whole run.
  j["passes_tracked"] = r.untracked.empty();
  if (!r.untracked.empty()) {
    j["not_tracked_because"] = r.untracked;
    j["panel_changes"] = r.panel_changes;
  }
  j["virtual_seconds"] = r.virtual_seconds;
  j["host_seconds"] = r.host_seconds;
  const auto stretch = [](const Stretch& s) {
    nlohmann::ordered_json o;
    o["transactions"] = s.transactions;
    o["not_acknowledged"] = s.nacks;
    o["bus_seconds"] = static_cast<double>(s.bus_ps) * 1e-12;
    o["complete"] = s.complete;
    const bool readable = !s.reading.empty() && s.reading.front() != '(';
    // The placeholder for an unreadable panel becomes null, so a program need not know its
    // wording; the text itself is still in "line".
    o["reading"] = readable ? nlohmann::ordered_json(s.reading) : nlohmann::ordered_json(nullptr);
    o["line"] = s.line;
    return o;
  };
  j["startup"] = stretch(r.startup);
  j["pass_list"] = nlohmann::ordered_json::array();
  for (const Stretch& p : r.passes) j["pass_list"].push_back(stretch(p));
  if (r.fault_counters) {
    nlohmann::ordered_json c;
    for (std::size_t i = 0; i < r.fault_counters->size(); ++i) {
      // Names and counters are matched by position, so both must keep the same order.
      c[std::string(board::kFaultCounterNames[i])] = (*r.fault_counters)[i];
    }
    j["fault_counters"] = c;
  } else {
    // null says that no record was obtained, which differs from a record whose counters are all
    // zero.
    j["fault_counters"] = nullptr;
  }
  j["trap"] = r.trap.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.trap);
  j["stopped"] =
      r.ended.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.ended);
  j["failed_checks"] = r.failed_checks;
  j["scenario"] =
      r.scenario.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.scenario);
  j["exit_status"] = exit_status;
  return j.dump(2) + "\n";
}

std::string progress_line(double fraction, int width, const std::string& label) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  // Rounded down, as the percentage is, so neither looks finished early: 0.999 with a width of 20
  // gives 19 '#' and 99%. The clamp above keeps both counts from going negative.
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
