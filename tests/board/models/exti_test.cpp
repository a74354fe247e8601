// EXTI and AFIO as the reference manual describes them: a selected edge of
// the pin AFIO's EXTICR chooses sets PR with IMR and gives an event with
// EMR; SWIER triggers a line once until PR is cleared; PR is rc_w1 and its
// clearing clears SWIER; each group's interrupt line is high while a pending
// bit of the group is set with IMR. Then the board: the IRQ numbers of the
// vector table, AFIO's clock gate, I2C1_REMAP moving the bus to PB8/PB9, and
// a crafted image whose EXTI0 handler a pin driven from outside enters.
#include "board/models/exti.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/core/diagnostics.h"
#include "board/core/irq_line.h"
#include "board/core/scheduler.h"
#include "board/harness.h"
#include "board/models/afio.h"
#include "board/models/gpio.h"
#include "board/voltmeter.h"

namespace board {
namespace {

constexpr std::uint32_t IMR = 0x00, EMR = 0x04, RTSR = 0x08, FTSR = 0x0C, SWIER = 0x10, PR = 0x14;
constexpr std::uint32_t EVCR = 0x00, MAPR = 0x04, EXTICR1 = 0x08, EXTICR4 = 0x14, MAPR2 = 0x1C;

// The NVIC's side: the levels of the lines.
class FakeIrqSink final : public IrqSink {
 public:
  void pulse_line(int) override {}

 private:
  void line_rose(int) override {}
};

class ExtiTest : public ::testing::Test {
 protected:
  Scheduler scheduler{72'000'000};
  Diagnostics diagnostics;
  Gpio gpio{scheduler, diagnostics};
  Exti exti{diagnostics, gpio};
  Afio afio{diagnostics, exti};
  FakeIrqSink nvic;
  int events = 0;

  // Each group on the IRQ the vector table gives it (EXTI0 6 .. EXTI4 10,
  // EXTI9_5 23, EXTI15_10 40, PVD 1, RTCAlarm 41, USBWakeup 42).
  static constexpr std::array<int, 10> kIrq = {6, 7, 8, 9, 10, 23, 40, 1, 41, 42};

