/*
 * Judges a run of the board against the expectations of the command line and the scenario, then
 * turns the verdicts into report lines and JUnit cases. prepare() loads the expected screen, and
 * start() sizes the bookkeeping and arms the first timed check. While the run goes on,
 * on_reading() judges the checks tied to passes and on_time_checks() those tied to a time, both
 * through evaluate(). finish() settles the end checks and whatever was never met, and
 * write_junit() and the screen diffs draw on what it leaves. Scenario failures are held by the
 * check's index in the scenario, which looked_at_ and the sorted time list share.
 */
#include "frontend/cli/checks.h"

#include <fnmatch.h>

#include <algorithm>
#include <utility>

#include "board/core/read_file.h"
#include "board/core/time_units.h"
#include "board/fault_record.h"
#include "frontend/outputs/junit.h"
#include "frontend/outputs/render.h"

namespace cli {

Checks::Checks(const Options& options, const Scenario* scenario, board::Voltmeter& vm,
               const run::PanelReader& reader)
    : options_(options), scenario_(scenario), vm_(vm), reader_(reader) {}

std::uint64_t Checks::now_ps() const {
  const board::Scheduler& s = vm_.board().scheduler();
  return s.picoseconds(s.now());
}

board::Status Checks::prepare() {
  // With no file named, expected_screen_ stays unset, and finish() and write_junit() then leave
  // the screen comparison out.
  if (!options_.expect_screen_file.empty()) {
    // A screen is 8256 bytes; a file much longer is not one.
    const board::Result<std::vector<char>> bytes =
        board::read_regular_file(options_.expect_screen_file, 64 * 1024);
    if (!bytes) return board::Failure{bytes.error()};
    const board::Result<board::Picture> screen =
        outputs::parse_text(std::string_view(bytes->data(), bytes->size()));
    if (!screen) {
      return board::Failure{options_.expect_screen_file +
                            ": not a screen in the --screen text form: " + screen.error()};
    }
    expected_screen_ = *screen;
  }
  return board::ok();
}

// Must run before on_reading() or finish() when there is a scenario, since both index looked_at_,
// which gets its size here. Call it once: the time list is appended to, not cleared.
void Checks::start() {
  if (scenario_ != nullptr) {
    looked_at_.assign(scenario_->checks.size(), false);
    for (std::size_t i = 0; i < scenario_->checks.size(); ++i) {
      if (scenario_->checks[i].when == ScenarioCheck::When::kAt) time_checks_.push_back(i);
    }
    // Sorts indices rather than the checks, so an index still finds its entry in looked_at_ and
    // failures_. Checks 0, 1 and 2 at times 5, 2 and 2 are taken as 1, 2, 0: the stable sort keeps
    // those of equal time in scenario order.
    std::stable_sort(time_checks_.begin(), time_checks_.end(),
                     [this](std::size_t a, std::size_t b) {
                       return scenario_->checks[a].at < scenario_->checks[b].at;
                     });
    arm_time_checks();
  }
}

// Returns every mismatch joined by "; ", or an empty string when the check holds. diff must not be
// null; it is written only when the screen differs.
std::string Checks::evaluate(const ScenarioCheck& check, const board::Picture& picture,
                             const std::string& line, std::string* diff) const {
  const CheckWhat& c = scenario_->what(check);
  std::string wrong;
  const auto add = [&wrong](const std::string& w) { wrong += (wrong.empty() ? "" : "; ") + w; };
  // fnmatch gives 0 on a match, and the pattern has to cover the whole line: "12*" accepts "12 V",
  // "12" does not.
  if (c.reading && ::fnmatch(c.reading->c_str(), line.c_str(), 0) != 0) {
    add("expected \"" + *c.reading + "\", the panel shows \"" + line + "\"");
  }
  if (c.screen) {
    // The diff text is empty for equal pictures; otherwise its first word is quoted as the number
    // of differing pixels.
    std::string drawn = outputs::picture_diff(*c.screen, picture);
    if (!drawn.empty()) {
      add("the panel is not " + c.screen_file + ": " + drawn.substr(0, drawn.find(' ')) +
          " pixels differ");
      *diff = std::move(drawn);
    }
  }
  if (!c.counters.empty()) {
    // Read once, so all the counters of a check are compared with the same record.
    const std::optional<board::FaultCounters> now = board::read_fault_record(vm_.board());
    for (const auto& [name, want] : c.counters) {
      // A counter's position in kFaultCounterNames is also its index in the record, so the
      // scenario's name must be one of that list.
      const auto at =
          std::find(board::kFaultCounterNames.begin(), board::kFaultCounterNames.end(), name);
      const std::uint32_t got =
          now ? (*now)[static_cast<std::size_t>(at - board::kFaultCounterNames.begin())] : 0;
      // Without a record the 0 in got means nothing, so one message stands for all the counters
      // and the loop ends.
      if (!now) {
        add("the image keeps no fault record");
        break;
      }
      if (got != want)
        add(name + " is " + std::to_string(got) + ", expected " + std::to_string(want));
    }
  }
  for (const auto& [n, lit] : c.leds) {
    if (vm_.led_lit(n) != lit) {
      add("LED" + std::to_string(n) + " is " + (vm_.led_lit(n) ? "on" : "off") + ", expected " +
          (lit ? "on" : "off"));
    }
  }
  return wrong;
}

// Holds one failure per check: one judged at each pass that fails at passes 3 and 7 is reported
// for pass 3 only.
void Checks::fail_check(std::size_t index, std::string message, std::string diff) {
  failures_.emplace(index, Failed{std::move(message), std::move(diff)});  // the first stays
}

// Complete only after finish(), which judges the end checks and sets screen_diff_. Failures
// without a picture difference are passed over.
std::string Checks::screen_diffs() const {
  std::string all;
  for (const auto& [i, f] : failures_) {
    if (f.diff.empty()) continue;
    all += scenario_->file + ":" + std::to_string(scenario_->checks[i].line) + ": " + f.message +
           "\n" + f.diff;
  }
  return all + screen_diff_;
}

void Checks::on_reading(int pass, const board::Picture& picture, const std::string& line) {
  ++readings_seen_;
  for (std::size_t i = 0; scenario_ != nullptr && i < scenario_->checks.size(); ++i) {
    const ScenarioCheck& c = scenario_->checks[i];
    // Checks due at a time or at the end are not met here; on_time_checks() and finish() take
    // those.
    const bool now = c.when == ScenarioCheck::When::kEachPass ||
                     (c.when == ScenarioCheck::When::kPass && c.pass == pass);
    if (!now) continue;
    looked_at_[i] = true;
    std::string diff;
    const std::string wrong = evaluate(c, picture, line, &diff);
    if (!wrong.empty()) fail_check(i, "pass " + std::to_string(pass) + ": " + wrong, diff);
  }
  if (untracked_) {
    // No passes to hold it to: some panel of the run must show it.
    if (options_.expect_given && ::fnmatch(options_.expect.c_str(), line.c_str(), 0) == 0) {
      ++expect_matched_;
    }
    return;
  }
  if (options_.expect_given && ::fnmatch(options_.expect.c_str(), line.c_str(), 0) != 0) {
    // The first failures in full; a long run that fails every pass names no more.
    if (expect_failures_.size() < kExpectFailuresShown) {
      expect_failures_.push_back("pass " + std::to_string(pass) + ": expected \"" +
                                 options_.expect + "\", the panel shows \"" + line + "\"");
    } else {
      ++expect_failures_more_;
    }
  }
}

// One passive event, armed for the next check at a time: it only looks,
// so no poll waits for it.
void Checks::arm_time_checks() {
  // Once the list is used up the event is simply not scheduled again.
  if (next_time_check_ >= time_checks_.size()) return;
  if (!time_check_event_) {
    time_check_event_ = std::make_unique<board::Event>([this] { on_time_checks(); });
    time_check_event_->set_passive(true);
  }
  board::Scheduler& sch = vm_.board().scheduler();
  const std::uint64_t due =
      board::picoseconds_or_zero(scenario_->checks[time_checks_[next_time_check_]].at);
  const std::uint64_t now = now_ps();
  // The wait is rounded up to whole nanoseconds so that it does not fall short: 1500 ps left gives
  // (1500 + 999) / 1000 = 2 ns. A time already past gives 0, because the unsigned subtraction
  // would wrap.
  sch.schedule_in(*time_check_event_, sch.cycles_for_ns(due > now ? (due - now + 999) / 1000 : 0));
}

void Checks::on_time_checks() {
  std::optional<board::Picture> picture;
  std::string line;
  while (next_time_check_ < time_checks_.size()) {
    const std::size_t i = time_checks_[next_time_check_];
    const ScenarioCheck& c = scenario_->checks[i];
    if (now_ps() < board::picoseconds_or_zero(c.at)) break;  // the clock changed under it: not yet
    // The panel is read only when a check is really due, and once per event, so checks sharing a
    // time judge the same picture and line.
    if (!picture) {
      picture = vm_.picture();
      line = run::shown_line(reader_.read(*picture));
    }
    looked_at_[i] = true;
    std::string diff;
    const std::string wrong = evaluate(c, *picture, line, &diff);
    if (!wrong.empty()) fail_check(i, c.when_text() + ": " + wrong, diff);
    ++next_time_check_;
  }
  // Arms for the first check not yet judged, whether its time is later or the event came too early
  // for it.
  arm_time_checks();
}

void Checks::finish(const std::optional<board::Picture>& last_picture, RunReport& report) {
  // A check that met nothing has not held.
  if (options_.expect_given && untracked_ && expect_matched_ == 0) {
    expect_failures_.push_back("expected \"" + options_.expect + "\", but no panel of the run (" +
                               std::to_string(readings_seen_) + " changes) showed such a line");
  } else if (options_.expect_given && readings_seen_ == 0) {
    expect_failures_.push_back("expected \"" + options_.expect +
                               "\", but the run showed no reading");
  }
  if (expected_screen_) {
    if (!last_picture) {
      screen_failure_ = "the run ended before the panel showed a screen to compare with " +
                        options_.expect_screen_file;
      report.failed_checks.push_back(screen_failure_);
    } else if (std::string diff = outputs::picture_diff(*expected_screen_, *last_picture);
               !diff.empty()) {
      screen_failure_ = "the last panel is not " + options_.expect_screen_file;
      report.failed_checks.push_back(screen_failure_);
      screen_diff_ = std::move(diff);
    }
  }
  if (scenario_ != nullptr) {
    // Without a last picture the end checks judge what the panel holds now, although the expected
    // screen above counts that as a failure.
    const board::Picture picture = last_picture ? *last_picture : vm_.picture();
    // Untracked, the start-up record stands for the whole run.
    const std::string line =
        report.passes.empty() ? report.startup.line : report.passes.back().line;
    std::size_t failed = 0;
    for (std::size_t i = 0; i < scenario_->checks.size(); ++i) {
      const ScenarioCheck& c = scenario_->checks[i];
      if (c.when == ScenarioCheck::When::kEnd) {
        // Marked before the test below, so an end check is not reported as one that never came.
        looked_at_[i] = true;
        std::string diff;
        const std::string wrong = evaluate(c, picture, line, &diff);
        if (!wrong.empty()) fail_check(i, "at the end: " + wrong, diff);
      }
      if (!looked_at_[i]) fail_check(i, c.when_text() + " never came: the run ended first", "");
      // Also finds failures recorded during the run. Each check counts once, however often it
      // failed: 2 failed of 5 reads "3 of 5 checks passed".
      if (const auto f = failures_.find(i); f != failures_.end()) {
        ++failed;
        report.failed_checks.push_back(scenario_->file + ":" + std::to_string(c.line) + ": " +
                                       f->second.message);
      }
    }
    report.scenario = scenario_->name + ": " + std::to_string(scenario_->checks.size() - failed) +
                      " of " + std::to_string(scenario_->checks.size()) + " checks passed";
  }
  for (const std::string& f : expect_failures_) report.failed_checks.push_back(f);
  if (expect_failures_more_ > 0) {
    report.failed_checks.push_back("and " + std::to_string(expect_failures_more_) +
                                   " more passes whose line differs");
  }
}

// Call after finish(): the verdicts are taken from failures_, expect_failures_ and screen_failure_
// as they stand, and nothing is judged again.
board::Status Checks::write_junit(const std::string& path, double host_seconds,
                                  const std::string& stopped, const std::string& lost,
                                  bool interrupted) const {
  std::vector<outputs::JunitCase> cases;
  const std::string suite = scenario_ != nullptr ? scenario_->name : "larkspur-board";
  const std::string classname = scenario_ != nullptr ? scenario_->file : options_.elf;
  for (std::size_t i = 0; scenario_ != nullptr && i < scenario_->checks.size(); ++i) {
    const ScenarioCheck& check = scenario_->checks[i];
    const CheckWhat& c = scenario_->what(check);
    std::string what;
    if (c.reading) what += "reading \"" + *c.reading + "\"";
    if (c.screen) what += std::string(what.empty() ? "" : ", ") + "screen " + c.screen_file;
    if (!c.counters.empty()) what += std::string(what.empty() ? "" : ", ") + "fault counters";
    if (!c.leds.empty()) what += std::string(what.empty() ? "" : ", ") + "LEDs";
    const auto f = failures_.find(i);
    const bool passed = f == failures_.end();
    cases.push_back({"line " + std::to_string(check.line) + ": " + check.when_text() + ": " + what,
                     classname, passed, passed ? std::string() : f->second.message,
                     passed ? std::string() : f->second.diff});
  }
  if (options_.expect_given) {
    outputs::JunitCase c{"every reading line is \"" + options_.expect + "\"", classname, true, "",
                         ""};
    // The first failure becomes the message and all those kept go into the detail; passes beyond
    // kExpectFailuresShown are only counted, in the report.
    if (!expect_failures_.empty()) {
      c.passed = false;
      c.message = expect_failures_.front();
      for (const std::string& f : expect_failures_) c.detail += f + "\n";
    }
    cases.push_back(c);
  }
  if (expected_screen_) {
    cases.push_back({"the last panel is " + options_.expect_screen_file, classname,
                     screen_failure_.empty(), screen_failure_, screen_diff_});
  }
  // A run that was stopped adds an error case beside the checks, so the suite does not pass even
  // if each of them held.
  if (!stopped.empty()) {
    outputs::JunitCase c{"the run", classname, false, stopped, ""};
    c.error = true;
    cases.push_back(c);
  } else if (cases.empty()) {
    // Nothing checked: the run itself is the case, as its exit status says.
    outputs::JunitCase c{"the run", classname, true, "", ""};
    // An interruption takes precedence over lost and is marked as an error, whereas lost is a
    // plain failure.
    if (interrupted) {
      c.passed = false;
      c.error = true;
      c.message = "interrupted";
    } else if (!lost.empty()) {
      c.passed = false;
      c.message = lost;
    }
    cases.push_back(c);
  }
  return outputs::write_junit(path, suite, cases, host_seconds);
}

}  // namespace cli
