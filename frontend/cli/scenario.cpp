/*
 * Turns a YAML scenario file into a Scenario and lays that over the command-line options.
 * load_scenario reads and parses the file, walks the whole tree once for repeated keys and
 * excessive size, and then takes the run, input, faults, pins and checks in turn, with the values
 * fetched through Reader. A problem is thrown with its place in the file and becomes a Failure at
 * load_scenario, so the reading functions between need no error paths. apply_scenario is a
 * separate step that refuses options the scenario would override and fills in the rest.
 */
#include "frontend/cli/scenario.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string_view>

#include "board/core/read_file.h"
#include "board/core/time_units.h"
#include "board/fault_record.h"
#include "board/models/analog_input.h"
#include "board/voltmeter.h"
#include "frontend/outputs/render.h"

namespace cli {

namespace {

// Reading stops at the first problem: its place in the file and what.
struct ScenarioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Thrown by tick alone. It is a type apart from ScenarioError because an interruption has no place
// in the file.
struct ScenarioStopped : std::runtime_error {
  ScenarioStopped() : std::runtime_error("interrupted") {}
};

constexpr std::size_t kMaxFileBytes = 1 << 20;
// A ramp makes n + 1 points in its loop and two more around it, n + 3 in all. Since n must stay
// below this limit, the total cannot exceed kMaxScenarioSteps.
constexpr std::size_t kMaxRampSteps = kMaxScenarioSteps - 2;

// Typed access to the YAML nodes. Its getters either return a value that has passed their checks
// or throw through fail, so callers use the result without testing it.
class Reader {
 public:
  Reader(std::string file, const std::function<bool()>& stop)
      : file_(std::move(file)), stop_(stop) {}

  // Every so many values read, a stop signal is looked for.
  void tick() {
    // The count runs over the whole file, not per loop, so many short lists also lead to a poll.
    // An empty stop function means the reading cannot be interrupted.
    if (++ticks_ % 4096 == 0 && stop_ && stop_()) throw ScenarioStopped();
  }

  // A key written twice in one mapping would leave one of its values unread
  // (a check never run): refused anywhere in the file, as is a file that
  // its aliases make too large to read.
  void unique_keys(const YAML::Node& root) {
    // A list of pending nodes instead of recursion, so deep nesting does not use up the call
    // stack. The node added last is visited first, so of several repeated keys the one reported
    // need not be the first in the file.
    std::vector<YAML::Node> todo{root};
    std::size_t visited = 0;
    while (!todo.empty()) {
      const YAML::Node n = todo.back();
      todo.pop_back();
      tick();
      // An aliased node is counted each time it is reached: a list of ten aliases to one ten-item
      // list counts ten lists and a hundred items, however short the file is.
      if (++visited > kMaxScenarioNodes) {
        fail(n, "more than " + std::to_string(kMaxScenarioNodes) +
                    " values with its aliases expanded; refused");
      }
      if (n.IsSequence()) {
        for (const YAML::Node& item : n) todo.push_back(item);
      } else if (n.IsMap()) {
        std::map<std::string, int> seen;  // key -> its line
        for (const auto& kv : n) {
          if (kv.first.IsScalar()) {
            // Marks count lines from 0 and messages from 1. emplace leaves an existing entry
            // alone, so at->second is the line of the first use.
            const auto [at, fresh] = seen.emplace(kv.first.Scalar(), kv.first.Mark().line + 1);
            if (!fresh) {
              fail(kv.first, "the key '" + kv.first.Scalar() +
                                 "' is written twice (first on line " + std::to_string(at->second) +
                                 ")");
            }
          }
          todo.push_back(kv.second);
        }
      }
    }
  }

  // A list no longer than most, or a one-line refusal.
  void at_most(const YAML::Node& list, std::size_t most, const std::string& what) const {
    // A node that is not a list passes here; callers test the type themselves.
    if (list.IsSequence() && list.size() > most) {
      fail(list,
           what + ": " + std::to_string(list.size()) + " given, at most " + std::to_string(most));
    }
  }

  // Does not return, so code after a call can rely on the condition it tested. A node built in the
  // program has a negative line, and its message names the file alone.
  [[noreturn]] void fail(const YAML::Node& at, const std::string& what) const {
    const YAML::Mark m = at.Mark();
    throw ScenarioError(file_ + (m.line >= 0 ? ":" + std::to_string(m.line + 1) : "") + ": " +
                        what);
  }

