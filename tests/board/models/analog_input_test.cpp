// The analog input: volts to codes, raw codes, series over virtual time and
// the time of the next change.
#include "board/models/analog_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "board/core/scheduler.h"

namespace board {
namespace {

TEST(AnalogInputTest, VoltsAtTheInputBecomeCodesThroughTheDivider) {
  struct Case {
    double volts;
    std::uint16_t code;
  };
  // volts * 15/115 at the pin, 3.3 V full scale, 4096 steps, rounded down.
  const Case cases[] = {
      {0.0, 0},       {1.0, 161},    // 0.1304 V at the pin: 161.9 steps
      {6.325, 1024},                 // 0.825 V: a quarter of full scale, exactly on the step
      {12.649, 2047},                // just below half scale
      {12.65, 2048},                 // 1.65 V: half of full scale, exactly on the step
      {25.29, 4094},  {25.3, 4095},  // 3.3 V would be 4096: clamped
      {40.0, 4095},   {-2.0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AnalogInput::volts_to_code(c.volts), c.code) << c.volts << " V";
  }
}

TEST(AnalogInputTest, AChannelHoldsItsSettingFromTheTimeItIsMade) {
  Scheduler scheduler{72'000'000};
  AnalogInput input{scheduler};
  EXPECT_EQ(input.code(AnalogInput::kBoardInput, 0), 0);
  EXPECT_EQ(input.code(17, 0), 1489);  // Vrefint 1.20 V
  input.set_volts(12.65);
  EXPECT_EQ(input.code(10, 0), 2048);
  scheduler.add(7200);  // 100 us
  input.set_code(10, 4000.4);
  input.set_code(3, 5000);                // clamped
  EXPECT_EQ(input.code(10, 7199), 2048);  // history stays
  EXPECT_EQ(input.code(10, 7200), 4000);
  EXPECT_EQ(input.code(3, 7200), 4095);
  EXPECT_EQ(input.code(3, 7199), 0);
  EXPECT_THROW(input.set_code(18, 1), std::out_of_range);
  EXPECT_THROW(input.set_volts(10, std::nan("")), std::invalid_argument);
}

TEST(AnalogInputTest, ASeriesStepsAtItsTimesAndNamesItsNextChange) {
  Scheduler scheduler{72'000'000};  // 1 us = 72 cycles
  AnalogInput input{scheduler};
  int notified = 0;
  input.set_listener([&] { ++notified; });
  // Unsorted, with a repeated time (the later point wins) and a repeated value.
  input.set_series(10, {{20e-6, 300}, {10e-6, 100}, {10e-6, 200}, {30e-6, 300}, {40e-6, 50}},
                   InputUnit::kRawCode);
  EXPECT_EQ(notified, 1);
  struct Probe {
    Cycles at;
    std::uint16_t code;
    Cycles next;
  };
  const Probe probes[] = {
      {0, 0, 720},                           // nothing before the first point
      {719, 0, 720},                         // 10 us is cycle 720
      {720, 200, 1440},  {1440, 300, 2880},  // 30 us repeats 300: the next change is 40 us
      {2879, 300, 2880}, {2880, 50, kNever}, {100000, 50, kNever},
  };
  for (const Probe& p : probes) {
    EXPECT_EQ(input.code(10, p.at), p.code) << "cycle " << p.at;
    EXPECT_EQ(input.next_change(10, p.at), p.next) << "cycle " << p.at;
  }
}

// A time beyond 2^63 ps (9.22e6 s) was once moved to 9.2e6 s without a word;
// within the clock's reach it lands on its own cycle, beyond it is refused.
TEST(AnalogInputTest, FarTimesLandWhereTheySayOrAreRefused) {
  Scheduler scheduler;  // 8 MHz
  AnalogInput input{scheduler};
  input.set_series(10, {{0, 0}, {9.3e6, 100}}, InputUnit::kRawCode);
  EXPECT_EQ(input.next_change(10, 0), 9'300'000ull * 8'000'000ull);
  EXPECT_THROW(input.set_series(10, {{0, 0}, {2e7, 100}}, InputUnit::kRawCode),
               std::invalid_argument);
}

TEST(AnalogInputTest, TheNextChangeIsTheFirstCycleAtOrAfterTheStep) {
  Scheduler scheduler{9'000'000};  // a cycle of 111.1 ns: steps fall between cycles
  AnalogInput input{scheduler};
  input.set_series({{0.0, 1.0}, {1e-6, 2.0}}, InputUnit::kVolts);
  // 1 us = 9 cycles exactly; 1.05 us lies between cycles 9 and 10.
  EXPECT_EQ(input.next_change(10, 0), 9u);
  input.set_series({{0.0, 1.0}, {1.05e-6, 2.0}}, InputUnit::kVolts);
  EXPECT_EQ(input.next_change(10, 0), 10u);
  EXPECT_EQ(input.code(10, 9), 161);
  EXPECT_EQ(input.code(10, 10), 323);  // 2 V: 323.8 steps
}

}  // namespace
}  // namespace board
