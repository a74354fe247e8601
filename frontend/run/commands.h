// What any face may ask of a run (the live view's keys, the debugger's
// monitor, a test, the coming browser view), as one kind of value. A command
// from another thread is queued and taken at the run's next stop, in the
// order sent; the run is asked to stop at once so that it comes soon.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <variant>
#include <vector>

#include "board/voltmeter.h"

namespace run {

struct SetVolts {
  double volts = 0;  // at the board's input, 0 to 25.3 V
};
struct SetCode {
  int code = 0;  // the converter's code, 0 to 4095
};
// A stepwise series of volts over virtual seconds (an input file's).
struct SetSeries {
  std::vector<board::InputPoint> points;
};
struct SetNoise {
  double lsb = 0;  // Gaussian, sigma in steps of the converter; 0: none
  std::uint64_t seed = 1;
};
struct SetFault {
  board::Fault fault{};
  bool on = false;
  double seconds = 0;  // on: > 0 for this long of virtual time from now, then off
};
// The live view's speed steps.
enum class Pacing {
  kPause,
  kResume,
  kTogglePause,
  kFaster,
  kSlower,
  kRealTime,
  kUnpaced,
  kNextReading
};
struct SetPace {
  Pacing what = Pacing::kResume;
};
struct Reset {};
struct TakeSnapshot {};
struct RestoreSnapshot {};
struct Breakpoint {
  std::uint32_t addr = 0;
  bool add = true;  // false: remove it
};
struct Watchpoint {
  std::uint32_t addr = 0;
  std::uint32_t len = 4;
  board::WatchKind kind = board::WatchKind::kWrite;
  bool add = true;  // false: remove it
};
struct Stop {
  bool quit = false;  // true: as q in the live view (the run ended, not interrupted)
};

using Command = std::variant<SetVolts, SetCode, SetSeries, SetNoise, SetFault, SetPace, Reset,
                             TakeSnapshot, RestoreSnapshot, Breakpoint, Watchpoint, Stop>;

// Commands in the order sent, from any thread.
class CommandQueue {
 public:
  // wake: asks the run to stop at its next chance (Board::request_stop).
  explicit CommandQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

  void post(const Command& c) {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      queue_.push_back(c);
      pending_.store(true, std::memory_order_release);
    }
    changed_.notify_all();
    if (wake_) wake_();
  }
  // Waits until a command is sent or `most` has passed.
  void wait_for(std::chrono::milliseconds most) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, most, [this] { return !queue_.empty(); });
  }
  bool pending() const { return pending_.load(std::memory_order_acquire); }
  // The run's thread: everything sent so far, oldest first.
  std::vector<Command> take() {
    const std::lock_guard<std::mutex> hold(lock_);
    std::vector<Command> taken(queue_.begin(), queue_.end());
    queue_.clear();
    pending_.store(false, std::memory_order_release);
    return taken;
  }

 private:
  std::function<void()> wake_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Command> queue_;
  std::atomic<bool> pending_{false};
};

}  // namespace run