  // A mapping whose keys must all be among `known`.
  void keys(const YAML::Node& map, const char* what,
            std::initializer_list<std::string_view> known) {
    if (!map.IsMap()) fail(map, std::string(what) + " is not a mapping of keys to values");
    for (const auto& kv : map) {
      // A key that is itself a list or a mapping makes as throw a YAML exception, which
      // read_scenario turns into a message with the line.
      const std::string key = kv.first.as<std::string>();
      if (std::find(known.begin(), known.end(), key) == known.end()) {
        std::string list;
        for (std::string_view k : known) list += (list.empty() ? "" : ", ") + std::string(k);
        fail(kv.first, std::string(what) + ": unknown key '" + key + "' (" + list + ")");
      }
    }
  }

  double number(const YAML::Node& n, const std::string& what, double lo, double hi) const {
    double v = 0;
    // The conversion also accepts .inf and .nan. NaN must be caught here, because both range
    // comparisons below are false for it.
    if (!n.IsScalar() || !YAML::convert<double>::decode(n, v) || !std::isfinite(v)) {
      fail(n, what + ": '" + text(n) + "' is not a number");
    }
    if (v < lo || v > hi) {
      char range[96];
      std::snprintf(range, sizeof range, "%g to %g", lo, hi);
      fail(n, what + ": " + text(n) + " is out of range (" + range + ")");
    }
    return v;
  }

  // 5.0 is taken as 5 and 2.5 is refused. The value passes through a double, which is exact for
  // whole numbers up to 2^53, the bound used for the noise seed.
  long long whole(const YAML::Node& n, const std::string& what, long long lo, long long hi) const {
    const double v = number(n, what, static_cast<double>(lo), static_cast<double>(hi));
    if (v != std::floor(v)) fail(n, what + ": " + text(n) + " is not a whole number");
    return static_cast<long long>(v);
  }

  // Gives the text as written, so a reading of 12.650 keeps its last zero.
  std::string string(const YAML::Node& n, const std::string& what) const {
    if (!n.IsScalar()) fail(n, what + " is not a text");
    return n.Scalar();
  }

  // [seconds, volts]
  board::InputPoint point(const YAML::Node& n, const std::string& what) const {
    if (!n.IsSequence() || n.size() != 2) fail(n, what + " is not [seconds, volts]");
    return {number(n[0], what + " seconds", 0, kMaxSeconds),
            number(n[1], what + " volts", 0, kMaxVolts)};
  }

  const std::string& file() const { return file_; }

