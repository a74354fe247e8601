#include "frontend/run/run_controller.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "board/core/exception_names.h"
#include "board/core/time_units.h"
#include "frontend/run/pin_drive.h"
#include "frontend/run/project_fonts.h"
#include "frontend/text.h"

namespace run {

namespace {

using board::seconds_text;
using frontend::number_text;

constexpr double kPassSeconds = board::PassTracker::kPassSeconds;
// A pass that has not ended in twice its length, or start-up that has not
// reached the loop's first wait by then, will not: the run stops there
// instead of running on for ever.
constexpr auto kPassDeadlinePs = static_cast<std::uint64_t>(2 * kPassSeconds * board::kPsPerSecond);
constexpr std::uint64_t kStartupDeadlinePs = 10 * board::kPsPerSecond;
// The same guard in host terms, in the host work a stretch has cost: an
// instruction counts 1 and a register access 12 (it costs the host about as
// much). A pass of the firmware costs about 760,000 (32 million instructions
// and 2.7 million accesses, 64 million, with a conversion that never ends,
// the slowest fault), so one that has cost this much without ending is not
// the main loop, whatever virtual time it took. The budget is looked at
// between runs of at most kWorkSlice instructions, more than any pass of the
// firmware runs, so the firmware's runs are never cut for it.
constexpr std::uint64_t kMaxWorkPerPass = 400'000'000;
constexpr std::uint64_t kAccessWork = 12;
constexpr std::uint64_t kWorkSlice = 50'000'000;
// A pass waits whole seconds in DelayS: one that ends sooner than a second
// (DelayS returns at once) would stop the run at every call and write a
// screen each time without end.
constexpr std::uint64_t kShortestPassPs = board::kPsPerSecond;
// Paced: a tick every 20 ms of wall clock at the speed chosen; unpaced, as
// much virtual time as the last 20 ms of wall clock ran, from one virtual
// second to a hundred (each tick is an event the poll fast-forward stops at:
// a whole pass costs the host a few milliseconds, and more ticks would slow
// it). Paused, the run looks whether to go on this often.
constexpr double kTickNs = 20'000'000;
constexpr double kUnpacedTickNs = 1e9;
constexpr double kUnpacedMaxTickNs = 100e9;
constexpr auto kPausedLook = std::chrono::milliseconds(50);
constexpr auto kPublishEvery = std::chrono::milliseconds(20);
// Untracked: the bus quiet this long after the picture changed, the screen
// counts as drawn.
constexpr std::uint64_t kSettleNs = 20'000'000;
// A panel that is never quiet that long is told this often.
constexpr std::uint64_t kLongestUnsettledPs = 100 * board::kPsPerSecond / 1000;
constexpr std::uint64_t kUntrackedSeconds = 10;
// The commands taken at one stop of the run (each costs the host
// microseconds): a full queue is taken over a few stops, the run going on
// and looking at its debugger in between.
constexpr std::size_t kCommandsPerStop = 64;

// The image's own font, or the firmware's when the image names none.
std::vector<std::uint8_t> font_table(board::Board& b, const char* name,
                                     std::span<const std::uint8_t> project) {
  std::vector<std::uint8_t> t(project.size());
  const board::ElfSymbol* s = b.symbol(name);
  if (s == nullptr) return {project.begin(), project.end()};
  if (s->size < t.size() || !b.read_memory(s->address(), t.data(), t.size())) t.clear();
  return t;
}

}  // namespace

RunController::RunController(board::Voltmeter& voltmeter, const Settings& settings)
    : vm_(voltmeter),
      board_(voltmeter.board()),
      settings_(settings),
      reader_(font_table(board_, "F6x8", project_font6x8()),
              font_table(board_, "F8X16", project_font8x16())) {
  startup_from_ps_ = now_ps();  // the board's clock need not start at 0
  try {
    tracker_ = std::make_unique<board::PassTracker>(board_);
  } catch (const board::PassTracker::CannotFollow& e) {
    untracked_why_ = e.what();
  }
  if (tracker_) {
    tracker_->record_samples(settings_.record_samples);
    tracker_->keep_breakpoints_at(
        [this](std::uint32_t addr) { return user_breakpoints_.count(addr) != 0; });
    if (tracker_->pass_started()) start_pass();  // no way to tell start-up apart
  } else {
    // Without passes to count, a run is as long as it is told, or 10 s.
    if (settings_.until_ps == 0 && settings_.count_passes) {
      settings_.until_ps = kUntrackedSeconds * board::kPsPerSecond;
    }
    settle_ = std::make_unique<board::Event>([this] { on_settled(); });
    settle_->set_passive(true);
    settled_ = vm_.picture();
  }
  // The run ends when the firmware takes a fault or an exception whose
  // handler loops for ever: the board stops at the entry, whatever the
  // image and wherever its vector table points.
  board_.set_vector_catch(true, true);
  started_ = board_.image();
  followed_ = started_;
  flash_seen_ = board_.flash_generation();
  vm_.display_bus().set_transaction_sink(
      [this](const board::I2cTransaction& t) { on_transaction(t); });
  vm_.set_fault_sink([this](board::Fault f, bool on) {
    if (on) {
      faults_on_.insert(f);
      pass_faults_.insert(f);
    } else {
      faults_on_.erase(f);
    }
    tell([&](Observer& o) { o.on_fault(f, on); });
  });
  if (settings_.paced) tick_ = std::make_unique<board::Event>([this] { on_tick(); });
}

board::Result<std::unique_ptr<RunController>> RunController::create(board::Voltmeter& voltmeter,
                                                                    const Settings& settings) {
  try {
    return std::make_unique<RunController>(voltmeter, settings);
  } catch (const board::PassTracker::CannotFollow& e) {
    return board::Failure{e.what()};
  }
}

RunController::~RunController() {
  vm_.display_bus().set_transaction_sink({});
  vm_.set_fault_sink({});
  if (tick_) board_.scheduler().cancel(*tick_);
}

std::uint64_t RunController::now_ps() const {
  return board_.scheduler().picoseconds(board_.scheduler().now());
}

void RunController::on_transaction(const board::I2cTransaction& t) {
  Stretch& s = stretch();
  ++s.transactions;
  s.bus_ps += t.length_ps;
  if (std::any_of(t.frames.begin(), t.frames.end(), [](const auto& f) { return !f.ack; })) {
    ++s.nacks;
  }
  tell([&](Observer& o) { o.on_transaction(t); });
  // Untracked, a change of the picture is told once the bus has been quiet
  // for a while: a screen drawn page by page is one change, not hundreds.
  if (settle_ && vm_.picture() != settled_) {
    changed_ps_ = now_ps();
    if (!unsettled_since_ps_) unsettled_since_ps_ = changed_ps_;
    if (changed_ps_ - *unsettled_since_ps_ >= kLongestUnsettledPs) {
      // A panel drawn without pause is shown as it is, now and then.
      board_.scheduler().cancel(*settle_);
      on_settled();
    } else {
      board_.scheduler().schedule_in(*settle_, board_.scheduler().cycles_for_ns(kSettleNs));
    }
  }
}

std::vector<board::Fault> RunController::faults_during_pass() const {
  std::vector<board::Fault> faults;
  for (board::Fault f : board::kAllFaults) {
    if (pass_faults_.count(f) != 0) faults.push_back(f);
  }
  return faults;
}

void RunController::on_settled() {
  unsettled_since_ps_.reset();
  const board::Picture picture = vm_.picture();
  if (picture == settled_) return;
  settled_ = picture;
  ++panel_changes_;
  const std::vector<PanelText> text = reader_.read(picture);
  const ShownReading shown = find_reading(text);
  Reading r;
  r.pass = panel_changes_;
  r.ps = changed_ps_;  // when it was drawn, not when the bus fell quiet
  r.picture = &picture;
  r.value = shown.reading;
  r.line = shown_line(text);
  static const std::vector<board::PassTracker::Sample> kNoSamples;
  r.samples = &kNoSamples;
  r.faults = faults_during_pass();
  pass_faults_ = faults_on_;
  if (!r.value.empty()) startup_.reading = r.value;
  startup_.line = r.line;
  tell([&](Observer& o) { o.on_reading(r); });
  reading_shown(panel_changes_);
  tell([&](Observer& o) { o.on_phase(0, panel_changes_, "change", picture); });
  publish();
}

// ---- Passes and phases

void RunController::start_pass() {
  passes_.emplace_back();
  pass_faults_ = faults_on_;
  stretch_instructions_ = board_.counters().instructions;
  stretch_accesses_ = board_.counters().mmio_accesses;
}

void RunController::end_pass() {
  const std::uint64_t took = tracker_->last_pass_ps();
  if (took < kShortestPassPs && !settings_.debugger) {
    fail("pass " + std::to_string(passes_.size()) + " ended " + seconds_text(took, 6) +
         " after it began; a pass of the main loop waits seconds in DelayS: the image does not "
         "run it");
    return;
  }
  passes_.back().complete = true;
  const int done = pass();
  if (settings_.until_ps == 0 && settings_.count_passes &&
      tracker_->passes_done() >= settings_.passes) {
    end("");
  } else {
    start_pass();
  }
  tell([&](Observer& o) { o.on_pass_ended(done); });
}

void RunController::on_internal_breakpoint(std::uint32_t pc) {
  if (!tracker_) return;  // a trap's address: the run handles it
  const board::PassTracker::Events e = tracker_->on_breakpoint(pc);
  if (e.pass_ended) end_pass();
  if (!failure_.empty() || ended_) return;
  if (e.pass_started) start_pass();
  if (e.extra_phase) {
    fail("pass " + std::to_string(passes_.size()) +
         " entered DelayS a fifth time before its fourth wait returned; the main loop "
         "waits four times a pass: the image does not run it");
    return;
  }
  if (e.phase) on_phase();
}

void RunController::reading_shown(int count) {
  // The reading a run to the next reading waited for is there.
  if (pace_.reading_shown(count)) {
    restart_pace();
    tick_now();  // back to a pause: it holds from here
    tell([](Observer& o) { o.on_pace(); });
  }
}

void RunController::on_phase() {
  const int index = tracker_->phase();
  const board::Picture picture = vm_.picture();
  if (index == board::PassTracker::kPhasesPerPass) {
    read_reading(picture);
    reading_shown(pass());
  }
  const std::string name = tracker_->phase_name();
  tell([&](Observer& o) { o.on_phase(pass(), index, name, picture); });
  publish();
}

void RunController::read_reading(const board::Picture& picture) {
  Stretch& s = passes_.back();
  // Whatever text the panel holds, wherever it stands: the reading is the
  // first number in volts on it.
  const std::vector<PanelText> text = reader_.read(picture);
  const ShownReading shown = find_reading(text);
  s.reading = shown.reading;
  s.line = shown_line(text);
  if (s.reading.empty()) s.reading = "(none readable)";
  Reading r;
  r.pass = pass();
  r.ps = now_ps();
  r.picture = &picture;
  r.value = shown.reading;
  r.line = s.line;
  r.samples = &tracker_->samples();
  r.faults = faults_during_pass();
  tell([&](Observer& o) { o.on_reading(r); });
}

bool RunController::is_internal(std::uint32_t addr) const {
  return addr != 0 && tracker_ && tracker_->watches(addr);
}

void RunController::arrive(std::uint32_t pc) {
  // The same arrival seen twice (a stop at a breakpoint, then the run that
  // starts there) is handled once.
  const std::uint64_t done = board_.counters().instructions;
  if (pc == arrival_pc_ && done == arrival_instructions_) return;
  arrival_pc_ = pc;
  arrival_instructions_ = done;
  if (is_internal(pc)) on_internal_breakpoint(pc);
}

RunController::Advance RunController::took_exception(int n) {
  const std::uint32_t handler = board_.reg(board::Reg::kPc);
  // The exception frame on the main stack holds where it came from.
  std::uint32_t from = 0;
  board_.read_memory(board_.reg(board::Reg::kSp) + 24, &from, sizeof from);
  const std::string taken = board::exception_text(n);
  const std::string why =
      "the firmware took " + taken + " from " + board_.describe_address(from) +
      (board::is_fault_exception(n) ? " into its handler at " : " into a handler that loops, at ") +
      board_.describe_address(handler);
  trap_ = taken + " into " + board_.describe_address(handler) + ": " +
          board_.scb().fault_status_text() + "; stacked PC " + board_.describe_address(from);
  trap_exception_ = n;
  if (!debugger_attached_) {
    fail(why);
    return Advance::kFailed;
  }
  // A debugger is told once (as a probe reports a fault) and may then step
  // the handler as any other code: exception entries stop no more. The run
  // ends with the exception when the debugger leaves.
  trap_failure_ = why;
  board_.set_vector_catch(false, false);
  return halted(Advance::kFault, "took " + taken);
}

void RunController::follow_flash() {
  if (board_.flash_generation() == flash_seen_) return;
  flash_seen_ = board_.flash_generation();
  if (board_.flash_holds(followed_)) return;  // written back as it was, or loaded again
  if (board_.flash_holds(started_)) {
    follow(started_, "");
    return;
  }
  follow({}, "the flash no longer holds " + (started_.path.empty() ? "the image" : started_.path) +
                 " (a debugger loaded another): the run goes by time; monitor symbols FILE follows "
                 "an ELF of what it holds");
}

void RunController::follow(board::ElfImage image, const std::string& note) {
  followed_ = image;
  board_.adopt_image(std::move(image));
  if (tracker_) tracker_->release();
  tracker_.reset();
  if (settle_) board_.scheduler().cancel(*settle_);
  settle_.reset();
  if (until_by_follow_) settings_.until_ps = 0;
  until_by_follow_ = false;
  untracked_why_.clear();
  reader_ = PanelReader(font_table(board_, "F6x8", project_font6x8()),
                        font_table(board_, "F8X16", project_font8x16()));
  try {
    auto tracker = std::make_unique<board::PassTracker>(board_);
    tracker->keep_breakpoints_at(
        [this](std::uint32_t addr) { return user_breakpoints_.count(addr) != 0; });
    try {
      tracker->record_samples(settings_.record_samples);
    } catch (const board::PassTracker::CannotFollow&) {
      tracker->release();
      throw;
    }
    tracker_ = std::move(tracker);
  } catch (const board::PassTracker::CannotFollow& e) {
    untracked_why_ = note.empty() ? e.what() : note;
  }
  stretch_instructions_ = board_.counters().instructions;
  stretch_accesses_ = board_.counters().mmio_accesses;
  if (tracker_) {
    if (tracker_->pass_started()) start_pass();  // no way to tell start-up apart
    return;
  }
  // By time from here: as long as the run is told, or 10 s more.
  if (settings_.until_ps == 0 && settings_.count_passes) {
    settings_.until_ps = now_ps() + kUntrackedSeconds * board::kPsPerSecond;
    until_by_follow_ = true;
  }
  settle_ = std::make_unique<board::Event>([this] { on_settled(); });
  settle_->set_passive(true);
  settled_ = vm_.picture();
  unsettled_since_ps_.reset();
  if (!note.empty()) board_.diagnostics().info("run", note);
}

bool RunController::follow_symbols(const std::string& path, std::string& said) {
  board::Result<board::ElfImage> image = board::Board::read_elf_file(path);
  if (!image) {
    said = image.error();
    return false;
  }
  if (!board_.flash_holds(*image)) {
    said = path + ": its loadable bytes are not what the flash holds (load it first)";
    return false;
  }
  flash_seen_ = board_.flash_generation();
  follow(std::move(*image), "");
  said = "following " + path +
         (tracker_ ? ": passes and phases by its symbols\n"
                   : ": by virtual time (" + untracked_why_ + ")\n");
  return true;
}

const std::string& RunController::tell_debugger_failure() {
  failure_told_ = failure_for_debugger();
  return failure_told_;
}

void RunController::restart_tracking() {
  // Start-up again: the pass under way is left incomplete.
  startup_from_ps_ = now_ps();
  if (!tracker_) {
    settled_ = vm_.picture();
    unsettled_since_ps_.reset();
    return;
  }
  tracker_->restart();
  stretch_instructions_ = board_.counters().instructions;
  stretch_accesses_ = board_.counters().mmio_accesses;
  if (tracker_->pass_started()) start_pass();  // no way to tell start-up apart
}

// ---- Running

std::uint64_t RunController::stretch_work() const {
  return (board_.counters().instructions - stretch_instructions_) +
         kAccessWork * (board_.counters().mmio_accesses - stretch_accesses_);
}

bool RunController::waiting_for_loop() const {
  return !pass_started() || (passes_.size() == 1 && tracker_->phase() == 0);
}

std::uint64_t RunController::deadline_ps() const {
  if (!tracker_) return ~0ull;  // untracked: only the run's length
  if (waiting_for_loop()) return board::ps_after(startup_from_ps_, kStartupDeadlinePs);
  std::uint64_t deadline = board::ps_after(tracker_->pass_start_ps(), kPassDeadlinePs);
  if (tracker_->phase() == board::PassTracker::kPhasesPerPass) {
    // A longer hold than the firmware's own: twice what it asked for (up to
    // 11 days, far inside the picosecond clock's range).
    const std::uint64_t hold =
        std::min<std::uint64_t>(tracker_->hold_seconds(), 1'000'000) * board::kPsPerSecond;
    deadline = std::max(deadline,
                        board::ps_after(tracker_->hold_start_ps(), 2 * hold + kStartupDeadlinePs));
  }
  return deadline;
}

RunController::Advance RunController::run(const std::function<bool()>& debugger_waiting) {
  while (!ended_) {
    if (debugger_waiting && debugger_waiting()) return Advance::kHalted;
    const Advance a = advance(false);
    if (a == Advance::kFailed || a == Advance::kInterrupted) return a;
    if (a == Advance::kHalted && debugger_waiting) return a;
  }
  return Advance::kDone;
}

RunController::Advance RunController::advance(bool single_step) {
  halted_.clear();  // the debugger lets the core go on
  if (commands_.pending()) take_commands();
  if (ended_) return Advance::kDone;
  if (tick_) {
    // Pace from here: time stood still while the run was stopped.
    restart_pace();
    if (!tick_->pending()) board_.scheduler().schedule_in(*tick_, 0);
  }

  // A debugger may have loaded another image: the run follows what the
  // flash holds.
  follow_flash();
  // A debugger may have put the core on one of the run's own addresses (a
  // return from the hold lands where the pass ends): a run starting there
  // would go past it unseen.
  arrive(board_.reg(board::Reg::kPc));
  if (!failure_.empty()) return Advance::kFailed;
  if (ended_) return Advance::kDone;

  board::RunResult r;
  if (single_step) {
    r = board_.step();
  } else {
    std::uint64_t stop = deadline_ps();
    if (settings_.until_ps != 0) stop = std::min(stop, settings_.until_ps);
    const std::uint64_t now = now_ps();
    // Rounded up without overflow: untracked, with no length, stop is ~0.
    const std::uint64_t ns = stop > now ? (stop - now) / 1000 + ((stop - now) % 1000 != 0) : 0;
    // The host-work guard is per pass; untracked, only the run's length holds.
    const std::uint64_t work = stretch_work();
    const std::uint64_t left = !tracker_                ? kWorkSlice
                               : work < kMaxWorkPerPass ? kMaxWorkPerPass - work
                                                        : 0;
    r = board_.run(board::RunLimits{ns, std::min(left, kWorkSlice)});
  }

  switch (r.reason) {
    case board::StopReason::kBudget:
    case board::StopReason::kInstructionLimit:
      // A step always ends in a stop the debugger is told of (but at the
      // clock's end, the end of the run).
      if (single_step && now_ps() < board::kClockEndPs) return halted(Advance::kUserBreak, "step");
      break;
    case board::StopReason::kStep:
    case board::StopReason::kBreakpoint:
      if (r.exception != 0 && trap_failure_.empty()) return took_exception(r.exception);
      // A BKPT of the image halts for the debugger as a probe does (without
      // one the board escalated it to HardFault).
      if (r.reason == board::StopReason::kBreakpoint && r.exception == 0 &&
          !board_.has_breakpoint(r.pc)) {
        return halted(Advance::kUserBreak, r.message);
      }
      arrive(r.pc);
      if (!failure_.empty()) return Advance::kFailed;
      if (single_step) return halted(Advance::kUserBreak, "step");
      if (user_breakpoints_.count(r.pc) != 0) {
        return halted(Advance::kUserBreak, "breakpoint at " + board_.describe_address(r.pc));
      }
      break;
    case board::StopReason::kWatchpoint:
      return halted(Advance::kUserBreak, "watchpoint");
    case board::StopReason::kHang:
      fail("the firmware waits for something that never comes: " + r.message);
      return Advance::kFailed;
    case board::StopReason::kLockup:
      fail("the core locked up: " + r.message);
      return Advance::kFailed;
    case board::StopReason::kStopRequested:
      // A signal that came with the debugger's interrupt is not taken for it.
      if (!stop_signalled() && debugger_stop_.exchange(false)) {
        return halted(Advance::kHalted, "interrupted by the debugger");
      }
      if (!stop_signalled() && !stopping_) {
        // A command from another thread asked for the stop: take it and run
        // on. (It may have been taken already, when the run began, before
        // its request to stop came: nothing else asked, so run on as well.)
        take_commands();
        if (!stopping_) return ended_ ? Advance::kDone : Advance::kRunning;
      }
      if (quit_) {
        end("quit");
        return Advance::kDone;
      }
      interrupt();
      return Advance::kInterrupted;
    case board::StopReason::kReturned:
    case board::StopReason::kError:
      fail("the board stopped: " + r.message);
      return Advance::kFailed;
  }
  return check_limits();
}

// After a stretch: the run's length, and the guards against a pass that
// does not end.
RunController::Advance RunController::check_limits() {
  if (settings_.until_ps != 0 && now_ps() >= settings_.until_ps) {
    end("");
  } else if (tracker_ && !ended_ && stretch_work() >= kMaxWorkPerPass) {
    const std::string ran = std::to_string(board_.counters().instructions - stretch_instructions_) +
                            " instructions and " +
                            std::to_string(board_.counters().mmio_accesses - stretch_accesses_) +
                            " register accesses";
    fail((waiting_for_loop()
              ? "start-up ran " + ran + " without reaching the main loop's first DelayS"
              : "pass " + std::to_string(passes_.size()) + " ran " + ran + " without ending") +
         " (a pass of the firmware: about 320000 and 37000); the core is at " +
         board_.describe_address(board_.reg(board::Reg::kPc)));
    return Advance::kFailed;
  } else if (!ended_ && now_ps() >= deadline_ps()) {
    const std::string where = board_.describe_address(board_.reg(board::Reg::kPc));
    fail(pass_started() && tracker_->phase() > 0
             ? "pass " + std::to_string(passes_.size()) + " did not end in " +
                   seconds_text(deadline_ps() - tracker_->pass_start_ps(), 0) +
                   "; the core is at " + where
             : "the firmware did not reach its main loop's first DelayS in " +
                   seconds_text(kStartupDeadlinePs, 0) + "; the core is at " + where);
    return Advance::kFailed;
  } else if (!ended_ && now_ps() >= board::kClockEndPs) {
    // The board runs no further. A run without a length has run its
    // course; one that still had passes to run has not.
    const std::string why = std::string("virtual time reached the clock's limit of ") +
                            board::kClockEndText + ": the run ends";
    if (tracker_ && settings_.count_passes && settings_.until_ps == 0) {
      fail(why + " after " + std::to_string(tracker_->passes_done()) + " of its " +
           std::to_string(settings_.passes) + " passes");
      return Advance::kFailed;
    }
    end(why);
  }
  return ended_ ? Advance::kDone : Advance::kRunning;
}

// An ended run takes no more commands: none is left to wait for ever.
void RunController::end(const std::string& why) {
  ended_ = true;
  commands_.close();
  if (ended_why_.empty()) ended_why_ = why;
}

void RunController::interrupt() {
  interrupted_ = true;
  end("interrupted");
}

void RunController::fail(const std::string& why) {
  if (failure_.empty()) failure_ = why;
  ended_ = true;
  commands_.close();
}

std::string RunController::ended_why() const {
  return interrupted_ ? "interrupted" : !failure_.empty() ? failure_ : ended_why_;
}

void RunController::finish() {
  if (tick_) board_.scheduler().cancel(*tick_);
  Frame f = frame();
  f.finished = true;
  f.ended = ended_why();
  const std::string why = f.ended;
  frames_.publish_final(std::move(f));
  tell([&](Observer& o) { o.on_finished(why); });
}

// The frame for other threads; observers hear it when the panel or the
// LEDs changed.
void RunController::publish() {
  Frame f = frame();
  if (!observers_.empty() && (!told_ || told_->picture != f.picture || told_->leds != f.leds)) {
    told_ = f;
    tell([&](Observer& o) { o.on_frame(f); });
  }
  frames_.publish(std::move(f));
}

RunController::Advance RunController::halted(Advance how, const std::string& why) {
  halted_ = why;
  publish();  // a face on another thread sees the core held
  tell([&](Observer& o) { o.on_halted(why); });
  return how;
}

Frame RunController::frame() const {
  Frame f;
  f.picture = vm_.picture();
  f.contrast = vm_.panel().settings().contrast;
  f.ps = now_ps();
  f.pass = pass();
  f.phase = phase_name();
  for (int n = 1; n <= 3; ++n) f.leds[static_cast<std::size_t>(n - 1)] = vm_.led_lit(n);
  f.reading = last_reading();
  f.speed = pace_.text();
  f.volts = knob_volts();
  f.noise_lsb = vm_.input().noise_lsb(board::AnalogInput::kBoardInput);
  f.halted = halted_;
  for (const board::Fault fault : faults_on_) f.faults.emplace_back(board::to_string(fault));
  f.fault_record = board::read_fault_record(board_);
  f.fault_windows_dropped = fault_windows_dropped_;
  f.presses_dropped = presses_dropped_;
  for (int p = 0; p < board::Gpio::kPorts; ++p) {
    const char port = static_cast<char>('A' + p);
    const auto at = static_cast<std::size_t>(p);
    f.idr[at] =
        static_cast<std::uint16_t>(vm_.gpio().port(port).peek(board::gpio::Idr::kRegister.offset));
    for (int pin = 0; pin < board::Gpio::kPins; ++pin) {
      const board::Drive hand = vm_.gpio().driven(port, pin);
      if (hand == board::Drive::kLow) f.hand_low[at] |= static_cast<std::uint16_t>(1u << pin);
      if (hand == board::Drive::kHigh) f.hand_high[at] |= static_cast<std::uint16_t>(1u << pin);
    }
  }
  return f;
}

std::string RunController::last_reading() const {
  for (auto it = passes_.rbegin(); it != passes_.rend(); ++it) {
    if (!it->reading.empty()) return it->reading;
  }
  return {};
}

double RunController::progress(std::string& label) const {
  const std::uint64_t t = now_ps();
  if (settings_.until_ps != 0) {
    label = seconds_text(t, 0) + " of " + seconds_text(settings_.until_ps, 0);
    return static_cast<double>(t) / static_cast<double>(settings_.until_ps);
  }
  if (!tracker_) {
    label = seconds_text(t, 0);
    return 0;
  }
  const double in_pass =
      std::min(0.99, static_cast<double>(t - tracker_->pass_start_ps()) * 1e-12 / kPassSeconds);
  const int done = tracker_->passes_done();
  label = "pass " + std::to_string(std::min(done + 1, settings_.passes)) + " of " +
          std::to_string(settings_.passes);
  return (done + (pass_started() ? in_pass : 0.0)) / settings_.passes;
}

// ---- The debugger's breakpoints

bool RunController::add_user_breakpoint(std::uint32_t addr) {
  if ((addr & 1u) != 0) return false;
  if (user_breakpoints_.size() >= kMaxUserBreakpoints && user_breakpoints_.count(addr) == 0) {
    return false;
  }
  user_breakpoints_.insert(addr);
  if (!board_.has_breakpoint(addr)) board_.add_breakpoint(addr);
  return true;
}

bool RunController::remove_user_breakpoint(std::uint32_t addr) {
  if (user_breakpoints_.erase(addr) == 0) return false;
  if (!is_internal(addr)) board_.remove_breakpoint(addr);
  return true;
}

void RunController::clear_user_breakpoints() {
  const auto all = user_breakpoints_;
  for (std::uint32_t a : all) remove_user_breakpoint(a);
  board_.clear_watchpoints();
}

bool RunController::add_user_watchpoint(std::uint32_t addr, std::uint32_t len,
                                        board::WatchKind kind) {
  return board_.add_watchpoint(addr, len, kind);
}

bool RunController::remove_user_watchpoint(std::uint32_t addr, std::uint32_t len,
                                           board::WatchKind kind) {
  return board_.remove_watchpoint(addr, len, kind);
}

void RunController::set_debugger_attached(bool attached) {
  debugger_attached_ = attached;
  board_.set_halting_debug(attached);
  if (attached) return;
  debugger_stop_ = false;
  // A fault handler the debugger saw entered: the run ends with it.
  if (!trap_failure_.empty()) fail(trap_failure_);
}

void RunController::hold_for_debugger(const std::string& why) {
  halted_ = why;  // until the debugger lets the core go on
  publish();
  frames_.hand_over_now();  // nothing else is published while it waits
}

void RunController::interrupt_for_debugger() {
  debugger_stop_ = true;
  board_.request_stop();
}

// ---- Commands

// Commands sent from other threads, at a stop of the run, in order: a few
// at a time, and none once the run is asked to stop (a signal, a stop
// command, the debugger), so that a full queue never holds up the stop.
// What is left is taken at the next stop, which comes at once.
void RunController::take_commands() {
  for (std::size_t n = 0; n < kCommandsPerStop; ++n) {
    if (stopping_ || ended_ || stop_signalled() || debugger_stop_) break;
    std::optional<Command> c = commands_.take_one();
    if (!c) break;
    apply(*c);
  }
  if (commands_.pending()) board_.request_stop();
  // What they changed is seen at once (a reset darkens the panel).
  publish();
}

double RunController::knob_volts() const {
  // The knob turns from where the input is now: a code or an input file's
  // value until it is first turned; as set, without the noise on it.
  return volts_given_ ? volts_
                      : board::AnalogInput::code_to_volts(
                            vm_.input().code_at_ps(board::AnalogInput::kBoardInput, now_ps()));
}

void RunController::set_volts(double volts) {
  volts_ = std::clamp(volts, 0.0, board::AnalogInput::kMaxVolts);
  volts_given_ = true;
  vm_.input().set_volts(volts_);
}

bool RunController::apply(const Command& command, std::string* output) {
  std::string said;
  bool done = true;
  std::optional<std::uint16_t> input_code;  // the input was changed to this code
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, SetVolts>) {
          set_volts(c.volts);
          input_code = board::AnalogInput::volts_to_code(volts_);
          said = "input " + number_text(volts_) + " V (code " + std::to_string(*input_code) + ")\n";
        } else if constexpr (std::is_same_v<C, SetCode>) {
          const int code = std::clamp(c.code, 0, static_cast<int>(board::AnalogInput::kMaxCode));
          vm_.input().set_code(code);
          volts_ = board::AnalogInput::code_to_volts(code);
          volts_given_ = false;
          input_code = static_cast<std::uint16_t>(code);
          said = "input code " + std::to_string(code) + "\n";
        } else if constexpr (std::is_same_v<C, SetSeries>) {
          vm_.input().set_series(c.points, board::InputUnit::kVolts);
          volts_ = c.points.empty() ? 0.0 : c.points.front().value;
          volts_given_ = false;
          said = "input series of " + std::to_string(c.points.size()) + " points\n";
        } else if constexpr (std::is_same_v<C, SetNoise>) {
          vm_.input().set_noise(board::AnalogInput::kBoardInput, std::max(0.0, c.lsb), c.seed);
          said = "noise " + number_text(c.lsb) + " LSB\n";
        } else if constexpr (std::is_same_v<C, SetFault>) {
          const bool window = c.on && c.seconds > 0;
          const double from = static_cast<double>(now_ps()) * 1e-12;
          if (window && vm_.fault_windows() >= kMaxFaultWindows) {
            ++fault_windows_dropped_;  // the run goes on without it
            said = std::string(board::to_string(c.fault)) + ": " +
                   std::to_string(kMaxFaultWindows) +
                   " fault windows stand already; this one is dropped\n";
            done = false;
          } else if (window && !board::picoseconds_from_seconds(from + c.seconds)) {
            // The board takes fault windows that end by kMaxVirtualSeconds.
            ++fault_windows_dropped_;
            char end[64];
            std::snprintf(end, sizeof end, "%.3f s, past %.0f s", from + c.seconds,
                          board::kMaxVirtualSeconds);
            said = std::string(board::to_string(c.fault)) + " on for " + number_text(c.seconds) +
                   " s dropped: the window would end at " + end +
                   ", the latest a fault window may end\n";
            done = false;
          } else if (window) {
            // On at once (seen even while paused), off after the window.
            vm_.set_fault(c.fault, true);
            vm_.schedule_fault(c.fault, from, from + c.seconds);
            said = std::string(board::to_string(c.fault)) + " on for " + number_text(c.seconds) +
                   " s\n";
          } else {
            vm_.set_fault(c.fault, c.on);
            said = std::string(board::to_string(c.fault)) + (c.on ? " on\n" : " off\n");
          }
        } else if constexpr (std::is_same_v<C, SetPin>) {
          const std::string name = pin_name(c.port, c.pin);
          const bool press = c.seconds != 0;  // NaN too: refused below
          const double from = static_cast<double>(now_ps()) * 1e-12;
          if (c.port < 'A' || c.port >= 'A' + board::Gpio::kPorts || c.pin < 0 ||
              c.pin >= board::Gpio::kPins) {
            said = name + ": no such pin on the board\n";
            done = false;
          } else if (press &&
                     !(c.seconds > 0 && board::picoseconds_from_seconds(from + c.seconds))) {
            ++presses_dropped_;
            said = name + " for " + number_text(c.seconds) +
                   " s dropped: a press lasts more than 0 s and lets go before the end of the "
                   "board's clock\n";
            done = false;
          } else if (press && vm_.pin_changes_to_come() >= kMaxPinChanges) {
            ++presses_dropped_;  // the run goes on without it
            said = name + ": " + std::to_string(kMaxPinChanges) +
                   " pin changes wait already; this press is dropped\n";
            done = false;
          } else {
            vm_.gpio().drive(c.port, c.pin, c.level);
            if (press) vm_.schedule_pin(c.port, c.pin, board::Drive::kFloat, from + c.seconds);
            const char* how = c.level == board::Drive::kHigh  ? "driven high"
                              : c.level == board::Drive::kLow ? "driven low"
                                                              : "let go";
            said = name + " " + how + (press ? " for " + number_text(c.seconds) + " s" : "") +
                   ": it reads " + (vm_.gpio().level(c.port, c.pin) ? "1" : "0") + "\n";
          }
        } else if constexpr (std::is_same_v<C, SetPace>) {
          pace(c.what);
          said = "speed " + pace_.text() + "\n";
        } else if constexpr (std::is_same_v<C, Reset>) {
          // The reset line: core and peripherals, and the panel, which hangs
          // on the same line, starts over; so does the record of passes, of
          // what the flash holds now (a debugger may have loaded it).
          const bool was_tracked = tracker_ != nullptr;
          follow_flash();
          board_.reset();
          startup_ = {};
          passes_.clear();
          restart_tracking();
          said = "reset: the firmware starts over at " +
                 board_.describe_address(board_.reg(board::Reg::kPc)) + "\n";
          if (was_tracked && !tracker_) said += untracked_why_ + "\n";
        } else if constexpr (std::is_same_v<C, TakeSnapshot>) {
          try {
            saved_ = std::make_unique<Saved>(Saved{
                board_.snapshot(), startup_, passes_,
                tracker_ ? tracker_->state() : board::PassTracker::State{}, startup_from_ps_});
            // The time the debugger's monitor time says: since the last reset.
            said = "snapshot taken at " + board::format_seconds(since_reset_ps()) + " s\n";
          } catch (const std::logic_error& e) {
            said = e.what();
            done = false;
          }
        } else if constexpr (std::is_same_v<C, RestoreSnapshot>) {
          if (!saved_) {
            said = "no snapshot taken yet (monitor snapshot)";
            done = false;
            return;
          }
          try {
            board_.restore(*saved_->board);
          } catch (const std::logic_error& e) {
            said = e.what();  // a new image was loaded since
            done = false;
            return;
          }
          startup_ = saved_->startup;
          passes_ = saved_->passes;
          if (tracker_) {
            tracker_->restore(saved_->tracker);
          } else {
            settled_ = vm_.picture();  // the panel as the snapshot left it
            unsettled_since_ps_.reset();
          }
          startup_from_ps_ = saved_->startup_from_ps;
          said = "restored the snapshot of " + board::format_seconds(since_reset_ps()) + " s\n";
        } else if constexpr (std::is_same_v<C, Breakpoint>) {
          done = c.add ? add_user_breakpoint(c.addr) : remove_user_breakpoint(c.addr);
        } else if constexpr (std::is_same_v<C, Watchpoint>) {
          done = c.add ? add_user_watchpoint(c.addr, c.len, c.kind)
                       : remove_user_watchpoint(c.addr, c.len, c.kind);
        } else if constexpr (std::is_same_v<C, Stop>) {
          // As q (the run ends) or Ctrl-C (interrupted) in the live view:
          // the run stops at once and says which.
          quit_ = quit_ || c.quit;
          stopping_ = true;
          board_.request_stop();
        }
      },
      command);
  if (input_code) {
    tell([&](Observer& o) { o.on_input(now_ps(), *input_code); });
    // A reading on its way now was sampled before: a run to the next
    // reading goes on to one sampled from now.
    if (pace_.chasing()) pace_.chase(next_sampled_pass());
  }
  if (output != nullptr) *output = said;
  return done;
}

