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
  const Seen on = next();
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

}  // namespace
}  // namespace board
