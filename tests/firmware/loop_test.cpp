// Whole passes of the main loop: the screen after each of the four phases,
// every transaction of the pass, the phases at their virtual times, and the
// reading taken at the start of each pass.
#include "fixture.h"

namespace fwtest {
namespace {

constexpr std::uint64_t kNsPerS = 1'000'000'000;
constexpr std::uint64_t kNsPerMs = 1'000'000;
// One transaction carries 27 clocks of 2.5 us at least.
constexpr std::uint64_t kMinTransactionPs = 27 * 2'500'000ull;
// From the return of a drawing call to the first transaction of the next
// phase, beyond the wait itself: the calls and a START.
constexpr std::uint64_t kPhaseSlackNs = 100'000;
// Each second of a wait is one reload of the timer: one tick to load the
// counter and the call around it, about 0.6 us.
constexpr std::uint64_t kPerSecondSlackNs = 1'500;
// Ten readings, each a conversion of 28 us with its polls, then 5 ms.
constexpr std::uint64_t kReadingMinNs = 10 * 5 * kNsPerMs;
constexpr std::uint64_t kReadingMaxNs = kReadingMinNs + 10 * 60'000;

struct PassCase {
  std::uint16_t raw;
  const char* line;  // the reading line as a person reads it off the panel
};

void PrintTo(const PassCase& c, std::ostream* os) {
  *os << c.raw << " -> \"" << c.line << "\"";
}

class WholePass : public Firmware, public ::testing::WithParamInterface<PassCase> {
 protected:
  TxLog log{vm};
  const Tables tables = read_tables(h);

  // Transactions that started in [from_ns, to_ns).
  std::vector<board::I2cTransaction> between(std::uint64_t from_ns, std::uint64_t to_ns) const {
    std::vector<board::I2cTransaction> out;
    for (const auto& t : log.all()) {
      if (t.start_ps >= from_ns * 1000 && t.start_ps < to_ns * 1000) out.push_back(t);
    }
    return out;
  }
};

TEST_P(WholePass, ShowsEachPhaseAndSendsItsTransactions) {
  const PassCase& c = GetParam();
  const std::string line = c.line;
  vm.input().set_code(c.raw);

  const Hit reading = run_to("Get_Adc_Average", 1.0);
  EXPECT_EQ(log.size(), 28u) << "the panel's set-up only";

  Screen dark;
  Screen title = dark;
  draw_title(title, tables);
  Screen label = title;
  draw_line(label, tables, 0, 3, "VOL: ");
  Screen full = title;
  draw_line(full, tables, 0, 3, line);
  struct Phase {
    const char* name;
    std::vector<Write> writes;
    const Screen* screen;
    std::uint32_t wait_s;
  };
  const Phase phases[] = {
      {"dark", fill_writes(0x00), &dark, 2},
      {"title", title_writes(tables), &title, 2},
      {"label", line_writes(tables, 0, 3, "VOL: "), &label, 2},
      {"reading", line_writes(tables, 30, 3, line.substr(5)), &full, 200},
  };

  // The wait after each phase: the phase's drawing is on the panel by then.
  std::vector<Hit> waits;
  for (const Phase& p : phases) {
    waits.push_back(run_to("DelayS", 3.0));
    EXPECT_EQ(waits.back().args[0], p.wait_s) << p.name;
    EXPECT_TRUE(ScreenIs(vm.picture(), *p.screen)) << "after the " << p.name << " phase";
  }
  const Hit next_reading = run_to("Get_Adc_Average", 201.0);
  const Hit next_dark = run_to("DelayS", 1.0);  // the next pass has drawn its fill

  std::uint64_t from = reading.ns;
  std::uint64_t bus_ps = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < std::size(phases); ++i) {
    const auto txs = between(from, waits[i].ns);
    EXPECT_TRUE(WritesAre(txs, phases[i].writes)) << phases[i].name;
    for (const auto& t : txs) {
      EXPECT_GE(t.stop_ps - t.start_ps, kMinTransactionPs);
      bus_ps += t.stop_ps - t.start_ps;
    }
    count += txs.size();
    // The next phase's first transaction comes after this phase's wait.
    const std::uint64_t wait_ns = phases[i].wait_s * kNsPerS;
    const auto after = between(waits[i].ns, next_dark.ns);
    ASSERT_FALSE(after.empty());
    const std::uint64_t gap_ns = after.front().start_ps / 1000 - waits[i].ns;
    const std::uint64_t extra_ns = i + 1 < std::size(phases) ? 0 : kReadingMinNs;
    EXPECT_GE(gap_ns, wait_ns + extra_ns) << "wait after the " << phases[i].name << " phase";
    EXPECT_LE(gap_ns, wait_ns + extra_ns +
                          (i + 1 < std::size(phases) ? 0 : kReadingMaxNs - kReadingMinNs) +
                          kPhaseSlackNs)
        << "wait after the " << phases[i].name << " phase";
    from = waits[i].ns;
  }
  EXPECT_EQ(count, 1382u) << "transactions per pass";
  EXPECT_GE(bus_ps, 1382 * kMinTransactionPs) << "bus time of a pass, at least 93.3 ms";
  // The next pass reads first, 200 s after the hold began.
  EXPECT_GE(next_reading.ns - waits[3].ns, 200 * kNsPerS);
  EXPECT_LE(next_reading.ns - waits[3].ns, 200 * (kNsPerS + kPerSecondSlackNs));
  EXPECT_TRUE(WritesAre(between(waits[3].ns, next_reading.ns), {})) << "nothing during the hold";
  EXPECT_EQ(faults_seen(), "");
}

// The rows of the meter's reading table, and some readings between them.
INSTANTIATE_TEST_SUITE_P(
    Readings, WholePass,
    ::testing::Values(PassCase{0, "VOL: 00.000000 V"}, PassCase{1, "VOL: 00.006176 V"},
                      PassCase{91, "VOL: 00.562085 V"}, PassCase{99, "VOL: 00.611499 V"},
                      PassCase{585, "VOL: 03.613403 V"}, PassCase{1618, "VOL: 09.993993 V"},
                      PassCase{1619, "VOL: 10.000170 V"}, PassCase{2048, "VOL: 12.649999 V"},
                      PassCase{4095, "VOL: 25.293823 V"}),
    [](const ::testing::TestParamInfo<PassCase>& info) {
      return "raw" + std::to_string(info.param.raw);
    });

// ---------------------------------------------------------------------------

class Passes : public Firmware {
 protected:
  const Tables tables = read_tables(h);

