// Drives by hand on a schedule (Voltmeter::schedule_pin): each change takes
// effect at its virtual time and not a cycle before, and a snapshot brings
// back the drive held when it was taken.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "board/core/board.h"
#include "board/voltmeter.h"

namespace board {
namespace {

// GPIOA's IDR (its clock gate is shut after reset: the port is asked).
std::uint32_t idr_a(Voltmeter& vm) {
  return vm.gpio().port('A').peek(0x08);
}

// After reset the core runs from the 8 MHz HSI: 0.5 s is cycle 4,000,000.
TEST(PinSchedule, AChangeTakesEffectAtItsTimeAndNotACycleBefore) {
  Voltmeter vm;
  Scheduler& s = vm.board().scheduler();
  ASSERT_EQ(s.hz(), 8'000'000u);
  vm.schedule_pin('A', 0, Drive::kHigh, 0.5);
  vm.schedule_pin('A', 0, Drive::kFloat, 1.25);
  const struct {
    Cycles at;
    std::uint32_t idr0;
  } samples[] = {{3'999'999, 0}, {4'000'000, 1}, {9'999'999, 1}, {10'000'000, 0}};
  for (const auto& k : samples) {
    s.advance_to(k.at);
    EXPECT_EQ(idr_a(vm) & 1u, k.idr0) << "at cycle " << k.at;
  }
}

// At 72 MHz from cycle 1 (125 ns at 8 MHz) on, cycle 1 + n is at
// 125 ns + n / 72 MHz: 0.5 s is cycle 35,999,992 exactly, and 0.5 s + 1 ns
// falls between cycles, so the first at or after it is the next one. Asked
// at a time between two nanoseconds, rounding must not make it a cycle late.
TEST(PinSchedule, AChangeBetweenCyclesTakesTheFirstCycleAfterIt) {
  Voltmeter vm;
  Scheduler& s = vm.board().scheduler();
  s.advance_to(1);
  s.set_hz(72'000'000);
  s.advance_to(2);  // now between two nanoseconds: 138.888 ns
  vm.schedule_pin('A', 0, Drive::kHigh, 0.5);
  vm.schedule_pin('A', 0, Drive::kLow, 0.500000001);
  const struct {
    Cycles at;
    std::uint32_t idr0;
  } samples[] = {{35'999'991, 0}, {35'999'992, 1}, {35'999'993, 0}};
  for (const auto& k : samples) {
    s.advance_to(k.at);
    EXPECT_EQ(idr_a(vm) & 1u, k.idr0) << "at cycle " << k.at;
  }
}

TEST(PinSchedule, AChangeAtOrBeforeNowIsAtOnce) {
  Voltmeter vm;
  vm.schedule_pin('C', 13, Drive::kHigh, 0.0);
  EXPECT_TRUE(vm.gpio().level('C', 13));
  EXPECT_EQ(vm.pin_changes_held(), 0u);
}

TEST(PinSchedule, RefusesTimesAndPinsTheBoardCannotTake) {
  Voltmeter vm;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const double t : {-1.0, nan, inf, 1e300}) {
    EXPECT_THROW(vm.schedule_pin('A', 0, Drive::kHigh, t), std::invalid_argument) << t;
  }
  EXPECT_THROW(vm.schedule_pin('A', 16, Drive::kHigh, 1.0), std::out_of_range);
  EXPECT_THROW(vm.schedule_pin('F', 0, Drive::kHigh, 1.0), std::out_of_range);
  EXPECT_EQ(vm.pin_changes_held(), 0u);
}

// The drive held is state: restored, the pin reads as at the snapshot, and
// a change to come fires again at its time.
TEST(PinSchedule, ASnapshotBringsBackTheDriveHeld) {
  Voltmeter vm;
  Scheduler& s = vm.board().scheduler();
  vm.schedule_pin('A', 0, Drive::kHigh, 0.0);
  vm.schedule_pin('A', 0, Drive::kLow, 1.0);  // cycle 8,000,000
  const auto snap = vm.board().snapshot();
  s.advance_to(8'000'000);
  EXPECT_EQ(idr_a(vm) & 1u, 0u);
  vm.board().restore(*snap);
  EXPECT_EQ(vm.gpio().driven('A', 0), Drive::kHigh);
  EXPECT_EQ(idr_a(vm) & 1u, 1u);
  s.advance_to(7'999'999);
  EXPECT_EQ(idr_a(vm) & 1u, 1u);
  s.advance_to(8'000'000);
  EXPECT_EQ(idr_a(vm) & 1u, 0u);
}

// A press made again and again (each change fired before the next is
// given) holds what is to come, not every change ever made; and a change
// that was to come at a snapshot is kept, fired or not, however many go
// after it: the restore brings it back, and it fires at its time again.
TEST(PinSchedule, ChangesThatFiredAreLetGoButASnapshotsAreKept) {
  Voltmeter vm;
  Scheduler& s = vm.board().scheduler();
  vm.schedule_pin('A', 0, Drive::kLow, 0.05);  // cycle 400,000
  const auto snap = vm.board().snapshot();
  for (int i = 1; i <= 1000; ++i) {
    vm.schedule_pin('B', 5, i % 2 == 0 ? Drive::kLow : Drive::kFloat, 0.0001 * i);
    s.advance_to(static_cast<Cycles>(800 * i));  // 0.1 ms a change at 8 MHz
  }
  EXPECT_EQ(vm.gpio().driven('A', 0), Drive::kLow);
  EXPECT_LT(vm.pin_changes_held(), 200u);
  EXPECT_EQ(vm.pin_changes_to_come(), 0u);
  vm.board().restore(*snap);
  EXPECT_EQ(vm.pin_changes_to_come(), 1u);
  EXPECT_EQ(vm.gpio().driven('A', 0), Drive::kFloat);
  s.advance_to(399'999);
  EXPECT_EQ(vm.gpio().driven('A', 0), Drive::kFloat);
  s.advance_to(400'000);
  EXPECT_EQ(vm.gpio().driven('A', 0), Drive::kLow);
}

}  // namespace
}  // namespace board
