// A run driven from a second thread, as the browser view's network thread
// will: commands posted while the board runs unpaced are taken at its next
// stop, in the order sent, and the frames the run publishes reach the other
// thread without ever holding the run up; the last one always arrives.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board/models/analog_input.h"
#include "board/voltmeter.h"
#include "frontend/cli/cli_options.h"
#include "frontend/cli/session.h"
#include "frontend/run/commands.h"
#include "frontend/run/frame.h"
#include "tests/support/reading.h"

namespace {

using Clock = std::chrono::steady_clock;

// The reading the panel shows for a voltage at the input, as the summary
// writes it ("3.299805 V").
std::string reading_for(double volts) {
  const std::string line = support::reading_line(board::AnalogInput::volts_to_code(volts));
  return line.substr(line.find(' ') + 1);  // without "VOL: "
}

TEST(RunCommands, ASecondThreadDrivesAnUnpacedRunInTheOrderSent) {
  cli::Options o;
  o.elf = LARKSPUR_ELF;
  o.screen = cli::ScreenMode::kNone;
  o.passes = 100'000;  // far longer than the test: only the Stop ends it
  board::Voltmeter vm;
  vm.board().load_elf(o.elf);
  cli::Session session(o, vm);
  std::string error;
  ASSERT_TRUE(session.prepare(error)) << error;

  const std::vector<double> volts = {3.3, 9.9, 20.2, 0.5};
  std::vector<std::string> seen;  // the reading each input came to show
  std::optional<run::Frame> last;
  std::thread driver([&] {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    std::uint64_t sequence = 0;
    const auto wait_for = [&](auto done) {
      while (Clock::now() < deadline) {
        if (std::optional<run::Frame> f = session.frames().take_newer(sequence)) {
          last = f;
          if (done(*f)) return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      return false;
    };
    for (double v : volts) {
      session.commands().post(run::SetVolts{v});
      const std::string want = reading_for(v);
      if (wait_for([&](const run::Frame& f) { return f.reading == want; })) seen.push_back(want);
    }
    session.commands().post(run::Stop{true});
    wait_for([](const run::Frame& f) { return f.finished; });
  });
  const int status = session.run();
  driver.join();

  EXPECT_EQ(status, 0);
  std::vector<std::string> expected;
  for (double v : volts) expected.push_back(reading_for(v));
  EXPECT_EQ(seen, expected);
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->finished) << "the last frame never arrived";
  EXPECT_EQ(last->ended, "quit");
  EXPECT_EQ(last->reading, expected.back());
}

}  // namespace
