// The analog input: volts to codes, raw codes, series over virtual time and
// the time of the next change.
#include "board/models/analog_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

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

// Noise: one value per millisecond, held; the same seed gives the same run
// whatever order the codes are asked in; its spread is the sigma asked for.
class NoisyInput : public ::testing::Test {
 protected:
  static constexpr Cycles kInterval = 72'000;  // 1 ms at 72 MHz
  Scheduler scheduler{72'000'000};
  AnalogInput input{scheduler};
};

TEST_F(NoisyInput, RepeatsForASeedInAnyOrderAndDiffersForAnother) {
  input.set_code(2048);
  input.set_noise(AnalogInput::kBoardInput, 3.0, 42);
  std::vector<std::uint16_t> forward, backward;
  for (Cycles k = 0; k < 200; ++k) forward.push_back(input.code(10, k * kInterval));
  for (Cycles k = 200; k-- > 0;) backward.push_back(input.code(10, k * kInterval));
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(forward, backward);
  input.set_noise(AnalogInput::kBoardInput, 3.0, 43);
  std::vector<std::uint16_t> other;
  for (Cycles k = 0; k < 200; ++k) other.push_back(input.code(10, k * kInterval));
  EXPECT_NE(forward, other);
  EXPECT_EQ(input.code(11, 5 * kInterval), 0) << "another channel stays quiet";
}

TEST_F(NoisyInput, HoldsForAnIntervalAndTheNextChangeIsTheNextInterval) {
  input.set_code(2048);
  input.set_noise(AnalogInput::kBoardInput, 3.0, 7);
  const Cycles at = 10 * kInterval + 5;
  EXPECT_EQ(input.code(10, at), input.code(10, 11 * kInterval - 1));
  EXPECT_EQ(input.next_change(10, at), 11 * kInterval);
}

TEST_F(NoisyInput, SpreadAndMeanAreThoseOfTheSigmaQuantised) {
  // Level 2048.5 (the middle of code 2048) plus N(0, 2^2), rounded down: the
  // mean code is 2048.0 and the spread sqrt(4 + 1/12) = 2.0207 LSB.
  input.set_code(2048);
  input.set_noise(AnalogInput::kBoardInput, 2.0, 1);
  constexpr int kN = 40'000;
  double sum = 0, squares = 0;
  for (Cycles k = 0; k < kN; ++k) {
    const double c = input.code(10, k * kInterval);
    sum += c;
    squares += c * c;
  }
  const double mean = sum / kN;
  const double sd = std::sqrt(squares / kN - mean * mean);
  EXPECT_NEAR(mean, 2048.0, 0.05);  // five standard errors: 2.02 / sqrt(40000) = 0.01
  EXPECT_NEAR(sd, 2.0207, 0.05);
}

TEST(AnalogInputTest, ConverterErrorsShiftAndScaleTheLevel) {
  Scheduler scheduler{72'000'000};
  AnalogInput input{scheduler};
  struct Case {
    double offset, gain;
    double raw;
    std::uint16_t code;
  };
  const Case cases[] = {
      {2.0, 0.0, 1000, 1002},   // 1000.5 + 2
      {-3.0, 0.0, 1, 0},        // 1.5 - 3: below zero
      {0.0, 4.0, 2048, 2050},   // 2048.5 * (1 + 4/4096) = 2050.5
      {0.0, 4.0, 4095, 4095},   // 4099.5: clamped
      {0.0, -4.0, 4095, 4091},  // 4095.5 * (1 - 4/4096) = 4091.5
      {1.5, 1.5, 0, 2},         // 0.5 * 1.0004 + 1.5 = 2.0002
  };
  for (const Case& c : cases) {
    input.set_converter_error(c.offset, c.gain);
    input.set_code(c.raw);
    EXPECT_EQ(input.code(10, 0), c.code) << "offset " << c.offset << ", gain " << c.gain;
  }
  input.set_converter_error(0.0, 4.0);
  input.set_volts(12.65);  // level 2048.0 exactly: 2050.0
  EXPECT_EQ(input.code(10, 0), 2050);
}

