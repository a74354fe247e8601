// With no fault, the bounded waits and the recovery must leave the panel
// stream and the pacing of a pass exactly as the display loop draws it: 1382
// transactions (fill 1048, title 190, label 45, reading 99), the phases 2 s
// apart, the reading held for 200 s, and an empty fault record.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/faults/fault_support.h"

namespace faults {
namespace {

class NormalPass : public ::testing::TestWithParam<int> {};

TEST_P(NormalPass, StreamAndPhasesAreThoseOfTheDisplayLoop) {
  const int raw = GetParam();
  Rig rig(raw);
  const Tables tables = read_tables(rig.h.board().image());
  rig.next_pass();
  BusRecorder recorder(rig.h);
  rig.next_pass();  // one whole pass
  // A copy: the recorder goes on recording while the run goes to the next fill.
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
  const std::vector<board::I2cTransaction> pass = recorder.transactions();
  rig.run_to("OLED_Fill");  // the next pass's first transaction is about to go out
  const std::uint64_t next_fill_ps =
      rig.h.board().scheduler().picoseconds(rig.h.board().scheduler().now());

  EXPECT_EQ(recorder.panel_bytes().size(), 1382u);
  EXPECT_EQ(std::vector<PanelByte>(recorder.panel_bytes()), pass_stream(tables, reading_line(raw)));

  const std::vector<Phase> p = phases(pass);
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].transactions, 1048u);
  EXPECT_EQ(p[1].transactions, 190u);
  EXPECT_EQ(p[2].transactions, 45u);
  EXPECT_EQ(p[3].transactions, 99u);
  // DelayS(2) between the phases: 2 s, and a few instructions more.
  for (std::size_t k = 1; k < p.size(); ++k) {
    const double gap = seconds(p[k].first_start_ps - p[k - 1].last_stop_ps);
    EXPECT_GE(gap, 2.0) << "before phase " << k;
    EXPECT_LE(gap, 2.0005) << "before phase " << k;
  }
  // The hold: DelayS(200), then ten readings each followed by 5 ms, then
  // the next fill. Bus time is at least 27 SCL periods per transaction.
  const double hold = seconds(next_fill_ps - p[3].last_stop_ps);
  EXPECT_GE(hold, 200.05);
  EXPECT_LE(hold, 200.052);
  EXPECT_GE(seconds(p[0].last_stop_ps - p[0].first_start_ps), 1047 * 27 * 2.5e-6);

  for (const char* field :
       {"i2c_busy_timeouts", "i2c_start_timeouts", "i2c_addr_timeouts", "i2c_byte_timeouts",
        "i2c_bus_resets", "i2c_bus_clears", "panel_reinits", "adc_cal_timeouts", "adc_eoc_timeouts",
        "hse_failures"}) {
    EXPECT_EQ(rig.faults(field), 0u) << field;
  }
}

INSTANTIATE_TEST_SUITE_P(Readings, NormalPass, ::testing::Values(0, 2048, 4095));

TEST(NormalStart, TheSetUpSequenceComesFirstAndTheFirstPassFollows) {
  Rig rig(2048);
  BusRecorder recorder(rig.h);
  rig.next_pass();
  rig.next_pass();
  std::vector<PanelByte> expected = init_stream();
  const std::vector<PanelByte> pass =
      pass_stream(read_tables(rig.h.board().image()), reading_line(2048));
  expected.insert(expected.end(), pass.begin(), pass.end());
  EXPECT_EQ(recorder.panel_bytes(), expected);
}

}  // namespace
}  // namespace faults
