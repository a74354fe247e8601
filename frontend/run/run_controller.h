// One run of the voltmeter board, and the only way to act on it.
//
// The controller owns the running board: it runs it in stretches, follows
// the firmware's passes and phases (board/pass_tracker.h), stops a run the
// firmware cannot go on with (a fault handler entered, a hang, a lockup, a
// pass that does not end), keeps the debugger's breakpoints apart from its
// own, paces the run against the wall clock, and takes commands (commands.h)
// from any face and any thread.
//
// What happens is told to observers on the run's thread, as it happens; a
// face on another thread reads frames() instead, which never blocks the run
// and always ends with the final state.
//
// The run is not cut into time slices: it stops only at the phases'
// breakpoints, at the end, or on request (a signal, the debugger's
// interrupt, a command). A paced run has a board event that waits for the
// wall clock: every 20 ms of wall clock at the speed chosen, or every
// virtual second unpaced.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "board/core/result.h"
#include "board/core/scheduler.h"
#include "board/pass_tracker.h"
#include "board/voltmeter.h"
#include "frontend/run/commands.h"
#include "frontend/run/frame.h"
#include "frontend/run/latest.h"
#include "frontend/run/pace.h"
#include "frontend/run/panel_reading.h"
#include "frontend/run/stretch.h"

namespace run {

// The panel at the end of a pass: the reading it shows.
struct Reading {
  int pass = 0;
  std::uint64_t ps = 0;
  const board::Picture* picture = nullptr;
  std::string value;  // "12.649999 V"; empty when the panel shows none
  std::string line;   // the line holding it, or the panel's text when none does
  // The conversions the pass's reading was made of (recorded runs only).
  const std::vector<board::PassTracker::Sample>* samples = nullptr;
  // The faults that were on at any time in the pass, up to its reading, in
  // the board's order of kinds.
  std::vector<board::Fault> faults;
};

// What a face hears of the run, on the run's thread. Each call returns
// soon: the run waits for it.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void on_transaction(const board::I2cTransaction& /*t*/) {}
  // The firmware waits at phase `index` (1 to 4) of pass `pass`: the panel
  // as it shows it.
  virtual void on_phase(int /*pass*/, int /*index*/, const std::string& /*name*/,
                        const board::Picture& /*picture*/) {}
  // The pass's reading, just before its fourth phase is told.
  virtual void on_reading(const Reading& /*reading*/) {}
  // A command changed the input: its code from virtual time `ps` on.
  virtual void on_input(std::uint64_t /*ps*/, std::uint16_t /*code*/) {}
  // A pass ended whole.
  virtual void on_pass_ended(int /*pass*/) {}
  // A paced run's tick, before it waits for the wall clock: about 50 a
  // second (paused, each time the run looks whether to go on).
  virtual void on_tick() {}
  // The pace changed (a speed step, a pause, a chase that ended).
  virtual void on_pace() {}
  // The panel or the LEDs look otherwise than in the last frame told; told
  // at the run's stops and, paced, at most every 20 ms of wall clock.
  virtual void on_frame(const Frame& /*frame*/) {}
  // A fault was switched on or off (by a command or at a window's edge).
  virtual void on_fault(board::Fault /*fault*/, bool /*on*/) {}
  // The core stopped for the debugger: why ("breakpoint at main+0x4
  // (0x08000a3c)", "watchpoint", "step", "interrupted by the debugger").
  virtual void on_halted(const std::string& /*why*/) {}
  // The run is over: why ("" when it ran its course, "quit",
  // "interrupted", or the failure).
  virtual void on_finished(const std::string& /*why*/) {}
};

class RunController {
 public:
  struct Settings {
    int passes = 1;               // the run ends after this many whole passes ...
    bool count_passes = true;     // ... unless this is false (a live view without --passes)
    std::uint64_t until_ps = 0;   // > 0: the run ends at this virtual time instead
    bool paced = false;           // waits for the wall clock (real time, a live view)
    bool record_samples = false;  // Reading::samples are wanted
    // A debugger is served: it may move the firmware on (a jump past the
    // hold), so a short pass is its user's choice, not a broken image.
    bool debugger = false;
    // Set by the program's signal handler (which also asks the board to
    // stop): tells a signal from a command or the debugger's interrupt.
    const std::atomic<bool>* stop_signal = nullptr;
  };

