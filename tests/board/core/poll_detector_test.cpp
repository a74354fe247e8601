// The poll detector on its own, fed reads as the board reports them: when a
// loop of register reads is proven idle, and when it is not.
#include "board/core/poll_detector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using board::PollDetector;

constexpr std::uint32_t kStatus = 0x4000'5814;  // a status register
constexpr std::uint32_t kOther = 0x4000'5818;   // another, read in the same loop
constexpr std::uint32_t kLoopBlock = 0x0800'0100;

class Detector : public ::testing::Test {
 protected:
  // What the model of a register would say a read returns now; absent: it
  // cannot tell.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> vouches;

  static bool repeats(void* self, const PollDetector::Read& r) {
    for (const auto& [addr, value] : static_cast<Detector*>(self)->vouches) {
      if (addr == r.addr) return value == r.value;
    }
    return false;
  }

  // The core runs `block` and reads `addr` in it, `instructions` after the
  // read before. True when the read completes an idle iteration (then kept,
  // as the board does when it makes no jump).
  bool read(std::uint32_t block, std::uint32_t addr, std::uint32_t value,
            std::uint64_t instructions = 4) {
    icount += instructions;
    d.on_block(block);
    const bool idle = d.observe({block, addr, value, 4, nullptr, icount, 0}, &repeats, this);
    if (idle) d.keep();
    return idle;
  }

  // One iteration of `while (SR != ready)`: the reads of the status register
  // that each iteration makes, and whether each was proven idle.
  std::vector<bool> poll(int iterations, std::uint32_t value = 0) {
    std::vector<bool> idle;  // not reserved: GCC 14 warns falsely on vector<bool>::reserve
    for (int i = 0; i < iterations; ++i) idle.push_back(read(kLoopBlock, kStatus, value));
    return idle;
  }

  PollDetector d;
  std::uint64_t icount = 0;
};

// A performance guard: how many iterations the proof takes (any later proof
// would be as correct, only slower). The tests after it are the proof's
// soundness: what must never count as idle.
TEST_F(Detector, ALoopIsIdleOnceItsPathRepeatsAndAtOnceOnItsNextVisit) {
  // First read, second (one iteration, no proof yet that it is a loop), third
  // (the same path twice): idle.
  EXPECT_EQ(poll(4), (std::vector<bool>{false, false, true, true}));
  // A write ends the loop; the next visit of the same loop is known.
  d.reset();
  EXPECT_EQ(poll(3), (std::vector<bool>{false, true, true}));
  // Code was written: the known paths are gone.
  d.reset();
  d.forget_loops();
  EXPECT_EQ(poll(3), (std::vector<bool>{false, false, true}));
}

TEST_F(Detector, ANewValueOrALongIterationIsNoIdleLoop) {
  EXPECT_FALSE(read(kLoopBlock, kStatus, 0));
  EXPECT_FALSE(read(kLoopBlock, kStatus, 0));
  EXPECT_FALSE(read(kLoopBlock, kStatus, 1)) << "the flag came: not idle";
  EXPECT_FALSE(read(kLoopBlock, kStatus, 1));
  EXPECT_TRUE(read(kLoopBlock, kStatus, 1));

  d.reset();
  EXPECT_FALSE(read(kLoopBlock, kStatus, 0));
  EXPECT_FALSE(read(kLoopBlock, kStatus, 0, PollDetector::kMaxPeriod + 1)) << "too long a loop";
  EXPECT_FALSE(read(kLoopBlock, kStatus, 0, PollDetector::kMaxPeriod + 1));
}

TEST_F(Detector, TwoCallsOfAReadingRoutineFromDifferentPlacesAreNoLoop) {
  // read_status() called from two places: the blocks between the reads
  // differ each time, so no path repeats.
  const std::uint32_t callers[] = {0x0800'0400, 0x0800'0500, 0x0800'0600, 0x0800'0700};
  for (const std::uint32_t caller : callers) {
    d.on_block(caller);
    EXPECT_FALSE(read(kLoopBlock, kStatus, 0)) << std::hex << caller;
  }
}

