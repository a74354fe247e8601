// A run driven from a second thread, as the browser view's network thread
// will: commands posted while the board runs unpaced are taken at its next
// stop, in the order sent, and the frames the run publishes reach the other
// thread without ever holding the run up; the last one always arrives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board/core/time_units.h"
#include "board/models/analog_input.h"
#include "board/voltmeter.h"
#include "frontend/run/commands.h"
#include "frontend/run/frame.h"
#include "frontend/run/run_controller.h"
#include "tests/support/reading.h"

namespace {

using Clock = std::chrono::steady_clock;

// The reading the panel shows for a voltage at the input, as the summary
// writes it ("3.299805 V").
std::string reading_for(double volts) {
  const std::string line = support::reading_line(board::AnalogInput::volts_to_code(volts));
  return line.substr(line.find(' ') + 1);  // without "VOL: "
}

// What a frame says of where the run is, for a failure's message.
std::string describe(const std::optional<run::Frame>& f) {
  if (!f) return "no frame at all";
  char ps[32];
  std::snprintf(ps, sizeof ps, "%.6f s", static_cast<double>(f->ps) / 1e12);
  std::string s = std::string("pass ") + std::to_string(f->pass) + " (" + f->phase + ") at " + ps +
                  ", reading '" + f->reading + "', input " + std::to_string(f->volts) + " V, " +
                  f->speed;
  if (f->finished) s += ", ended '" + f->ended + "'";
  return s;
}

// The run's frames as a second thread sees them, the newest each time. A
// wait ends at the frame awaited, or as soon as that can no longer come:
// at a frame past which it cannot (the run went on beyond where it had to
// show), at the end of the run, or after far longer than the few passes a
// wait needs. Each failure says what was seen.
class FrameWatch {
 public:
  using Test = std::function<bool(const run::Frame&)>;
  static constexpr auto kCeiling = std::chrono::seconds(20);

  explicit FrameWatch(run::RunController& controller) : controller_(controller) {}

