// The two channels between a run and a face on another thread: commands in
// the order each sender sent them, as many as the queue holds, and the
// latest frame, never blocking the run, the last one always delivered.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "frontend/run/commands.h"
#include "frontend/run/latest.h"

namespace {

TEST(CommandQueue, KeepsEachSendersOrderAndWakesTheRunForEach) {
  std::atomic<int> wakes{0};
  run::CommandQueue queue([&wakes] { ++wakes; });
  constexpr int kEach = 2000;
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t) {
    senders.emplace_back([&queue, t] {
      // More than the queue holds at once: a sender waits while it is full.
      for (int i = 0; i < kEach; ++i) {
        while (!queue.post(run::SetCode{t * 10'000 + i})) std::this_thread::yield();
      }
    });
  }
  std::vector<int> next = {0, 10'000};
  int taken = 0;
  while (taken < 2 * kEach) {
    for (const run::Command& c : queue.take(100)) {
      const int code = std::get<run::SetCode>(c).code;
      int& expected = next[static_cast<std::size_t>(code / 10'000)];
      EXPECT_EQ(code, expected);
      expected = code + 1;
      ++taken;
    }
  }
  for (std::thread& s : senders) s.join();
  EXPECT_FALSE(queue.pending());
  EXPECT_EQ(wakes.load(), 2 * kEach);  // once for each taken, never for one refused
}

// A queue that is full refuses, and counts, each command beyond it; taken
// from, it holds as many again. Closed, it drops what waits and every post
// after, and wakes the run for none of them.
TEST(CommandQueue, HoldsItsCapacityAndDropsTheRest) {
  int wakes = 0;
  run::CommandQueue queue([&wakes] { ++wakes; }, 3);
  EXPECT_EQ(queue.capacity(), 3u);
  const struct {
    int code;
    bool taken;
  } posts[] = {{1, true}, {2, true}, {3, true}, {4, false}, {5, false}};
  for (const auto& p : posts) EXPECT_EQ(queue.post(run::SetCode{p.code}), p.taken) << p.code;
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.dropped(), 2u);
  EXPECT_EQ(wakes, 3);

  const std::optional<run::Command> first = queue.take_one();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<run::SetCode>(*first).code, 1);
  EXPECT_TRUE(queue.post(run::SetCode{6}));
  EXPECT_FALSE(queue.post(run::SetCode{7}));
  std::vector<int> rest;
  for (const run::Command& c : queue.take(10)) rest.push_back(std::get<run::SetCode>(c).code);
  EXPECT_EQ(rest, (std::vector<int>{2, 3, 6}));
  EXPECT_FALSE(queue.pending());
  EXPECT_FALSE(queue.take_one().has_value());

  EXPECT_TRUE(queue.post(run::SetCode{8}));
  EXPECT_TRUE(queue.post(run::SetCode{9}));
  queue.close();
  EXPECT_FALSE(queue.pending());
  EXPECT_EQ(queue.size(), 0u);
  for (int i = 0; i < 10'000; ++i) EXPECT_FALSE(queue.post(run::Reset{}));
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_FALSE(queue.take_one().has_value());
  // 4, 5 and 7 refused when full, 8 and 9 left when it closed, then 10,000.
  EXPECT_EQ(queue.dropped(), 3u + 2u + 10'000u);
  EXPECT_EQ(wakes, 3 + 1 + 2);
}

// The queue a run has: a flood from another thread never holds more than
// its capacity, however long it goes on with nobody taking.
TEST(CommandQueue, AFloodFromManyThreadsIsBounded) {
  run::CommandQueue queue([] {});
  constexpr int kThreads = 4;
  constexpr int kEach = 50'000;
  std::atomic<int> taken{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&queue, &taken] {
      for (int i = 0; i < kEach; ++i) taken += queue.post(run::Reset{}) ? 1 : 0;
    });
  }
  for (std::thread& s : senders) s.join();
  EXPECT_EQ(queue.size(), run::CommandQueue::kCapacity);
  EXPECT_EQ(taken.load(), static_cast<int>(run::CommandQueue::kCapacity));
  EXPECT_EQ(queue.dropped(), kThreads * kEach - run::CommandQueue::kCapacity);
}

TEST(Latest, AReaderSeesValuesInOrderAndAlwaysTheLast) {
  run::Latest<int> latest;
  constexpr int kLast = 100'000;
  std::atomic<bool> done{false};
  std::vector<int> read;
  std::thread reader([&] {
    std::uint64_t seen = 0;
    for (;;) {
      const bool was_done = done.load();
      if (std::optional<int> v = latest.take_newer(seen)) read.push_back(*v);
      if (was_done && !read.empty() && read.back() == kLast) break;
    }
  });
  for (int i = 1; i < kLast; ++i) latest.publish(i);
  latest.publish_final(kLast);
  done = true;
  reader.join();
  ASSERT_FALSE(read.empty());
  for (std::size_t i = 1; i < read.size(); ++i) EXPECT_LT(read[i - 1], read[i]);
  EXPECT_EQ(read.back(), kLast);
  // Nothing new after the last.
  std::uint64_t seen = 0;
  EXPECT_EQ(latest.take_newer(seen), kLast);
  EXPECT_EQ(latest.take_newer(seen), std::nullopt);
}

}  // namespace
