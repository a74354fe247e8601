// The image driven by interrupts (tests/firmware/images/interrupts.cpp) on
// the board: what its line shows and when, that the core sleeps between
// interrupts, that each handler runs as often as its source asks and no
// more, that a panel which does not answer is given its traffic again, and
// that the button on PA0 switches the line.
//
// Times are worked out here from the image's stated rules, not read from it:
// a 1 ms tick begins each panel transfer once the last one's STOP is on the
// wire; I2C2 runs at 400 kHz (2.5 us a clock, 9 clocks a frame); ADC1
// converts every 28 us (239.5 + 12.5 cycles at 9 MHz) and the DMA's block is
// 64 conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"

namespace fwtest {
namespace {

using board::Drive;

constexpr std::uint64_t kPsPerUs = 1'000'000;
constexpr std::uint64_t kTickPs = 1000 * kPsPerUs;
constexpr std::uint64_t kFramePs = 9 * 2'500'000;  // nine SCL periods of 2.5 us
constexpr double kBlockS = 64 * 28e-6;
// START, STOP and the handlers' latency around a transfer's frames.
constexpr std::uint64_t kSlackPs = 10 * kPsPerUs;

constexpr std::uint8_t kPanel = 0x78;
constexpr unsigned kLinePage = 3;

// The panel's set-up as the image sends it: a command stream, display off
// first, horizontal addressing over the whole memory.
const std::vector<std::uint8_t> kSetup = {
    0x00, 0xAE, 0x20, 0x00, 0x21, 0x00, 0x7F, 0x22, 0x00, 0x07, 0x40, 0x81, 0xFF, 0xA1, 0xC8, 0xA6,
    0xA8, 0x3F, 0xA4, 0xD3, 0x00, 0xD5, 0xF0, 0xD9, 0x22, 0xDA, 0x12, 0xDB, 0x20, 0x8D, 0x14};
// A line's transfer begins with single commands (Co = 1): the columns 0-127
// and its page as the window, the display on; then a data stream.
const std::vector<std::uint8_t> kLineHead = {0x80, 0x21, 0x80, 0x00, 0x80, 0x7F, 0x80, 0x22,
                                             0x80, 0x03, 0x80, 0x03, 0x80, 0xAF, 0x40};

// The line of text on page 3 from column 0, six columns a character, the
// rest of the panel dark.
Screen line_screen(const Tables& t, const std::string& text) {
  Screen s;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const std::vector<std::uint8_t> glyph = t.small(static_cast<unsigned char>(text[k]));
    for (std::size_t c = 0; c < glyph.size(); ++c) {
      s.set(kLinePage, static_cast<int>(6 * k + c), glyph[c]);
    }
  }
  return s;
}

std::vector<std::uint8_t> bytes_of(const board::I2cTransaction& tx) {
  std::vector<std::uint8_t> out;
  for (const auto& f : tx.frames) out.push_back(f.byte);
  return out;
}

bool all_acked(const board::I2cTransaction& tx) {
  for (const auto& f : tx.frames) {
    if (!f.ack) return false;
  }
  return !tx.frames.empty();
}

class InterruptImage : public ::testing::Test {
 protected:
  board::Harness h{LARKSPUR_ELF_INTERRUPTS};
  board::Board& b = h.board();
  board::Voltmeter& vm = h.voltmeter();
  Tables t = support::read_tables(b.image());

  // Short runs: a handler that never lets the core go stops at the
  // instruction cap long before the time runs out.
  InterruptImage() { h.default_limits = board::RunLimits::seconds(1.0, 20'000'000); }

