// A paced run keeps to the speed chosen, on the ladder's steps either side
// of real time: the wall clock a short span of virtual time takes is that
// span divided by the speed. The bounds are wide (a loaded machine sleeps
// late), and still a hundred times apart from what the other step takes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "board/core/time_units.h"
#include "board/voltmeter.h"
#include "frontend/run/commands.h"
#include "frontend/run/frame.h"
#include "frontend/run/run_controller.h"

namespace {

using Clock = std::chrono::steady_clock;

struct SpeedCase {
  const char* name;
  run::Pacing step;   // from real time, one step
  const char* speed;  // the status line's word for it
  double virtual_seconds;
  double min_wall_seconds, max_wall_seconds;
  double budget_seconds;  // the run is stopped after this much wall clock
};

void PrintTo(const SpeedCase& c, std::ostream* os) {
  *os << c.name;
}

class PacedSpeeds : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(PacedSpeeds, WallClockIsVirtualTimeOverTheSpeed) {
  const SpeedCase& c = GetParam();
  board::Voltmeter vm;
  ASSERT_TRUE(vm.board().load_elf(LARKSPUR_ELF).ok());
  run::RunController::Settings settings;
  settings.until_ps = board::picoseconds_or_zero(c.virtual_seconds);
  settings.paced = true;
  run::RunController controller(vm, settings);
  controller.apply(run::SetPace{c.step});
  EXPECT_EQ(controller.frame().speed, c.speed);

  // A run far slower than it should be is stopped at its budget, not left
  // to ctest's limit.
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  bool stopped = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> hold(m);
    if (!cv.wait_for(hold, std::chrono::duration<double>(c.budget_seconds),
                     [&] { return finished; })) {
      stopped = controller.commands().post(run::Stop{true});
    }
  });
  const auto started = Clock::now();
  const run::RunController::Advance how = controller.run();
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  {
    const std::lock_guard<std::mutex> hold(m);
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
  controller.finish();

  ASSERT_FALSE(stopped) << c.virtual_seconds << " virtual s at " << c.speed << " still ran after "
                        << c.budget_seconds << " s of wall clock (stopped at "
                        << static_cast<double>(controller.frame().ps) * 1e-12 << " virtual s)";
  EXPECT_EQ(how, run::RunController::Advance::kDone);
  EXPECT_GE(controller.frame().ps, settings.until_ps);
  EXPECT_GE(wall, c.min_wall_seconds) << c.virtual_seconds << " virtual s at " << c.speed;
  EXPECT_LE(wall, c.max_wall_seconds) << c.virtual_seconds << " virtual s at " << c.speed;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, PacedSpeeds,
    ::testing::Values(
        // 2 s at 10x: 0.2 s of wall clock (at 0.1x it would be 20 s).
        SpeedCase{"ten_times", run::Pacing::kFaster, "10x", 2.0, 0.12, 0.6, 3.0},
        // 50 ms at 0.1x: 0.5 s of wall clock (at 10x it would be 5 ms).
        SpeedCase{"a_tenth", run::Pacing::kSlower, "0.1x", 0.05, 0.4, 1.5, 5.0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
