// Each fault of the board, injected while the firmware runs: the loop keeps
// its rhythm (every pass starts on time, give or take the bounds of the
// waits that ran out and the panel's new set-up), the fault record counts
// exactly what happened, and the first full pass after the fault clears
// leaves the right screen for the input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/faults/fault_support.h"

namespace faults {
namespace {

using board::Fault;

// The bounded waits count polls; a poll costs the firmware at least 8 core
// cycles (as it states) and, on this board, well under 20.
constexpr double kCoreHz = 72e6;
double min_wait(double polls) {
  return polls * 8 / kCoreHz;
}
double max_wait(double polls) {
  return polls * 20 / kCoreHz;
}
const double kI2cWait = max_wait(20000);         // one I2C wait
const double kI2cGiveUp = 2 * kI2cWait + 0.001;  // the wait, the wait for the STOP, recovery
const double kCalibration = 65536;               // polls
const double kEndOfConversion = 262144;          // polls
constexpr double kPanelSetUp = 0.1;              // OLED_Init waits 100 ms before its commands
constexpr double kSetUpBus = 0.003;  // its 28 transactions (at least 1.9 ms) and a recovery
constexpr double kDrawing = 0.11;    // a whole pass of drawing (1382 transactions, >= 93 ms)
// Two undisturbed passes differ only in where the ten readings fall in the
// converter's cycle: each waits at most one conversion (28 us at 9 MHz).
constexpr double kReadingJitter = 10 * 28e-6;

// The fault record's fields that a case expects to be non-zero; every other
// field must stay 0.
using Counts = std::map<std::string, std::uint32_t>;
const char* const kFields[] = {"i2c_busy_timeouts", "i2c_start_timeouts", "i2c_addr_timeouts",
                               "i2c_byte_timeouts", "i2c_bus_resets",     "i2c_bus_clears",
                               "panel_reinits",     "adc_cal_timeouts",   "adc_eoc_timeouts",
                               "hse_failures"};

void expect_record(const Rig& rig, const Counts& expected) {
  for (const char* field : kFields) {
    const auto it = expected.find(field);
    EXPECT_EQ(rig.faults(field), it == expected.end() ? 0u : it->second) << field;
  }
}

void expect_screen(const Rig& rig, const Tables& tables, int raw, const char* when) {
  const std::string diff = screen_diff(pass_screen(tables, reading_line(raw)).text(),
                                       picture_text(rig.h.voltmeter().picture()));
  EXPECT_TRUE(diff.empty()) << when << ":\n" << diff;
}

// Period of an undisturbed pass with this input, from a run of its own.
double normal_period(int raw) {
  static std::map<int, double> known;
  if (!known.contains(raw)) {
    Rig rig(raw);
    rig.next_pass();
    const double first = rig.next_pass();
    known[raw] = rig.next_pass() - first;
  }
  return known[raw];
}

// A fault on the panel's bus while pass 1 draws, switched at run boundaries
// (see Rig::run_until). The input steps from 2048 to 4095 at the fault's
// start, so the screens after it must show the new reading. Times are
// seconds from the start of pass 1.
struct BusCase {
  const char* name;
  Fault fault;
  double from, to;
  Counts record;
  bool one_attempt;  // the panel answers nothing: one transaction, then the link is down
};

void PrintTo(const BusCase& c, std::ostream* os) {
  *os << board::to_string(c.fault) << " from " << c.from << " s to " << c.to << " s:";
  for (const auto& [field, count] : c.record) *os << ' ' << field << ' ' << count;
  if (c.one_attempt) *os << ", one attempt";
}

class BusFault : public ::testing::TestWithParam<BusCase> {};

TEST_P(BusFault, LoopKeepsItsRhythmAndThePanelComesBack) {
  const BusCase& c = GetParam();
  Rig rig(2048);
  const Tables tables = read_tables(rig.h.board().image());
  const double p0 = normal_period(4095);

  const double s1 = rig.next_pass();
  BusRecorder during(rig.h);
  rig.run_until(s1 + c.from);
  rig.v().set_fault(c.fault, true);
  rig.v().input().set_code(4095);
  rig.run_until(s1 + c.to);
  rig.v().set_fault(c.fault, false);
  const double s2 = rig.next_pass();
  const std::vector<board::I2cTransaction> pass1 = during.transactions();
  during.clear();
  const double s3 = rig.next_pass();
  expect_screen(rig, tables, 4095, "after the first full pass since the fault");
  const std::vector<PanelByte> pass2 = during.panel_bytes();
  const double s4 = rig.next_pass();

  // Pass 1 loses the drawing after the fault and gains at most one give-up;
  // pass 2 sets the panel up again first; pass 3 is a normal pass.
  EXPECT_GE(s2 - s1, p0 - kDrawing);
  EXPECT_LE(s2 - s1, p0 + kI2cGiveUp);
  EXPECT_GE(s3 - s2, p0 + kPanelSetUp);
  EXPECT_LE(s3 - s2, p0 + kPanelSetUp + kSetUpBus);
  EXPECT_NEAR(s4 - s3, p0, kReadingJitter);

  expect_record(rig, c.record);

  // Pass 2 sends the set-up sequence, then exactly a normal pass.
  std::vector<PanelByte> expected = init_stream();
  const std::vector<PanelByte> normal = pass_stream(tables, reading_line(4095));
  expected.insert(expected.end(), normal.begin(), normal.end());
  EXPECT_EQ(pass2, expected);

  if (c.one_attempt) {
    // From the fault on, one transaction tried and refused, nothing more.
    std::vector<const board::I2cTransaction*> after;
    for (const board::I2cTransaction& t : pass1) {
      if (static_cast<double>(t.start_ps) * 1e-12 >= s1 + c.from) after.push_back(&t);
    }
    ASSERT_EQ(after.size(), 1u);
    const bool refused =
        !after[0]->address_acked() || (after[0]->frames.size() >= 2 && !after[0]->frames[1].ack);
    EXPECT_TRUE(refused);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, BusFault,
                         ::testing::Values(
                             // Over the title and the label.
                             BusCase{"PanelAbsent",
                                     Fault::kPanelAbsent,
                                     1.0,
                                     5.0,
                                     {{"i2c_addr_timeouts", 1}, {"panel_reinits", 1}},
                                     true},
                             BusCase{"PanelNackData",
                                     Fault::kPanelNackData,
                                     1.0,
                                     5.0,
                                     {{"i2c_byte_timeouts", 1}, {"panel_reinits", 1}},
                                     true},
                             // Over the title alone: the panel comes back dark, at its reset state.
                             BusCase{"PanelPowerLoss",
                                     Fault::kPanelPowerLoss,
                                     2.1,
                                     2.3,
                                     {{"i2c_addr_timeouts", 1}, {"panel_reinits", 1}},
                                     true},
                             // A device stuck in a byte keeps SDA low after the fault until it
                             // is clocked out: recovered at the give-up and again before the
                             // set-up.
                             BusCase{"SdaLow",
                                     Fault::kSdaLow,
                                     1.0,
                                     5.0,
                                     {{"i2c_busy_timeouts", 1},
                                      {"i2c_bus_resets", 2},
                                      {"i2c_bus_clears", 2},
                                      {"panel_reinits", 1}},
                                     false},
                             // SCL held: the give-up clocks in vain; BUSY stays set after the
                             // fault until the reset before the set-up.
                             BusCase{"SclLow",
                                     Fault::kSclLow,
                                     1.0,
                                     5.0,
                                     {{"i2c_busy_timeouts", 1},
                                      {"i2c_bus_resets", 2},
                                      {"i2c_bus_clears", 1},
                                      {"panel_reinits", 1}},
                                     false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AdcEndOfConversionStuck, ReadingsTimeOutThenTheNextPassReadsAgain) {
  Rig rig(2048);
  const Tables tables = read_tables(rig.h.board().image());
  const double p0 = normal_period(4095);
  const double s1 = rig.next_pass();
  // No conversion ends over the whole averaging of pass 2. The input steps
  // to 4095 once the fault is on, so the data register keeps a conversion
  // of 2048.
  rig.run_until(s1 + p0 - 0.1);
  rig.v().set_fault(Fault::kAdcEocStuck, true);
  rig.run_until(s1 + p0 - 0.05);
  rig.v().input().set_code(4095);
  const double s2 = rig.next_pass();
  rig.run_until(s2 + 0.6);
  rig.v().set_fault(Fault::kAdcEocStuck, false);
  const double s3 = rig.next_pass();
  // Ten readings, each given up after its bound: the last value the
  // converter gave is shown.
  expect_screen(rig, tables, 2048, "after the pass whose readings timed out");
  const double s4 = rig.next_pass();
  expect_screen(rig, tables, 4095, "after the first full pass since the fault");

  EXPECT_NEAR(s2 - s1, normal_period(2048), kReadingJitter);
  EXPECT_GE(s3 - s2, p0 + 10 * min_wait(kEndOfConversion) - kReadingJitter);
  EXPECT_LE(s3 - s2, p0 + 10 * max_wait(kEndOfConversion));
  EXPECT_NEAR(s4 - s3, p0, kReadingJitter);
  expect_record(rig, {{"adc_eoc_timeouts", 10}});
}

TEST(AdcCalibrationStuck, FromResetTheAdcRunsUncalibratedAndReadsRight) {
  Rig reference(585);
  const double normal_start = reference.next_pass();

  Rig rig(585);
  rig.v().schedule_fault(Fault::kAdcCalStuck, 0.0);
  const Tables tables = read_tables(rig.h.board().image());
  const double s1 = rig.next_pass();
  const double s2 = rig.next_pass();
  expect_screen(rig, tables, 585, "after the first pass");
  const double s3 = rig.next_pass();
  expect_screen(rig, tables, 585, "after the second pass");

  // The calibration's bound delays the start once; a calibration takes
  // 87 ADC cycles (under 10 us).
  EXPECT_GE(s1 - normal_start, min_wait(kCalibration) - 10e-6);
  EXPECT_LE(s1 - normal_start, max_wait(kCalibration));
  EXPECT_NEAR(s2 - s1, normal_period(585), kReadingJitter);
  EXPECT_NEAR(s3 - s2, normal_period(585), kReadingJitter);
  expect_record(rig, {{"adc_cal_timeouts", 1}});
}

TEST(HseDead, FromResetTheCoreRunsAt64MHzWithHonestDelays) {
  Rig rig(1619);
  rig.v().schedule_fault(Fault::kHseDead, 0.0);
  const Tables tables = read_tables(rig.h.board().image());
  const double s1 = rig.next_pass();
  EXPECT_EQ(rig.h.u32("SystemCoreClock"), 64'000'000u);
  EXPECT_EQ(rig.h.board().clocks().frequencies().hclk, 64'000'000u);

  BusRecorder recorder(rig.h);
  const double s2 = rig.next_pass();
  expect_screen(rig, tables, 1619, "after a pass at 64 MHz");

  // The waits last what they say: 2 s between the phases, and the reading
  // held for 200 s plus the ten readings of the next pass.
  ASSERT_EQ(recorder.transactions().size(), 1382u);
  const std::vector<Phase> p = phases(recorder.transactions());
  ASSERT_EQ(p.size(), 4u);
  for (std::size_t k = 1; k < p.size(); ++k) {
    EXPECT_GE(seconds(p[k].first_start_ps - p[k - 1].last_stop_ps), 2.0) << "before phase " << k;
    EXPECT_LE(seconds(p[k].first_start_ps - p[k - 1].last_stop_ps), 2.0005) << "phase " << k;
  }
  EXPECT_GE(s2 - seconds(p[3].last_stop_ps), 200.0);
  EXPECT_LE(s2 - seconds(p[3].last_stop_ps), 200.0 + 0.001);
  EXPECT_GE(s2 - s1, 206.05);
  EXPECT_LE(s2 - s1, 206.05 + kDrawing * 72 / 64);

  // The bus keeps to fast mode's 400 kHz with PCLK1 at 32 MHz.
  for (const board::I2cTransaction& t : recorder.transactions()) {
    ASSERT_GE(t.scl_low_ps + t.scl_high_ps, 2'500'000u) << "SCL faster than 400 kHz";
  }
  EXPECT_EQ(recorder.panel_bytes(), pass_stream(tables, reading_line(1619)));
  expect_record(rig, {{"hse_failures", 1}});
}

}  // namespace
}  // namespace faults
