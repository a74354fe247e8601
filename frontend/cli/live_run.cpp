#include "frontend/cli/live_run.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "board/pass_tracker.h"

namespace cli {

namespace {

constexpr std::uint64_t kTickNs = 20'000'000;  // paced: 50 ticks a second of wall clock
// Unpaced, the keys and the window are looked at this often, from a tick
// every virtual second.
constexpr auto kLookEvery = std::chrono::milliseconds(20);
constexpr double kUnpacedTickNs = 1e9;

}  // namespace

bool LiveRun::enter(std::string& error) {
  if (!terminal_.enter(error)) return false;
  restart_pace();
  redraw_ = true;
  draw();
  return true;
}

// Paced, a tick comes every 20 ms of wall clock at the speed chosen; it
// waits for the wall clock, takes the keys and redraws. Unpaced, one comes
// every second of virtual time (a pass costs the host a few milliseconds,
// so more would slow it), and looks at the keys and the screen only when
// 20 ms of wall clock have passed. Paused, the tick holds the run and
// waits for keys.
std::uint64_t LiveRun::tick() {
  if (!terminal_.active()) return 0;
  const auto now = Clock::now();
  const bool look = pace_.factor() > 0 || now - looked_at_ >= kLookEvery;
  if (look) {
    looked_at_ = now;
    take_keys();
    if (pace_.paused()) {
      while (pace_.paused() && !host_.stopping() && !RawTerminal::signalled() &&
             !host_.command_waiting()) {
        draw();
        // The terminal hung up: as SIGHUP, an interruption.
        if (!terminal_.wait(50)) host_.apply(run::Stop{false});
        take_keys();
      }
      restart_pace();
    }
  }
  const double factor = pace_.factor();
  if (factor > 0) {
    const double virtual_ns = static_cast<double>(host_.now_ps() - origin_ps_) / 1000.0;
    const auto due = origin_ + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double, std::nano>(virtual_ns / factor));
    if (due > Clock::now()) std::this_thread::sleep_until(due);
  }
  if (look) draw();
  const double next_ns =
      factor > 0 ? std::max(1000.0, static_cast<double>(kTickNs) * factor) : kUnpacedTickNs;
  return static_cast<std::uint64_t>(next_ns);
}

// Pace from here: after a change of speed or a pause, the wall clock to
// keep up with starts now. (The stops at the phases do not restart it, so
// a speed holds over a whole pass.)
void LiveRun::restart_pace() {
  origin_ = Clock::now();
  origin_ps_ = host_.now_ps();
}

void LiveRun::pace(run::Pacing what) {
  switch (what) {
    case run::Pacing::kPause:
      if (!pace_.paused()) pace_.toggle_pause();
      break;
    case run::Pacing::kResume:
      if (pace_.paused()) pace_.toggle_pause();
      break;
    case run::Pacing::kTogglePause:
      pace_.toggle_pause();
      break;
    case run::Pacing::kFaster:
      pace_.faster();
      break;
    case run::Pacing::kSlower:
      pace_.slower();
      break;
    case run::Pacing::kRealTime:
      pace_.real_time();
      break;
    case run::Pacing::kNextReading:
      pace_.chase(host_.next_sampled_pass());
      break;
  }
  restart_pace();
  redraw_ = true;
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
        host_.apply(run::SetVolts{host_.knob_volts() + step});
        // A reading on its way now was sampled before: the goal moves on.
        if (pace_.chasing()) pace_.chase(host_.next_sampled_pass());
        break;
      }
      case Key::kQuit:
        host_.apply(run::Stop{true});
        break;
      case Key::kInterrupt:  // as SIGINT
        host_.apply(run::Stop{false});
        break;
      case Key::kPause:
        host_.apply(run::Pace{run::Pacing::kTogglePause});
        break;
      case Key::kFaster:
        host_.apply(run::Pace{run::Pacing::kFaster});
        break;
      case Key::kSlower:
        host_.apply(run::Pace{run::Pacing::kSlower});
        break;
      case Key::kRealTime:
        host_.apply(run::Pace{run::Pacing::kRealTime});
        break;
      case Key::kNextReading:
        host_.apply(run::Pace{run::Pacing::kNextReading});
        break;
    }
    restart_pace();
  }
}

// The live view at a phase: the reading a chase waited for ends it, and the
// panel is drawn at once, without waiting for the next tick.
bool LiveRun::phase_shown(int pass, int index) {
  if (index == board::PassTracker::kPhasesPerPass && pace_.reading_shown(pass)) restart_pace();
  redraw_ = true;
  if (!terminal_.active()) return false;
  looked_at_ = Clock::time_point{};
  return true;
}

void LiveRun::draw() {
  const board::Picture picture = host_.picture();
  const auto now = Clock::now();
  if (!redraw_ && drawn_ && *drawn_ == picture &&
      now - drawn_at_ < std::chrono::milliseconds(100)) {
    return;
  }
  drawn_ = picture;
  drawn_at_ = now;
  int columns = 80, rows = 24;
  RawTerminal::size(columns, rows);

  LiveStatus status = host_.status();
  status.speed = pace_.text();
  const std::vector<std::string> lines = live_screen(picture, status, panel_, columns, rows);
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
  host_.drawn();
  // Paused, the same screen again is not sent again.
  if (screen != shown_screen_) terminal_.show(screen);
  shown_screen_ = std::move(screen);
  redraw_ = clear_ = false;
}

}  // namespace cli
