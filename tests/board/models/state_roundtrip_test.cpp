// A model's state comes back whole from a snapshot: each model is driven
// into a state far from its reset, the board's snapshot taken, and what the
// model does from there (its registers as read, the events it fires, what
// it copies) is seen once as the board goes on and once after the model was
// reset and the snapshot restored. A member the snapshot leaves out keeps
// its reset value over the restore, and the second run differs. A reset
// alone, without the restore, has to make a difference too, or the state
// driven into was not worth restoring.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "board/core/board.h"
#include "board/voltmeter.h"

namespace board {
namespace {

using Seen = std::vector<std::uint64_t>;

// `next` run from a snapshot as the board goes on, after the model's reset,
// and after the model's reset and the snapshot's restore; what the first
// run saw. The state is the one the model was driven into: no restore may
// come before (a member left out would not be brought back by it either).
template <class Next>
Seen expect_restored(Voltmeter& vm, Peripheral& model, Next next) {
  const auto snap = vm.board().snapshot();
  Seen on = next();
  vm.board().restore(*snap);
  model.reset();
  EXPECT_NE(next(), on) << "the reset state does the same: nothing was driven into";
  model.reset();
  vm.board().restore(*snap);
  EXPECT_EQ(next(), on);
  return on;
}

// ---------------------------------------------------------------------------
// SysTick, counting the core clock (8 MHz after reset): one tick a cycle.

constexpr std::uint32_t kCtrl = 0x0, kLoad = 0x4, kVal = 0x8;
constexpr std::uint32_t kEnableCore = 0x5, kCountflag = 1u << 16;

TEST(StateRoundTrip, SysTickCountsOnFromWhereItWas) {
  Voltmeter vm;
  Scheduler& s = vm.board().scheduler();
  SysTick& st = vm.board().systick();
  const Cycles t0 = s.now();
  st.write(kLoad, 999, 4);
  st.write(kVal, 0, 4);
  st.write(kCtrl, kEnableCore, 4);
  // 1 to 0 at t0 + 1000 (COUNTFLAG), 999 at the tick after; LOAD written
  // again at t0 + 1200 takes the count as it stands there, 800.
  s.advance_to(t0 + 1200);
  st.write(kLoad, 999, 4);
  s.advance_to(t0 + 1500);
  auto next = [&] {
    Seen seen;
    seen.push_back(st.read(kCtrl, 4));
    seen.push_back(st.read(kVal, 4));
    seen.push_back(st.read(kCtrl, 4));  // COUNTFLAG cleared by the read before
    s.advance_to(t0 + 2250);            // 1 to 0 at t0 + 2000, 999 at 2001
    seen.push_back(st.read(kVal, 4));
    seen.push_back(st.read(kCtrl, 4));
    st.write(kLoad, 99, 4);  // 750 left: 1 to 0 at t0 + 3000, 99 at 3001
    s.advance_to(t0 + 3001);
    seen.push_back(st.read(kVal, 4));
    seen.push_back(st.read(kCtrl, 4));
    seen.push_back(st.next_underflow() - t0);
    return seen;
  };
  EXPECT_EQ(expect_restored(vm, st, next),
            (Seen{kCountflag | kEnableCore, 500, kEnableCore, 750, kCountflag | kEnableCore, 99,
                  kCountflag | kEnableCore, 3100}));
}

// ---------------------------------------------------------------------------
// FLASH: the wait states set and the unlock sequence half done.

constexpr std::uint32_t kAcr = 0x00, kKeyr = 0x04, kCr = 0x10, kAr = 0x14;
constexpr std::uint32_t kKey1 = 0x45670123, kKey2 = 0xCDEF89AB, kLock = 0x80;

TEST(StateRoundTrip, FlashFinishesTheKeySequenceItStarted) {
  Voltmeter vm;
  FlashIface& f = vm.board().flash_iface();
  f.write(kAcr, 0x12, 4);  // LATENCY 2, PRFTBE
  f.write(kKeyr, kKey1, 4);
  auto next = [&] {
    Seen seen;
    seen.push_back(f.read(kAcr, 4));
    seen.push_back(f.read(kCr, 4));
    f.write(kKeyr, kKey2, 4);
    seen.push_back(f.read(kCr, 4));
    f.write(kCr, kLock | 0x1, 4);  // PG and LOCK: locks again
    seen.push_back(f.read(kCr, 4));
    return seen;
  };
  // PRFTBS follows PRFTBE; the second key unlocks, LOCK written 1 locks.
  EXPECT_EQ(expect_restored(vm, f, next), (Seen{0x32, kLock, 0, kLock | 0x1}));
}

// FAR is write-only: it takes the address and reads 0.
TEST(StateRoundTrip, FlashAddressReadsZero) {
  Voltmeter vm;
  FlashIface& f = vm.board().flash_iface();
  f.write(kKeyr, kKey1, 4);
  f.write(kKeyr, kKey2, 4);
  f.write(kAr, 0x0800'1000, 4);
  EXPECT_EQ(f.read(kAr, 4), 0u);
}

// ---------------------------------------------------------------------------
// GPIOA: a pin driving high, one driven by hand, the lock key two writes in.

constexpr std::uint32_t kCrl = 0x00, kIdr = 0x08, kOdr = 0x0C, kBsrr = 0x10, kLckr = 0x18;
constexpr std::uint32_t kLckk = 1u << 16;

TEST(StateRoundTrip, GpioLocksWithTheKeyItWasGiven) {
  Voltmeter vm;
  GpioPort& a = vm.gpio().port('A');
  a.write(kCrl, 0x4444'4443,
          4);  // PA0 push-pull output, the rest floating inputs
  a.write(kOdr, 0x1, 4);
  vm.gpio().drive('A', 5, Drive::kHigh);
  a.write(kLckr, kLckk | 0x1, 4);
  a.write(kLckr, 0x1, 4);
  auto next = [&] {
    Seen seen;
    seen.push_back(a.read(kIdr, 4));
    seen.push_back(a.read(kLckr, 4));
    a.write(kLckr, kLckk | 0x1, 4);
    seen.push_back(a.read(kLckr, 4));  // activates the lock, LCKK still 0
    seen.push_back(a.read(kLckr, 4));
    a.write(kCrl, 0x4444'4444, 4);  // PA0 is locked: stays an output
    seen.push_back(a.read(kCrl, 4));
    a.write(kBsrr, 0x1u << 16, 4);
    seen.push_back(a.read(kOdr, 4));
    seen.push_back(a.read(kIdr, 4));
    return seen;
  };
  EXPECT_EQ(expect_restored(vm, a, next),
            (Seen{0x21, 0x1, 0x1, kLckk | 0x1, 0x4444'4443, 0, 0x20}));
}

// ---------------------------------------------------------------------------
// ADC1: two channels scanned continuously, copied by DMA1 in a circle.

constexpr std::uint32_t kSr = 0x00, kCr1 = 0x04, kCr2 = 0x08, kSmpr1 = 0x0C, kSqr1 = 0x2C,
                        kSqr3 = 0x34, kDr = 0x4C;
constexpr std::uint32_t kScan = 0x100, kEocie = 0x20;
constexpr std::uint32_t kAdon = 0x1, kCont = 0x2, kCal = 0x4, kRstcal = 0x8, kDmaBit = 0x100,
                        kSoftwareTrigger = 0xE0000, kExttrig = 0x100000, kSwstart = 0x400000;
constexpr std::uint32_t kCcr1 = 0x08, kCndtr1 = 0x0C, kCpar1 = 0x10, kCmar1 = 0x14;
constexpr std::uint32_t kCopies = kRamBase + 0x100;

// Powered, calibrated and converting over and over: channel 10 alone, as the
// firmware does (the copies of one value are counted, not made one by one),
// or channels 10 and 11.
void start_scanning(Voltmeter& vm, bool two) {
  Scheduler& s = vm.board().scheduler();
  Adc& adc = vm.adc1();
  Dma& dma = vm.dma1();
  vm.input().set_code(10, 1234);
  vm.input().set_code(11, 3000);
  // Circular, half-words; with two channels the memory address steps.
  const std::uint32_t ccr = two ? 0x25A0 : 0x2520;
  dma.write(kCcr1, ccr, 4);
  dma.write(kCndtr1, two ? 2 : 1, 4);
  dma.write(kCpar1, wiring_row("ADC1")->base + kDr, 4);
  dma.write(kCmar1, kCopies, 4);
  dma.write(kCcr1, ccr | 1, 4);
  adc.write(kCr1, kScan | kEocie, 4);
  adc.write(kSqr1, two ? 1u << 20 : 0, 4);  // the sequence's length
  adc.write(kSqr3, 10 | (11u << 5), 4);     // channel 10, then 11
  adc.write(kSmpr1, 5 | (2u << 3), 4);      // 55.5 and 13.5 cycles
  adc.write(kCr2, kCont | kSoftwareTrigger | kDmaBit, 4);
  adc.write(kCr2, adc.read(kCr2, 4) | kAdon, 4);
  adc.write(kCr2, adc.read(kCr2, 4) | kRstcal, 4);
  while (adc.read(kCr2, 4) & kRstcal) s.advance_to(s.next_due());
  adc.write(kCr2, adc.read(kCr2, 4) | kCal, 4);
  while (adc.read(kCr2, 4) & kCal) s.advance_to(s.next_due());
  adc.write(kCr2, adc.read(kCr2, 4) | kExttrig | kSwstart, 4);
}

TEST(StateRoundTrip, AdcConvertsAndCopiesOnFromWhereItWas) {
  for (const bool two : {false, true}) {
    SCOPED_TRACE(two ? "channels 10 and 11" : "channel 10");
    Voltmeter vm;
    Scheduler& s = vm.board().scheduler();
    Adc& adc = vm.adc1();
    start_scanning(vm, two);
    s.advance_to(s.now() + 1001);  // some conversions in, one under way
    ASSERT_GT(adc.completed(), 4u);
    auto next = [&] {
      Seen seen;
      const Cycles t = s.now();
      auto look = [&] {
        std::uint32_t copies = 0;
        EXPECT_TRUE(vm.board().read_memory(kCopies, &copies, 4, Board::Access::kWithSideEffects));
        seen.insert(seen.end(), {adc.read(kSr, 4), adc.read(kCr2, 4), copies, adc.completed(),
                                 vm.dma1().transfers(1)});
      };
      for (Cycles step = 37; step < 600; step += 61) {
        s.advance_to(s.now() + step);
        look();
      }
      vm.input().set_code(10, 2000);  // from here on the copies change
      s.advance_to(s.now() + 300);
      look();
      seen.push_back(adc.read(kDr, 4));
      look();
      // A new sample time starts the sequence over; without CONT it ends there.
      adc.write(kSmpr1, 2 | (5u << 3), 4);
      adc.write(kCr2, adc.read(kCr2, 4) & ~kCont, 4);
      s.advance_to(t + 2000);
      look();
      vm.input().set_code(10, 1234);
      return seen;
    };
    expect_restored(vm, adc, next);
  }
}

// A fault switched on is the test bench's, not the chip's: the ADC's reset
// leaves it, and the calibration after the reset never ends either.
TEST(StateRoundTrip, AdcFaultOutlivesItsReset) {
  Voltmeter vm;
  Scheduler& s = vm.board().scheduler();
  Adc& adc = vm.adc1();
  adc.set_calibration_stuck(true);
  adc.reset();
  adc.write(kCr2, kAdon, 4);
  adc.write(kCr2, kAdon | kCal, 4);
  s.advance_to(s.now() + 100'000);
  EXPECT_EQ(adc.read(kCr2, 4) & kCal, kCal);
  adc.set_calibration_stuck(false);
  s.advance_to(s.now() + 100'000);
  EXPECT_EQ(adc.read(kCr2, 4) & kCal, 0u);
}

}  // namespace
}  // namespace board
