// GPIO ports: pin configuration fields, output registers, the wire level,
// the LED rule, the lock sequence and the trace of level changes.
#include "board/models/gpio.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "board/core/diagnostics.h"
#include "board/core/scheduler.h"
#include "board/core/state.h"

namespace board {
namespace {

constexpr std::uint32_t kCrl = 0x00, kCrh = 0x04, kIdr = 0x08, kOdr = 0x0C, kBsrr = 0x10,
                        kBrr = 0x14, kLckr = 0x18;

// A CRL/CRH value with every field at its reset value 4 except one.
constexpr std::uint32_t with_field(int field_index, std::uint32_t field) {
  return (0x44444444u & ~(0xFu << (4 * field_index))) | (field << (4 * field_index));
}

class GpioTest : public ::testing::Test {
 protected:
  Scheduler scheduler{72'000'000};
  Diagnostics diagnostics;
  Gpio gpio{scheduler, diagnostics};
};

TEST_F(GpioTest, EveryConfigurationFieldDecodesToItsModeAndSpeed) {
  struct Case {
    std::uint32_t field;
    PinKind kind;
    std::uint8_t speed;
  };
  const Case cases[] = {
      {0x0, PinKind::kAnalog, 0},       {0x4, PinKind::kFloating, 0},
      {0x8, PinKind::kPull, 0},         {0x1, PinKind::kOutPushPull, 1},
      {0x2, PinKind::kOutPushPull, 2},  {0x3, PinKind::kOutPushPull, 3},
      {0x5, PinKind::kOutOpenDrain, 1}, {0x7, PinKind::kOutOpenDrain, 3},
      {0x9, PinKind::kAltPushPull, 1},  {0xB, PinKind::kAltPushPull, 3},
      {0xE, PinKind::kAltOpenDrain, 2}, {0xF, PinKind::kAltOpenDrain, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    GpioPort& b = gpio.port('B');
    b.reset();
    // Pin 5 in CRL, pin 13 in CRH; every other field keeps its reset value 4.
    b.write(kCrl, with_field(5, c.field), 4);
    b.write(kCrh, with_field(5, c.field), 4);
    EXPECT_EQ(gpio.mode('B', 5), (PinMode{c.kind, c.speed}));
    EXPECT_EQ(gpio.mode('B', 13), (PinMode{c.kind, c.speed}));
    EXPECT_EQ(gpio.mode('B', 4).kind, PinKind::kFloating);
    EXPECT_EQ(gpio.mode('B', 12).kind, PinKind::kFloating);
    EXPECT_EQ(b.read(kCrl, 4), with_field(5, c.field));
  }
}

TEST_F(GpioTest, SetAndResetRegistersChangeOnlyTheirPins) {
  GpioPort& c = gpio.port('C');
  struct Step {
    std::uint32_t reg;
    std::uint32_t value;
    std::uint32_t odr;
  };
  const Step steps[] = {
      {kOdr, 0x00F0, 0x00F0},      {kBsrr, 0x0001, 0x00F1},  // set bit 0
      {kBsrr, 0x00100000, 0x00E1},                           // reset bit 4
      {kBrr, 0x0021, 0x00C0},                                // reset bits 0 and 5
      {kBsrr, 0x00020002, 0x00C2},                           // set and reset of one pin: set wins
      {kBrr, 0x0000, 0x00C2},
  };
  for (const Step& s : steps) {
    c.write(s.reg, s.value, 4);
    EXPECT_EQ(c.read(kOdr, 4), s.odr) << "after writing " << s.value << " at " << s.reg;
  }
  EXPECT_EQ(c.read(kBsrr, 4), 0u);  // write-only
  EXPECT_EQ(c.read(kBrr, 4), 0u);
}

TEST_F(GpioTest, InputDataFollowsTheWire) {
  GpioPort& a = gpio.port('A');
  // Pin 0 push-pull, 1 open-drain, 2 pull input, 3 analog, 4 floating, 5 open-drain
  // with an outside pull-up, 6 push-pull against an outside low, 7 push-pull.
  a.write(kCrl, 0x33740873u, 4);
  gpio.set_load('A', 5, [] { return Drive::kPullUp; });
  gpio.set_load('A', 6, [] { return Drive::kLow; });
  gpio.set_load('A', 3, [] { return Drive::kHigh; });  // analog: reads 0 whatever the level

  struct Case {
    std::uint32_t odr;
    std::uint32_t idr_low_byte;
  };
  const Case cases[] = {
      // 0 high, 1 released with nothing outside (reads low), 2 pulled up,
      // 5 released to the outside pull-up, 6 high against the outside low
      {0x0067, 0x25},
      // all low: 0 low, 1 low, 2 pulled down, 5 low, 6 low
      {0x0000, 0x00},
      // only the open-drain with the outside pull-up released
      {0x0020, 0x20},
  };
  for (const Case& k : cases) {
    a.write(kOdr, k.odr, 4);
    EXPECT_EQ(a.read(kIdr, 4) & 0xFF, k.idr_low_byte) << "odr " << k.odr;
  }
  EXPECT_EQ(diagnostics.count(Severity::kGuestError), 1u);  // pin 6 high against the low
}

TEST_F(GpioTest, AnLedIsLitWhileItsPinDrivesLow) {
  GpioPort& c = gpio.port('C');
  struct Case {
    std::uint32_t field;  // PC2's configuration
    bool odr;
    bool lit;
  };
  const Case cases[] = {
      {0x4, false, false},  // floating input (reset)
      {0x0, false, false},  // analog
      {0x8, false, false},  // pull-down input
      {0x3, false, true},   // push-pull output at 0
      {0x3, true, false},   // push-pull output at 1
      {0x7, false, true},   // open-drain output at 0
      {0x7, true, false},   // open-drain released
  };
  for (const Case& k : cases) {
    c.write(kCrl, with_field(2, k.field), 4);
    c.write(kOdr, k.odr ? 0x4 : 0x0, 4);
    EXPECT_EQ(gpio.led_lit(2), k.lit) << "field " << k.field << " odr " << k.odr;
    EXPECT_FALSE(gpio.led_lit(1));
    EXPECT_FALSE(gpio.led_lit(3));
  }
  EXPECT_FALSE(gpio.led_lit(0));
  EXPECT_FALSE(gpio.led_lit(4));
}

TEST_F(GpioTest, TheKeySequenceLocksTheConfigurationOfTheChosenPins) {
  GpioPort& b = gpio.port('B');
  b.write(kCrl, 0x44444433, 4);
  b.write(kLckr, 0x10003, 4);  // key 1 with pins 0 and 1
  b.write(kLckr, 0x00003, 4);  // key 0
  b.write(kLckr, 0x10003, 4);  // key 1
  EXPECT_FALSE(b.locked());
  EXPECT_EQ(b.read(kLckr, 4), 0x00003u);  // the read that activates the lock reads LCKK 0
  EXPECT_TRUE(b.locked());
  EXPECT_EQ(b.read(kLckr, 4), 0x10003u);
  b.write(kCrl, 0x88888888, 4);  // pins 0 and 1 keep their fields, the rest change
  EXPECT_EQ(b.read(kCrl, 4), 0x88888833u);
  b.write(kLckr, 0, 4);  // no way out but a reset
  EXPECT_EQ(b.read(kLckr, 4), 0x10003u);
  b.write(kOdr, 0x3, 4);  // the output register is not locked
  EXPECT_EQ(b.read(kOdr, 4), 0x3u);
  b.reset();
  EXPECT_FALSE(b.locked());
  EXPECT_EQ(b.read(kCrl, 4), 0x44444444u);
}

TEST_F(GpioTest, AWrongKeySequenceDoesNotLock) {
  GpioPort& d = gpio.port('D');
  const std::uint32_t sequences[][3] = {
      {0x10001, 0x10001, 0x10001},  // second write not 0
      {0x10001, 0x00002, 0x10001},  // pins changed in the middle
      {0x00001, 0x00001, 0x10001},  // starts with 0
  };
  for (const auto& s : sequences) {
    d.reset();
    for (std::uint32_t w : s) d.write(kLckr, w, 4);
    d.read(kLckr, 4);
    d.read(kLckr, 4);
    EXPECT_FALSE(d.locked()) << s[0] << " " << s[1] << " " << s[2];
  }
}

// RM0008, GPIOx_LCKR: LCKK locks with write 1 + LCK[15:0], write 0 +
// LCK[15:0], write 1 + LCK[15:0], read 0 (the read that activates the lock
// still returns LCKK 0), read 1; LCK[15:0] the same all through. Any error
// in the sequence aborts the lock. Each sequence here is a run of LCKR
// accesses from reset: a write of the value given, or a read (kRead).
TEST_F(GpioTest, OnlyTheWholeKeySequenceLocks) {
  constexpr std::uint32_t kRead = 0xFFFF'FFFF;
  struct Case {
    const char* what;
    std::vector<std::uint32_t> steps;
    bool locked;
  };
  const Case cases[] = {
      {"right", {0x10005, 0x00005, 0x10005, kRead}, true},
      {"right, no pins chosen", {0x10000, 0x00000, 0x10000, kRead}, true},
      {"right, no read yet", {0x10005, 0x00005, 0x10005}, false},
      {"third write 0", {0x10005, 0x00005, 0x00005, kRead}, false},
      {"third write with other pins", {0x10005, 0x00005, 0x10004, kRead}, false},
      {"third write with a pin more", {0x10005, 0x00005, 0x10007, kRead}, false},
      {"second write with other pins", {0x10005, 0x00004, 0x10005, kRead}, false},
      {"order 1, 1, 0", {0x10005, 0x10005, 0x00005, kRead}, false},
      {"order 0, 1, 1", {0x00005, 0x10005, 0x10005, kRead}, false},
      {"order 1, 0, 0", {0x10005, 0x00005, 0x00005, kRead}, false},
      {"a fourth write where the read belongs", {0x10005, 0x00005, 0x10005, 0x00005, kRead}, false},
      {"wrong third write, then 1 again", {0x10005, 0x00005, 0x00005, 0x10005, kRead}, false},
  };
  GpioPort& a = gpio.port('A');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    a.reset();
    a.write(kCrl, 0x44444333, 4);  // PA0-PA2 outputs
    std::uint32_t lck = 0;
    for (const std::uint32_t s : c.steps) {
      if (s == kRead) {
        EXPECT_EQ(a.read(kLckr, 4), lck);  // LCKK 0 until the lock is active
      } else {
        a.write(kLckr, s, 4);
        lck = s & 0xFFFF;
      }
    }
    EXPECT_EQ(a.locked(), c.locked);
    // A locked pin keeps its configuration; the others take the write.
    a.write(kCrl, 0x44444444, 4);
    const std::uint32_t kept = c.locked && (lck & 0x5) == 0x5 ? 0x44444343u : 0x44444444u;
    EXPECT_EQ(a.read(kCrl, 4), kept);
    EXPECT_EQ(a.read(kLckr, 4), (c.locked ? 0x10000u : 0u) | lck);
  }
}

TEST_F(GpioTest, LevelChangesAreTracedWithTheirTimes) {
  std::vector<PinChange> trace;
  gpio.set_pin_change_sink([&](const PinChange& p) { trace.push_back(p); });
  GpioPort& c = gpio.port('C');
  scheduler.add(72);             // 1 us
  c.write(kCrl, 0x44443334, 4);  // PC1-PC3 push-pull outputs, driving 0
  scheduler.add(72);
  c.write(kBsrr, 0x000E, 4);  // all high
  scheduler.add(144);
  c.write(kBsrr, 0x0004, 4);  // PC2 already high: no change
  c.write(kBrr, 0x0004, 4);   // PC2 low
  const std::vector<PinChange> expected = {
      // Floating inputs read low: configuring them as outputs at 0 changes nothing.
      {2'000'000, 'C', 1, true},
      {2'000'000, 'C', 2, true},
      {2'000'000, 'C', 3, true},
      {4'000'000, 'C', 2, false},
  };
  ASSERT_EQ(trace.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(trace[i].ps, expected[i].ps) << i;
    EXPECT_EQ(trace[i].port, expected[i].port) << i;
    EXPECT_EQ(trace[i].pin, expected[i].pin) << i;
    EXPECT_EQ(trace[i].level, expected[i].level) << i;
  }
}

// Who wins on a wire: a strong low, then a strong high, then the board's
// resistor outside, then the chip's own 30-50 kOhm pull (RM0008, GPIO
// functional description: the weak pull-up/down only where nothing else
// drives). PA4 in each configuration, read back through IDR.
TEST_F(GpioTest, TheStrongerDriverDecidesTheLevel) {
  struct Case {
    const char* what;
    std::uint32_t field;  // PA4's CRL field
    bool odr;
    Drive outside;
    bool alternate;  // the peripheral's output, in the alternate modes
    bool level;
  };
  const Case cases[] = {
      {"pull-up input alone", 0x8, true, Drive::kFloat, true, true},
      {"pull-down input alone", 0x8, false, Drive::kFloat, true, false},
      {"pull-up input, pull-down outside", 0x8, true, Drive::kPullDown, true, false},
      {"pull-down input, pull-up outside", 0x8, false, Drive::kPullUp, true, true},
      {"floating input, pull-up outside", 0x4, false, Drive::kPullUp, true, true},
      {"floating input, pull-down outside", 0x4, true, Drive::kPullDown, true, false},
      {"push-pull high, pull-down outside", 0x3, true, Drive::kPullDown, true, true},
      {"push-pull low, pull-up outside", 0x3, false, Drive::kPullUp, true, false},
      {"open-drain released, pull-down outside", 0x7, true, Drive::kPullDown, true, false},
      {"open-drain low, pull-up outside", 0x7, false, Drive::kPullUp, true, false},
      {"open-drain released, outside high", 0x7, true, Drive::kHigh, true, true},
      {"alternate open-drain released, pull-up outside", 0xF, false, Drive::kPullUp, true, true},
      {"alternate open-drain low, ODR 1", 0xF, true, Drive::kPullUp, false, false},
      {"alternate push-pull high, ODR 0", 0xB, false, Drive::kFloat, true, true},
      {"alternate push-pull low, ODR 1", 0xB, true, Drive::kPullUp, false, false},
  };
  GpioPort& a = gpio.port('A');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    a.reset();
    gpio.set_load('A', 4, [&c] { return c.outside; });
    gpio.set_alternate('A', 4, [&c] { return c.alternate; });
    a.write(kCrl, with_field(4, c.field), 4);
    a.write(kOdr, c.odr ? 0x10 : 0x00, 4);
    EXPECT_EQ((a.read(kIdr, 4) >> 4) & 1, c.level ? 1u : 0u);
    EXPECT_EQ(gpio.level('A', 4), c.level);
  }
}

// RM0008: the GPIO registers are accessed as 32-bit words; a byte or
// half-word write is reported and changes nothing.
TEST_F(GpioTest, NarrowWritesChangeNothing) {
  struct Case {
    std::uint32_t offset;
    unsigned size;
    std::uint32_t value;
  };
  const Case cases[] = {
      {kOdr, 2, 0xFFFF}, {kOdr, 1, 0xFF},   {kBsrr, 2, 0x00FF},  {kBsrr + 2, 2, 0x00F0},
      {kBrr, 2, 0x00F0}, {kCrl, 2, 0x3333}, {kCrh + 3, 1, 0x33}, {kLckr + 2, 2, 0x0001},
  };
  GpioPort& c = gpio.port('C');
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.size << " bytes at " << k.offset);
    c.reset();
    c.write(kOdr, 0x0F00, 4);
    const std::size_t errors = diagnostics.count(Severity::kGuestError);
    c.write(k.offset, k.value, k.size);
    EXPECT_EQ(c.read(kOdr, 4), 0x0F00u);
    EXPECT_EQ(c.read(kCrl, 4), 0x44444444u);
    EXPECT_EQ(c.read(kCrh, 4), 0x44444444u);
    EXPECT_EQ(c.read(kLckr, 4), 0u);
    EXPECT_GE(diagnostics.count(Severity::kGuestError), errors + 1) << "reported";
  }
}