TEST_F(Detector, AnotherReadOfTheLoopMustRepeatOrBeVouchedFor) {
  // while (!(SR1 & flag) && ...) reads SR1 then SR2 each time; SR2 counts up.
  std::uint32_t other = 0;
  const auto iteration = [&] {
    const bool idle = read(kLoopBlock, kStatus, 0);
    read(kLoopBlock + 8, kOther, other++);
    return idle;
  };
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(iteration()) << "iteration " << i;

  // The same loop, the other register steady: idle once the path repeats.
  d.reset();
  other = 7;
  std::vector<bool> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(read(kLoopBlock, kStatus, 0));
    read(kLoopBlock + 8, kOther, other);
  }
  EXPECT_EQ(idle, (std::vector<bool>{false, false, true, true}));
}

TEST_F(Detector, AReadThatItsModelVouchesForNeedNotHaveBeenSeenTwice) {
  // Learn the loop: SR1 then SR2, both steady.
  for (int i = 0; i < 3; ++i) {
    read(kLoopBlock, kStatus, 0);
    read(kLoopBlock + 8, kOther, 5);
  }
  // Its next visit: the path is known, SR2 has been read once only, in the
  // iteration just before. Its model says a read now returns the same.
  d.reset();
  vouches = {{kOther, 5}};
  EXPECT_FALSE(read(kLoopBlock, kStatus, 0));
  read(kLoopBlock + 8, kOther, 5);
  EXPECT_TRUE(read(kLoopBlock, kStatus, 0));

  // The model says SR2 has changed since: not idle.
  d.reset();
  vouches = {{kOther, 6}};
  EXPECT_FALSE(read(kLoopBlock, kStatus, 0));
  read(kLoopBlock + 8, kOther, 5);
  EXPECT_FALSE(read(kLoopBlock, kStatus, 0));
  // And a model that cannot tell is no proof either.
  d.reset();
  vouches.clear();
  EXPECT_FALSE(read(kLoopBlock, kStatus, 0));
  read(kLoopBlock + 8, kOther, 5);
  EXPECT_FALSE(read(kLoopBlock, kStatus, 0));
}

TEST_F(Detector, AJumpToANewValueStartsTheProofOver) {
  // The read proven idle, answered by a jump instead of keep().
  const auto observe = [this](std::uint32_t value) {
    icount += 4;
    d.on_block(kLoopBlock);
    return d.observe({kLoopBlock, kStatus, value, 4, nullptr, icount, 0}, &repeats, this);
  };
  poll(3);
  ASSERT_TRUE(observe(0));
  d.jumped(1);  // the event set the flag: only the fresh read is left
  EXPECT_EQ(d.size(), 1);
  EXPECT_EQ(d.at(0).value, 1u);
  // The same value after a jump keeps the iteration: the loop goes on idle.
  ASSERT_TRUE(observe(1));
  d.jumped(1);
  EXPECT_EQ(d.size(), 2);
}

// --- the stride of a proven loop ---------------------------------------------

using board::LoopStride;

constexpr std::size_t kR4 = 4;

// Registers with r4 = counter, the rest fixed.
LoopStride::Regs regs_with(std::uint32_t r4, std::uint32_t xpsr = 0x6100'0000) {
  LoopStride::Regs r{};
  r[0] = 0x4000'5800;
  r[kR4] = r4;
  r[13] = 0x2000'0400;
  r[LoopStride::kXpsr] = xpsr;
  return r;
}

struct StrideCase {
  const char* name;
  std::vector<std::pair<std::uint64_t, LoopStride::Regs>> reads;  // time, registers
  bool known;                                                     // after the last read
  std::uint64_t target;                                           // then: iterations to it
  std::uint64_t iterations;
};

void PrintTo(const StrideCase& c, std::ostream* os) {
  *os << c.name;
}

class Strides : public ::testing::TestWithParam<StrideCase> {};

