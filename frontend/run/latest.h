// The latest value of something the run shows (the panel, the status), for
// a reader on another thread. The run never waits for a reader: a publish
// that finds the reader holding the value keeps it and tries again at the
// next one, so a slow reader loses intermediate values only; the last one,
// published with publish_final, always arrives.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace run {

template <class T>
class Latest {
 public:
  // The run's thread. Never blocks.
  void publish(T value) {
    held_ = std::move(value);
    std::unique_lock<std::mutex> hold(lock_, std::try_to_lock);
    if (!hold.owns_lock()) return;  // the reader is copying: next time
    hand_over();
  }
  // The run's thread, while it waits (paused): a value held back because the
  // reader was copying goes over now. Never blocks.
  void retry() {
    if (!held_) return;
    std::unique_lock<std::mutex> hold(lock_, std::try_to_lock);
    if (hold.owns_lock()) hand_over();
  }
  // The run's thread, at its end: waits for the reader, if it is copying.
  void publish_final(T value) {
    held_ = std::move(value);
    hand_over_now();
  }
  // The run's thread, before it waits long (for the debugger): a value held
  // back goes over now, after the reader, if it is copying.
  void hand_over_now() {
    const std::lock_guard<std::mutex> hold(lock_);
    hand_over();
  }
  // Any thread: the value if one newer than `seen` was published since;
  // `seen` moves on to it.
  std::optional<T> take_newer(std::uint64_t& seen) const {
    const std::lock_guard<std::mutex> hold(lock_);
    if (!value_ || sequence_ == seen) return std::nullopt;
    seen = sequence_;
    return value_;
  }

 private:
  void hand_over() {
    if (!held_) return;
    value_ = std::move(held_);
    held_.reset();
    ++sequence_;
  }

  std::optional<T> held_;  // the run's own, not yet handed over
  mutable std::mutex lock_;
  std::optional<T> value_;
  std::uint64_t sequence_ = 0;
};

}  // namespace run