// A pin driven by hand from outside (a button): IDR reads the wire. RM0008,
// input configuration: the Schmitt trigger samples the pin into IDR; the
// weak pull-up (ODR 1) or pull-down (ODR 0) of a pull input holds the wire
// only where nothing stronger drives it; released (z), the pull decides, and
// a floating pin nobody drives reads low.
TEST_F(GpioTest, APinDrivenFromOutsideReadsTheDriveAndReleasedItsPull) {
  struct Case {
    const char* what;
    std::uint32_t field;  // PA0's CRL field: 4 floating, 8 pull input
    std::uint32_t odr;
    Drive hand;
    std::uint32_t idr0;
  };
  const Case cases[] = {
      {"floating, driven high", 0x4, 0, Drive::kHigh, 1},
      {"floating, driven low", 0x4, 0, Drive::kLow, 0},
      {"floating, released", 0x4, 1, Drive::kFloat, 0},
      {"pull-up, released", 0x8, 1, Drive::kFloat, 1},
      {"pull-up, driven low", 0x8, 1, Drive::kLow, 0},
      {"pull-down, released", 0x8, 0, Drive::kFloat, 0},
      {"pull-down, driven high", 0x8, 0, Drive::kHigh, 1},
  };
  GpioPort& a = gpio.port('A');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    a.write(kCrl, with_field(0, c.field), 4);
    a.write(kOdr, c.odr, 4);
    gpio.drive('A', 0, c.hand);
    EXPECT_EQ(a.read(kIdr, 4) & 1u, c.idr0);
    EXPECT_EQ(gpio.driven('A', 0), c.hand);
  }
  // Pressed, then let go, on a pull-up input: 1, 0, 1 as the button goes.
  a.write(kCrl, with_field(0, 0x8), 4);
  a.write(kOdr, 1, 4);
  const std::pair<Drive, std::uint32_t> presses[] = {
      {Drive::kFloat, 1}, {Drive::kLow, 0}, {Drive::kFloat, 1}, {Drive::kHigh, 1}};
  for (const auto& [hand, idr0] : presses) {
    gpio.drive('A', 0, hand);
    EXPECT_EQ(a.read(kIdr, 4) & 1u, idr0);
  }
  // In analog mode the input reads 0 whatever drives the pin.
  a.write(kCrl, with_field(0, 0x0), 4);
  EXPECT_EQ(a.read(kIdr, 4) & 1u, 0u);
  EXPECT_EQ(diagnostics.count(Severity::kGuestError), 0u);
  EXPECT_THROW(gpio.drive('A', 16, Drive::kHigh), std::out_of_range);
  EXPECT_THROW(gpio.drive('F', 0, Drive::kHigh), std::out_of_range);
}