// Gain first, then offset: level * (1 + gain / 4096) + offset. With an
// offset of 64 LSB and a gain error of 128 LSB the other order,
// (level + offset) * (1 + gain / 4096), lands 64 * 128 / 4096 = 2 codes higher.
TEST(AnalogInputTest, TheGainErrorScalesTheLevelBeforeTheOffsetIsAdded) {
  Scheduler scheduler{72'000'000};
  AnalogInput input{scheduler};
  struct Case {
    double offset, gain;
    double raw;
    std::uint16_t code;  // the other order's code in the comment
  };
  const Case cases[] = {
      {64.0, 128.0, 1000, 1095},   // 1000.5 * 1.03125 + 64 = 1095.77 (1097.77)
      {-64.0, 128.0, 1000, 967},   // 1031.77 - 64 = 967.77 (936.5 * 1.03125 = 965.77)
      {64.0, -128.0, 1000, 1033},  // 1000.5 * 0.96875 + 64 = 1033.23 (1031.23)
      {100.0, 200.0, 3000, 3247},  // 3000.5 + 146.51 + 100 = 3247.01 (3100.5 + 151.39 = 3251.89)
  };
  for (const Case& c : cases) {
    input.set_converter_error(c.offset, c.gain);
    input.set_code(c.raw);
    EXPECT_EQ(input.code(10, 0), c.code) << "offset " << c.offset << ", gain " << c.gain;
  }
  // In volts: 12.65 V is level 2048.0 exactly; 2048 * 1.015625 + 64 = 2144
  // (the other order: 2112 * 1.015625 = 2145).
  input.set_converter_error(64.0, 64.0);
  input.set_volts(12.65);
  EXPECT_EQ(input.code(10, 0), 2144);
}

TEST(AnalogInputTest, ImpairmentsThatAreNoNumbersAreRefused) {
  Scheduler scheduler;
  AnalogInput input{scheduler};
  EXPECT_THROW(input.set_noise(10, -1.0, 0), std::invalid_argument);
  EXPECT_THROW(input.set_noise(10, std::nan(""), 0), std::invalid_argument);
  EXPECT_THROW(input.set_noise(18, 1.0, 0), std::out_of_range);
  EXPECT_THROW(input.set_converter_error(INFINITY, 0), std::invalid_argument);
}

// Raw codes go to the nearest integer, then into 0..4095; the internal
// channels start at their typical levels, 1.43 V and 1.20 V of 3.3 V in 4096
// steps (1774.9 and 1489.5, rounded down); a channel without a terminal
// given in volts goes through the same divider as the board's input.
TEST(AnalogInputTest, RawCodesRoundToTheNearestAndInternalChannelsStartAtTheirLevels) {
  Scheduler scheduler{72'000'000};
  AnalogInput input{scheduler};
  EXPECT_EQ(input.code(16, 0), 1774);
  EXPECT_EQ(input.code(17, 0), 1489);
  struct Case {
    double raw;
    std::uint16_t code;
  };
  const Case cases[] = {
      {4000.4, 4000}, {4000.6, 4001}, {0.4, 0},       {0.6, 1},       {1.49, 1},
      {-0.6, 0},      {-7.0, 0},      {4094.6, 4095}, {4095.4, 4095}, {1e6, 4095},
  };
  for (const Case& c : cases) {
    input.set_code(4, c.raw);
    EXPECT_EQ(input.code(4, 0), c.code) << c.raw;
  }
  input.set_volts(3, 12.65);  // 1.65 V at the pin: half of full scale
  EXPECT_EQ(input.code(3, 0), 2048);
  input.set_volts(16, 1.0);  // 0.1304 V: 161.9 steps
  EXPECT_EQ(input.code(16, 0), 161);
}

}  // namespace
}  // namespace board
