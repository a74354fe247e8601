// Shared pieces of the fault tests: the bus stream a pass should send (built
// from the image's tables, not by the firmware's drawing code), the drawing
// phases seen on the bus, and runs from one pass of the main loop to the next.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "board/core/records.h"
#include "board/harness.h"
#include "tests/support/image_tables.h"
#include "tests/support/reading.h"
#include "tests/support/screen.h"

namespace faults {

inline constexpr const char* kElf = LARKSPUR_ELF;
// The same firmware built to send the panel's set-up at the start of every pass.
inline constexpr const char* kElfPanelSetUp = LARKSPUR_ELF_PANEL_SETUP;

// Budget of one run from a pass start to the next (a pass is about 206 s).
board::RunLimits pass_limits();

// The image's tables, the expected screen, the text form of a picture, the
// diff of two screens and the reading line come from the shared test kit.
using support::image_bytes;
using support::pass_screen;
using support::picture_text;
using support::read_tables;
using support::reading_line;
using support::Screen;
using support::screen_diff;
using support::Tables;

// One byte of the panel stream: the control byte and the payload.
struct PanelByte {
  bool data = false;  // control byte 0x40; false: 0x00 (command)
  std::uint8_t byte = 0;
  bool operator==(const PanelByte&) const = default;
};
void PrintTo(const PanelByte& b, std::ostream* os);  // "cmd AE", "dat 3E"

// Collects every transaction on the display bus while it lives.
class BusRecorder {
 public:
  explicit BusRecorder(board::Harness& h);
  ~BusRecorder();
  BusRecorder(const BusRecorder&) = delete;
  BusRecorder& operator=(const BusRecorder&) = delete;

  const std::vector<board::I2cTransaction>& transactions() const { return all_; }
  void clear() { all_.clear(); }
  // The stream as control/payload pairs; fails the test (ADD_FAILURE) for
  // any transaction that is not address 0x78 + control + payload, all
  // acknowledged, or whose control byte is neither 0x00 nor 0x40.
  std::vector<PanelByte> panel_bytes() const;

 private:
  board::Harness& h_;
  std::vector<board::I2cTransaction> all_;
};

inline constexpr std::uint64_t kPsPerSecond = 1'000'000'000'000ULL;
inline double seconds(std::uint64_t ps) {
  return static_cast<double>(ps) / static_cast<double>(kPsPerSecond);
}

// The drawing phases of a pass: transactions less than a second apart.
struct Phase {
  std::size_t transactions = 0;
  std::uint64_t first_start_ps = 0;
  std::uint64_t last_stop_ps = 0;
};
std::vector<Phase> phases(const std::vector<board::I2cTransaction>& ts);

// The streams the firmware should send, built here from the tables:
// the panel's 28-command set-up, and one pass (the fill, the title, the
// reading line), 1382 transactions.
std::vector<PanelByte> init_stream();
std::vector<PanelByte> pass_stream(const Tables& t, const std::string& line);
// The three commands that put the write position at page y, column x | 1.
std::vector<PanelByte> position(int x, int y);

// The harness on the real image with the input at a raw code. A pass of the
// main loop starts with its averaged reading: its start is the entry of
// Get_Adc_Average, called once per pass.
struct Rig {
  explicit Rig(int raw, const char* elf = kElf);
  board::Harness h;
  board::Voltmeter& v() { return h.voltmeter(); }
  // Runs to the next entry of `function`; returns the virtual time there.
  double run_to(const char* function);
  double next_pass() { return run_to("Get_Adc_Average"); }
  // Runs on to virtual time t (seconds); a fault switched there with
  // set_fault starts or ends exactly at t, and leaves no switch pending in
  // the event queue (a window from schedule_fault does; the board never
  // fast-forwards a poll to such a passive event, see
  // schedule_fault_test.cpp).
  void run_until(double t);
  // The fault record, field by field (offsets as the firmware lays it out).
  std::uint32_t faults(const char* field) const;
};

}  // namespace faults
