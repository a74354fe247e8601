// One run of larkspur-board: the run controller (frontend/run) with the
// faces the command line gives it. Each face is its own: the outputs
// (RunOutputs), the terminal (Screens), the live view (LiveRun), the checks
// (Checks) and the debugger (gdb::RunLink). The session only wires them:
// it sets the run up from the options, tells each face what it hears of
// the run, serves a debugger when one connects, and reports at the end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/voltmeter.h"
#include "frontend/cli/checks.h"
#include "frontend/cli/cli_options.h"
#include "frontend/cli/exit_status.h"
#include "frontend/cli/live_run.h"
#include "frontend/cli/report.h"
#include "frontend/cli/run_outputs.h"
#include "frontend/cli/scenario.h"
#include "frontend/cli/screens.h"
#include "frontend/gdb/gdb_stub.h"
#include "frontend/run/run_controller.h"
#include "frontend/web/web_server.h"

namespace cli {

class Session final : public run::Observer {
 public:
  Session(const Options& options, board::Voltmeter& voltmeter);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The checks of a scenario, evaluated during the run (set before prepare).
  void set_scenario(const Scenario* scenario) { scenario_ = scenario; }
  // Set by the program's signal handler (which also asks the board to
  // stop): tells a signal from the debugger's own interrupt, and ends a wait
  // for the debugger (set before prepare).
  void watch_stop_signal(const std::atomic<bool>* signalled) { stop_signal_ = signalled; }

  // Sets the run up: the input, the checks, the outputs, the faults, the
  // debugger's port. Fails with a one-line reason.
  board::Status prepare();
  // Why prepare() failed, as an exit status: a command line or input file
  // that cannot be used, or an image that cannot.
  Exit refusal() const { return refused_; }
  // Runs to the end and reports; returns the exit status.
  int run();

  // The run, for a face on another thread (made by prepare).
  run::RunController& controller() { return *run_; }

  // run::Observer: what the session's faces hear of the run.
  void on_transaction(const board::I2cTransaction& t) override;
  void on_phase(int pass, int index, const std::string& name,
                const board::Picture& picture) override;
  void on_reading(const run::Reading& reading) override;
  void on_input(std::uint64_t ps, std::uint16_t code) override;
  void on_pass_ended(int pass) override;
  void on_tick() override;

 private:
  board::Status set_input();
  // A debugging session with no length: the board runs as on a desk until
  // the debugger kills it or a signal comes; a debugger may leave and come
  // back.
  bool on_desk() const {
    return options_.gdb_port >= 0 && !options_.passes_given && options_.until == 0;
  }
  // The board in a browser: paced, and without a length it runs until Ctrl-C.
  bool on_page() const { return options_.web_port >= 0; }
  // After the run: the page keeps showing its last state until a signal.
  void hold_page();
  std::string input_text() const;
  void update_progress();
  void serve_debugger();
  int report();

  const Options& options_;
  board::Voltmeter& vm_;
  board::Board& board_;
  const Scenario* scenario_ = nullptr;
  // Refuses what only a run that counts passes can do.
  board::Status fits_untracked() const;
  const std::atomic<bool>* stop_signal_ = nullptr;

  std::unique_ptr<run::RunController> run_;  // made by prepare
  std::string output_error_;  // the first failure of an output file or standard output
  std::unique_ptr<RunOutputs> outputs_;
  std::unique_ptr<Checks> checks_;
  std::unique_ptr<LiveRun> live_;
  std::unique_ptr<gdb::GdbServer> server_;
  std::unique_ptr<web::WebServer> web_;
  Screens screens_{options_};
  bool serving_ = false;                   // a debugger is connected
  std::vector<board::InputPoint> series_;  // --input, or the scenario's
  std::optional<board::Picture> last_phase_picture_;
  std::chrono::steady_clock::time_point host_start_;
  double host_seconds_ = 0;  // the run's, when it ended
  Exit refused_ = Exit::kUsage;
};

}  // namespace cli
