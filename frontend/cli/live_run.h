// The live view while the board runs: the keys (turned into run commands),
// the pace at the speed chosen, and the drawing of the window. The session
// gives it the run's state through Host and schedules its ticks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "board/voltmeter.h"
#include "frontend/cli/live_view.h"
#include "frontend/cli/terminal.h"
#include "frontend/run/commands.h"

namespace cli {

class LiveRun {
 public:
  // What the live view needs of the run.
  class Host {
   public:
    virtual ~Host() = default;
    virtual bool apply(const run::Command& command, std::string* output = nullptr) = 0;
    // The status line without the speed; the panel now.
    virtual LiveStatus status() const = 0;
    virtual board::Picture picture() const = 0;
    virtual std::uint64_t now_ps() const = 0;
    // Where an arrow key turns the knob from, in volts.
    virtual double knob_volts() const = 0;
    // The first pass whose sampling begins from now on.
    virtual int next_sampled_pass() const = 0;
    // The run is stopping (q, Ctrl-C, a hang-up, a stop command).
    virtual bool stopping() const = 0;
    // A command from another thread waits: a pause lets the run take it.
    virtual bool command_waiting() const = 0;
    // The window was drawn: what it shows, for other faces.
    virtual void drawn() = 0;
  };

  LiveRun(Host& host, LivePanel panel) : host_(host), panel_(panel) {}

  // Takes the terminal and draws the first window. False with a reason.
  bool enter(std::string& error);
  void leave() { terminal_.leave(); }
  bool active() const { return terminal_.active(); }

  // A tick: waits for the wall clock at the speed chosen (or, paused, for
  // keys), takes the keys and redraws. The virtual nanoseconds to the next.
  std::uint64_t tick();
  // The panel showed phase `index` of pass `pass`: draw at once. True when
  // the next tick should come now.
  bool phase_shown(int pass, int index);
  // A speed step, from a key or another face.
  void pace(run::Pacing what);

 private:
  void take_keys();
  void restart_pace();
  void draw();

  using Clock = std::chrono::steady_clock;
  Host& host_;
  LivePanel panel_;
  RawTerminal terminal_;
  std::string keys_;
  Pace pace_;
  bool redraw_ = false;          // draw at the next chance, changed or not
  bool clear_ = false;           // the window changed size: clear it first
  Clock::time_point looked_at_;  // keys and window, unpaced
  Clock::time_point origin_;     // where the pace was last set: the wall clock
  std::uint64_t origin_ps_ = 0;  // and virtual time
  std::string shown_screen_;     // what the terminal shows, as last written
  std::optional<board::Picture> drawn_;
  Clock::time_point drawn_at_;
};

}  // namespace cli
