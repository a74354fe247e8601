// A panel that loses power for a moment while the screen is held: it comes
// back in its reset state, display off, and acknowledges every byte, so the
// firmware cannot tell. The image as shipped keeps its traffic and leaves the
// screen dark; the image built to send the panel's set-up at the start of
// every pass brings the screen back at the next pass, for 28 transactions a
// pass.
#include <gtest/gtest.h>

#include <string>

#include "tests/faults/fault_support.h"

namespace faults {
namespace {

using board::Fault;

constexpr int kRaw = 2048;
constexpr std::size_t kPassTransactions = 1382;  // fill 1048, title 190, line 144
constexpr std::size_t kSetUpTransactions = 28;

bool dark(const board::Picture& p) {
  for (int y = 0; y < board::Picture::kHeight; ++y) {
    for (int x = 0; x < board::Picture::kWidth; ++x) {
      if (p.lit(x, y)) return false;
    }
  }
  return true;
}

// Pass 1 is on the screen and held; the panel loses power for 1 ms of its
// hold (as `--fault panel-power-loss@100-100.001`), then the run goes on to
// the end of pass 2's drawing. Returns pass 2's bus stream.
std::vector<PanelByte> lose_power_then_draw_pass_2(Rig& rig) {
  const double pass1 = rig.next_pass();
  rig.run_until(pass1 + 100.0);
  rig.v().set_fault(Fault::kPanelPowerLoss, true);
  rig.run_until(pass1 + 100.001);
  rig.v().set_fault(Fault::kPanelPowerLoss, false);
  EXPECT_TRUE(dark(rig.v().picture())) << "back at its reset state: display off";
  rig.next_pass();
  BusRecorder recorder(rig.h);
  rig.run_to("DelayS");                  // the pass's first drawing is over: the fill
  rig.run_until(rig.h.seconds() + 6.5);  // the title, the label, the reading
  return recorder.panel_bytes();
}

TEST(PanelPowerLoss, ShippedImageCannotNoticeAndTheScreenStaysDark) {
  Rig rig(kRaw);
  const std::vector<PanelByte> pass2 = lose_power_then_draw_pass_2(rig);
  EXPECT_EQ(pass2.size(), kPassTransactions) << "the pass's traffic is unchanged";
  EXPECT_TRUE(dark(rig.v().picture())) << "nothing turns the display on again";
  EXPECT_EQ(rig.faults("panel_reinits"), 0u) << "every byte was acknowledged";
}

TEST(PanelPowerLoss, ImageWithSetUpEveryPassShowsTheScreenAgainAtTheNextPass) {
  Rig rig(kRaw, kElfPanelSetUp);
  const Tables tables = read_tables(rig.h.board().image());
  const std::vector<PanelByte> pass2 = lose_power_then_draw_pass_2(rig);

  // The set-up first, then the pass as always.
  ASSERT_EQ(pass2.size(), kSetUpTransactions + kPassTransactions);
  const std::vector<PanelByte> expected_setup = init_stream();
  EXPECT_EQ(std::vector<PanelByte>(pass2.begin(), pass2.begin() + kSetUpTransactions),
            expected_setup);
  EXPECT_EQ(std::vector<PanelByte>(pass2.begin() + kSetUpTransactions, pass2.end()),
            pass_stream(tables, reading_line(kRaw)));

  const std::string diff =
      screen_diff(pass_screen(tables, reading_line(kRaw)).text(), picture_text(rig.v().picture()));
  EXPECT_TRUE(diff.empty()) << diff;
  EXPECT_EQ(rig.faults("panel_reinits"), 0u) << "a routine set-up, not a recovery";
}

}  // namespace
}  // namespace faults