TEST_P(Strides, AreKnownAfterTwoEqualOnesAndBoundTheJump) {
  LoopStride s;
  bool known = false;
  for (const auto& [at, regs] : GetParam().reads) known = s.observe(0xABCD, at, regs);
  EXPECT_EQ(known, GetParam().known);
  EXPECT_EQ(s.iterations_to(GetParam().target), GetParam().iterations);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Strides,
    ::testing::Values(
        // 876 cycles to go at 12 a stride: 73 whole iterations land on it.
        StrideCase{"still",
                   {{100, regs_with(7)}, {112, regs_with(7)}, {124, regs_with(7)}},
                   true,
                   1000,
                   73},
        StrideCase{"still_past_the_target",
                   {{100, regs_with(7)}, {112, regs_with(7)}, {124, regs_with(7)}},
                   true,
                   1001,
                   74},
        StrideCase{"two_strides_only", {{100, regs_with(7)}, {112, regs_with(7)}}, false, 1000, 0},
        StrideCase{"unequal_times",
                   {{100, regs_with(7)}, {112, regs_with(7)}, {125, regs_with(7)}},
                   false,
                   1000,
                   0},
        // A count of polls: the jump stops two iterations short of zero,
        // where the loop's own bound ends it.
        StrideCase{"counting_down",
                   {{0, regs_with(20000)}, {16, regs_with(19999)}, {32, regs_with(19998)}},
                   true,
                   1'000'000,
                   19996},
        StrideCase{"counting_down_far_from_zero",
                   {{0, regs_with(20000)}, {16, regs_with(19999)}, {32, regs_with(19998)}},
                   true,
                   32 + 16 * 100,
                   100},
        StrideCase{"counting_up",
                   {{0, regs_with(0)}, {16, regs_with(1)}, {32, regs_with(2)}},
                   true,
                   1000,
                   0},
        StrideCase{"flags_change",
                   {{0, regs_with(7)}, {16, regs_with(7, 0x2100'0000)}, {32, regs_with(7)}},
                   false,
                   1000,
                   0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Stride, AJumpMovesTheRegistersAndTheNextRunOfThePathKnowsItAtOnce) {
  LoopStride s;
  for (std::uint64_t i = 0; i < 3; ++i) s.observe(0xABCD, 16 * i, regs_with(20000 - i));
  ASSERT_EQ(s.iterations_to(16 * 2 + 16 * 5), 5u);
  EXPECT_EQ(s.moved(5)[kR4], static_cast<std::uint32_t>(-5));
  EXPECT_EQ(s.moved(5)[0], 0u);
  s.jumped(5);
  // The loop goes on from the jump, the same stride: still known.
  EXPECT_TRUE(s.observe(0xABCD, 16 * 8, regs_with(20000 - 8)));
  // Another run of the same path, later: known from its first read.
  s.forget();
  EXPECT_TRUE(s.observe(0xABCD, 90'000, regs_with(20000)));
  EXPECT_EQ(s.iterations_to(90'000 + 160), 10u);
  // Another path is not.
  s.forget();
  EXPECT_FALSE(s.observe(0x1234, 90'000, regs_with(20000)));
}

// The loops of one bus transaction, proven in turn, each known again at
// the first read of its next visit. The paths are those of a real image
// (GCC 14's), two of which took each other's place in a table of one
// entry a slot, so that each byte proved its loops' strides anew.
TEST(Stride, TheLoopsOfOneRoutineKeepTheirStridesSideBySide) {
  const std::uint64_t loops[] = {
      0x0926'05E4'985F'870Aull,  // the bus still busy
      0xE2B8'4FFD'A5A8'58ECull,  // the START sent
      0xE9B7'1AF0'0DD4'FD4Cull,  // the address acknowledged
      0xB9A2'E42B'B152'CB04ull,  // the control byte sent
      0x099D'E954'8178'428Aull,  // the data byte sent
  };
  LoopStride s;
  std::uint64_t at = 0;
  for (const std::uint64_t path : loops) {
    s.forget();
    for (std::uint32_t i = 0; i < 3; ++i, at += 16) s.observe(path, at, regs_with(20000 - i));
  }
  for (int visit = 0; visit < 3; ++visit) {
    for (const std::uint64_t path : loops) {
      s.forget();
      EXPECT_NE(s.moving(path), nullptr) << std::hex << path << " on visit " << visit;
      EXPECT_TRUE(s.observe(path, at += 1000, regs_with(20000))) << std::hex << path;
    }
  }
}

}  // namespace
