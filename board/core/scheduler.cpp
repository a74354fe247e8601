#include "board/core/scheduler.h"

#include <algorithm>

namespace board {

Event::~Event() {
  if (scheduler_ != nullptr) scheduler_->remove(*this);
}

Scheduler::Scheduler(std::uint32_t hz) : hz_(hz) {}

Scheduler::~Scheduler() {
  for (Event* e : queue_) e->scheduler_ = nullptr;
}

void Scheduler::schedule(Event& e, Cycles at) {
  if (e.scheduler_ != nullptr) remove(e);
  e.when_ = std::max(at, now_);
  e.seq_ = seq_++;
  e.scheduler_ = this;
  queue_.push_back(&e);
  if (e.when_ < next_due_) next_due_ = e.when_;
}

void Scheduler::cancel(Event& e) {
  if (e.scheduler_ == this) remove(e);
}

void Scheduler::remove(Event& e) {
  auto it = std::find(queue_.begin(), queue_.end(), &e);
  if (it != queue_.end()) queue_.erase(it);
  e.scheduler_ = nullptr;
  e.when_ = kNever;
  recompute_next();
}

void Scheduler::recompute_next() {
  next_due_ = kNever;
  for (const Event* e : queue_) next_due_ = std::min(next_due_, e->when_);
}

Cycles Scheduler::next_active_due() const {
  Cycles t = kNever;
  for (const Event* e : queue_) {
    if (!e->passive_) t = std::min(t, e->when_);
  }
  return t;
}

void Scheduler::run_due() {
  while (next_due_ <= now_) {
    // Earliest first; among equal times the one scheduled first.
    Event* first = nullptr;
    for (Event* e : queue_) {
      if (first == nullptr || e->when_ < first->when_ ||
          (e->when_ == first->when_ && e->seq_ < first->seq_)) {
        first = e;
      }
    }
    remove(*first);
    first->fire_();
  }
}

void Scheduler::advance_to(Cycles t) {
  while (next_due_ <= t) {
    if (next_due_ > now_) now_ = next_due_;
    run_due();
  }
  if (t > now_) now_ = t;
}

Scheduler::State Scheduler::save() const {
  State s{now_, seq_, hz_, segment_start_, segment_ps_, {}};
  for (const Event* e : queue_) s.pending.push_back({const_cast<Event*>(e), e->when_, e->seq_});
  return s;
}

void Scheduler::restore(const State& s) {
  for (Event* e : queue_) {
    e->scheduler_ = nullptr;
    e->when_ = kNever;
  }
  queue_.clear();
  now_ = s.now;
  seq_ = s.seq;
  hz_ = s.hz;
  segment_start_ = s.segment_start;
  segment_ps_ = s.segment_ps;
  for (const State::Pending& p : s.pending) {
    p.event->scheduler_ = this;
    p.event->when_ = p.when;
    p.event->seq_ = p.seq;
    queue_.push_back(p.event);
  }
  recompute_next();
}

std::uint64_t Scheduler::picoseconds(Cycles c) const {
  const unsigned __int128 span = c - segment_start_;
  return segment_ps_ + static_cast<std::uint64_t>(span * kPsPerSecond / hz_);
}

void Scheduler::set_hz(std::uint32_t hz) {
  if (hz == hz_) return;
  segment_ps_ = picoseconds(now_);
  segment_start_ = now_;
  hz_ = hz;
}

double Scheduler::seconds(Cycles c) const {
  return static_cast<double>(picoseconds(c)) * 1e-12;
}

std::uint64_t Scheduler::nanoseconds(Cycles c) const {
  return picoseconds(c) / 1000;
}

Cycles Scheduler::cycles_for_ns(std::uint64_t ns) const {
  const unsigned __int128 num = static_cast<unsigned __int128>(ns) * hz_;
  return static_cast<Cycles>((num + 999'999'999) / 1'000'000'000);
}

}  // namespace board