  std::uint64_t now_ps() const { return b.scheduler().picoseconds(b.scheduler().now()); }
  // Runs until `seconds` of virtual time since reset.
  void run_until(double seconds) { h.run_for(seconds - h.seconds()); }
  void run_until_ps(std::uint64_t ps) { h.run_for(static_cast<double>(ps - now_ps()) / 1e12); }
  void press(double at, double release) {
    vm.schedule_pin('A', 0, Drive::kLow, at);
    vm.schedule_pin('A', 0, Drive::kFloat, release);  // the pull-up again
  }
};

struct LineCase {
  const char* name;
  unsigned code;
  const char* line;
};

void PrintTo(const LineCase& c, std::ostream* os) {
  *os << "code " << c.code;
}

class Lines : public InterruptImage, public ::testing::WithParamInterface<LineCase> {};

// Millivolts at the terminal, code * 3.3 / 4096 * 115 / 15, truncated: the
// middle code is half the 25.3 V range.
TEST_P(Lines, ShowTheInputInVolts) {
  vm.input().set_code(GetParam().code);
  run_until(0.05);
  EXPECT_TRUE(ScreenIs(vm.picture(), line_screen(t, GetParam().line)));
  EXPECT_EQ(h.u16("irq_average"), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Table, Lines,
                         ::testing::Values(LineCase{"zero", 0, "IN: 0.000 V"},
                                           LineCase{"one_step", 1, "IN: 0.006 V"},
                                           LineCase{"code_1234", 1234, "IN: 7.622 V"},
                                           LineCase{"middle", 2048, "IN: 12.650 V"},
                                           LineCase{"full_scale", 4095, "IN: 25.293 V"}),
                         [](const ::testing::TestParamInfo<LineCase>& i) {
                           return std::string(i.param.name);
                         });

// The set-up, the clear and the line, each at the first tick after the
// last one's STOP: ticks 0 and 1 (32 frames take 0.72 ms), then 25 (the
// clear's 1026 frames take 23.085 ms from tick 1). The line's 144 frames
// are up 3.24 ms later; until its first bytes turn the display on, the
// panel is dark.
TEST_F(InterruptImage, FirstScreenComesAtTheTicksItsTransfersTake) {
  vm.input().set_code(2048);
  TxLog log(vm);
  h.run_to("SysTick_Handler");
  const std::uint64_t tick0 = now_ps();
  const auto tick = [&](std::uint64_t n) { return tick0 + n * kTickPs; };
  // A tick after a reset and a start-up that take no more than a few ms.
  EXPECT_LT(tick0, 5000 * kPsPerUs);

  run_until_ps(tick(25) - 100 * kPsPerUs);
  EXPECT_TRUE(ScreenIs(vm.picture(), Screen{}));
  run_until_ps(tick(25) + 144 * kFramePs + kSlackPs);
  EXPECT_TRUE(ScreenIs(vm.picture(), line_screen(t, "IN: 12.650 V")));
  run_until_ps(tick(40));

  ASSERT_EQ(log.size(), 3u);
  std::vector<std::uint8_t> clear = {kPanel, 0x40};
  clear.resize(2 + 1024, 0);
  std::vector<std::uint8_t> line = {kPanel};
  line.insert(line.end(), kLineHead.begin(), kLineHead.end());
  for (const char c : std::string("IN: 12.650 V")) {
    const std::vector<std::uint8_t> g = t.small(static_cast<unsigned char>(c));
    line.insert(line.end(), g.begin(), g.end());
  }
  line.resize(1 + kLineHead.size() + 128, 0);
  std::vector<std::uint8_t> setup = {kPanel};
  setup.insert(setup.end(), kSetup.begin(), kSetup.end());
  const std::vector<std::vector<std::uint8_t>> expected = {setup, clear, line};
  const std::uint64_t begins_at[] = {0, 1, 25};

  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE("transfer " + std::to_string(k));
    const board::I2cTransaction& tx = log.all()[k];
    EXPECT_TRUE(all_acked(tx));
    EXPECT_EQ(bytes_of(tx), expected[k]);
    EXPECT_GE(tx.start_ps, tick(begins_at[k]));
    EXPECT_LT(tx.start_ps, tick(begins_at[k]) + kSlackPs);
    const std::uint64_t frames = expected[k].size() * kFramePs;
    ASSERT_GT(tx.stop_ps, tx.start_ps);
    EXPECT_GE(tx.stop_ps - tx.start_ps, frames);
    EXPECT_LT(tx.stop_ps - tx.start_ps, frames + kSlackPs);
    // The rule the times come from: the next transfer begins at the first
    // tick after this one's STOP.
    if (k + 1 < 3) {
      const std::uint64_t ticks_after = (tx.stop_ps - tick0 + kTickPs - 1) / kTickPs;
      EXPECT_EQ(ticks_after, begins_at[k + 1]);
    }
  }
  EXPECT_EQ(h.u32("irq_transfers"), 3u);
  EXPECT_EQ(h.u32("irq_bus_errors"), 0u);
}

// Between interrupts the core is in WFI: over 0.2 s with the line up, asleep
// for nearly every cycle and awake for a few instructions per interrupt, and
// no polling loop for the board to jump.
TEST_F(InterruptImage, SleepsInWfiBetweenInterrupts) {
  run_until(0.05);
  const board::BoardCounters before = b.counters();
  const board::Cycles c0 = b.scheduler().now();
  run_until(0.25);
  const board::BoardCounters& after = b.counters();
  const double cycles = static_cast<double>(b.scheduler().now() - c0);
  EXPECT_GT(static_cast<double>(after.sleep_cycles - before.sleep_cycles) / cycles, 0.97);
  EXPECT_LT(static_cast<double>(after.instructions - before.instructions) / cycles, 0.02);
  EXPECT_EQ(after.fast_forward_jumps, before.fast_forward_jumps);
}

// Each handler as often as its source: a tick every ms, a block every
// 1.792 ms; every exception taken is one of the two (no redraw of a line
// that has not changed, so the bus is quiet), so none runs again for a flag
// it left set.
TEST_F(InterruptImage, HandlersRunAsOftenAsTheirSourcesAsk) {
  vm.input().set_code(3000);
  run_until(0.05);
  const std::uint32_t ticks0 = h.u32("irq_ticks"), blocks0 = h.u32("irq_blocks");
  const std::uint64_t taken0 = b.counters().exceptions;
  run_until(0.15);
  const std::uint32_t ticks = h.u32("irq_ticks") - ticks0;
  const std::uint32_t blocks = h.u32("irq_blocks") - blocks0;
  EXPECT_GE(ticks, 99u);
  EXPECT_LE(ticks, 101u);
  EXPECT_GE(blocks, static_cast<std::uint32_t>(std::floor(0.1 / kBlockS)));
  EXPECT_LE(blocks, static_cast<std::uint32_t>(std::ceil(0.1 / kBlockS)));
  EXPECT_EQ(b.counters().exceptions - taken0, std::uint64_t{ticks} + blocks);
  EXPECT_EQ(h.u32("irq_transfers"), 3u);
  EXPECT_EQ(h.u16("irq_average"), 3000u);
}

// A new input: the blocks that follow average it, and the line shows it
// within a redraw interval (100 ms: the block that straddles the change may
// show a value between first) and the line's transfer.
TEST_F(InterruptImage, TheLineFollowsTheInput) {
  vm.input().set_code(1000);
  run_until(0.2);
  EXPECT_TRUE(ScreenIs(vm.picture(), line_screen(t, "IN: 6.176 V")));
  vm.input().set_code(3000);
  run_until(0.2 + 0.1 + 2 * kBlockS + 0.001 + 144 * 22.5e-6 + 1e-5);
  EXPECT_TRUE(ScreenIs(vm.picture(), line_screen(t, "IN: 18.530 V")));
}

// An input that never settles (a new code every 5 ms) is drawn no more often
// than every 100 ms: about five lines in half a second, where a line a
// block would keep the bus busy.
TEST_F(InterruptImage, AnInputThatNeverSettlesIsRedrawnEveryHundredMs) {
  std::vector<board::InputPoint> ramp;
  for (int i = 0; i < 200; ++i) ramp.push_back({0.1 + 0.005 * i, 1000.0 + 10 * i});
  vm.input().set_series(ramp, board::InputUnit::kRawCode);
  run_until(0.1);
  const std::uint32_t before = h.u32("irq_transfers");
  run_until(0.6);
  const std::uint32_t lines = h.u32("irq_transfers") - before;
  EXPECT_GE(lines, 4u);
  EXPECT_LE(lines, 6u);
}

// Nothing acknowledges the panel for its first 50 ms: every transfer the
// ticks begin ends in the error interrupt (a NACK of the address), is
// counted and given again at the next tick, and once the panel answers the
// set-up, the clear and the line go as from the start.
TEST_F(InterruptImage, APanelThatDoesNotAnswerIsGivenItsTrafficAgain) {
  vm.input().set_code(2048);
  vm.schedule_fault(board::Fault::kPanelAbsent, 0.0, 0.05);
  run_until(0.05);
  EXPECT_GE(h.u32("irq_bus_errors"), 40u);
  EXPECT_EQ(h.u32("irq_transfers"), 0u);
  run_until(0.05 + 0.001 + 0.001 + 0.024 + 144 * 22.5e-6 + 0.001);
  EXPECT_TRUE(ScreenIs(vm.picture(), line_screen(t, "IN: 12.650 V")));
  EXPECT_EQ(h.u32("irq_transfers"), 3u);
}

// The button pulls PA0 low: EXTI0's handler switches the line to the raw
// code, a press later back to volts; each shows within a tick and the
// line's transfer after the press.
TEST_F(InterruptImage, TheButtonSwitchesBetweenVoltsAndTheRawCode) {
  vm.input().set_code(2048);
  press(0.2, 0.25);
  press(0.4, 0.45);
  run_until(0.199);
  EXPECT_TRUE(ScreenIs(vm.picture(), line_screen(t, "IN: 12.650 V")));
  EXPECT_EQ(h.u32("irq_presses"), 0u);
  const double shown_within = 0.001 + 144 * 22.5e-6 + 1e-5;
  run_until(0.2 + shown_within);
  EXPECT_TRUE(ScreenIs(vm.picture(), line_screen(t, "RAW: 2048")));
  EXPECT_EQ(h.u32("irq_presses"), 1u);
  run_until(0.4 + shown_within);
  EXPECT_TRUE(ScreenIs(vm.picture(), line_screen(t, "IN: 12.650 V")));
  EXPECT_EQ(h.u32("irq_presses"), 2u);
}

// A contact that bounces as it closes and as it opens: the falls that come
// before PA0 has been high for 50 ms again are one press.
TEST_F(InterruptImage, ABouncingPressIsOnePress) {
  vm.input().set_code(2048);
  double at = 0.2;
  for (int edge = 0; edge < 5; ++edge, at += 0.0003) {
    vm.schedule_pin('A', 0, edge % 2 == 0 ? Drive::kLow : Drive::kFloat, at);
  }
  at = 0.25;
  for (int edge = 0; edge < 5; ++edge, at += 0.0003) {
    vm.schedule_pin('A', 0, edge % 2 == 0 ? Drive::kFloat : Drive::kLow, at);
  }
  run_until(0.3);
  EXPECT_EQ(h.u32("irq_presses"), 1u);
  EXPECT_TRUE(ScreenIs(vm.picture(), line_screen(t, "RAW: 2048")));
}

// ---- The platform's interrupt library, called in the image at reset ----------

constexpr std::uint32_t kAircr = 0xE000ED0C, kIser0 = 0xE000E100, kIpr0 = 0xE000E400;
constexpr std::uint32_t kExti = 0x40010400, kAfio = 0x40010000;
constexpr std::uint32_t kImr = kExti + 0x00, kEmr = kExti + 0x04, kRtsr = kExti + 0x08,
                        kFtsr = kExti + 0x0C;

class InterruptLibrary : public InterruptImage {
 protected:
  // Free RAM past the static data, for the records the functions take.
  std::uint32_t scratch() const { return (h.address("_end_static") + 7u) & ~7u; }
};

struct PriorityCase {
  const char* name;
  std::uint32_t group;  // NVIC_PriorityGroup_N: the PRIGROUP field
  std::uint8_t preempt, sub;
  std::uint8_t byte;  // the priority byte (top four bits implemented)
};

void PrintTo(const PriorityCase& c, std::ostream* os) {
  *os << c.name;
}

class NvicPriorities : public InterruptLibrary,
                       public ::testing::WithParamInterface<PriorityCase> {};

// PRIGROUP p leaves bits 7..p+1 of the byte to preemption and p..0 to the
// subpriority; of the four bits this part has, 7 - p (at most 4, at least 0)
// preempt. Each priority is cut to the bits its part has.
TEST_P(NvicPriorities, NvicInitPutsBothPrioritiesInTheByteAndEnables) {
  const PriorityCase& c = GetParam();
  h.call("NVIC_PriorityGroupConfig", {c.group});
  EXPECT_EQ(h.read_u32(kAircr) & 0x700u, c.group);
  const std::uint32_t record = scratch();
  h.write_bytes(record, {33, c.preempt, c.sub, 1});  // I2C2_EV, ENABLE
  h.call("NVIC_Init", {record});
  EXPECT_EQ(h.read_u8(kIpr0 + 33), c.byte);
  EXPECT_EQ(h.read_u32(kIser0 + 4), 1u << 1);
  h.write_bytes(record, {33, 0, 0, 0});  // DISABLE: only the enable goes
  h.call("NVIC_Init", {record});
  EXPECT_EQ(h.read_u32(kIser0 + 4), 0u);
  EXPECT_EQ(h.read_u8(kIpr0 + 33), c.byte);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NvicPriorities,
    ::testing::Values(PriorityCase{"group4_preempt1", 0x300, 1, 0, 0x10},
                      PriorityCase{"group4_sub_ignored", 0x300, 15, 3, 0xF0},
                      PriorityCase{"group3_preempt7_sub1", 0x400, 7, 1, 0xF0},
                      PriorityCase{"group2_preempt3_sub1", 0x500, 3, 1, 0xD0},
                      PriorityCase{"group2_preempt_cut_to_two_bits", 0x500, 5, 0, 0x40},
                      PriorityCase{"group1_preempt1_sub2", 0x600, 1, 2, 0xA0},
                      PriorityCase{"group0_sub9", 0x700, 5, 9, 0x90}),
    [](const ::testing::TestParamInfo<PriorityCase>& i) { return std::string(i.param.name); });

struct ExtiCase {
  const char* name;
  std::uint8_t mode, trigger, enable;  // EXTI_InitTypeDef for line 0
  std::uint32_t imr, emr, rtsr, ftsr;  // after, from IMR 1, EMR 1, RTSR 3, FTSR 2
};

void PrintTo(const ExtiCase& c, std::ostream* os) {
  *os << c.name;
}

class ExtiInit : public InterruptLibrary, public ::testing::WithParamInterface<ExtiCase> {};

// Line 0 leaves both masks and both edges, then takes its mode's mask and
// its trigger's edges; line 1's bits stay. Disabling clears the mode's mask
// bit alone.
TEST_P(ExtiInit, SetsTheLinesMaskAndEdgesAndLeavesTheOthers) {
  const ExtiCase& c = GetParam();
  h.write_u32(kImr, 0x1);
  h.write_u32(kEmr, 0x1);
  h.write_u32(kRtsr, 0x3);
  h.write_u32(kFtsr, 0x2);
  const std::uint32_t record = scratch();
  h.write_bytes(record, {0x01, 0, 0, 0, c.mode, c.trigger, c.enable, 0});
  h.call("EXTI_Init", {record});
  EXPECT_EQ(h.read_u32(kImr), c.imr);
  EXPECT_EQ(h.read_u32(kEmr), c.emr);
  EXPECT_EQ(h.read_u32(kRtsr), c.rtsr);
  EXPECT_EQ(h.read_u32(kFtsr), c.ftsr);
}

// Modes: interrupt 0x00, event 0x04; triggers: rising 0x08, falling 0x0C,
// both 0x10.
INSTANTIATE_TEST_SUITE_P(
    Table, ExtiInit,
    ::testing::Values(ExtiCase{"interrupt_falling", 0x00, 0x0C, 1, 0x1, 0x0, 0x2, 0x3},
                      ExtiCase{"event_rising", 0x04, 0x08, 1, 0x0, 0x1, 0x3, 0x2},
                      ExtiCase{"interrupt_both", 0x00, 0x10, 1, 0x1, 0x0, 0x3, 0x3},
                      ExtiCase{"interrupt_disabled", 0x00, 0x0C, 0, 0x0, 0x1, 0x3, 0x2},
                      ExtiCase{"event_disabled", 0x04, 0x0C, 0, 0x1, 0x0, 0x3, 0x2}),
    [](const ::testing::TestParamInfo<ExtiCase>& i) { return std::string(i.param.name); });

// SysTick_Config(72 MHz / 1000): a reload of 71999 counted on HCLK from an
// empty counter, so the first tick is 72000 cycles after the enable; the
// interrupt on, at the lowest priority (15 in SHPR3's top byte).
TEST_F(InterruptLibrary, SysTickConfigTicksEveryMillisecondAtTheLowestPriority) {
  ASSERT_TRUE(b.add_watchpoint(kSysTickCtrl, 4, board::WatchKind::kWrite));
  const board::RunResult r = b.run(h.default_limits);
  ASSERT_EQ(r.reason, board::StopReason::kWatchpoint) << r.message;
  b.clear_watchpoints();
  const board::Cycles enabled = b.scheduler().now();
  h.run_to("SysTick_Handler");
  // The exception's entry (stacking, the vector) takes a few cycles more.
  EXPECT_GE(b.scheduler().now() - enabled, 72'000u);
  EXPECT_LE(b.scheduler().now() - enabled, 72'000u + 20u);
  EXPECT_EQ(h.read_u32(kSysTickLoad), 71'999u);
  EXPECT_EQ(h.read_u32(kSysTickCtrl) & 0x7u, 0x7u);  // ENABLE, TICKINT, CLKSOURCE
  EXPECT_EQ(h.read_u32(0xE000ED20) >> 24, 0xF0u);
}

// EXTICR1..4 hold four lines each, four bits a line: the port's number.
TEST_F(InterruptLibrary, ExtiLineConfigPutsThePortInTheLinesField) {
  h.write_u32(0x40021018, 1u << 0);  // RCC APB2ENR: AFIOEN
  for (const auto& [port, pin] : {std::pair{1u, 6u}, {3u, 7u}, {2u, 13u}, {6u, 0u}, {1u, 2u}}) {
    h.call("GPIO_EXTILineConfig", {port, pin});
  }
  EXPECT_EQ(h.read_u32(kAfio + 0x08), 0x0106u);  // line 0 port G, line 2 port B
  EXPECT_EQ(h.read_u32(kAfio + 0x0C), 0x3100u);  // line 6 port B, line 7 port D
  EXPECT_EQ(h.read_u32(kAfio + 0x10), 0x0000u);
  EXPECT_EQ(h.read_u32(kAfio + 0x14), 0x0020u);  // line 13 port C
}

}  // namespace
}  // namespace fwtest