// ---- Pacing

void RunController::pace(Pacing what) {
  switch (what) {
    case Pacing::kPause:
      if (!pace_.paused()) pace_.toggle_pause();
      break;
    case Pacing::kResume:
      if (pace_.paused()) pace_.toggle_pause();
      break;
    case Pacing::kTogglePause:
      pace_.toggle_pause();
      break;
    case Pacing::kFaster:
      pace_.faster();
      break;
    case Pacing::kSlower:
      pace_.slower();
      break;
    case Pacing::kRealTime:
      pace_.real_time();
      break;
    case Pacing::kUnpaced:
      pace_.unpaced();
      break;
    case Pacing::kNextReading:
      pace_.chase(next_sampled_pass());
      break;
  }
  restart_pace();
  tick_now();  // a pause holds, a new speed paces, from here
  tell([](Observer& o) { o.on_pace(); });
}

// Pace from here: after a change of speed, a pause or a stop, the wall
// clock to keep up with starts now. (The stops at the phases do not restart
// it, so a speed holds over a whole pass.)
void RunController::restart_pace() {
  origin_ = Clock::now();
  origin_ps_ = now_ps();
}

void RunController::tick_now() {
  if (!tick_) return;
  board_.scheduler().cancel(*tick_);
  board_.scheduler().schedule_in(*tick_, 0);
}

