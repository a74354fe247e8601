// The live view while the board runs: the keys (turned into run commands)
// and the drawing of the window, at the run's ticks and phases. The pace is
// the run controller's, as for every other face.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "board/voltmeter.h"
#include "frontend/cli/live_view.h"
#include "frontend/cli/terminal.h"
#include "frontend/run/run_controller.h"

namespace cli {

class LiveRun final : public run::Observer {
 public:
  LiveRun(run::RunController& run, LivePanel panel);

  // Takes the terminal and draws the first window.
  board::Status enter();
  void leave() { terminal_.leave(); }
  bool active() const { return terminal_.active(); }

  // run::Observer: keys and drawing at each tick, at once at a phase.
  void on_tick() override;
  void on_phase(int pass, int index, const std::string& name,
                const board::Picture& picture) override;
  void on_pace() override { redraw_ = true; }

 private:
  void take_keys();
  void draw();
  LiveStatus status() const;

  using Clock = std::chrono::steady_clock;
  run::RunController& run_;
  LivePanel panel_;
  RawTerminal terminal_;
  std::string keys_;
  bool redraw_ = false;          // draw at the next chance, changed or not
  bool clear_ = false;           // the window changed size: clear it first
  Clock::time_point looked_at_;  // keys and window, unpaced
  std::string shown_screen_;     // what the terminal shows, as last written
  std::optional<board::Picture> drawn_;
  Clock::time_point drawn_at_;
};

}  // namespace cli
