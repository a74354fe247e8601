// One run of larkspur-board: the voltmeter board, the phases of the
// firmware's main loop, the debugger, and the faces that show the run and
// act on it: the outputs (RunOutputs), the terminal (Screens), the live
// view (LiveRun), the checks (Checks) and commands from any face or thread
// (run::Command, applied by apply()).
//
// The phases: the firmware's loop draws a screen and then waits in DelayS,
// four times a pass; the pass tracker (board/pass_tracker.h) tells where a
// pass begins and ends and which wait is which. At each wait the panel is
// pictured; start-up traffic (the panel's initialisation) is counted apart
// from the first pass.
//
// The run is not cut into time slices: it stops only at those breakpoints,
// at the end, or on request (Ctrl-C, the debugger's interrupt, a command).
// Watching at wall-clock pace and the live view work from a board event
// that waits for the wall clock (every 20 ms of virtual time at real time;
// in the live view every 20 ms of wall clock at the speed chosen, or every
// virtual second unpaced).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "board/core/scheduler.h"
#include "board/pass_tracker.h"
#include "board/voltmeter.h"
#include "frontend/cli/checks.h"
#include "frontend/cli/cli_options.h"
#include "frontend/cli/live_run.h"
#include "frontend/cli/live_view.h"
#include "frontend/cli/panel_reading.h"
#include "frontend/cli/report.h"
#include "frontend/cli/run_outputs.h"
#include "frontend/cli/scenario.h"
#include "frontend/cli/screens.h"
#include "frontend/cli/terminal.h"
#include "frontend/gdb/board_target.h"
#include "frontend/gdb/gdb_stub.h"
#include "frontend/run/commands.h"
#include "frontend/run/frame.h"
#include "frontend/run/latest.h"

namespace cli {

class Session final : public gdb::RunControl, public LiveRun::Host {
 public:
  Session(const Options& options, board::Voltmeter& voltmeter);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens the outputs, reads the input file, finds the symbols, schedules
  // the faults, takes the debugger's port. False with a one-line reason.
  bool prepare(std::string& error);
  // Runs to the end and reports; returns the exit status.
  int run();
  // Set by the program's signal handler (which also asks the board to
  // stop): tells a signal from the debugger's own interrupt, and ends a wait
  // for the debugger.
  void watch_stop_signal(const std::atomic<bool>* signalled) { stop_signal_ = signalled; }

  // One stretch of running (or one instruction), with everything that
  // happens on the way handled.
  enum class Advance { kRunning, kUserBreak, kHalted, kDone, kFailed, kInterrupted };
  Advance advance(bool single_step);

  // RunControl: what the debugger asks of the run. Its breakpoints are kept
  // apart from the session's own.
  Outcome advance_for_debugger(bool single_step) override;
  bool add_user_breakpoint(std::uint32_t addr) override;
  bool remove_user_breakpoint(std::uint32_t addr) override;
  bool add_user_watchpoint(std::uint32_t addr, std::uint32_t len, board::WatchKind kind) override;
  bool remove_user_watchpoint(std::uint32_t addr, std::uint32_t len,
                              board::WatchKind kind) override;
  void clear_user_breakpoints();
  void interrupt_for_debugger() override;
  std::string failure() const override { return failure_; }
  bool monitor(const std::string& command, std::string& output) override;
  std::string monitor_help() const override;

  // Commands from any face, any thread: taken at the run's next stop.
  run::CommandQueue& commands() { return commands_; }
  // What the run shows, for a face on another thread: at each phase, each
  // live-view drawing, and the end (finished set).
  const run::Latest<run::Frame>& frames() const { return frames_; }
  // A command's effect, on the run's thread; output (if given) gets the
  // debugger's answer to it. False when it cannot be done now.
  bool apply(const run::Command& command, std::string* output = nullptr) override;

  // LiveRun::Host: what the live view shows and asks.
  LiveStatus status() const override;
  board::Picture picture() const override { return vm_.picture(); }
  double knob_volts() const override;
  int next_sampled_pass() const override;
  bool stopping() const override { return stopping_; }
  bool command_waiting() const override { return commands_.pending(); }
  void drawn() override { frames_.publish(frame(false)); }

