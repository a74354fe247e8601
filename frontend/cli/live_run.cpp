#include "frontend/cli/live_run.h"

#include <cstdio>
#include <vector>

#include "board/models/analog_input.h"
#include "board/pass_tracker.h"

namespace cli {

namespace {

// Unpaced, ticks come every virtual second, far more often than a person
// can see: the keys and the window are looked at this often.
constexpr auto kLookEvery = std::chrono::milliseconds(20);

}  // namespace

LiveRun::LiveRun(run::RunController& run, LivePanel panel) : run_(run), panel_(panel) {
  // Paused, the run waits for keys at the terminal; one that hangs up is
  // as SIGHUP, an interruption.
  run_.set_pause_wait([this](std::chrono::milliseconds most) {
    if (terminal_.active() && !terminal_.wait(static_cast<int>(most.count()))) {
      run_.apply(run::Stop{false});
    }
  });
}

board::Status LiveRun::enter() {
  if (board::Status entered = terminal_.enter(); !entered) return entered;
  redraw_ = true;
  draw();
  return board::ok();
}

void LiveRun::on_tick() {
  if (!terminal_.active()) return;
  const auto now = Clock::now();
  if (run_.pace().factor() <= 0 && !run_.pace().paused() && now - looked_at_ < kLookEvery) return;
  looked_at_ = now;
  take_keys();
  draw();
}

// The live view at a phase: the panel is drawn at once, without waiting
// for the next tick.
void LiveRun::on_phase(int /*pass*/, int /*index*/, const std::string& /*name*/,
                       const board::Picture& /*picture*/) {
  redraw_ = true;
  if (!terminal_.active()) return;
  looked_at_ = Clock::time_point{};
  run_.tick_now();
}

void LiveRun::take_keys() {
  if (RawTerminal::take_resized()) redraw_ = clear_ = true;
  keys_ += terminal_.read_available();
  for (Key k : cli::take_keys(keys_)) {
    redraw_ = true;
    switch (k) {
      case Key::kUp:
      case Key::kDown:
      case Key::kRight:
      case Key::kLeft: {
        const double step = k == Key::kUp      ? 0.1
                            : k == Key::kDown  ? -0.1
                            : k == Key::kRight ? 1.0
                                               : -1.0;
        run_.apply(run::SetVolts{run_.knob_volts() + step});
        break;
      }
      case Key::kQuit:
        run_.apply(run::Stop{true});
        break;
      case Key::kInterrupt:  // as SIGINT
        run_.apply(run::Stop{false});
        break;
      case Key::kPause:
        run_.apply(run::SetPace{run::Pacing::kTogglePause});
        break;
      case Key::kFaster:
        run_.apply(run::SetPace{run::Pacing::kFaster});
        break;
      case Key::kSlower:
        run_.apply(run::SetPace{run::Pacing::kSlower});
        break;
      case Key::kRealTime:
        run_.apply(run::SetPace{run::Pacing::kRealTime});
        break;
      case Key::kNextReading:
        run_.apply(run::SetPace{run::Pacing::kNextReading});
        break;
    }
  }
}

LiveStatus LiveRun::status() const {
  LiveStatus status;
  status.speed = run_.pace().text();
  status.time_ps = run_.now_ps();
  status.pass = run_.pass();
  status.phase = run_.phase_name();
  board::Voltmeter& vm = run_.voltmeter();
  const int code = vm.input().code(board::AnalogInput::kBoardInput, vm.board().scheduler().now());
  char input[64];
  if (run_.volts_given()) {
    std::snprintf(input, sizeof input, "%.2f V (code %d)", run_.input_volts(), code);
  } else {
    std::snprintf(input, sizeof input, "code %d (%.2f V)", code,
                  board::AnalogInput::code_to_volts(code));
  }
  status.input = input;
  status.reading = run_.last_reading();
  for (int n = 1; n <= 3; ++n) status.leds[static_cast<std::size_t>(n - 1)] = vm.led_lit(n);
  return status;
}

void LiveRun::draw() {
  const board::Picture picture = run_.voltmeter().picture();
  const auto now = Clock::now();
  if (!redraw_ && drawn_ && *drawn_ == picture &&
      now - drawn_at_ < std::chrono::milliseconds(100)) {
    return;
  }
  drawn_ = picture;
  drawn_at_ = now;
  int columns = 80, rows = 24;
  RawTerminal::size(columns, rows);

  const std::vector<std::string> lines = live_screen(picture, status(), panel_, columns, rows);
  // Each line placed and ended on its own: a line as wide as the window
  // leaves the cursor on its last character, which an erase would take.
  std::string screen = clear_ ? "\x1b[2J" : "";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    screen += "\x1b[" + std::to_string(i + 1) + ";1H" + lines[i];
    if (text_width(lines[i]) < columns) screen += "\x1b[K";
  }
  if (static_cast<int>(lines.size()) < rows) {
    screen += "\x1b[" + std::to_string(lines.size() + 1) + ";1H\x1b[J";
  }
  // Paused, the same screen again is not sent again.
  if (screen != shown_screen_) terminal_.show(screen);
  shown_screen_ = std::move(screen);
  redraw_ = clear_ = false;
}

}  // namespace cli
