// Shared pieces of the fault tests: the image's tables read from the ELF, the
// screen a pass should leave (built here from those tables, not by the
// firmware's drawing code), the panel's picture as text, the bus stream, and
// runs from one pass of the main loop to the next.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "board/core/records.h"
#include "board/harness.h"

namespace faults {

inline constexpr const char* kElf = LARKSPUR_ELF;
// The same firmware built to send the panel's set-up at the start of every pass.
inline constexpr const char* kElfPanelSetUp = LARKSPUR_ELF_PANEL_SETUP;

// Budget of one run from a pass start to the next (a pass is about 206 s).
board::RunLimits pass_limits();

// The tables as the image carries them (F16x16's initial contents from its
// load image), by symbol.
struct Tables {
  std::vector<std::uint8_t> f6x8;    // 92 glyphs x 6 columns, from ' '
  std::vector<std::uint8_t> f8x16;   // 95 glyphs x 16 bytes (upper page, then lower)
  std::vector<std::uint8_t> f16x16;  // 5 glyphs x 32 bytes (upper page, then lower)
};
Tables read_tables(const board::ElfImage& image);

// The bytes of an object of the image as the file holds them.
std::vector<std::uint8_t> image_bytes(const board::ElfImage& image, const std::string& symbol);

// Display memory as the firmware should have written it: 8 pages x 128
// columns. Drawing puts a glyph that is positioned at x from column x | 1 on,
// and bytes past column 127 continue on column 0 of the next page (the
// panel's horizontal addressing), as the panel does.
struct Screen {
  std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(8 * 128, 0);
  void put(int x, int page, const std::uint8_t* bytes, int n);
  // The five title glyphs and a line of 6x8 text on page 3, as each pass
  // draws them.
  static Screen pass(const Tables& t, const std::string& line);
  // 64 lines of 128 characters, '#' lit and '.' dark.
  std::string text() const;
};

// What a person sees on the panel, in the same text form.
std::string picture_text(const board::Picture& p);
// Empty when equal; otherwise the differing rows, expected above actual.
std::string screen_diff(const std::string& expected, const std::string& actual);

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

// Reading line of a pass for the raw codes used by the tests (values a
// person can check with the conversion written out by hand).
std::string reading_line(int raw);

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
