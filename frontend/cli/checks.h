// What a run is checked against, and what it held: a scenario's checks (at
// a pass, at each pass, at a time, at the end), --expect on every reading
// line, --expect-screen on the last panel; the results for the summary and
// the JUnit report.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/core/result.h"
#include "board/core/scheduler.h"
#include "board/voltmeter.h"
#include "frontend/cli/cli_options.h"
#include "frontend/cli/report.h"
#include "frontend/cli/scenario.h"
#include "frontend/run/panel_reading.h"

namespace cli {

class Checks {
 public:
  // scenario may be null; reader reads the panel as a person does.
  Checks(const Options& options, const Scenario* scenario, board::Voltmeter& vm,
         const run::PanelReader& reader);
  Checks(const Checks&) = delete;
  Checks& operator=(const Checks&) = delete;

  // Reads --expect-screen's file. False with a one-line reason.
  board::Status prepare();
  // The run does not follow passes: each "reading" is a change of the
  // panel, and --expect holds when one of them shows a matching line.
  void set_untracked() { untracked_ = true; }
  // Arms the checks at a time (after the run's other events at time 0).
  void start();
  // The panel showed the reading of pass `pass` (line: the line that holds
  // it, or all its text).
  void on_reading(int pass, const board::Picture& picture, const std::string& line);
  // The run has ended: the checks at the end, those that never came, the
  // last panel against --expect-screen. Fills report.failed_checks and
  // report.scenario. last_picture: the panel at the last phase, if any.
  void finish(const std::optional<board::Picture>& last_picture, RunReport& report);
  // The JUnit report of every check; false with a reason.
  // `stopped`: why the board stopped the run, when it did (an error). A run
  // without checks is one case, the run: passed, an error when stopped or
  // interrupted, a failure when what it wrote was lost (`lost`, the reason).
  board::Status write_junit(const std::string& path, double host_seconds,
                            const std::string& stopped = {}, const std::string& lost = {},
                            bool interrupted = false) const;
  // The difference of every screen check that failed, drawn (a scenario's,
  // each after the line of its check, then --expect-screen's); empty when
  // they held.
  std::string screen_diffs() const;

 private:
  // What is wrong, one line; the screen's difference drawn in *diff.
  std::string evaluate(const ScenarioCheck& check, const board::Picture& picture,
                       const std::string& line, std::string* diff) const;
  void fail_check(std::size_t index, std::string message, std::string diff);
  void arm_time_checks();
  void on_time_checks();
  std::uint64_t now_ps() const;

  const Options& options_;
  const Scenario* scenario_;
  board::Voltmeter& vm_;
  const run::PanelReader& reader_;

  std::optional<board::Picture> expected_screen_;  // --expect-screen
  static constexpr std::size_t kExpectFailuresShown = 20;
  std::vector<std::string> expect_failures_;  // the first of them
  std::size_t expect_failures_more_ = 0;
  int readings_seen_ = 0;  // reading phases the run went through
  bool untracked_ = false;
  int expect_matched_ = 0;      // untracked: panels that showed --expect's line
  std::string screen_failure_;  // --expect-screen's failure, one line
  std::string screen_diff_;
  // Per check, in the scenario's order: looked at at least once, and the
  // first failure's message (failures only, so a long list costs little).
  std::vector<bool> looked_at_;
  struct Failed {
    std::string message;
    std::string diff;  // a screen check's difference, drawn
  };
  std::map<std::size_t, Failed> failures_;
  // The checks at a time, by time, and the one event for the next of them.
  std::vector<std::size_t> time_checks_;
  std::size_t next_time_check_ = 0;
  std::unique_ptr<board::Event> time_check_event_;
};

}  // namespace cli
