// The busy waits on SysTick: the factors, the reload values, the state the
// timer is left in, and how long each wait lasts in virtual time.
#include "fixture.h"

namespace fwtest {
namespace {

// Core cycles one wait may take beyond its ticks: the tick that loads the
// counter, the poll that sees COUNTFLAG, the call and the return.
constexpr board::Cycles kCallSlack = kCyclesPerTick + 100;

class Delay : public Firmware {
 protected:
  // Stopped at main's second driver call: DelayInit has run, nothing else.
  void SetUp() override { run_to("ADC1_Init"); }

  struct Measured {
    board::Cycles cycles;
    std::uint64_t reloads;
    std::uint64_t mmio;
  };
  Measured measure(std::string_view fn, std::uint32_t arg, double budget_s) {
    const board::Cycles c0 = now_cycles();
    const std::uint64_t u0 = b.systick().underflows();
    const std::uint64_t m0 = b.counters().mmio_accesses;
    h.call(fn, {arg}, board::RunLimits::seconds(budget_s, 1'000'000'000));
    return {now_cycles() - c0, b.systick().underflows() - u0, b.counters().mmio_accesses - m0};
  }
  void expect_stopped_and_empty(const std::string& what) {
    const std::uint32_t ctrl = b.systick().ctrl();
    EXPECT_EQ(ctrl & 1u, 0u) << what << ": ENABLE left on";
    EXPECT_EQ(ctrl & 2u, 0u) << what << ": TICKINT set";
    EXPECT_EQ(ctrl & 4u, 0u) << what << ": CLKSOURCE is not HCLK/8";
    EXPECT_EQ(b.systick().val(), 0u) << what << ": VAL";
  }
};

TEST(DelayFactors, AreZeroBeforeDelayInitAndNineAndNineThousandAfter) {
  board::Harness h(kElf);
  h.run_to("main");
  EXPECT_EQ(h.u8("fac_us"), 0u);
  EXPECT_EQ(h.u16("fac_ms"), 0u);
  h.run_to("ADC1_Init");
  EXPECT_EQ(h.u8("fac_us"), 9u);
  EXPECT_EQ(h.u16("fac_ms"), 9000u);
  EXPECT_EQ(h.board().systick().ctrl() & 4u, 0u) << "SysTick counts HCLK/8";
}

struct OneReload {
  const char* fn;
  std::uint32_t arg;
  std::uint32_t load;
};

TEST_F(Delay, EachWaitLoadsItsTicksAndLastsThem) {
  const OneReload cases[] = {
      {"DelayUs", 1, 9},
      {"DelayUs", 250, 2250},
      {"DelayMs", 1, 9000},
      {"DelayMs", 5, 45000},
      {"DelayMs", 1000, 9'000'000},
      {"DelayMs", 1864, 16'776'000},   // the longest millisecond wait of one reload
      {"DelayUs", 1864135, 0xFFFFFF},  // the longest microsecond wait of one reload
  };
  for (const OneReload& c : cases) {
    const std::string what = std::string(c.fn) + "(" + std::to_string(c.arg) + ")";
    b.systick().write(board::systick::Load::kRegister.offset, 0x5A5A5A,
                      4);  // not any case's reload
    const Measured m = measure(c.fn, c.arg, 3.0);
    EXPECT_EQ(b.systick().load(), c.load) << what;
    EXPECT_EQ(m.reloads, 1u) << what;
    const board::Cycles ticks = static_cast<board::Cycles>(c.load) * kCyclesPerTick;
    EXPECT_GE(m.cycles, ticks) << what;
    EXPECT_LE(m.cycles, ticks + kCallSlack) << what;
    expect_stopped_and_empty(what);
  }
}

TEST_F(Delay, TimerRunsWithoutItsInterruptDuringAWait) {
  // Stop in the middle of a one-second wait and look at the timer.
  const board::RunResult r = b.call_function(h.address("DelayMs"), std::vector<std::uint32_t>{1000},
                                             board::RunLimits::seconds(0.4));
  ASSERT_EQ(r.reason, board::StopReason::kBudget) << r.message;
  const std::uint32_t ctrl = b.systick().ctrl();
  EXPECT_EQ(ctrl & 1u, 1u) << "ENABLE";
  EXPECT_EQ(ctrl & 2u, 0u) << "TICKINT";
  EXPECT_EQ(ctrl & 4u, 0u) << "CLKSOURCE";
  EXPECT_EQ(b.systick().load(), 9'000'000u);
  EXPECT_FALSE(b.scb().pending(board::Scb::kSysTick));
}

TEST_F(Delay, SysTickHandlerIsNeverEnteredInAWholePass) {
  // Every wait of the start-up and of a whole pass, with a breakpoint on the
  // handler: reaching it ends the run at SysTick_Handler instead.
  const std::vector<Hit> hits = run_collecting({"SysTick_Handler"}, "Get_Adc_Average", 2, 220.0);
  for (const Hit& hit : hits) EXPECT_NE(hit.function, "SysTick_Handler");
  EXPECT_GT(b.systick().underflows(), 200u);
}

TEST_F(Delay, DelaySMakesOneSecondReloadsCountTimes) {
  struct Case {
    std::uint32_t seconds;
  };
  for (const Case c : {Case{1}, Case{2}, Case{255}}) {
    const board::Cycles c0 = now_cycles();
    const std::uint64_t u0 = b.systick().underflows();
    const std::vector<Hit> hits =
        call_collecting("DelayS", {c.seconds}, {"DelayMs"}, c.seconds + 1.0);
    const board::Cycles took = now_cycles() - c0;
    EXPECT_EQ(hits.size(), c.seconds);
    for (const Hit& hit : hits) {
      ASSERT_EQ(hit.args[0], 1000u) << "DelayS(" << c.seconds << ") calls DelayMs(1000)";
    }
    EXPECT_EQ(b.systick().underflows() - u0, c.seconds);
    EXPECT_EQ(b.systick().load(), 9'000'000u);
    const board::Cycles ticks = c.seconds * 9'000'000ull * kCyclesPerTick;
    EXPECT_GE(took, ticks) << c.seconds << " s";
    EXPECT_LE(took, ticks + c.seconds * kCallSlack) << c.seconds << " s";
    expect_stopped_and_empty("DelayS(" + std::to_string(c.seconds) + ")");
  }
}

TEST_F(Delay, ACountOfZeroTouchesNoPeripheral) {
  for (const char* fn : {"DelayS", "DelayMs", "DelayUs"}) {
    b.systick().write(board::systick::Load::kRegister.offset, 0x123456, 4);
    const Measured m = measure(fn, 0, 0.01);
    EXPECT_EQ(m.mmio, 0u) << fn << "(0) accessed a register";
    EXPECT_EQ(m.reloads, 0u) << fn;
    EXPECT_LT(m.cycles, 100u) << fn << "(0) waited";
    EXPECT_EQ(b.systick().load(), 0x123456u) << fn << "(0) wrote LOAD";
  }
}

TEST(DelayBeforeInit, IsNoWaitAndTouchesNoPeripheral) {
  board::Harness h(kElf);
  h.run_to("main");
  for (const char* fn : {"DelayMs", "DelayUs"}) {
    const board::Cycles c0 = h.board().scheduler().now();
    const std::uint64_t m0 = h.board().counters().mmio_accesses;
    h.call(fn, {5}, board::RunLimits::seconds(0.01));
    EXPECT_EQ(h.board().counters().mmio_accesses - m0, 0u) << fn;
    EXPECT_LT(h.board().scheduler().now() - c0, 100u) << fn;
  }
}

// Beyond one reload the waits are chained reloads and still last as asked
// (see delay.h): the counts below do not fit 24 bits, or DelayS's 8 bits.
TEST_F(Delay, LongWaitsAreMadeOfSeveralReloads) {
  struct Case {
    const char* fn;
    std::uint32_t arg;
    std::uint64_t ticks;
    std::uint64_t reloads;
    std::uint32_t last_load;
    double budget_s;
  };
  const Case cases[] = {
      {"DelayMs", 1865, 16'785'000, 2, 16'785'000 - 0xFFFFFF, 3},
      {"DelayUs", 2'000'000, 18'000'000, 2, 18'000'000 - 0xFFFFFF, 3},
      {"DelayUs", 0xFFFF'FFFF, 0xFFFF'FFFFull * 9, 2305, 2295, 4300},
      {"DelayS", 256, 256 * 9'000'000ull, 256, 9'000'000, 260},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.fn) + "(" + std::to_string(c.arg) + ")";
    const Measured m = measure(c.fn, c.arg, c.budget_s);
    EXPECT_EQ(m.reloads, c.reloads) << what;
    EXPECT_EQ(b.systick().load(), c.last_load) << what;
    EXPECT_GE(m.cycles, c.ticks * kCyclesPerTick) << what;
    EXPECT_LE(m.cycles, c.ticks * kCyclesPerTick + c.reloads * kCallSlack) << what;
    expect_stopped_and_empty(what);
  }
}

}  // namespace
}  // namespace fwtest
