// The core of the meter: the averaged raw reading turned into the integer
// part and the six fraction digits that main hands to OLED_ShowNum, for every
// reading from 0 to 4095, against the stated steps done on the host.
//
// To keep 4096 passes cheap, the passes here run main's own code with the
// drawing calls answered at once (OLED_Fill, OLED_ShowCN, OLED_ShowStr and
// OLED_ShowNum return as soon as they are entered, after the arguments of
// OLED_ShowNum are taken) and without the screen's waits (DelayS returns at
// once too). None of these returns a value, so main's computation is exactly
// what it is in a full pass; the full passes, screen and timing included,
// are in loop_test.cpp.
#include <thread>

#include "fixture.h"

namespace fwtest {
namespace {

// What one pass handed to the two OLED_ShowNum calls, and the volts of the
// DMA sample at its start.
struct Shown {
  std::array<std::uint32_t, 5> integer{};   // x, y, num, len, TextSize
  std::array<std::uint32_t, 5> fraction{};  // x, y, num, len, TextSize
  float sample_volts = 0.0f;
};

class PassRunner {
 public:
  PassRunner() : h_(kElf), b_(h_.board()) {
    for (const char* fn : {"OLED_Fill", "OLED_ShowCN", "OLED_ShowStr", "DelayS"}) {
      skip_.push_back(h_.address(fn));
    }
    show_num_ = h_.address("OLED_ShowNum");
    for (std::uint32_t a : skip_) b_.add_breakpoint(a);
    b_.add_breakpoint(show_num_);
  }

  // Sets the input to `code` and runs to the end of the next pass's reading.
  Shown pass(std::uint16_t code) {
    h_.voltmeter().input().set_code(code);
    if (started_) h_.call("DelayUs", {50});  // the DMA copy catches up with the input
    started_ = true;
    Shown shown;
    int nums = 0;
    while (nums < 2) {
      const board::RunResult r = b_.run(board::RunLimits::seconds(1.0, 100'000'000));
      if (r.reason != board::StopReason::kBreakpoint) {
        throw board::HarnessError("pass for " + std::to_string(code) + ": stopped by " +
                                  std::string(board::to_string(r.reason)) + " at " +
                                  b_.describe_address(r.pc) + ": " + r.message);
      }
      if (r.pc == show_num_) {
        auto& args = nums == 0 ? shown.integer : shown.fraction;
        for (int i = 0; i < 4; ++i) args[i] = b_.reg(static_cast<board::Reg>(i));
        args[4] = h_.read_u32(b_.reg(board::Reg::kSp)) & 0xFF;  // fifth argument, on the stack
        ++nums;
      }
      return_at_once();
    }
    shown.sample_volts = h_.f32("ADC_ConvertedValueLocal");
    return shown;
  }

  board::Harness& harness() { return h_; }

 private:
  void return_at_once() { b_.set_reg(board::Reg::kPc, b_.reg(board::Reg::kLr) & ~1u); }

  board::Harness h_;
  board::Board& b_;
  std::vector<std::uint32_t> skip_;
  std::uint32_t show_num_ = 0;
  bool started_ = false;
};

std::string line_of(const Shown& s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "VOL: %02u.%06u V", s.integer[2], s.fraction[2]);
  return buf;
}

struct Row {
  std::uint16_t raw;
  const char* line;
};
// The reading line for averaged raw values; digits a person can check with a
// calculator that rounds to float after the double steps.
constexpr Row kRows[] = {
    {0, "VOL: 00.000000 V"},     // both numbers keep all their digits
    {1, "VOL: 00.006176 V"},     // leading zeros of the fraction
    {91, "VOL: 00.562085 V"},    // fraction scaled in float: 562084.97... -> 562085.0
    {99, "VOL: 00.611499 V"},    // volts in double, not float (float would give .611498)
    {585, "VOL: 03.613403 V"},   // integer part below ten
    {1618, "VOL: 09.993993 V"},  // the largest reading below ten volts
    {1619, "VOL: 10.000170 V"},  // the smallest with two integer digits
    {2048, "VOL: 12.649999 V"},  // the volts narrowed to float before the split
    {4095, "VOL: 25.293823 V"},  // the largest reading
};

TEST(HostReference, GivesTheTableRows) {
  for (const Row& row : kRows) {
    EXPECT_EQ(reading_line(reference_reading(row.raw)), row.line) << row.raw;
  }
}

TEST(Conversion, TableRowsReachTheDrawingCalls) {
  PassRunner runner;
  for (const Row& row : kRows) {
    const Shown s = runner.pass(row.raw);
    EXPECT_EQ(line_of(s), row.line) << "raw " << row.raw;
    const std::array<std::uint32_t, 5> integer = {30, 3, s.integer[2], 2, 6};
    const std::array<std::uint32_t, 5> fraction = {48, 3, s.fraction[2], 6, 6};
    EXPECT_EQ(s.integer, integer) << "OLED_ShowNum(30, 3, integer, 2, 6)";
    EXPECT_EQ(s.fraction, fraction) << "OLED_ShowNum(48, 3, fraction, 6, 6)";
  }
}

class ConversionPass : public Firmware {};

TEST_F(ConversionPass, SampleVoltsComeFromTheDmaCopyAtTheStartOfThePass) {
  vm.input().set_code(1000);
  run_to("Get_Adc_Average");
  EXPECT_EQ(h.f32("ADC_ConvertedValueLocal"), reference_sample_volts(1000));
  // The average sees the new input; the sample volts keep the old one.
  vm.input().set_code(3000);
  EXPECT_EQ(run_to("OLED_ShowNum", 10.0).args[2], reference_reading(3000).integer);
  EXPECT_EQ(run_to("OLED_ShowNum", 1.0).args[2], reference_reading(3000).fraction);
  EXPECT_EQ(h.f32("ADC_ConvertedValueLocal"), reference_sample_volts(1000));
}

// Every raw average: the two numbers drawn, and the sample volts, which equal
// the displayed volts here because the DMA sample equals the average.
TEST(Conversion, EveryRawAverageGivesTheReferenceDigits) {
  constexpr unsigned kCodes = 4096;
  std::vector<Shown> shown(kCodes);
  std::string errors[2];
  const auto sweep = [&](unsigned from, unsigned to, std::string& error) {
    try {
      PassRunner runner;
      for (unsigned code = from; code < to; ++code) {
        shown[code] = runner.pass(static_cast<std::uint16_t>(code));
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
  };
  // Boards are independent: two halves on two threads.
  std::thread upper(sweep, kCodes / 2, kCodes, std::ref(errors[1]));
  sweep(0, kCodes / 2, errors[0]);
  upper.join();
  ASSERT_EQ(errors[0], "");
  ASSERT_EQ(errors[1], "");

  int wrong = 0;
  for (unsigned code = 0; code < kCodes; ++code) {
    const Reading want = reference_reading(code);
    const Shown& s = shown[code];
    const bool ok = s.integer[2] == want.integer && s.fraction[2] == want.fraction &&
                    s.integer[0] == 30 && s.integer[3] == 2 && s.fraction[0] == 48 &&
                    s.fraction[3] == 6 && s.sample_volts == want.volts &&
                    s.sample_volts == reference_sample_volts(code);
    if (!ok && ++wrong <= 10) {
      ADD_FAILURE() << "raw " << code << ": shown " << line_of(s) << ", expected "
                    << reading_line(want) << "; sample volts " << s.sample_volts << ", expected "
                    << want.volts;
    }
  }
  EXPECT_EQ(wrong, 0) << "raw averages with wrong digits";
}

}  // namespace
}  // namespace fwtest