 private:
  static std::string text(const YAML::Node& n) {
    return n.IsScalar() ? n.Scalar() : "(not a value)";
  }
  std::string file_;
  // A reference: the function given to the constructor must outlive the Reader.
  const std::function<bool()>& stop_;
  std::size_t ticks_ = 0;
};

// Reads whichever kinds of input are present and counts them, and only then insists on exactly
// one. A mistake inside one kind is therefore reported before the complaint about two kinds.
void read_input(Reader& r, const YAML::Node& in, Scenario& s) {
  r.keys(in, "input", {"volts", "raw", "steps", "ramp", "noise"});
  int kinds = 0;
  if (in["volts"]) {
    s.volts = r.number(in["volts"], "input volts", 0, kMaxVolts);
    ++kinds;
  }
  if (in["raw"]) {
    s.raw = static_cast<double>(r.whole(in["raw"], "input raw", 0, 4095));
    ++kinds;
  }
  if (const YAML::Node steps = in["steps"]) {
    if (!steps.IsSequence() || steps.size() == 0)
      r.fail(steps, "input steps: a list of [seconds, volts]");
    r.at_most(steps, kMaxScenarioSteps, "input steps");
    for (const YAML::Node& p : steps) {
      r.tick();
      s.steps.push_back(r.point(p, "input step"));
    }
    ++kinds;
  }
  if (const YAML::Node ramp = in["ramp"]) {
    r.keys(ramp, "input ramp", {"from", "to", "every"});
    if (!ramp["from"] || !ramp["to"])
      r.fail(ramp, "input ramp needs from and to ([seconds, volts])");
    const board::InputPoint a = r.point(ramp["from"], "ramp from"),
                            b = r.point(ramp["to"], "ramp to");
    const double every = ramp["every"] ? r.number(ramp["every"], "ramp every", 1e-3, 1e6) : 1.0;
    // Equal times are refused too, which keeps the division by the ramp's length in the loop below
    // from being one by zero.
    if (b.seconds <= a.seconds) r.fail(ramp["to"], "input ramp ends before it starts");
    // The number of whole intervals: from [2, 0] to [12, 5] with every 3, n is floor(10 / 3) = 3.
    // The loop then gives points at 2, 5, 8 and 11 s, the one at 5 s being 5 * 3 / 10 = 1.5 V, and
    // the end at 12 s is added after it.
    const double n = std::floor((b.seconds - a.seconds) / every);
    if (n >= kMaxRampSteps)
      r.fail(ramp, "input ramp: more than a million steps; take a larger every");
    // Holds the ramp's first value from time 0 until the ramp begins.
    s.steps.push_back({0.0, a.value});
    for (double i = 0; i <= n; ++i) {
      r.tick();
      // Computed from i instead of adding every to the last time, so rounding errors do not build
      // up over a long ramp.
      const double t = a.seconds + i * every;
      s.steps.push_back(
          {t, a.value + (b.value - a.value) * (t - a.seconds) / (b.seconds - a.seconds)});
    }
    // The intervals need not divide the ramp evenly, so the end point is added on its own; when
    // they do, it repeats the last step.
    s.steps.push_back({b.seconds, b.value});
    ++kinds;
  }
  if (kinds != 1) r.fail(in, "input: give one of volts, raw, steps or ramp");
  // Stable, so of two steps at one time the one written later stays later. With volts or raw the
  // list is empty.
  std::stable_sort(s.steps.begin(), s.steps.end(),
                   [](const auto& x, const auto& y) { return x.seconds < y.seconds; });
  if (const YAML::Node noise = in["noise"]) {
    r.keys(noise, "input noise", {"sigma", "seed"});
    if (!noise["sigma"]) r.fail(noise, "input noise needs sigma (LSB, or volts as 0.01V)");
    std::string sigma = r.string(noise["sigma"], "noise sigma");
    double per = 1.0;
    // A trailing V marks volts, and per turns them into LSB: 0.01V becomes 0.01 / kVoltsPerLsb.
    // Without it the number is LSB already.
    if (!sigma.empty() && sigma.back() == 'V') {
      sigma.pop_back();
      per = 1.0 / board::AnalogInput::kVoltsPerLsb;
    }
    // The text without its V needs a node of its own for number to read. That node has no line, so
    // its errors name the file only.
    YAML::Node number_node = YAML::Node(sigma);
    s.noise_lsb = per * r.number(number_node, "noise sigma", 1e-9, kMaxNoiseLsb);
    // number has limited the figure as written; one given in volts can still pass the limit once
    // converted, so the result is tested again.
    if (s.noise_lsb > kMaxNoiseLsb) r.fail(noise["sigma"], "noise sigma: above 4096 LSB");
    if (noise["seed"]) {
      s.seed = static_cast<std::uint64_t>(r.whole(noise["seed"], "noise seed", 0, 1LL << 53));
    }
  }
}

// Checks read so far by where they stand: an alias repeats the check it
// names, which is read once.
using ReadChecks = std::map<std::pair<int, int>, ScenarioCheck>;

// Splits a check in two: what to compare goes into s.whats, and s.checks gets the moment with an
// index into it. Repeated checks can so share one entry and one loaded screen.
void read_check(Reader& r, const YAML::Node& c, Scenario& s, const std::filesystem::path& dir,
                ReadChecks& read) {
  const std::pair<int, int> where{c.Mark().line, c.Mark().column};
  // An alias carries the mark of the node it names, so the place identifies the check. Nodes
  // without a place would all look alike, hence the test for a negative line.
  if (const auto it = read.find(where); where.first >= 0 && it != read.end()) {
    s.checks.push_back(it->second);
    return;
  }
  r.keys(c, "expect", {"pass", "each_pass", "at", "end", "reading", "screen", "faults", "leds"});
  ScenarioCheck k;
  CheckWhat w;
  k.line = c.Mark().line + 1;
  // Each key found overwrites k.when, so its value counts only once whens has proved to be exactly
  // 1.
  int whens = 0;
  if (c["pass"]) {
    k.when = ScenarioCheck::When::kPass;
    k.pass = static_cast<int>(r.whole(c["pass"], "expect pass", 1, kMaxPasses));
    ++whens;
  }
  if (c["each_pass"]) {
    // Compared as text: false is refused, and so is another spelling such as yes.
    if (!c["each_pass"].IsScalar() || c["each_pass"].Scalar() != "true") {
      r.fail(c["each_pass"], "expect each_pass: write each_pass: true");
    }
    k.when = ScenarioCheck::When::kEachPass;
    ++whens;
  }
  if (c["at"]) {
    k.when = ScenarioCheck::When::kAt;
    k.at = r.number(c["at"], "expect at", 1e-6, kMaxSeconds);
    ++whens;
  }
  if (c["end"]) {
    if (!c["end"].IsScalar() || c["end"].Scalar() != "true")
      r.fail(c["end"], "expect end: write end: true");
    k.when = ScenarioCheck::When::kEnd;
    ++whens;
  }
  if (whens != 1) r.fail(c, "expect: say when, with one of pass, each_pass, at or end");
  if (c["reading"]) w.reading = r.string(c["reading"], "expect reading");
  if (const YAML::Node screen = c["screen"]) {
    // A relative name is looked up beside the scenario file, not in the working directory; an
    // absolute one replaces dir altogether.
    w.screen_file = (dir / r.string(screen, "expect screen")).string();
    const board::Result<std::vector<char>> bytes =
        board::read_regular_file(w.screen_file, 64 * 1024);
    if (!bytes) r.fail(screen, bytes.error());
    const board::Result<board::Picture> picture =
        outputs::parse_text(std::string_view(bytes->data(), bytes->size()));
    if (!picture) {
      r.fail(screen,
             w.screen_file + ": not a screen in the --screen text form: " + picture.error());
    }
    w.screen = std::make_shared<const board::Picture>(*picture);
    // output_clash takes a list of such files, so that no output overwrites a screen the scenario
    // compares with.
    s.files_read.push_back(w.screen_file);
  }
  if (const YAML::Node faults = c["faults"]) {
    if (!faults.IsMap()) r.fail(faults, "expect faults: a mapping of counter names to counts");
    for (const auto& kv : faults) {
      const std::string name = kv.first.as<std::string>();
      if (std::find(board::kFaultCounterNames.begin(), board::kFaultCounterNames.end(), name) ==
          board::kFaultCounterNames.end()) {
        std::string list;
        for (std::string_view n : board::kFaultCounterNames)
          list += (list.empty() ? "" : ", ") + std::string(n);
        r.fail(kv.first, "expect faults: no counter '" + name + "' (" + list + ")");
      }
      w.counters[name] =
          static_cast<std::uint32_t>(r.whole(kv.second, "expect faults " + name, 0, 0xFFFFFFFFLL));
    }
  }
  if (const YAML::Node leds = c["leds"]) {
    if (!leds.IsMap()) r.fail(leds, "expect leds: a mapping such as {1: on, 2: off}");
    for (const auto& kv : leds) {
      const int n = static_cast<int>(r.whole(kv.first, "expect leds: LED", 1, 3));
      const std::string state = r.string(kv.second, "expect leds " + std::to_string(n));
      // The words are compared as written, without YAML's conversion to a boolean, so true or ON
      // is refused.
      if (state != "on" && state != "off")
        r.fail(kv.second, "expect leds " + std::to_string(n) + ": on or off");
      w.leds[n] = state == "on";
    }
  }
  if (!w.reading && !w.screen && w.counters.empty() && w.leds.empty()) {
    r.fail(c, "expect: nothing to check (reading, screen, faults or leds)");
  }
  // The index the next line's push_back will fill; it must be taken before the push.
  k.what = static_cast<std::uint32_t>(s.whats.size());
  s.whats.push_back(std::move(w));
  // Remembered only when complete, with its index set, since an alias copies it as it stands.
  if (where.first >= 0) read.emplace(where, k);
  s.checks.push_back(k);
}

// pins: [{pin: PA0, level: 1, at: 0.5, bounce: 3, bounce_for: 0.005}]. A
// bounce is a contact that makes and breaks: from `at` on, `bounce` times
// the level and then let go (z), evenly over bounce_for seconds (5 ms if not
// given), and the level for good at at + bounce_for.
void read_pins(Reader& r, const YAML::Node& pins, Scenario& s) {
  if (!pins.IsSequence()) r.fail(pins, "pins: a list of {pin, level, at}");
  r.at_most(pins, kMaxPinChanges, "pins");
  for (const YAML::Node& p : pins) {
    r.tick();
    r.keys(p, "pin", {"pin", "level", "at", "bounce", "bounce_for"});
    PinSpec spec;
    if (!p["pin"]) r.fail(p, "pin needs a pin, such as PA0");
    const std::string name = r.string(p["pin"], "pin");
    if (!parse_pin_name(name, spec.port, spec.pin)) {
      r.fail(p["pin"], "pin '" + name + "' is not one the board has (PA0 to PE15)");
    }
    if (!p["level"]) r.fail(p, "pin needs a level: 0, 1 or z");
    const std::string level = r.string(p["level"], "pin level");
    if (level != "0" && level != "1" && level != "z" && level != "Z") {
      r.fail(p["level"], "pin level: '" + level + "' is not 0, 1 or z");
    }
    // Both spellings are stored as 'z', so later comparisons need only one.
    spec.level = level == "Z" ? 'z' : level[0];
    if (p["at"]) spec.at = r.number(p["at"], "pin at", 0, kMaxSeconds);
    if (p["bounce_for"] && !p["bounce"]) r.fail(p, "pin: bounce_for without bounce");
    if (const YAML::Node bounce = p["bounce"]) {
      const auto count = static_cast<int>(r.whole(bounce, "pin bounce", 1, 100));
      if (spec.level == 'z') r.fail(bounce, "pin bounce: a contact bounces onto 0 or 1, not z");
      const double span =
          p["bounce_for"] ? r.number(p["bounce_for"], "pin bounce_for", 1e-6, 1.0) : 0.005;
      if (spec.at + span > kMaxSeconds) r.fail(bounce, "pin bounce: ends beyond the run's time");
      // With at 0.5, bounce 3 and bounce_for 0.006, step is 0.002: the level comes at 0.5, 0.502
      // and 0.504, and is let go at 0.501, 0.503 and 0.505. spec.at then moves to 0.506, where the
      // push after the loop sets the level for good.
      const double step = span / count;
      for (int i = 0; i < count; ++i) {
        s.pins.push_back({spec.port, spec.pin, spec.level, spec.at + i * step});
        s.pins.push_back({spec.port, spec.pin, 'z', spec.at + (i + 0.5) * step});
      }
      spec.at += span;
    }
    s.pins.push_back(spec);
    // at_most counted the entries of the list, but a bouncing one adds 2 * count + 1 changes, up
    // to 201, so the changes are counted as well.
    if (s.pins.size() > kMaxPinChanges) {
      r.fail(p, "pins: more than " + std::to_string(kMaxPinChanges) + " changes");
    }
  }
  // In time order; of changes at one time, the one written last stands.
  std::stable_sort(s.pins.begin(), s.pins.end(),
                   [](const PinSpec& a, const PinSpec& b) { return a.at < b.at; });
}

}  // namespace

std::string ScenarioCheck::when_text() const {
  switch (when) {
    case When::kPass:
      return "pass " + std::to_string(pass);
    case When::kEachPass:
      return "every pass";
    case When::kAt: {
      char buf[48];
      std::snprintf(buf, sizeof buf, "at %g s", at);
      return buf;
    }
    case When::kEnd:
      break;
  }
  return "at the end";
}

namespace {

Scenario read_scenario(const std::string& path, const std::function<bool()>& stop) {
  const board::Result<std::vector<char>> read = board::read_regular_file(path, kMaxFileBytes);
  if (!read) throw ScenarioError(read.error());
  const std::vector<char>& bytes = *read;
  Reader r(path, stop);
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(bytes.begin(), bytes.end()));
  } catch (const YAML::Exception& e) {
    throw ScenarioError(path + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  Scenario s;
  s.file = path;
  try {
    // Has to come before any lookup: it limits the expanded size and rules out repeated keys,
    // after which doc["name"] can mean only one value.
    r.unique_keys(doc);
    r.keys(doc, "the scenario", {"name", "run", "input", "faults", "pins", "expect"});
    s.name =
        doc["name"] ? r.string(doc["name"], "name") : std::filesystem::path(path).stem().string();
    if (!doc["run"]) r.fail(doc, "the scenario needs run: {passes: N} or run: {until: SECONDS}");
    const YAML::Node run = doc["run"];
    r.keys(run, "run", {"passes", "until"});
    // Equal when both are given and when neither is, so one test refuses both cases.
    if (run["passes"].IsDefined() == run["until"].IsDefined()) {
      r.fail(run, "run: give one of passes or until");
    }
    if (const YAML::Node passes = run["passes"]) {
      // Read first with no real upper bound, so that too large a number gets this explanation and
      // not the plain range message; whole then refuses fractions.
      if (r.number(passes, "run passes", 1, std::numeric_limits<double>::max()) > kMaxPasses) {
        r.fail(passes, "run passes: " + passes.Scalar() +
                           " passes do not fit in the board's clock (" + board::kClockEndText +
                           " of virtual time): at most " + std::to_string(kMaxPasses));
      }
      s.passes = static_cast<int>(r.whole(passes, "run passes", 1, kMaxPasses));
    }
    if (run["until"]) s.until = r.number(run["until"], "run until", 1e-6, kMaxSeconds);
    if (!doc["input"]) r.fail(doc, "the scenario needs an input");
    read_input(r, doc["input"], s);
    if (const YAML::Node faults = doc["faults"]) {
      if (!faults.IsSequence()) r.fail(faults, "faults: a list of {kind, from, to}");
      r.at_most(faults, kMaxScenarioFaults, "faults");
      for (const YAML::Node& f : faults) {
        r.tick();
        r.keys(f, "fault", {"kind", "from", "to"});
        FaultSpec spec;
        if (!f["kind"]) r.fail(f, "fault needs a kind");
        spec.kind = r.string(f["kind"], "fault kind");
        // Parsed only to see that the kind is valid; the result is dropped and the text kept in
        // spec.
        if (board::Fault known; !board::parse_fault(spec.kind, known)) {
          r.fail(f["kind"], "fault kind '" + spec.kind + "' is not one the board can inject");
        }
        if (f["from"]) spec.start = r.number(f["from"], "fault from", 0, kMaxSeconds);
        if (f["to"]) spec.end = r.number(f["to"], "fault to", 0, kMaxSeconds);
        // Tested after both keys, so the default of a key left out takes part; an empty span is
        // refused as well.
        if (spec.end <= spec.start) r.fail(f, "fault ends before it starts");
        s.faults.push_back(spec);
      }
    }
    if (const YAML::Node pins = doc["pins"]) read_pins(r, pins, s);
    const YAML::Node expect = doc["expect"];
    if (!expect || !expect.IsSequence() || expect.size() == 0) {
      r.fail(expect ? expect : doc, "the scenario needs expect: a list of checks");
    }
    r.at_most(expect, kMaxScenarioChecks, "expect");
    const std::filesystem::path dir = std::filesystem::path(path).parent_path();
    // Lives through the whole loop, so that an alias finds a check read in an earlier round.
    ReadChecks read;
    for (const YAML::Node& c : expect) {
      r.tick();
      read_check(r, c, s, dir, read);
    }
  } catch (const YAML::Exception& e) {
    throw ScenarioError(path + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  return s;
}

}  // namespace

// Here the exceptions of the reading end and become Failures. Others, such as running out of
// memory, pass through.
board::Result<Scenario> load_scenario(const std::string& path, const std::function<bool()>& stop) {
  try {
    return read_scenario(path, stop);
  } catch (const ScenarioStopped&) {
    return board::Failure{"interrupted"};
  } catch (const ScenarioError& e) {
    return board::Failure{e.what()};
  }
}

// Works on its own copy of the options, so a refusal leaves the caller's as they were.
board::Result<Options> apply_scenario(const Scenario& s, Options o) {
  // The first clash found is the one reported. Faults and noise clash even if the scenario has
  // none, because they are overwritten below; pins clash only when both sides give some.
  const char* clash = o.input != InputKind::kDefault       ? "the input"
                      : o.passes_given || o.until > 0      ? "how long the run is"
                      : !o.faults.empty()                  ? "the faults"
                      : !o.pins.empty() && !s.pins.empty() ? "the pins"
                      : o.noise_lsb > 0                    ? "the noise"
                                                           : nullptr;
  if (clash != nullptr) {
    return board::Failure{std::string("--scenario sets ") + clash +
                          ": leave it off the command line"};
  }
  if (s.volts) {
    o.input = InputKind::kVolts;
    o.volts = *s.volts;
  } else if (s.raw) {
    o.input = InputKind::kRaw;
    o.raw = static_cast<int>(*s.raw);
  } else {
    // read_input has made sure of exactly one kind, so without volts or raw it was steps or a
    // ramp, and both are kept as steps.
    o.input = InputKind::kSeries;
    o.input_series = s.steps;
  }
  // A pass count read from a scenario is at least 1, so zero means that until was given.
  if (s.passes > 0) {
    o.passes = s.passes;
    o.passes_given = true;
  } else {
    o.until = s.until;
  }
  o.faults = s.faults;
  // After the clash test at most one of the two lists holds anything, so the time order made by
  // read_pins is kept.
  o.pins.insert(o.pins.end(), s.pins.begin(), s.pins.end());
  o.noise_lsb = s.noise_lsb;
  o.seed = s.seed;
  return o;
}

}  // namespace cli