  // The image must have the firmware's symbols: throws
  // board::PassTracker::CannotFollow otherwise (create() says it instead).
  RunController(board::Voltmeter& voltmeter, const Settings& settings);
  static board::Result<std::unique_ptr<RunController>> create(board::Voltmeter& voltmeter,
                                                              const Settings& settings);
  ~RunController();
  RunController(const RunController&) = delete;
  RunController& operator=(const RunController&) = delete;

  void add_observer(Observer* o) { observers_.push_back(o); }

  // Commands from any face, any thread: taken at the run's next stop, in
  // order. The run's own thread may apply one at once instead; `output`
  // gets what it did (the debugger's answer), or why it could not.
  CommandQueue& commands() { return commands_; }
  bool apply(const Command& command, std::string* output = nullptr);
  // What the run shows, for a face on another thread.
  const Latest<Frame>& frames() const { return frames_; }
  Frame frame() const;

  // One stretch of running (or one instruction), with everything that
  // happens on the way handled.
  // kFault: a fault handler was entered with a debugger attached, which is
  // told so and may step on (failure_for_debugger() says what happened).
  enum class Advance { kRunning, kUserBreak, kHalted, kFault, kDone, kFailed, kInterrupted };
  Advance advance(bool single_step = false);
  // Runs to the end, or to a stop someone else must handle: a debugger
  // waiting (debugger_waiting), a failure, an interruption.
  Advance run(const std::function<bool()>& debugger_waiting = {});
  // The run is over: the last frame goes out.
  void finish();

  // The debugger's breakpoints and watchpoints, kept apart from the run's own.
  // Up to kMaxUserBreakpoints breakpoints, one on every halfword code can run
  // from (flash, its alias at 0, RAM): a new one beyond is refused, and
  // nothing a debugger sends makes the board hold more.
  static constexpr std::size_t kMaxUserBreakpoints = (2 * board::kFlashSize + board::kRamSize) / 2;
  bool add_user_breakpoint(std::uint32_t addr);
  bool remove_user_breakpoint(std::uint32_t addr);
  bool add_user_watchpoint(std::uint32_t addr, std::uint32_t len, board::WatchKind kind);
  bool remove_user_watchpoint(std::uint32_t addr, std::uint32_t len, board::WatchKind kind);
  void clear_user_breakpoints();
  // From any thread: stop the run for the debugger (Advance::kHalted).
  void interrupt_for_debugger();
  // A debugger is attached, or has left: its interrupt no longer stands,
  // and a fault handler it saw entered ends the run.
  void set_debugger_attached(bool attached);
  // The core waits for the debugger outside any stop of the run (for it to
  // connect, or held as it connects): faces on other threads see why at once.
  void hold_for_debugger(const std::string& why);

  // Ends the run: as it should (why is "" or says how), interrupted, or
  // with a failure.
  void end(const std::string& why);
  void interrupt();
  void fail(const std::string& why);