  board::Board& board() { return board_; }
  // The checks of a scenario, evaluated during the run (set before prepare).
  void set_scenario(const Scenario* scenario) { scenario_ = scenario; }
  std::uint64_t now_ps() const override;
  std::string last_reading() const;

 private:
  Stretch& stretch();
  void on_transaction(const board::I2cTransaction& t);
  void on_internal_breakpoint(std::uint32_t pc);
  bool pass_started() const { return passes_ && passes_->pass_started(); }
  int phase() const { return passes_ ? passes_->phase() : 0; }
  void arrive(std::uint32_t pc);
  void start_pass();
  void end_pass();
  void on_phase();
  void show_phase(int index, const std::string& name, const board::Picture& picture);
  void on_reading(const board::Picture& picture);
  void end(const std::string& why);
  bool is_internal(std::uint32_t addr) const;
  std::string trap_name(std::uint32_t addr) const;
  std::uint64_t deadline_ps() const;
  std::uint64_t stretch_work() const;
  void on_tick();
  void live_phase_shown(int pass, int index);
  void update_progress();
  void serve_debugger();
  void set_input_volts(double volts);
  void take_commands();
  run::Frame frame(bool finished) const;
  void finish_outputs();
  int report();

  const Options& options_;
  board::Voltmeter& vm_;
  board::Board& board_;

  std::string output_error_;             // the first failure of an output file or standard output
  std::unique_ptr<RunOutputs> outputs_;  // made by prepare
  std::unique_ptr<PanelReader> reader_;  // the image's fonts, for reading the panel
  const Scenario* scenario_ = nullptr;
  std::unique_ptr<Checks> checks_;  // made by prepare
  std::optional<board::Picture> last_phase_picture_;
  std::unique_ptr<gdb::GdbServer> server_;
  bool serving_ = false;  // a debugger is connected

  // Where the firmware is: its passes and phases (set up by prepare).
  std::unique_ptr<board::PassTracker> passes_;
  // Counts when start-up or the pass began, for the host-work budget.
  std::uint64_t stretch_instructions_ = 0;
  std::uint64_t stretch_accesses_ = 0;
  std::set<std::uint32_t> user_breakpoints_;
  // The firmware's fault handlers and its catch-all interrupt handler loop
  // for ever: entering one ends the run.
  std::vector<std::pair<std::uint32_t, std::string>> traps_;
  std::uint64_t arrival_instructions_ = ~0ull;  // instruction count at the last arrival handled
  std::uint32_t arrival_pc_ = 0;

  // Run state.
  RunReport report_;
  std::vector<board::InputPoint> series_;  // --input
  std::uint64_t until_ps_ = 0;             // 0: no time limit
  bool ended_ = false;
  bool interrupted_ = false;
  std::atomic<bool> debugger_stop_{false};
  const std::atomic<bool>* stop_signal_ = nullptr;
  // monitor reset and snapshot/restore: where start-up began, and the board
  // with the session's record of the passes as "monitor snapshot" kept them.
  std::uint64_t startup_from_ps_ = 0;
  struct Saved {
    std::shared_ptr<const board::Board::Snapshot> board;
    std::vector<Stretch> passes;
    board::PassTracker::State tracker;
    std::uint64_t startup_from_ps;
  };
  std::unique_ptr<Saved> saved_;
  void restart_tracking();
  bool stop_signalled() const { return stop_signal_ != nullptr && stop_signal_->load(); }
  bool quit_ = false;      // q in the live view, or a stop command that ends the run
  bool stopping_ = false;  // the run is stopping: q, Ctrl-C, a hang-up, a stop command
  std::string failure_;
  std::string ended_why_;
  double volts_ = 0;          // the input now, for the live view
  bool volts_given_ = false;  // the input is a voltage (--volts, or changed in the live view)
  std::chrono::steady_clock::time_point host_start_;
  std::uint64_t virtual_start_ps_ = 0;

  // Wall-clock pace, and the live view (made by prepare).
  std::unique_ptr<board::Event> tick_;
  std::unique_ptr<LiveRun> live_;

  Screens screens_{options_};

  run::CommandQueue commands_{[this] { board_.request_stop(); }};
  run::Latest<run::Frame> frames_;
};

}  // namespace cli
