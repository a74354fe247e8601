// What any face may ask of a run (the live view's keys, the debugger's
// monitor, a test, the coming browser view), as one kind of value. A command
// from another thread is queued and taken at the run's next stop, in the
// order sent; the run is asked to stop at once so that it comes soon. The
// queue is bounded, and closed when the run ends: a command it cannot hold
// is dropped, and the sender told so.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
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
// A pin driven by hand from outside, from now on (kLow, kHigh, or kFloat:
// let go); for `seconds` > 0 only that long of virtual time, then let go
// (a press: kLow for a button to ground beside its pull-up). The release
// comes at its time whatever the pin is given in between.
struct SetPin {
  char port = 'A';  // 'A' to 'E'
  int pin = 0;      // 0 to 15
  board::Drive level = board::Drive::kFloat;
  double seconds = 0;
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

using Command = std::variant<SetVolts, SetCode, SetSeries, SetNoise, SetFault, SetPin, SetPace,
                             Reset, TakeSnapshot, RestoreSnapshot, Breakpoint, Watchpoint, Stop>;

// At most this many fault windows stand at once (to come or open), the
// command line's and the faces' together: each holds its switches on the
// board's clock until it closes.
inline constexpr std::size_t kMaxFaultWindows = 10'000;
// At most this many pin changes wait at once (--pin's, a scenario's and the
// faces' presses together): each holds its event on the board's clock until
// it fires.
inline constexpr std::size_t kMaxPinChanges = 10'000;

// Commands in the order sent, from any thread, as many as the queue holds.
class CommandQueue {
 public:
  // The faces send at a person's pace (a key, a click, a slider's steps: a
  // hundred a second at the most) and the run takes them at its next stop,
  // within a tick; so a handful wait at a time. A thousand leaves room for a
  // run that holds them longer (a debugger holding the core) while keeping
  // what a flood can queue, and the time the run takes to apply it, small.
  static constexpr std::size_t kCapacity = 1000;

  // wake: asks the run to stop at its next chance (Board::request_stop).
  explicit CommandQueue(std::function<void()> wake, std::size_t capacity = kCapacity)
      : wake_(std::move(wake)), capacity_(capacity) {}

  // False when the command is dropped: the queue is full, or closed (the
  // run has ended). Each one dropped is counted.
  [[nodiscard]] bool post(const Command& c) {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      if (closed_ || queue_.size() >= capacity_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      queue_.push_back(c);
      pending_.store(true, std::memory_order_release);
    }
    changed_.notify_all();
    if (wake_) wake_();
    return true;
  }
  // Waits until a command is sent or `most` has passed.
  void wait_for(std::chrono::milliseconds most) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, most, [this] { return !queue_.empty(); });
  }
  bool pending() const { return pending_.load(std::memory_order_acquire); }
  // The run's thread: the oldest command, if any.
  std::optional<Command> take_one() {
    const std::lock_guard<std::mutex> hold(lock_);
    if (queue_.empty()) return std::nullopt;
    std::optional<Command> c(std::move(queue_.front()));
    queue_.pop_front();
    pending_.store(!queue_.empty(), std::memory_order_release);
    return c;
  }
  // The run's thread: up to `most` of those sent so far, oldest first.
  std::vector<Command> take(std::size_t most) {
    std::vector<Command> taken;
    while (taken.size() < most) {
      std::optional<Command> c = take_one();
      if (!c) break;
      taken.push_back(std::move(*c));
    }
    return taken;
  }
  // The run has ended: what waits is dropped, and every post from now on.
  void close() {
    const std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
    dropped_.fetch_add(queue_.size(), std::memory_order_relaxed);
    queue_.clear();
    queue_.shrink_to_fit();
    pending_.store(false, std::memory_order_release);
  }
  std::size_t size() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return queue_.size();
  }
  std::size_t capacity() const { return capacity_; }
  // The commands dropped so far (refused, or left when the queue closed).
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  std::function<void()> wake_;
  const std::size_t capacity_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Command> queue_;
  bool closed_ = false;
  std::atomic<bool> pending_{false};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace run
