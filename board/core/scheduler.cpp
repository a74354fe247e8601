/*
 * Runs a cycle-counted clock and fires callbacks when it reaches their times. Pending events sit
 * in two binary heaps, split by the passive flag, and each records its slot so it can be taken out
 * from the middle. insert() and remove() refresh the cached next_due_ that run_due() loops on.
 * Conversion to real time adds the cycles since the last clock change to the picoseconds banked
 * before it.
 */
#include "board/core/scheduler.h"

#include <algorithm>

namespace board {

Event::~Event() {
  if (scheduler_ != nullptr) scheduler_->remove(*this);
}

void Event::set_passive(bool passive) {
  if (passive == passive_) return;
  Scheduler* s = scheduler_;
  if (s == nullptr) {
    passive_ = passive;
    return;
  }
  // Moves to the other heap with its time and order kept.
  const Cycles when = when_;
  const std::uint64_t seq = seq_;
  // remove() must run before the flag flips, since heap_of() picks the heap by it; it also resets
  // when_, hence the copies.
  s->remove(*this);
  passive_ = passive;
  when_ = when;
  seq_ = seq;
  s->insert(*this);
}

Scheduler::Scheduler(std::uint32_t hz) : hz_(hz) {}

Scheduler::~Scheduler() {
  // Events may outlive the scheduler; without this their destructors would call into a dead
  // object.
  for (Event* e : active_) e->scheduler_ = nullptr;
  for (Event* e : passive_) e->scheduler_ = nullptr;
}

void Scheduler::schedule(Event& e, Cycles at) {
  // Must come first: the old slot_ is still needed, and remove() would overwrite a new when_ with
  // kNever.
  if (e.scheduler_ != nullptr) e.scheduler_->remove(e);
  e.when_ = std::max(at, now_);
  e.seq_ = seq_++;
  insert(e);
}

void Scheduler::insert(Event& e) {
  e.scheduler_ = this;
  Heap& h = heap_of(e);
  h.push_back(&e);
  e.slot_ = h.size() - 1;
  sift_up(h, e.slot_);
  recompute_next();
}

void Scheduler::cancel(Event& e) {
  if (e.scheduler_ == this) remove(e);
}

void Scheduler::remove(Event& e) {
  Heap& h = heap_of(e);
  const std::size_t i = e.slot_;
  Event* last = h.back();
  h.pop_back();
  if (last != &e) {
    // The last entry fills the hole. It may come from another subtree, so it can belong above or
    // below slot i; at most one of the two sifts moves it.
    place(h, i, last);
    sift_up(h, i);
    sift_down(h, last->slot_);
  }
  e.scheduler_ = nullptr;
  e.when_ = kNever;
  recompute_next();
}

void Scheduler::sift_up(Heap& h, std::size_t i) {
  Event* e = h[i];
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (!e->before(*h[parent])) break;
    place(h, i, h[parent]);
    i = parent;
  }
  place(h, i, e);
}

void Scheduler::sift_down(Heap& h, std::size_t i) {
  Event* e = h[i];
  const std::size_t n = h.size();
  for (;;) {
    std::size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && h[child + 1]->before(*h[child])) ++child;
    if (!h[child]->before(*e)) break;
    place(h, i, h[child]);
    i = child;
  }
  place(h, i, e);
}

void Scheduler::run_due() {
  // Each event happens at its own time, whenever the core comes to look:
  // what it schedules from now() must not depend on how late that is.
  const Cycles until = now_;
  Cycles at = 0;
  // With now 100, an event due at 40 that reschedules itself 25 later fires at 40, 65 and 90, and
  // stays pending for 115.
  while (next_due_ <= until) {
    // Earliest first; among equal times the one scheduled first.
    Event* a = active_.empty() ? nullptr : active_.front();
    Event* p = passive_.empty() ? nullptr : passive_.front();
    Event* first = a == nullptr ? p : (p == nullptr || a->before(*p)) ? a : p;
    at = std::max(at, first->when_);  // one scheduled in the past fires now
    now_ = at;
    // Taken out before the call, so that the callback can schedule the same event again.
    remove(*first);
    first->fire_();
  }
  now_ = until;
}

void Scheduler::advance_to(Cycles t) {
  if (t > now_) now_ = t;
  run_due();
}

Scheduler::State Scheduler::save() const {
  State s{now_, seq_, hz_, segment_start_, segment_ps_, {}};
  for (const Heap* h : {&active_, &passive_}) {
    for (const Event* e : *h) s.pending.push_back({const_cast<Event*>(e), e->when_, e->seq_});
  }
  return s;
}

void Scheduler::restore(const State& s) {
  for (Heap* h : {&active_, &passive_}) {
    for (Event* e : *h) {
      e->scheduler_ = nullptr;
      e->when_ = kNever;
    }
    h->clear();
  }
  now_ = s.now;
  seq_ = s.seq;
  hz_ = s.hz;
  segment_start_ = s.segment_start;
  segment_ps_ = s.segment_ps;
  for (const State::Pending& p : s.pending) {
    // Bypasses schedule(), which would clamp the time and hand out a new sequence number.
    p.event->when_ = p.when;
    p.event->seq_ = p.seq;
    insert(*p.event);
  }
}

std::uint64_t Scheduler::picoseconds(Cycles c) const {
  // c must not precede segment_start_, or the unsigned difference wraps. The product needs 128
  // bits: at 1e12 per cycle, 64 would overflow after about 18 million cycles.
  const unsigned __int128 span = c - segment_start_;
  const unsigned __int128 ps = segment_ps_ + span * kPsPerSecond / hz_;
  constexpr std::uint64_t kTop = ~std::uint64_t{0};
  return ps > kTop ? kTop : static_cast<std::uint64_t>(ps);
}

std::uint64_t Scheduler::span_ps(Cycles cycles) const {
  const unsigned __int128 ps = static_cast<unsigned __int128>(cycles) * kPsPerSecond / hz_;
  constexpr std::uint64_t kTop = ~std::uint64_t{0};
  return ps > kTop ? kTop : static_cast<std::uint64_t>(ps);
}

void Scheduler::set_hz(std::uint32_t hz) {
  if (hz == hz_) return;
  // Bank the elapsed time at the old rate before hz_ changes.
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
  // Rounds up: 300 ns at 8 MHz is 2.4 cycles, giving 3.
  const unsigned __int128 cycles = (num + 999'999'999) / 1'000'000'000;
  return cycles > kNever ? kNever : static_cast<Cycles>(cycles);
}

Cycles Scheduler::first_cycle_at(std::uint64_t ps) const {
  if (picoseconds(now_) >= ps) return now_;
  // picoseconds(c) = segment_ps_ + floor((c - segment_start_) * 1e12 / hz_)
  // reaches ps once (c - segment_start_) * 1e12 >= (ps - segment_ps_) * hz_.
  const unsigned __int128 need = static_cast<unsigned __int128>(ps - segment_ps_) * hz_;
  const unsigned __int128 span = (need + (kPsPerSecond - 1)) / kPsPerSecond;
  const unsigned __int128 at = segment_start_ + span;
  return at >= kNever ? kNever : static_cast<Cycles>(at);
}

}  // namespace board