// Driven against the chip's own push-pull output: the low wins either way
// (the output reads back in IDR as the wire, RM0008 output configuration),
// and the fight is a guest error, told once per pin.
TEST_F(GpioTest, APinDrivenAgainstAPushPullOutputReadsLowAndIsToldOnce) {
  GpioPort& b = gpio.port('B');
  b.write(kCrl, 0x44444433u, 4);  // PB0, PB1 push-pull outputs
  b.write(kOdr, 0x1, 4);          // PB0 high, PB1 low
  EXPECT_EQ(b.read(kIdr, 4) & 3u, 1u);
  gpio.drive('B', 0, Drive::kLow);   // against the high
  gpio.drive('B', 1, Drive::kHigh);  // against the low
  EXPECT_EQ(b.read(kIdr, 4) & 3u, 0u);
  EXPECT_FALSE(gpio.level('B', 0));
  EXPECT_FALSE(gpio.level('B', 1));
  ASSERT_EQ(diagnostics.count(Severity::kGuestError), 2u);
  EXPECT_NE(diagnostics.all()[0].text.find("pin 0 drives high against a low from outside"),
            std::string::npos)
      << diagnostics.all()[0].text;
  EXPECT_NE(diagnostics.all()[1].text.find("pin 1 drives low against a high from outside"),
            std::string::npos)
      << diagnostics.all()[1].text;
  EXPECT_EQ(diagnostics.all()[0].source, "GPIOB");
  // Still fighting: not told again.
  b.write(kOdr, 0x0, 4);
  b.write(kOdr, 0x1, 4);
  EXPECT_EQ(diagnostics.count(Severity::kGuestError), 2u);
  // Released: the output decides again.
  gpio.drive('B', 0, Drive::kFloat);
  EXPECT_EQ(b.read(kIdr, 4) & 1u, 1u);
  // Driven high against a board resistor pulling down: high.
  gpio.set_load('B', 2, [] { return Drive::kPullDown; });
  gpio.drive('B', 2, Drive::kHigh);
  EXPECT_TRUE(gpio.level('B', 2));
  // Driven high while a device outside holds the wire low: low, told once.
  gpio.set_load('B', 3, [] { return Drive::kLow; });
  gpio.drive('B', 3, Drive::kHigh);
  EXPECT_FALSE(gpio.level('B', 3));
  EXPECT_EQ(diagnostics.count(Severity::kGuestError), 3u);
}