  // What the run is and did.
  bool ended() const { return ended_; }
  bool interrupted() const { return interrupted_; }
  bool stopping() const { return stopping_; }
  bool stop_signalled() const {
    return settings_.stop_signal != nullptr && settings_.stop_signal->load();
  }
  const std::string& failure() const { return failure_; }
  // What stopped the core, for a debugger: the failure, or the fault
  // handler entered.
  const std::string& failure_for_debugger() const {
    return failure_.empty() ? trap_failure_ : failure_;
  }
  // Why it ended: "interrupted", the failure, "quit", ... or "" when it ran
  // its course.
  std::string ended_why() const;
  const Stretch& startup() const { return startup_; }
  const std::vector<Stretch>& passes() const { return passes_; }
  const std::string& trap() const { return trap_; }
  // The exception that stopped the run (its number), 0 while none has.
  int trap_exception() const { return trap_exception_; }
  // What stopped the core, as the debugger's face tells it now: the end of
  // the run repeats it no more.
  const std::string& tell_debugger_failure();
  bool failure_told() const { return !failure_.empty() && failure_ == failure_told_; }
  // Follows the ELF file's symbols as at start-up, when its loadable bytes
  // are what the flash holds; `said` answers either way.
  bool follow_symbols(const std::string& path, std::string& said);
  std::string last_reading() const;
  std::uint64_t now_ps() const;
  // Virtual time since the board was last reset (a command's reset, or the
  // start).
  std::uint64_t since_reset_ps() const { return now_ps() - startup_from_ps_; }
  int pass() const { return static_cast<int>(passes_.size()); }
  // The pass's phase; untracked, the panel changes so far.
  std::string phase_name() const {
    return tracker_ ? tracker_->phase_name()
                    : "by time \u00B7 panel change " + std::to_string(panel_changes_);
  }
  // Passes and phases are followed (the image has the firmware's symbols);
  // else why not, and the run goes by virtual time and the panel's changes.
  bool tracked() const { return tracker_ != nullptr; }
  int panel_changes() const { return panel_changes_; }
  // When the panel as a phase shows it was drawn: now, or untracked, the
  // transaction that changed it.
  std::uint64_t drawn_ps() const { return tracker_ ? now_ps() : changed_ps_; }
  const std::string& untracked_why() const { return untracked_why_; }
  // How far a run of a given length is, for a progress bar.
  double progress(std::string& label) const;

  // The input: the volts set (or the code's volts) and where a knob turns
  // from; the first pass whose sampling is still to come.
  double input_volts() const { return volts_; }
  bool volts_given() const { return volts_given_; }
  double knob_volts() const;
  // What "next reading" runs to: the next pass, or untracked, the next
  // change of the panel.
  int next_sampled_pass() const { return (tracker_ ? pass() : panel_changes_) + 1; }
  const Pace& pace() const { return pace_; }
  // A paced run's next tick comes at once (a face wants to draw now).
  void tick_now();
  // How a paused run waits for something to happen, up to a time: the live
  // view waits for keys at its terminal. By default, for a command.
  void set_pause_wait(std::function<void(std::chrono::milliseconds)> wait) {
    pause_wait_ = std::move(wait);
  }
  // Starts paused (a paced run).
  void start_paused() { pace_.toggle_pause(); }

  const PanelReader& reader() const { return reader_; }
  board::Board& board() { return board_; }
  board::Voltmeter& voltmeter() { return vm_; }

 private:
  Stretch& stretch() { return pass_started() ? passes_.back() : startup_; }
  bool pass_started() const { return tracker_ && tracker_->pass_started(); }
  void on_transaction(const board::I2cTransaction& t);
  void arrive(std::uint32_t pc);
  void on_internal_breakpoint(std::uint32_t pc);
  void start_pass();
  void end_pass();
  void on_phase();
  void read_reading(const board::Picture& picture);
  bool is_internal(std::uint32_t addr) const;
  Advance took_exception(int n);
  // What the flash holds changed (a debugger's load): the run follows the
  // image it started with when that is back, else goes by time.
  void follow_flash();
  void follow(board::ElfImage image, const std::string& note);
  std::uint64_t deadline_ps() const;
  std::uint64_t stretch_work() const;
  bool waiting_for_loop() const;
  Advance check_limits();
  void take_commands();
  void set_volts(double volts);
  void pace(Pacing what);
  void restart_pace();
  void on_tick();
  void restart_tracking();
  void publish();
  Advance halted(Advance how, const std::string& why);
  void publish_due();
  template <typename F>
  void tell(F f) {
    for (Observer* o : observers_) f(*o);
  }

  board::Voltmeter& vm_;
  board::Board& board_;
  Settings settings_;
  std::vector<Observer*> observers_;

