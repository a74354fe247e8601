// The event queue: the order events fire in, against a plain list sorted
// by (time, order scheduled), through schedules, re-schedules, cancels and
// firing events that schedule others.
#include "board/core/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

namespace {

using board::Cycles;
using board::Event;
using board::Scheduler;

TEST(Scheduler, FiresByTimeThenByTheOrderScheduledThroughChurn) {
  Scheduler s;
  constexpr int kEvents = 300;
  std::vector<int> fired;
  std::vector<std::unique_ptr<Event>> events;
  for (int i = 0; i < kEvents; ++i) {
    events.push_back(std::make_unique<Event>([&fired, i] { fired.push_back(i); }));
    events.back()->set_passive(i % 3 == 0);
  }
  // The reference: per event its pending (time, order) or none.
  struct Ref {
    bool pending = false;
    Cycles when = 0;
    std::uint64_t order = 0;
  };
  std::vector<Ref> ref(kEvents);
  std::uint64_t order = 0;
  std::mt19937 rng(7);
  for (int op = 0; op < 5000; ++op) {
    const int i = static_cast<int>(rng() % kEvents);
    if (rng() % 4 == 0) {
      s.cancel(*events[i]);
      ref[i].pending = false;
    } else {
      const Cycles at = 1000 + rng() % 50;  // many ties
      s.schedule(*events[i], at);
      ref[i] = {true, at, order++};
    }
  }
  std::vector<std::tuple<Cycles, std::uint64_t, int>> expected;
  for (int i = 0; i < kEvents; ++i) {
    if (ref[i].pending) expected.emplace_back(ref[i].when, ref[i].order, i);
  }
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(s.pending_count(), expected.size());
  Cycles first_active = board::kNever;
  for (const auto& [when, ord, i] : expected) {
    if (i % 3 != 0) first_active = std::min(first_active, when);
  }
  EXPECT_EQ(s.next_due(), std::get<0>(expected.front()));
  EXPECT_EQ(s.next_active_due(), first_active);

  s.advance_to(2000);
  std::vector<int> want;
  for (const auto& e : expected) want.push_back(std::get<2>(e));
  EXPECT_EQ(fired, want);
  EXPECT_EQ(s.pending_count(), 0u);
  EXPECT_EQ(s.next_due(), board::kNever);
}

TEST(Scheduler, AnEventScheduledWhileFiringRunsAtItsOwnTime) {
  Scheduler s;
  std::vector<std::pair<int, Cycles>> log;
  Event late([&] { log.emplace_back(3, s.now()); });
  Event now_too([&] { log.emplace_back(2, s.now()); });
  Event first([&] {
    log.emplace_back(1, s.now());
    s.schedule_in(late, 10);
    s.schedule_in(now_too, 0);
  });
  s.schedule(first, 5);
  s.advance_to(100);
  const std::vector<std::pair<int, Cycles>> want = {{1, 5}, {2, 5}, {3, 15}};
  EXPECT_EQ(log, want);
  EXPECT_EQ(s.now(), 100u);
}

TEST(Scheduler, BecomingPassiveKeepsTheTimeAndTheOrder) {
  Scheduler s;
  std::vector<int> fired;
  Event a([&] { fired.push_back(1); });
  Event b([&] { fired.push_back(2); });
  s.schedule(a, 50);
  s.schedule(b, 50);
  a.set_passive(true);  // pending: moves between the queues
  EXPECT_EQ(a.when(), 50u);
  EXPECT_EQ(s.next_active_due(), 50u);
  b.set_passive(true);
  EXPECT_EQ(s.next_active_due(), board::kNever);
  EXPECT_EQ(s.next_due(), 50u);
  s.advance_to(60);
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

TEST(Scheduler, ASavedQueueComesBackInItsOrder) {
  Scheduler s;
  std::vector<int> fired;
  Event a([&] { fired.push_back(1); }), b([&] { fired.push_back(2); }),
      c([&] { fired.push_back(3); });
  c.set_passive(true);
  s.schedule(b, 20);
  s.schedule(a, 20);
  s.schedule(c, 10);
  const Scheduler::State saved = s.save();
  s.advance_to(15);
  s.cancel(a);
  s.restore(saved);
  EXPECT_EQ(s.pending_count(), 3u);
  fired.clear();
  s.advance_to(30);
  EXPECT_EQ(fired, (std::vector<int>{3, 2, 1}));
}

TEST(Scheduler, ManyPendingEventsLeaveInOrderAndDestroyCleanly) {
  // A scenario's fault windows: hundreds of thousands of passive events,
  // each re-armed when the clock changes.
  Scheduler s;
  constexpr int kEvents = 240'000;
  std::vector<std::unique_ptr<Event>> events;
  events.reserve(kEvents);
  Cycles last = 0;
  int out_of_order = 0, count = 0;
  for (int i = 0; i < kEvents; ++i) {
    events.push_back(std::make_unique<Event>([&, i] {
      const auto at = static_cast<Cycles>(kEvents - i);
      if (at < last) ++out_of_order;
      last = at;
      ++count;
    }));
    events.back()->set_passive(true);
    s.schedule(*events.back(), static_cast<Cycles>(kEvents - i));
  }
  for (int i = 0; i < kEvents; ++i) s.schedule(*events[i], static_cast<Cycles>(kEvents - i));
  s.advance_to(kEvents / 2);
  EXPECT_EQ(count, kEvents / 2);
  EXPECT_EQ(out_of_order, 0);
  events.clear();  // the rest leave the queue as they go
  EXPECT_EQ(s.pending_count(), 0u);
  EXPECT_EQ(s.next_due(), board::kNever);
}

// An event seen late (the core looks at the end of a block) still happens
// at its own time: what it schedules from now() does not depend on how late
// the core looked.
TEST(Scheduler, AnEventFiresAtItsOwnTimeHoweverLateTheCoreLooks) {
  Scheduler s;
  std::vector<std::pair<int, Cycles>> fired;
  Event second([&] { fired.emplace_back(2, s.now()); });
  Event first([&] {
    fired.emplace_back(1, s.now());
    s.schedule_in(second, 10);
  });
  s.schedule(first, 100);
  s.add(150);  // a block of 150 cycles ran past it
  s.run_due();
  EXPECT_EQ(fired, (std::vector<std::pair<int, Cycles>>{{1, 100}, {2, 110}}));
  EXPECT_EQ(s.now(), 150u);
}

// ---- The clock's end

constexpr std::uint64_t kTop = ~std::uint64_t{0};  // 2^64 - 1 ps: 18,446,744.073709551615 s

// Where the clock ends, written out: 18,446,744 whole seconds of 10^12 ps,
// below 2^64 ps by the 0.073709551615 s left for the last stretch.
// At 72 MHz a cycle is 125,000/9 ps: told from its span, a stretch of
// cycles lasts as long wherever it starts in that nine-cycle pattern; the
// difference of two truncated times would not (13,888 or 13,889 ps).
TEST(Scheduler, EqualSpansOfCyclesLastEquallyLong) {
  Scheduler s;
  s.set_hz(72'000'000);
  EXPECT_EQ(s.span_ps(1), 13'888u);
  EXPECT_EQ(s.span_ps(100), 1'388'888u);
  EXPECT_EQ(s.span_ps(0), 0u);
  // What the span avoids: one cycle told as a difference of times.
  EXPECT_EQ(s.picoseconds(2) - s.picoseconds(1), 13'889u);
  EXPECT_EQ(s.picoseconds(1) - s.picoseconds(0), 13'888u);
  // The span is at the clock of the moment.
  s.advance_to(9);
  s.set_hz(8'000'000);
  EXPECT_EQ(s.clock_since(), 9u);
  EXPECT_EQ(s.span_ps(3), 375'000u);
}

// The first cycle at or after a time, worked out by hand. At 72 MHz cycle c
// starts at floor(c * 125,000 / 9) ps: 1 at 13,888, 2 at 27,777, 72 at
// exactly 1 us. At 8 MHz HSI a cycle is 125,000 ps exactly. A time between
// two starts goes to the later one, never past it (13,001 to 13,888 ps is
// cycle 1: rounded up to 14 ns first, it would have been cycle 2).
struct FirstCycle {
  std::uint32_t hz;
  std::uint64_t ps;
  Cycles cycle;
};

TEST(Scheduler, FirstCycleAtATimeIsTheFirstWhoseStartIsNotBeforeIt) {
  const FirstCycle cases[] = {
      {72'000'000, 0, 0},          {72'000'000, 1, 1},          {72'000'000, 13'001, 1},
      {72'000'000, 13'500, 1},     {72'000'000, 13'888, 1},     {72'000'000, 13'889, 2},
      {72'000'000, 27'777, 2},     {72'000'000, 27'778, 3},     {72'000'000, 999'999, 72},
      {72'000'000, 1'000'000, 72}, {72'000'000, 1'000'001, 73}, {8'000'000, 1, 1},
      {8'000'000, 124'999, 1},     {8'000'000, 125'000, 1},     {8'000'000, 125'001, 2},
      {8'000'000, 1'000'000, 8},   {8'000'000, 1'000'001, 9},
  };
  for (const FirstCycle& c : cases) {
    Scheduler s(c.hz);
    EXPECT_EQ(s.first_cycle_at(c.ps), c.cycle) << c.ps << " ps at " << c.hz << " Hz";
  }
}

// After a change of clock: 9 cycles of HSI (1,125,000 ps), then 72 MHz from
// cycle 9, so cycle 9 + k starts at 1,125,000 + floor(k * 125,000 / 9).
// A time already past is now.
TEST(Scheduler, FirstCycleAtATimeCountsFromTheLastClockChange) {
  Scheduler s;
  s.advance_to(9);
  s.set_hz(72'000'000);
  s.advance_to(20);  // 1,125,000 + 152,777 = 1,277,777 ps
  const FirstCycle cases[] = {
      {0, 0, 20},         {0, 1'277'777, 20}, {0, 1'277'778, 21}, {0, 1'291'666, 21},
      {0, 1'291'667, 22}, {0, 2'125'000, 81}, {0, 2'125'001, 82},
  };
  for (const FirstCycle& c : cases) {
    EXPECT_EQ(s.first_cycle_at(c.ps), c.cycle) << c.ps << " ps";
  }
  // The top of the picoseconds, 2^64 - 1: (2^64 - 1 - 1,125,000) * 72e6 / 1e12
  // = 1,328,165,573,307,006.2 cycles after cycle 9, rounded up.
  EXPECT_EQ(s.first_cycle_at(~std::uint64_t{0}), 9u + 1'328'165'573'307'007u);
}

TEST(ClockEnd, IsTheLastWholeSecondThePicosecondsHold) {
  EXPECT_EQ(board::kClockEndPs, 18'446'744'000'000'000'000ull);
  EXPECT_EQ(kTop - board::kClockEndPs, 73'709'551'615ull);
  EXPECT_STREQ(board::kClockEndText, "18,446,744 s");
}

// Told near 2^64 ps, time goes up to the top and stays there; it never
// wraps back to a small count.
TEST(ClockEnd, PicosecondsRiseToTheTopAndStay) {
  Scheduler s;  // 8 MHz: 125,000 ps a cycle
  Scheduler::State st = s.save();
  st.segment_ps = kTop - 250'000;  // two cycles below the top
  s.restore(st);
  const std::uint64_t expected[] = {
      18'446'744'073'709'301'615ull,  // 2^64 - 1 - 250,000
      18'446'744'073'709'426'615ull,  // + 125,000
      kTop,                           // + 250,000: exactly the top
      kTop,                           // 2^64 + 124,999 held at the top
      kTop,
  };
  for (Cycles c = 0; c < 5; ++c) EXPECT_EQ(s.picoseconds(c), expected[c]) << "cycle " << c;
  EXPECT_EQ(s.picoseconds(board::kNever), kTop);
  EXPECT_EQ(s.nanoseconds(3), kTop / 1000);
  // A clock change there keeps the time where it stood.
  s.advance_to(3);
  s.set_hz(72'000'000);
  EXPECT_EQ(s.picoseconds(s.now()), kTop);
  EXPECT_EQ(s.picoseconds(s.now() + 1'000'000), kTop);
}

// A delay that would carry the cycle count past its end means never, not a
// time at the start of the count (which is now, and would fire at once).
TEST(ClockEnd, ADelayPastTheEndOfTheCountIsNever) {
  Scheduler s;
  Scheduler::State st = s.save();
  st.now = board::kNever - 10;
  st.segment_start = st.now;
  s.restore(st);
  int fired = 0;
  Event e([&] { ++fired; });
  struct Case {
    Cycles delay;
    Cycles when;
  };
  const Case cases[] = {{0, board::kNever - 10}, {9, board::kNever - 1},
                        {10, board::kNever},     {11, board::kNever},
                        {100, board::kNever},    {board::kNever, board::kNever}};
  for (const Case& c : cases) {
    s.schedule_in(e, c.delay);
    EXPECT_EQ(e.when(), c.when) << "delay " << c.delay;
  }
  s.run_due();
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(e.pending());
}

// Cycles for a duration: rounded up, and at most the end of the count at
// the fastest clock the scheduler takes.
TEST(ClockEnd, CyclesForALongDurationAreAtMostNever) {
  struct Case {
    std::uint32_t hz;
    std::uint64_t ns;
    Cycles cycles;
  };
  const Case cases[] = {
      {8'000'000, 1, 1},                                         // 0.008 rounded up
      {72'000'000, 1'000'000'000, 72'000'000},                   // a second
      {72'000'000, kTop, 1'328'165'573'307'087'717ull},          // (2^64 - 1) * 0.072, rounded up
      {4'000'000'000u, 4'611'686'018'427'387'903ull, kTop - 3},  // (2^62 - 1) * 4
      {4'000'000'000u, 4'611'686'018'427'387'904ull, board::kNever},  // 2^62 * 4 = 2^64
      {4'000'000'000u, kTop, board::kNever},
  };
  for (const Case& c : cases) {
    const Scheduler s(c.hz);
    EXPECT_EQ(s.cycles_for_ns(c.ns), c.cycles) << c.hz << " Hz, " << c.ns << " ns";
  }
}

// now + a delay in picoseconds: exact below the top, held there above it.
TEST(ClockEnd, PicosecondsAfterAreHeldAtTheTop) {
  struct Case {
    std::uint64_t a, b, sum;
  };
  const Case cases[] = {
      {1, 2, 3},
      {board::kClockEndPs, 73'709'551'615ull, kTop},
      {board::kClockEndPs, 73'709'551'616ull, kTop},
      {kTop - 1, 1, kTop},
      {kTop - 1, 2, kTop},
      {board::kClockEndPs, board::kClockEndPs, kTop},
      {kTop, kTop, kTop},
  };
  for (const Case& c : cases) EXPECT_EQ(board::ps_after(c.a, c.b), c.sum) << c.a << " + " << c.b;
}

}  // namespace