  ::testing::AssertionResult wait_for(const Test& done, const Test& past = {}) {
    const auto deadline = Clock::now() + kCeiling;
    while (Clock::now() < deadline) {
      if (std::optional<run::Frame> f = controller_.frames().take_newer(sequence_)) {
        last_ = f;
        if (done(*f)) return ::testing::AssertionSuccess();
        if (f->finished) {
          return ::testing::AssertionFailure() << "the run ended first: " << describe(f);
        }
        if (past && past(*f)) {
          return ::testing::AssertionFailure() << "it can no longer come: " << describe(f);
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return ::testing::AssertionFailure()
           << "not in " << kCeiling.count() << " s; the last frame: " << describe(last_);
  }
  const std::optional<run::Frame>& last() const { return last_; }

 private:
  run::RunController& controller_;
  std::uint64_t sequence_ = 0;
  std::optional<run::Frame> last_;
};

TEST(RunCommands, ASecondThreadDrivesAnUnpacedRunInTheOrderSent) {
  board::Voltmeter vm;
  ASSERT_TRUE(vm.board().load_elf(LARKSPUR_ELF).ok());
  run::RunController::Settings settings;
  settings.passes = 100'000;  // far longer than the test: only the Stop ends it
  run::RunController controller(vm, settings);

  const std::vector<double> volts = {3.3, 9.9, 20.2, 0.5};
  std::vector<std::string> seen;  // the reading each input came to show
  std::optional<run::Frame> last;
  std::thread driver([&] {
    FrameWatch watch(controller);
    for (double v : volts) {
      EXPECT_TRUE(controller.commands().post(run::SetVolts{v}));
      const std::string want = reading_for(v);
      // The first frame with the new input follows the stop that took it,
      // in some pass P; the pass after P samples only the new input, so
      // from pass P + 2 on the reading shown is its.
      int taken_in = -1;
      const auto past = [&](const run::Frame& f) {
        if (taken_in < 0 && std::fabs(f.volts - v) < 1e-9) taken_in = f.pass;
        return taken_in >= 0 && f.pass >= taken_in + 2;
      };
      const ::testing::AssertionResult shown =
          watch.wait_for([&](const run::Frame& f) { return f.reading == want; }, past);
      EXPECT_TRUE(shown) << "waiting for " << v << " V to read " << want;
      if (!shown) break;
      seen.push_back(want);
    }
    EXPECT_TRUE(controller.commands().post(run::Stop{true}));
    EXPECT_TRUE(watch.wait_for([](const run::Frame& f) { return f.finished; }));
    last = watch.last();
  });
  const run::RunController::Advance how = controller.run();
  controller.finish();
  driver.join();

  EXPECT_EQ(how, run::RunController::Advance::kDone);
  EXPECT_EQ(controller.ended_why(), "quit");
  std::vector<std::string> expected;
  for (double v : volts) expected.push_back(reading_for(v));
  EXPECT_EQ(seen, expected);
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->finished) << "the last frame never arrived";
  EXPECT_EQ(last->ended, "quit");
  EXPECT_EQ(last->reading, expected.back());
}

}  // namespace

// Pacing is the run's, not the live view's: a paused run holds virtual time
// still whoever paused it, "next reading" runs to the reading of a pass
// sampled from now on and pauses again, and real time goes on from there.
TEST(RunCommands, ASecondThreadPacesThePausedRun) {
  board::Voltmeter vm;
  ASSERT_TRUE(vm.board().load_elf(LARKSPUR_ELF).ok());
  run::RunController::Settings settings;
  settings.passes = 100'000;
  settings.paced = true;
  run::RunController controller(vm, settings);
  controller.apply(run::SetCode{2048});  // 12.65 V
  controller.start_paused();

  std::optional<run::Frame> reading_frame, still_frame, running_frame, last;
  std::thread driver([&] {
    FrameWatch watch(controller);
    const auto wait_for = [&](const FrameWatch::Test& done,
                              const FrameWatch::Test& past = {}) -> std::optional<run::Frame> {
      const ::testing::AssertionResult got = watch.wait_for(done, past);
      EXPECT_TRUE(got);
      last = watch.last();
      return got ? last : std::nullopt;
    };
    EXPECT_TRUE(controller.commands().post(run::SetPace{run::Pacing::kNextReading}));
    // The reading of the first pass: past it, none will come.
    reading_frame = wait_for([](const run::Frame& f) { return !f.reading.empty(); },
                             [](const run::Frame& f) { return f.pass >= 2; });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Any command shows where the run is.
    EXPECT_TRUE(controller.commands().post(run::SetNoise{0, 1}));
    still_frame = wait_for([](const run::Frame&) { return true; });
    EXPECT_TRUE(controller.commands().post(run::SetPace{run::Pacing::kRealTime}));
    const std::uint64_t from = still_frame ? still_frame->ps : 0;
    running_frame = wait_for([&](const run::Frame& f) { return f.ps > from + 100'000'000'000; });
    EXPECT_TRUE(controller.commands().post(run::Stop{true}));
    wait_for([](const run::Frame& f) { return f.finished; });
  });
  const auto started = Clock::now();
  const run::RunController::Advance how = controller.run();
  controller.finish();
  const double wall_s = std::chrono::duration<double>(Clock::now() - started).count();
  driver.join();

  EXPECT_EQ(how, run::RunController::Advance::kDone);
  ASSERT_TRUE(reading_frame.has_value()) << "no reading came while running to it";
  EXPECT_EQ(reading_frame->pass, 1);
  EXPECT_EQ(reading_frame->reading, reading_for(12.65));
  ASSERT_TRUE(still_frame.has_value());
  // Paused again after the reading: 300 ms of wall clock, under a
  // millisecond of virtual time (at real time it would be 300 ms).
  EXPECT_LT(still_frame->ps - reading_frame->ps, 1'000'000'000u);
  ASSERT_TRUE(running_frame.has_value()) << "real time never moved the run on";
  // A tenth of a virtual second at real time took about as long: not
  // unpaced (which would have been far quicker than the wall clock).
  EXPECT_GT(wall_s, 0.1 + 0.3);
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->finished);
  EXPECT_EQ(last->ended, "quit");
}

// What an observer hears of a run of two passes, in order: each pass's
// four phases, its reading just before the fourth, the pass's end after it,
// and the end of the run; a fault window's two edges; every transaction on
// the bus counted in the run's record; the panel's changes as frames.
TEST(RunCommands, ObserversHearPhasesReadingsAndPassesInOrder) {
  struct Log final : run::Observer {
    std::vector<std::string> events;
    std::uint64_t transactions = 0;
    void on_transaction(const board::I2cTransaction& /*t*/) override { ++transactions; }
    void on_phase(int pass, int index, const std::string& name,
                  const board::Picture& /*picture*/) override {
      events.push_back("phase " + std::to_string(pass) + "." + std::to_string(index) + " " + name);
    }
    void on_reading(const run::Reading& r) override {
      events.push_back("reading " + std::to_string(r.pass) + " " + r.value);
    }
    void on_pass_ended(int pass) override { events.push_back("end " + std::to_string(pass)); }
    void on_finished(const std::string& why) override {
      events.push_back("finished '" + why + "'");
    }
    void on_fault(board::Fault f, bool on) override {
      faults.push_back(std::string(board::to_string(f)) + (on ? " on" : " off"));
    }
    void on_frame(const run::Frame& f) override { frames.push_back(f); }
    std::vector<std::string> faults;
    std::vector<run::Frame> frames;
  } log;
  board::Voltmeter vm;
  ASSERT_TRUE(vm.board().load_elf(LARKSPUR_ELF).ok());
  run::RunController::Settings settings;
  settings.passes = 2;
  run::RunController controller(vm, settings);
  controller.add_observer(&log);
  controller.apply(run::SetVolts{3.3});
  // The firmware draws its readings all the same: the window only has to
  // open and close.
  vm.schedule_fault(board::Fault::kPanelNackData, 300.0, 301.0);
  EXPECT_EQ(controller.run(), run::RunController::Advance::kDone);
  controller.finish();

  const std::string r = reading_for(3.3);
  const std::vector<std::string> expected = {
      "phase 1.1 dark",    "phase 1.2 title", "phase 1.3 label",   "reading 1 " + r,
      "phase 1.4 reading", "end 1",           "phase 2.1 dark",    "phase 2.2 title",
      "phase 2.3 label",   "reading 2 " + r,  "phase 2.4 reading", "end 2",
      "finished ''"};
  EXPECT_EQ(log.events, expected);
  EXPECT_EQ(log.faults, (std::vector<std::string>{"panel-nack-data on", "panel-nack-data off"}));
  // A frame for each phase's new panel at least (the dark, the title, the
  // label and the reading screens of two passes), and the last shows the
  // reading.
  ASSERT_GE(log.frames.size(), 8u);
  EXPECT_EQ(log.frames.back().reading, r);
  std::uint64_t recorded = controller.startup().transactions;
  for (const run::Stretch& s : controller.passes()) recorded += s.transactions;
  EXPECT_EQ(log.transactions, recorded);
  EXPECT_GT(log.transactions, 0u);
  std::uint64_t seq = 0;
  const std::optional<run::Frame> f = controller.frames().take_newer(seq);
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->finished);
  EXPECT_EQ(f->ended, "");
  EXPECT_EQ(f->pass, 2);
}

// A breakpoint set by command stops the run there and observers hear why;
// removed, the run goes on past it.
TEST(RunCommands, ABreakpointByCommandHaltsTheRunAndSaysWhere) {
  struct Halts final : run::Observer {
    std::vector<std::string> why;
    void on_halted(const std::string& w) override { why.push_back(w); }
  } halts;
  board::Voltmeter vm;
  ASSERT_TRUE(vm.board().load_elf(LARKSPUR_ELF).ok());
  run::RunController::Settings settings;
  settings.passes = 1;
  run::RunController controller(vm, settings);
  controller.add_observer(&halts);
  const board::ElfSymbol* average = vm.board().symbol("Get_Adc_Average");
  ASSERT_NE(average, nullptr);
  ASSERT_TRUE(controller.apply(run::Breakpoint{average->address(), true}));

  run::RunController::Advance a = run::RunController::Advance::kRunning;
  for (int i = 0; i < 100 && a == run::RunController::Advance::kRunning; ++i) {
    a = controller.advance();
  }
  ASSERT_EQ(a, run::RunController::Advance::kUserBreak);
  EXPECT_EQ(vm.board().reg(board::Reg::kPc), average->address());
  char where[64];
  std::snprintf(where, sizeof where, "breakpoint at Get_Adc_Average (0x%08X)", average->address());
  EXPECT_EQ(halts.why, std::vector<std::string>{where});

  ASSERT_TRUE(controller.apply(run::Breakpoint{average->address(), false}));
  EXPECT_EQ(controller.run(), run::RunController::Advance::kDone);
  EXPECT_EQ(halts.why.size(), 1u);
  EXPECT_EQ(controller.passes().size(), 1u);
}

namespace {

// Each code a command set, in the order the run took them.
struct Inputs final : run::Observer {
  std::vector<std::uint16_t> codes;
  std::function<void()> on_first;  // when the first is taken
  void on_input(std::uint64_t /*ps*/, std::uint16_t code) override {
    codes.push_back(code);
    if (codes.size() == 1 && on_first) on_first();
  }
};

}  // namespace

// A full queue is taken a few commands at each stop of the run, in the
// order sent, until all are; the run goes on in between.
TEST(RunCommands, AFullQueueIsTakenAFewAtEachStopInOrder) {
  board::Voltmeter vm;
  ASSERT_TRUE(vm.board().load_elf(LARKSPUR_ELF).ok());
  run::RunController::Settings settings;
  settings.passes = 100'000;
  run::RunController controller(vm, settings);
  Inputs inputs;
  controller.add_observer(&inputs);
  const auto capacity = static_cast<std::uint16_t>(run::CommandQueue::kCapacity);
  for (std::uint16_t code = 0; code < capacity; ++code) {
    ASSERT_TRUE(controller.commands().post(run::SetCode{code}));
  }
  EXPECT_FALSE(controller.commands().post(run::SetCode{4000}));  // one too many
  EXPECT_EQ(controller.commands().dropped(), 1u);

  EXPECT_EQ(controller.advance(), run::RunController::Advance::kRunning);
  EXPECT_GT(inputs.codes.size(), 0u);
  EXPECT_LT(inputs.codes.size(), capacity / 4u) << "one stop took most of the queue";
  int advances = 1;
  while (controller.commands().pending() && advances < capacity) {
    EXPECT_EQ(controller.advance(), run::RunController::Advance::kRunning);
    ++advances;
  }
  std::vector<std::uint16_t> expected(capacity);
  for (std::uint16_t code = 0; code < capacity; ++code) expected[code] = code;
  EXPECT_EQ(inputs.codes, expected);
  EXPECT_GT(advances, 4);
  EXPECT_TRUE(controller.commands().post(run::SetCode{2048}));  // room again
}

// A stop signal while the queue is full ends the run at once: no command
// is taken after it, whatever waits, and the run says it was interrupted.
TEST(RunCommands, AStopSignalIsAnsweredWhateverIsQueued) {
  board::Voltmeter vm;
  ASSERT_TRUE(vm.board().load_elf(LARKSPUR_ELF).ok());
  std::atomic<bool> signalled{false};
  run::RunController::Settings settings;
  settings.passes = 100'000;
  settings.stop_signal = &signalled;
  run::RunController controller(vm, settings);
  Inputs inputs;
  // As the program's handler of SIGINT does, while the first command is taken.
  inputs.on_first = [&] {
    signalled = true;
    vm.board().request_stop();
  };
  controller.add_observer(&inputs);
  std::size_t posted = 0;
  while (controller.commands().post(run::Reset{}) && controller.commands().post(run::SetCode{7})) {
    posted += 2;
  }
  ASSERT_GE(posted, run::CommandQueue::kCapacity - 1);

  EXPECT_EQ(controller.run(), run::RunController::Advance::kInterrupted);
  controller.finish();
  EXPECT_EQ(controller.ended_why(), "interrupted");
  EXPECT_EQ(inputs.codes, std::vector<std::uint16_t>{7});
  // Ended, the run takes no more: what waited is dropped.
  EXPECT_EQ(controller.commands().size(), 0u);
  EXPECT_FALSE(controller.commands().post(run::SetCode{8}));
}

// A run that has ended refuses every command: nothing waits for a run that
// will never take it.
TEST(RunCommands, AnEndedRunTakesNoCommands) {
  board::Voltmeter vm;
  ASSERT_TRUE(vm.board().load_elf(LARKSPUR_ELF).ok());
  run::RunController::Settings settings;
  settings.until_ps = board::kPsPerSecond / 2;
  run::RunController controller(vm, settings);
  EXPECT_EQ(controller.run(), run::RunController::Advance::kDone);
  controller.finish();
  const std::uint64_t before = controller.commands().dropped();
  for (int i = 0; i < 100'000; ++i) ASSERT_FALSE(controller.commands().post(run::Reset{}));
  EXPECT_EQ(controller.commands().size(), 0u);
  EXPECT_FALSE(controller.commands().pending());
  EXPECT_EQ(controller.commands().dropped(), before + 100'000u);
}

// The windows a face adds and those given before the run (--fault) share
// one limit on what stands at once: one beyond is dropped, counted in the
// frame, and the run goes on; once a window closes there is room again.
TEST(RunCommands, FaultWindowsFromAFaceShareTheLimitWithTheCommandLine) {
  board::Voltmeter vm;
  ASSERT_TRUE(vm.board().load_elf(LARKSPUR_ELF).ok());
  for (std::size_t i = 0; i + 1 < run::kMaxFaultWindows; ++i) {
    vm.schedule_fault(board::Fault::kPanelNackData, 1000.0, 1001.0);
  }
  run::RunController::Settings settings;
  settings.until_ps = 3 * board::kPsPerSecond;
  run::RunController controller(vm, settings);
  const run::SetFault window{board::Fault::kSdaLow, true, 1.0};
  std::string said;
  EXPECT_TRUE(controller.apply(window, &said)) << said;
  EXPECT_FALSE(controller.apply(window, &said));
  EXPECT_EQ(said, "sda-low: 10000 fault windows stand already; this one is dropped\n");
  EXPECT_FALSE(controller.apply(window));
  EXPECT_EQ(controller.frame().fault_windows_dropped, 2u);
  // Switched on and off by hand, a fault holds no window.
  EXPECT_TRUE(controller.apply(run::SetFault{board::Fault::kSclLow, true, 0}));
  EXPECT_TRUE(controller.apply(run::SetFault{board::Fault::kSclLow, false, 0}));
  EXPECT_EQ(vm.fault_windows(), run::kMaxFaultWindows);

  EXPECT_EQ(controller.run(), run::RunController::Advance::kDone);  // past the window's end
  EXPECT_EQ(vm.fault_windows(), run::kMaxFaultWindows - 1);
  EXPECT_TRUE(controller.apply(window, &said)) << said;
  EXPECT_EQ(controller.frame().fault_windows_dropped, 2u);
}

// A press from a face (a pin driven for some seconds): low at once, in the
// frame as driven by hand, and let go that long after it on the board's
// clock and not a cycle before (before the run the core is on the 8 MHz
// HSI: pressed at 1 s, cycle 8,000,000, for 0.5 s, it is let go at cycle
// 12,000,000). PC13 stays as it was: the press is of its own pin.
TEST(RunCommands, APressDrivesItsPinLowForItsTimeThenLetsGo) {
  board::Voltmeter vm;
  ASSERT_TRUE(vm.board().load_elf(LARKSPUR_ELF).ok());
  run::RunController::Settings settings;
  settings.until_ps = 2 * board::kPsPerSecond;
  run::RunController controller(vm, settings);
  board::Scheduler& s = vm.board().scheduler();
  ASSERT_EQ(s.hz(), 8'000'000u);
  s.advance_to(8'000'000);
  std::string said;
  EXPECT_TRUE(controller.apply(run::SetPin{'C', 13, board::Drive::kHigh}, &said)) << said;
  EXPECT_TRUE(controller.apply(run::SetPin{'A', 0, board::Drive::kLow, 0.5}, &said)) << said;
  EXPECT_EQ(said, "PA0 driven low for 0.5 s: it reads 0\n");
  const run::Frame held = controller.frame();
  EXPECT_EQ(held.hand_low[0], 0x0001u);   // port A, pin 0
  EXPECT_EQ(held.hand_high[2], 0x2000u);  // port C, pin 13
  EXPECT_EQ(held.idr[2] & 0x2000u, 0x2000u);
  s.advance_to(11'999'999);
  EXPECT_EQ(vm.gpio().driven('A', 0), board::Drive::kLow);
  s.advance_to(12'000'000);
  EXPECT_EQ(vm.gpio().driven('A', 0), board::Drive::kFloat);
  EXPECT_EQ(vm.gpio().driven('C', 13), board::Drive::kHigh);
  EXPECT_EQ(controller.frame().hand_low[0], 0u);
}

// What a press cannot be is refused with its reason and counted in the
// frame, the run going on without it: a time that is not more than 0 s, a
// release past the board's clock, and one beyond the pin changes that may
// wait at once (--pin's and a scenario's among them). A drive with no time
// holds nothing and is still taken.
TEST(RunCommands, APressThatCannotBeIsRefusedAndCounted) {
  board::Voltmeter vm;
  ASSERT_TRUE(vm.board().load_elf(LARKSPUR_ELF).ok());
  run::RunController::Settings settings;
  settings.until_ps = board::kPsPerSecond;
  run::RunController controller(vm, settings);
  std::string said;
  const struct {
    double seconds;
    const char* said;
  } bad[] = {
      {-1,
       "PB5 for -1 s dropped: a press lasts more than 0 s and lets go before the end of the "
       "board's clock\n"},
      {std::nan(""),
       "PB5 for nan s dropped: a press lasts more than 0 s and lets go before the "
       "end of the board's clock\n"},
      {2e7,
       "PB5 for 2e+07 s dropped: a press lasts more than 0 s and lets go before the end "
       "of the board's clock\n"},
  };
  for (const auto& k : bad) {
    EXPECT_FALSE(controller.apply(run::SetPin{'B', 5, board::Drive::kLow, k.seconds}, &said));
    EXPECT_EQ(said, k.said);
    EXPECT_EQ(vm.gpio().driven('B', 5), board::Drive::kFloat);
  }
  EXPECT_EQ(controller.frame().presses_dropped, 3u);
  for (std::size_t i = 0; i + 1 < run::kMaxPinChanges; ++i)
    vm.schedule_pin('B', 6, board::Drive::kHigh, 100.0);
  EXPECT_TRUE(controller.apply(run::SetPin{'B', 5, board::Drive::kLow, 1.0}, &said)) << said;
  EXPECT_FALSE(controller.apply(run::SetPin{'B', 7, board::Drive::kLow, 1.0}, &said));
  EXPECT_EQ(said, "PB7: 10000 pin changes wait already; this press is dropped\n");
  EXPECT_EQ(vm.gpio().driven('B', 7), board::Drive::kFloat);
  EXPECT_EQ(controller.frame().presses_dropped, 4u);
  EXPECT_TRUE(controller.apply(run::SetPin{'B', 7, board::Drive::kLow}, &said)) << said;
  EXPECT_EQ(vm.gpio().driven('B', 7), board::Drive::kLow);
}

// The debugger may set a breakpoint on every halfword code can run from
// (256 KiB of flash, its alias at 0, 48 KiB of RAM: 286,720 halfwords) and
// no more: beyond, a new one is refused (gdb hears an error), one already
// set is still taken, and one taken out leaves room. However many are set,
// those on the code stop the run, and cleared they leave it running.
TEST(RunCommands, TheDebuggersBreakpointsAreBounded) {
  constexpr std::uint32_t kBound = 286'720;
  constexpr std::uint32_t kNowhere = 0x6000'0000;  // no code runs there
  board::Voltmeter vm;
  ASSERT_TRUE(vm.board().load_elf(LARKSPUR_ELF).ok());
  run::RunController::Settings settings;
  settings.passes = 1;
  run::RunController controller(vm, settings);
  const board::ElfSymbol* average = vm.board().symbol("Get_Adc_Average");
  ASSERT_NE(average, nullptr);
  std::uint32_t taken = 0;
  for (std::uint32_t i = 0; i < kBound - 1; ++i) {
    taken += controller.add_user_breakpoint(kNowhere + 2 * i) ? 1 : 0;
  }
  EXPECT_EQ(taken, kBound - 1);
  ASSERT_TRUE(controller.add_user_breakpoint(average->address()));
  EXPECT_FALSE(controller.add_user_breakpoint(kNowhere + 2 * kBound));
  EXPECT_TRUE(controller.add_user_breakpoint(kNowhere));  // set already
  EXPECT_TRUE(controller.remove_user_breakpoint(kNowhere));
  EXPECT_TRUE(controller.add_user_breakpoint(kNowhere + 2 * kBound));

  run::RunController::Advance a = run::RunController::Advance::kRunning;
  for (int i = 0; i < 100 && a == run::RunController::Advance::kRunning; ++i) {
    a = controller.advance();
  }
  ASSERT_EQ(a, run::RunController::Advance::kUserBreak);
  EXPECT_EQ(vm.board().reg(board::Reg::kPc), average->address());
  controller.clear_user_breakpoints();
  EXPECT_EQ(controller.run(), run::RunController::Advance::kDone);
  EXPECT_EQ(controller.passes().size(), 1u);
}