  // Where the firmware is; its fault handlers and catch-all interrupt
  // handler loop for ever, so entering one ends the run.
  std::unique_ptr<board::PassTracker> tracker_;  // null: the image has no symbols to follow
  std::string untracked_why_;
  // Untracked, the panel's changes stand in for the phases: one is told when
  // the bus has been quiet for a while after the picture changed.
  std::unique_ptr<board::Event> settle_;
  board::Picture settled_;
  std::uint64_t changed_ps_ = 0;  // the last transaction that changed the picture
  std::optional<std::uint64_t> unsettled_since_ps_;  // the first change not yet told
  int panel_changes_ = 0;
  void on_settled();
  void reading_shown(int count);  // ends a run to the next reading that waited for it
  // The faults that were on at any time since the pass (untracked: the
  // panel change) began, in kAllFaults order.
  std::vector<board::Fault> faults_during_pass() const;
  // The image the run started with, and the one whose symbols it follows
  // now; the flash as last looked at.
  board::ElfImage started_;
  board::ElfImage followed_;
  std::uint64_t flash_seen_ = 0;
  bool until_by_follow_ = false;  // the run's length came with going by time
  int trap_exception_ = 0;
  std::string failure_told_;
  PanelReader reader_;  // the image's fonts, to read the panel as a person does
  std::set<std::uint32_t> user_breakpoints_;
  std::uint64_t arrival_instructions_ = ~0ull;  // instruction count at the last arrival handled
  std::uint32_t arrival_pc_ = 0;
  // The host work a stretch has cost since start-up or the pass began.
  std::uint64_t stretch_instructions_ = 0;
  std::uint64_t stretch_accesses_ = 0;

  Stretch startup_;
  std::vector<Stretch> passes_;  // the last may be incomplete
  std::string trap_;
  std::set<board::Fault> faults_on_;    // now
  std::set<board::Fault> pass_faults_;  // on at any time since the pass began
  std::string trap_failure_;            // a fault handler entered while a debugger was attached
  std::string halted_;                  // why the debugger holds the core, "" while it runs
  bool debugger_attached_ = false;
  bool ended_ = false;
  bool interrupted_ = false;
  bool quit_ = false;      // a stop command that ends the run (q in the live view)
  bool stopping_ = false;  // the run is stopping: q, Ctrl-C, a hang-up, a stop command
  std::string failure_;
  std::string ended_why_;
  std::uint64_t fault_windows_dropped_ = 0;  // beyond kMaxFaultWindows
  std::uint64_t presses_dropped_ = 0;        // beyond kMaxPinChanges
  std::atomic<bool> debugger_stop_{false};

  double volts_ = 0;          // the input now
  bool volts_given_ = false;  // the input is a voltage, not a code or a series

  // Reset and snapshot/restore: where start-up began, and the board with
  // the record of the passes as a snapshot kept them.
  std::uint64_t startup_from_ps_ = 0;
  struct Saved {
    std::shared_ptr<const board::Board::Snapshot> board;
    Stretch startup;
    std::vector<Stretch> passes;
    board::PassTracker::State tracker;
    std::uint64_t startup_from_ps;
  };
  std::unique_ptr<Saved> saved_;

  // Pacing: the wall clock to keep up with starts at origin_ (virtual
  // origin_ps_) after each change of speed or a stop.
  using Clock = std::chrono::steady_clock;
  Pace pace_;
  std::unique_ptr<board::Event> tick_;
  std::function<void(std::chrono::milliseconds)> pause_wait_;
  Clock::time_point origin_;
  std::uint64_t origin_ps_ = 0;
  Clock::time_point published_at_;  // the last frame published at a tick
  Clock::time_point ticked_at_;     // the last tick, and its virtual time
  std::uint64_t ticked_ps_ = 0;
  std::optional<Frame> told_;  // the last frame told to observers

  CommandQueue commands_{[this] { board_.request_stop(); }};
  Latest<Frame> frames_;
};

}  // namespace run
