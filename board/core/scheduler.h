// Virtual time of the board and the one queue of future model events.
//
// Time is counted in core cycles at the current HCLK. Executed code moves it
// forward (add); models schedule what happens later (a SysTick underflow, the
// end of a conversion, the next bus event). The core clock may change while
// the board runs (the firmware switches from HSI to the PLL), so the scheduler
// also keeps the rate segments needed to turn cycles into seconds.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "board/core/time_units.h"

namespace board {

using Cycles = std::uint64_t;
inline constexpr Cycles kNever = std::numeric_limits<Cycles>::max();

// A future happening of one model. The model owns it; the scheduler only
// points at it while it is pending. At most one pending time per event.
class Event {
 public:
  explicit Event(std::function<void()> fire) : fire_(std::move(fire)) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  bool pending() const { return scheduler_ != nullptr; }
  Cycles when() const { return when_; }

  // A passive event is one no poll loop is taken to wait for (a fault
  // switching on or off). A poll is never fast-forwarded to it: a loop that
  // counts its polls must still run out after its count, not when the event
  // comes. It still fires at its own time, and a poll running then sees it.
  void set_passive(bool passive);
  bool passive() const { return passive_; }

 private:
  friend class Scheduler;
  // Earlier first; of two at one time, the one scheduled first.
  bool before(const Event& o) const { return when_ != o.when_ ? when_ < o.when_ : seq_ < o.seq_; }

  std::function<void()> fire_;
  class Scheduler* scheduler_ = nullptr;
  Cycles when_ = kNever;
  std::uint64_t seq_ = 0;
  std::size_t slot_ = 0;  // index in its heap while pending
  bool passive_ = false;
};

class Scheduler {
 public:
  explicit Scheduler(std::uint32_t hz = 8'000'000);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  Cycles now() const { return now_; }

  // Executed instructions: time moves on, nothing fires.
  void add(Cycles n) { now_ += n; }

  // (Re)schedule e at an absolute time; a time in the past means now.
  void schedule(Event& e, Cycles at);
  // A delay past the end of the counter means never.
  void schedule_in(Event& e, Cycles delay) {
    schedule(e, delay > kNever - now_ ? kNever : now_ + delay);
  }
  void cancel(Event& e);

  // Time of the earliest pending event, kNever when there is none.
  Cycles next_due() const { return next_due_; }
  // Time of the earliest pending event that is not passive, kNever if none.
  Cycles next_active_due() const { return active_.empty() ? kNever : active_.front()->when_; }
  std::size_t pending_count() const { return active_.size() + passive_.size(); }

  // Fire every event due at or before now, earliest first (ties in the order
  // they were scheduled). An event may schedule others, also due ones.
  void run_due();

  // Jump to t, firing each event on the way with now() at its own time.
  void advance_to(Cycles t);

  // Core clock rate. A change starts a new segment for seconds().
  std::uint32_t hz() const { return hz_; }
  void set_hz(std::uint32_t hz);

  // Virtual time in seconds at cycle count c (c at or after the last change).
  double seconds(Cycles c) const;
  double seconds() const { return seconds(now_); }
  // Nanoseconds, exact to the cycle, for timelines and traces.
  std::uint64_t nanoseconds(Cycles c) const;
  std::uint64_t nanoseconds() const { return nanoseconds(now_); }
  // Picoseconds: exact for any integer clock up to 1 THz over 200 days;
  // past 2^64 ps held at the top, never wrapped (the board stops sooner, at
  // kClockEndPs).
  std::uint64_t picoseconds(Cycles c) const;
  // Picoseconds of a number of cycles at the current clock, rounded down:
  // equal spans last equally long wherever they start.
  std::uint64_t span_ps(Cycles cycles) const;
  // The cycle from which the current clock has run.
  Cycles clock_since() const { return segment_start_; }
  // Cycles of the current clock that make up a duration (rounded up; at
  // most kNever).
  Cycles cycles_for_ns(std::uint64_t ns) const;
  // The first cycle, from now on, whose time is at or after ps picoseconds,
  // at the current clock: now() for a time already past, kNever for one the
  // counter does not reach. What is due at a time in picoseconds (a fault's
  // switch, a pin's drive) fires there, never a cycle late.
  Cycles first_cycle_at(std::uint64_t ps) const;

  // Time, clock and which events are pending when, for a snapshot of the
  // board. restore() cancels every event pending now and schedules again
  // those saved, with their times and order; the events must still exist.
  struct State {
    struct Pending {
      Event* event;
      Cycles when;
      std::uint64_t seq;
    };
    Cycles now = 0;
    std::uint64_t seq = 0;
    std::uint32_t hz = 0;
    Cycles segment_start = 0;
    std::uint64_t segment_ps = 0;
    std::vector<Pending> pending;
  };
  State save() const;
  void restore(const State& s);

 private:
  friend class Event;
  using Heap = std::vector<Event*>;
  Heap& heap_of(const Event& e) { return e.passive_ ? passive_ : active_; }
  void insert(Event& e);
  void remove(Event& e);
  void sift_up(Heap& h, std::size_t i);
  void sift_down(Heap& h, std::size_t i);
  void place(Heap& h, std::size_t i, Event* e) {
    h[i] = e;
    e->slot_ = i;
  }
  void recompute_next() {
    const Cycles a = active_.empty() ? kNever : active_.front()->when_;
    const Cycles p = passive_.empty() ? kNever : passive_.front()->when_;
    next_due_ = a < p ? a : p;
  }

  // Binary heaps, the passive events apart so that the next one a poll may
  // wait for is at hand: the models keep a handful pending, a scenario's
  // fault windows and checks may add many.
  Heap active_;
  Heap passive_;
  Cycles now_ = 0;
  Cycles next_due_ = kNever;
  std::uint64_t seq_ = 0;
  std::uint32_t hz_;
  Cycles segment_start_ = 0;      // cycle count when hz_ took effect
  std::uint64_t segment_ps_ = 0;  // picoseconds elapsed before that
};

}  // namespace board