// Changes by hand are traced as any other, with their times; a drive that
// leaves the level as it was is not.
TEST_F(GpioTest, DrivesFromOutsideAreTraced) {
  std::vector<PinChange> trace;
  gpio.set_pin_change_sink([&](const PinChange& p) { trace.push_back(p); });
  scheduler.add(72);  // 1 us
  gpio.drive('C', 13, Drive::kHigh);
  scheduler.add(144);
  gpio.drive('C', 13, Drive::kFloat);  // floating input, nobody drives: low
  gpio.drive('C', 13, Drive::kLow);    // low already
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0].ps, 1'000'000u);
  EXPECT_EQ(trace[0].port, 'C');
  EXPECT_EQ(trace[0].pin, 13);
  EXPECT_TRUE(trace[0].level);
  EXPECT_EQ(trace[1].ps, 3'000'000u);
  EXPECT_FALSE(trace[1].level);
}

// The drive is outside the chip: a reset of the port leaves it; the port's
// state, as a snapshot keeps it, holds it.
TEST_F(GpioTest, TheDriveOutlivesAResetAndComesBackWithTheState) {
  GpioPort& a = gpio.port('A');
  gpio.drive('A', 7, Drive::kHigh);
  a.reset();
  EXPECT_EQ(a.read(kIdr, 4), 0x80u);
  StateWriter w;
  a.save_state(w);
  gpio.drive('A', 7, Drive::kFloat);
  EXPECT_EQ(a.read(kIdr, 4), 0u);
  StateReader r(w.bytes());
  a.load_state(r);
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(gpio.driven('A', 7), Drive::kHigh);
  EXPECT_EQ(a.read(kIdr, 4), 0x80u);
}