  // Runs to the end of the next pass's drawing and returns the reading line
  // drawn, from the arguments of the two OLED_ShowNum calls.
  std::string next_line(Hit* first_reading = nullptr) {
    const Hit r = run_to("Get_Adc_Average", 210.0);
    if (first_reading != nullptr) *first_reading = r;
    const Hit integer = run_to("OLED_ShowNum", 10.0);
    const Hit fraction = run_to("OLED_ShowNum", 1.0);
    run_to("DelayS", 1.0);  // the hold
    return reading_line({integer.args[2], fraction.args[2], 0.0f});
  }
};

TEST_F(Passes, EachPassShowsTheReadingTakenAtItsStart) {
  // Passes start about 206.2 s apart; the input changes in the middle of
  // the first and of the second.
  vm.input().set_series({{0.0, 1000}, {10.0, 3000}, {210.0, 500}}, board::InputUnit::kRawCode);
  Hit start[3];
  const std::string first = next_line(&start[0]);
  EXPECT_EQ(first, reading_line(reference_reading(1000)));
  EXPECT_EQ(first, "VOL: 06.176757 V");

  // Long after the input changed (94 s into the hold, at about 100 s), the
  // screen still shows the first reading.
  run_collecting({}, "DelayMs", 94, 100.0);
  ASSERT_GT(h.seconds(), 99.0);
  Screen full;
  draw_title(full, tables);
  draw_line(full, tables, 0, 3, first);
  EXPECT_TRUE(ScreenIs(vm.picture(), full)) << "at " << h.seconds() << " s";

  EXPECT_EQ(next_line(&start[1]), reading_line(reference_reading(3000)));
  EXPECT_EQ(next_line(&start[2]), reading_line(reference_reading(500)));
  EXPECT_LT(start[1].ns, 210 * kNsPerS) << "the second pass reads before the second change";

  // 206 s of waits, the reading and the bus time of 1382 transactions.
  for (int i = 1; i < 3; ++i) {
    const std::uint64_t pass = start[i].ns - start[i - 1].ns;
    EXPECT_GE(pass, 206 * kNsPerS + kReadingMinNs + 1382 * kMinTransactionPs / 1000);
    EXPECT_LE(pass, 206 * kNsPerS + kReadingMaxNs + 1382 * 80'000);
  }
}

TEST_F(Passes, EveryPassStartsWithTwoDarkSeconds) {
  vm.input().set_code(2048);
  next_line();  // the first pass leaves the complete screen
  run_to("OLED_Fill", 210.0);
  const Hit dark = run_to("DelayS", 1.0);
  EXPECT_EQ(dark.args[0], 2u);
  EXPECT_TRUE(ScreenIs(vm.picture(), Screen())) << "second pass, after the fill";
  run_to("DelayMs", 1.1);
  run_to("DelayMs", 1.1);  // the second second of the wait
  EXPECT_TRUE(ScreenIs(vm.picture(), Screen())) << "a second later";
}

TEST_F(Passes, AHoldStoppedByTheRunBudgetAndResumedLastsItsTime) {
  // A front end runs the board in slices of virtual time; a slice may end in
  // the middle of any wait. The hold must still last 200 s.
  vm.input().set_code(2048);
  next_line();
  const std::uint64_t hold = now_ns();
  const std::uint32_t reading = h.address("Get_Adc_Average");
  b.add_breakpoint(reading);
  board::RunResult r;
  int slices = 0;
  do {
    r = b.run(board::RunLimits::seconds(7.3));
    ++slices;
  } while (r.reason == board::StopReason::kBudget && slices < 40);
  b.remove_breakpoint(reading);
  ASSERT_EQ(r.reason, board::StopReason::kBreakpoint) << r.message;
  ASSERT_EQ(r.pc, reading);
  EXPECT_GE(now_ns() - hold, 200 * kNsPerS);
  EXPECT_LE(now_ns() - hold, 200 * (kNsPerS + kPerSecondSlackNs));
  EXPECT_EQ(slices, 28);
}

}  // namespace
}  // namespace fwtest
