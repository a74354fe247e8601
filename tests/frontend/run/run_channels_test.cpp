// The two channels between a run and a face on another thread: commands in
// the order each sender sent them, and the latest frame, never blocking the
// run, the last one always delivered.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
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
      for (int i = 0; i < kEach; ++i) queue.post(run::SetCode{t * 10'000 + i});
    });
  }
  std::vector<int> next = {0, 10'000};
  int taken = 0;
  while (taken < 2 * kEach) {
    for (const run::Command& c : queue.take()) {
      const int code = std::get<run::SetCode>(c).code;
      int& expected = next[static_cast<std::size_t>(code / 10'000)];
      EXPECT_EQ(code, expected);
      expected = code + 1;
      ++taken;
    }
  }
  for (std::thread& s : senders) s.join();
  EXPECT_FALSE(queue.pending());
  EXPECT_EQ(wakes.load(), 2 * kEach);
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