// The edge sink (EXTI) hears of an armed pin after each change and of no
// other pin; IDR's level is 0 in analog mode whatever the wire does.
TEST_F(GpioTest, TheEdgeSinkHearsOnlyOfArmedPins) {
  std::vector<std::pair<char, int>> told;
  gpio.set_edge_sink([&](char port, int pin) { told.emplace_back(port, pin); });
  gpio.drive('A', 3, Drive::kHigh);
  gpio.port('A').write(kOdr, 0xFFFF, 4);
  EXPECT_TRUE(told.empty());
  gpio.arm_edge('A', 3, true);
  gpio.drive('A', 3, Drive::kLow);
  EXPECT_EQ(told, (std::vector<std::pair<char, int>>{{'A', 3}}));
  gpio.port('A').write(kOdr, 0, 4);  // every pin of the port may have changed
  EXPECT_EQ(told.size(), 2u);
  gpio.arm_edge('A', 3, false);
  gpio.drive('A', 3, Drive::kHigh);
  EXPECT_EQ(told.size(), 2u);

  EXPECT_TRUE(gpio.input('A', 3));
  gpio.port('A').write(kCrl, with_field(3, 0x0), 4);  // PA3 analog
  EXPECT_TRUE(gpio.level('A', 3));
  EXPECT_FALSE(gpio.input('A', 3));
}

}  // namespace
}  // namespace board