// A face on another thread sees the panel between the phases too, at about
// the rate a person can follow.
void RunController::publish_due() {
  if (const auto now = Clock::now(); now - published_at_ >= kPublishEvery) {
    published_at_ = now;
    publish();
  }
}

// A paced run's tick: the faces look (keys, a debugger waiting), a pause
// holds the run until it ends, and the wall clock is waited for at the
// speed chosen.
void RunController::on_tick() {
  tell([](Observer& o) { o.on_tick(); });
  if (pace_.paused()) {
    publish_due();  // the run as it stands while it waits
    while (pace_.paused() && !stopping_ && !stop_signalled() && !commands_.pending() &&
           !debugger_stop_) {
      if (pause_wait_) {
        pause_wait_(kPausedLook);
      } else {
        commands_.wait_for(kPausedLook);
      }
      tell([](Observer& o) { o.on_tick(); });
      frames_.retry();
    }
    restart_pace();
    if (pace_.paused()) {
      // Stopped for a command, a signal or the debugger: still paused
      // after it, the run comes back here a microsecond on (the stop is
      // taken before that).
      board_.scheduler().schedule_in(*tick_, board_.scheduler().cycles_for_ns(1000));
      return;
    }
  }
  const double factor = pace_.factor();
  if (factor > 0) {
    const double virtual_ns = static_cast<double>(now_ps() - origin_ps_) / 1000.0;
    const auto due = origin_ + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double, std::nano>(virtual_ns / factor));
    if (due > Clock::now()) std::this_thread::sleep_until(due);
  }
  // After the wait, so that a frame never shows the run ahead of the wall
  // clock.
  publish_due();
  const auto now = Clock::now();
  double next_ns = kUnpacedTickNs;
  if (factor > 0) {
    next_ns = std::max(1000.0, kTickNs * factor);
  } else if (now > ticked_at_ && now_ps() > ticked_ps_) {
    const double ran =
        static_cast<double>(now_ps() - ticked_ps_) / 1000.0 /
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - ticked_at_).count());
    next_ns = std::clamp(ran * kTickNs, kUnpacedTickNs, kUnpacedMaxTickNs);
  }
  ticked_at_ = now;
  ticked_ps_ = now_ps();
  board_.scheduler().schedule_in(
      *tick_, board_.scheduler().cycles_for_ns(static_cast<std::uint64_t>(next_ns)));
}

}  // namespace run