  void SetUp() override {
    for (int g = 0; g < exti::kGroups; ++g) {
      exti.connect_irq(g, IrqLine(nvic, kIrq[static_cast<std::size_t>(g)]));
    }
    exti.set_event_sink([this] { ++events; });
  }
  void w(std::uint32_t offset, std::uint32_t v) { exti.write(offset, v, 4); }
  std::uint32_t r(std::uint32_t offset) { return exti.read(offset, 4); }
  // Every IRQ line into the NVIC that is high.
  std::vector<int> high() const {
    std::vector<int> v;
    for (int irq = 0; irq < IrqSink::kLines; ++irq) {
      if (nvic.line(irq)) v.push_back(irq);
    }
    return v;
  }
};

// Line 0 from PA0, driven high then low from outside; PR cleared between.
TEST_F(ExtiTest, EdgesSetPendingWithImrAndGiveEventsWithEmr) {
  struct Case {
    const char* name;
    std::uint32_t rtsr, ftsr, imr, emr;
    bool pending_on_rise, pending_on_fall;
    int events_on_rise, events_on_fall;
  };
  const Case cases[] = {
      {"rising", 1, 0, 1, 0, true, false, 0, 0},
      {"falling", 0, 1, 1, 0, false, true, 0, 0},
      {"both", 1, 1, 1, 0, true, true, 0, 0},
      {"IMR off: nothing pending", 1, 1, 0, 0, false, false, 0, 0},
      {"EMR only: an event, nothing pending", 1, 0, 0, 1, false, false, 1, 0},
      {"IMR and EMR, both edges", 1, 1, 1, 1, true, true, 1, 1},
      {"no edge selected", 0, 0, 1, 1, false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exti.reset();
    gpio.drive('A', 0, Drive::kLow);
    events = 0;
    w(RTSR, c.rtsr);
    w(FTSR, c.ftsr);
    w(IMR, c.imr);
    w(EMR, c.emr);
    EXPECT_EQ(r(PR), 0u);

    gpio.drive('A', 0, Drive::kHigh);
    EXPECT_EQ(r(PR), c.pending_on_rise ? 1u : 0u);
    EXPECT_EQ(nvic.line(6), c.pending_on_rise);
    EXPECT_EQ(events, c.events_on_rise);
    w(PR, 1);
    EXPECT_FALSE(nvic.line(6));

    gpio.drive('A', 0, Drive::kLow);
    EXPECT_EQ(r(PR), c.pending_on_fall ? 1u : 0u);
    EXPECT_EQ(nvic.line(6), c.pending_on_fall);
    EXPECT_EQ(events, c.events_on_rise + c.events_on_fall);
    w(PR, 1);
  }
}

// Whoever drives the wire: the pin's own output (ODR of a push-pull output)
// is an edge as well as a drive from outside.
TEST_F(ExtiTest, ThePinsOwnOutputIsAnEdgeToo) {
  GpioPort& c = gpio.port('C');
  afio.write(EXTICR4, 0x2000, 4);  // EXTI15: port C
  w(RTSR, 1u << 15);
  w(IMR, 1u << 15);
  c.write(0x04, 0x34444444, 4);  // CRH: PC15 push-pull output, 50 MHz
  EXPECT_EQ(r(PR), 0u);
  c.write(0x0C, 1u << 15, 4);  // ODR15
  EXPECT_EQ(r(PR), 1u << 15);
  EXPECT_EQ(high(), std::vector<int>{40});
}

TEST_F(ExtiTest, SwierTriggersOnceUntilPrIsClearedAndPrClearingClearsIt) {
  w(IMR, 1u << 3);
  w(SWIER, 1u << 3);
  EXPECT_EQ(r(SWIER), 1u << 3);
  EXPECT_EQ(r(PR), 1u << 3);
  EXPECT_EQ(high(), std::vector<int>{9});
  EXPECT_EQ(events, 0);
  w(SWIER, 0);  // a 0 does not clear it
  EXPECT_EQ(r(SWIER), 1u << 3);
  w(PR, 0);  // nor does a 0 clear PR
  EXPECT_EQ(r(PR), 1u << 3);
  EXPECT_EQ(high(), std::vector<int>{9});
  w(PR, 1u << 3);
  EXPECT_EQ(r(PR), 0u);
  EXPECT_EQ(r(SWIER), 0u);
  EXPECT_TRUE(high().empty());

  // With EMR only: an event, nothing pending; a 1 written again over a 1
  // triggers nothing.
  w(IMR, 0);
  w(EMR, 1u << 3);
  w(SWIER, 1u << 3);
  EXPECT_EQ(events, 1);
  EXPECT_EQ(r(PR), 0u);
  w(SWIER, 1u << 3);
  EXPECT_EQ(events, 1);
  w(PR, 1u << 3);  // clears SWIER though PR was not set
  EXPECT_EQ(r(SWIER), 0u);
  w(SWIER, 1u << 3);
  EXPECT_EQ(events, 2);
}

TEST_F(ExtiTest, TheLineIsHeldWhilePendingAndDropsWhenClearedOrMasked) {
  w(RTSR, 1u << 7);
  w(IMR, 1u << 7);
  gpio.drive('A', 7, Drive::kHigh);
  EXPECT_EQ(high(), std::vector<int>{23});
  gpio.drive('A', 7, Drive::kLow);  // no falling edge selected: still held
  EXPECT_EQ(high(), std::vector<int>{23});
  w(IMR, 0);  // masked: the NVIC no longer sees the request
  EXPECT_TRUE(high().empty());
  EXPECT_EQ(r(PR), 1u << 7);
  w(IMR, 1u << 7);
  EXPECT_EQ(high(), std::vector<int>{23});
  w(PR, 1u << 7);
  EXPECT_TRUE(high().empty());
}

// Each line's group, by the IRQ it raises.
TEST_F(ExtiTest, EachLineRaisesItsGroupsIrq) {
  const struct {
    int line;
    int irq;
  } cases[] = {{0, 6},  {1, 7},   {2, 8},   {3, 9},  {4, 10},  {5, 23},
               {9, 23}, {10, 40}, {15, 40}, {16, 1}, {17, 41}, {18, 42}};
  for (const auto& c : cases) {
    SCOPED_TRACE("line " + std::to_string(c.line));
    w(IMR, 1u << c.line);
    w(SWIER, 1u << c.line);
    EXPECT_EQ(high(), std::vector<int>{c.irq});
    w(PR, 1u << c.line);
    EXPECT_TRUE(high().empty());
  }
}

TEST_F(ExtiTest, ExticrChoosesThePortOfTheLinesPin) {
  w(RTSR, 1);
  w(IMR, 1);
  afio.write(EXTICR1, 1, 4);  // EXTI0: port B
  EXPECT_EQ(exti.selected(0), 1);
  gpio.drive('A', 0, Drive::kHigh);
  EXPECT_EQ(r(PR), 0u);  // PA0 is not line 0's any more
  gpio.drive('B', 0, Drive::kHigh);
  EXPECT_EQ(r(PR), 1u);
  w(PR, 1);
  gpio.drive('B', 1, Drive::kHigh);  // line 1 is not enabled
  EXPECT_EQ(r(PR), 0u);

  // Port F or G: a pin that never changes, whatever the board's pins do.
  afio.write(EXTICR1, 5, 4);
  for (char port : {'A', 'B', 'C', 'D', 'E'}) {
    gpio.drive(port, 0, Drive::kLow);
    gpio.drive(port, 0, Drive::kHigh);
  }
  EXPECT_EQ(r(PR), 0u);
  EXPECT_EQ(afio.read(EXTICR1, 4), 5u);
}

// An edge counts from the level the pin has when the line starts looking:
// a pin already high when its rising edge is enabled is no edge.
TEST_F(ExtiTest, EnablingAnEdgeOnAPinAlreadyThereIsNoEdge) {
  gpio.drive('A', 2, Drive::kHigh);
  w(RTSR, 1u << 2);
  w(IMR, 1u << 2);
  EXPECT_EQ(r(PR), 0u);
  gpio.drive('A', 2, Drive::kLow);
  gpio.drive('A', 2, Drive::kHigh);
  EXPECT_EQ(r(PR), 1u << 2);
}

// Lines 16-18 take their sources' levels; line 19 is the connectivity
// line's Ethernet wakeup, reserved on this part.
TEST_F(ExtiTest, SourceLinesAndTheReservedLine19) {
  w(RTSR, 1u << 17);
  w(IMR, 1u << 17);
  exti.set_input(Exti::kRtcAlarmLine, true);
  EXPECT_EQ(r(PR), 1u << 17);
  EXPECT_EQ(high(), std::vector<int>{41});
  EXPECT_THROW(exti.set_input(19, true), std::out_of_range);
  EXPECT_THROW(exti.set_input(3, true), std::out_of_range);
  const std::size_t errors = diagnostics.count(Severity::kGuestError);
  w(IMR, 1u << 19);
  EXPECT_EQ(r(IMR), 0u);
  EXPECT_EQ(diagnostics.count(Severity::kGuestError), errors + 1);  // a reserved bit written
}

TEST_F(ExtiTest, ResetClearsEveryRegisterAndDropsTheLines) {
  for (std::uint32_t offset : {IMR, EMR, RTSR, FTSR, SWIER, PR}) EXPECT_EQ(r(offset), 0u);
  w(IMR, 0x7FFFF);
  w(EMR, 0x7FFFF);
  w(RTSR, 0x7FFFF);
  w(FTSR, 0x7FFFF);
  w(SWIER, 0x7FFFF);
  EXPECT_EQ(high().size(), 10u);
  exti.reset();
  for (std::uint32_t offset : {IMR, EMR, RTSR, FTSR, SWIER, PR}) EXPECT_EQ(r(offset), 0u);
  EXPECT_TRUE(high().empty());
  // No line looks at its pin any more.
  gpio.drive('A', 0, Drive::kHigh);
  EXPECT_EQ(r(PR), 0u);
}

TEST_F(ExtiTest, AfioKeepsItsFieldsAndSwjCfgReadsZero) {
  for (std::uint32_t offset : {EVCR, MAPR, EXTICR1, 0x0Cu, 0x10u, EXTICR4, MAPR2}) {
    EXPECT_EQ(afio.read(offset, 4), 0u) << offset;
  }
  afio.write(MAPR, 0x0200'0002, 4);  // SWJ_CFG 010 (SW-DP only), I2C1_REMAP
  EXPECT_EQ(afio.read(MAPR, 4), 0x2u);
  EXPECT_TRUE(afio.i2c1_remapped());
  afio.write(MAPR2, 1u << 10, 4);  // FSMC_NADV
  EXPECT_EQ(afio.read(MAPR2, 4), 1u << 10);
  afio.write(EVCR, 0xA3, 4);  // EVOE, port C, pin 3
  EXPECT_EQ(afio.read(EVCR, 4), 0xA3u);
  afio.write(EXTICR4, 0x6543, 4);
  EXPECT_EQ(afio.read(EXTICR4, 4), 0x6543u);
  EXPECT_EQ(exti.selected(15), 6);
  EXPECT_EQ(exti.selected(12), 3);
  afio.reset();
  EXPECT_EQ(afio.read(EXTICR4, 4), 0u);
  EXPECT_EQ(exti.selected(15), 0);
  EXPECT_FALSE(afio.i2c1_remapped());
}

// A remap the board does not act on is kept and told once.
TEST_F(ExtiTest, OtherRemapsAreKeptAndToldOnce) {
  const std::size_t before = diagnostics.count(Severity::kUnmodelled);
  afio.write(MAPR, 1u << 2, 4);  // USART1_REMAP
  afio.write(MAPR, 0, 4);
  afio.write(MAPR, 1u << 2, 4);
  EXPECT_EQ(afio.read(MAPR, 4), 1u << 2);
  EXPECT_EQ(diagnostics.count(Severity::kUnmodelled), before + 1);
  afio.write(MAPR, 1u << 1, 4);  // I2C1_REMAP is modelled: nothing told
  EXPECT_EQ(diagnostics.count(Severity::kUnmodelled), before + 1);
}

// ---------------------------------------------------------------------------
// The board as built

constexpr std::uint32_t kApb2enr = 0x4002'1018, kApb2rstr = 0x4002'100C;
constexpr std::uint32_t kAfio = 0x4001'0000, kExti = 0x4001'0400;

class ExtiBoard : public ::testing::Test {
 protected:
  Voltmeter vm;
  Board& b = vm.board();
  void store(std::uint32_t addr, std::uint32_t v) { ASSERT_TRUE(b.bus_write(addr, 4, v)); }
  std::uint32_t load(std::uint32_t addr) {
    std::uint32_t v = 0;
    EXPECT_TRUE(b.bus_read(addr, 4, v));
    return v;
  }
};

// Through the NVIC's own lines, by the numbers of the part's vector table.
TEST_F(ExtiBoard, TheLinesReachTheNvicAtTheVectorTablesNumbers) {
  const struct {
    int line;
    int irq;
  } cases[] = {{0, 6}, {4, 10}, {5, 23}, {9, 23}, {10, 40}, {15, 40}, {16, 1}, {17, 41}, {18, 42}};
  for (const auto& c : cases) {
    SCOPED_TRACE("line " + std::to_string(c.line));
    store(kExti + IMR, 1u << c.line);
    store(kExti + SWIER, 1u << c.line);
    EXPECT_TRUE(b.scb().line(c.irq));
    store(kExti + PR, 1u << c.line);
    EXPECT_FALSE(b.scb().line(c.irq));
  }
}

// The chip needs AFIO's clock to write EXTICR: without it the write does
// nothing, and AFIORST brings the selection back to port A.
TEST_F(ExtiBoard, ExticrNeedsTheAfioClockAndAfiorstResetsIt) {
  store(kAfio + EXTICR1, 0x1);
  EXPECT_EQ(vm.afio().peek(EXTICR1), 0u);
  EXPECT_EQ(vm.exti().selected(0), 0);
  store(kApb2enr, load(kApb2enr) | 1u);  // AFIOEN
  store(kAfio + EXTICR1, 0x1);
  EXPECT_EQ(load(kAfio + EXTICR1), 1u);
  EXPECT_EQ(vm.exti().selected(0), 1);
  store(kApb2rstr, 1u);  // AFIORST
  store(kApb2rstr, 0);
  EXPECT_EQ(load(kAfio + EXTICR1), 0u);
  EXPECT_EQ(vm.exti().selected(0), 0);
}

// I2C1_REMAP: the bus (and its pull-ups) leaves PB6/PB7 for PB8/PB9.
TEST_F(ExtiBoard, I2c1RemapMovesTheBusToPb8Pb9) {
  Gpio& g = vm.gpio();
  EXPECT_TRUE(g.input('B', 6));
  EXPECT_TRUE(g.input('B', 7));
  EXPECT_FALSE(g.input('B', 8));  // floating, nobody drives it
  store(kApb2enr, load(kApb2enr) | 1u);
  store(kAfio + MAPR, 1u << 1);
  EXPECT_EQ(vm.i2c1_bus().scl_pin(), 8);
  EXPECT_EQ(vm.i2c1_bus().sda_pin(), 9);
  EXPECT_FALSE(g.input('B', 6));
  EXPECT_FALSE(g.input('B', 7));
  EXPECT_TRUE(g.input('B', 8));
  EXPECT_TRUE(g.input('B', 9));
  EXPECT_TRUE(vm.i2c1_bus().scl());
  store(kAfio + MAPR, 0);
  EXPECT_EQ(vm.i2c1_bus().scl_pin(), 6);
  EXPECT_TRUE(g.input('B', 6));
  EXPECT_FALSE(g.input('B', 8));
}

// A snapshot holds the lines as they were: which port each takes, the
// edges enabled, and the pins looked at again after a restore.
TEST_F(ExtiBoard, ASnapshotBringsBackTheSelectionAndTheEdges) {
  store(kApb2enr, load(kApb2enr) | 1u);
  store(kAfio + EXTICR1, 0x1);  // line 0 from PB0
  store(kExti + RTSR, 1);
  store(kExti + IMR, 1);
  const auto snap = b.snapshot();
  store(kAfio + EXTICR1, 0x0);  // now PA0, falling edges only
  store(kExti + RTSR, 0);
  store(kExti + FTSR, 1);
  b.restore(*snap);
  EXPECT_EQ(vm.exti().selected(0), 1);
  vm.gpio().drive('A', 0, Drive::kHigh);
  vm.gpio().drive('A', 0, Drive::kLow);
  EXPECT_EQ(load(kExti + PR), 0u);
  vm.gpio().drive('B', 0, Drive::kHigh);
  EXPECT_EQ(load(kExti + PR), 1u);
  EXPECT_TRUE(b.scb().line(6));
}

// The crafted image's EXTI0 handler (exception 22), entered by PA0 or PB0
// driven high from outside, at once or at a time to come.
class ExtiImage : public ::testing::Test {
 protected:
  Harness h{CRAFTED_IMAGE_DIR "/exti_pin.elf"};
  Board& b = h.board();

  RunResult call(const char* fn, std::uint32_t arg, double seconds = 0.1) {
    const std::vector<std::uint32_t> a{arg};
    return b.call_function(h.address(fn), a, RunLimits::seconds(seconds));
  }
  std::vector<std::uint32_t> log() const {
    std::vector<std::uint32_t> v;
    for (std::uint32_t i = 0; i < h.u32("log_len"); ++i) v.push_back(h.u32("log", 4 * i));
    return v;
  }
};

TEST_F(ExtiImage, APinDrivenHighEntersTheExti0Handler) {
  ASSERT_EQ(call("exti0_setup", 0).reason, StopReason::kReturned);  // PA0
  h.voltmeter().schedule_pin('A', 0, Drive::kHigh, h.seconds() + 0.005);
  const RunResult r = call("wait_exti0", 10'000'000);
  ASSERT_EQ(r.reason, StopReason::kReturned) << r.message;
  EXPECT_EQ(r.value, 1u);
  EXPECT_EQ(log(), std::vector<std::uint32_t>{22});
  EXPECT_EQ(h.u32("pr_seen"), 1u);
  EXPECT_EQ(h.read_u32(kExti + PR), 0u);  // the handler cleared it
  EXPECT_GE(h.seconds(), 0.005);
}

TEST_F(ExtiImage, ThePortExticrChoosesIsTheOneThatCounts) {
  ASSERT_EQ(call("exti0_setup", 1).reason, StopReason::kReturned);  // PB0
  h.voltmeter().gpio().drive('A', 0, Drive::kHigh);
  RunResult r = call("wait_exti0", 10'000);
  ASSERT_EQ(r.reason, StopReason::kReturned) << r.message;
  EXPECT_EQ(r.value, 0u);
  EXPECT_TRUE(log().empty());
  h.voltmeter().gpio().drive('B', 0, Drive::kHigh);
  r = call("wait_exti0", 10'000);
  ASSERT_EQ(r.reason, StopReason::kReturned) << r.message;
  EXPECT_EQ(r.value, 1u);
  EXPECT_EQ(log(), std::vector<std::uint32_t>{22});
}

}  // namespace
}  // namespace board
