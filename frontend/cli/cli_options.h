// The command line of larkspur-board: what it accepts and what it means.
// Parsing is a pure function so every case can be tested without running
// the board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/core/records.h"
#include "board/core/result.h"
#include "board/models/analog_input.h"

namespace cli {

inline constexpr int kDefaultRawCode = 2048;  // mid-scale: 12.65 V at the input
inline constexpr double kMaxVolts = board::AnalogInput::kMaxVolts;
// As many passes as the board's clock (18,446,744 s) holds even when each
// takes the most a pass may before the run stops it as hung, twice its
// 206.25 s, after a start-up of up to 10 s: (18,446,744 - 10) / 412.5.
inline constexpr int kMaxPasses = 44'719;
// Fault windows of one run, on the command line or in a scenario (the
// run's own limit, run::kMaxFaultWindows, for these and the page's together).
inline constexpr std::size_t kMaxFaultWindows = 10'000;
inline constexpr double kMaxSeconds = 10'000'000.0;  // about 115 days of virtual time
inline constexpr int kDefaultPngScale = 4;
inline constexpr int kMaxPngScale = 16;  // a 2064 x 1040 image
inline constexpr double kMaxNoiseLsb = 4096.0;
inline constexpr double kMaxConverterErrorLsb = 100.0;
inline constexpr double kMaxSweepPoints = 100'000;
// Each sweep thread runs a board of its own (a few MiB); more than this is a slip.
inline constexpr int kMaxSweepThreads = 256;

enum class InputKind { kDefault, kVolts, kRaw, kFile, kSeries };
enum class ScreenMode { kTerm, kBlocks, kText, kNone };

struct FaultSpec {
  std::string kind;                                      // a board::Fault's name
  double start = 0.0;                                    // virtual seconds
  double end = std::numeric_limits<double>::infinity();  // whole run when not given
  bool operator==(const FaultSpec&) const = default;
};

// A pin driven by hand from outside from a virtual time on ("PA0=1@0.5").
struct PinSpec {
  char port = 'A';   // 'A' to 'E'
  int pin = 0;       // 0 to 15
  char level = 'z';  // '0', '1', or 'z' (released to the pulls)
  double at = 0.0;   // virtual seconds from reset
  bool operator==(const PinSpec&) const = default;
};
// At most this many changes of pins by hand, the command line's and a
// scenario's together.
inline constexpr std::size_t kMaxPinChanges = 100'000;
// The pin's name and what it is driven to: "PA0=1@0.5".
std::string to_string(const PinSpec& p);
// "PA0" alone; false for anything else (port beyond A-E, pin beyond 15).
bool parse_pin_name(std::string_view text, char& port, int& pin);

struct Options {
  std::string elf;
  std::optional<std::uint32_t> load_address;  // a raw binary's, when given

  InputKind input = InputKind::kDefault;
  double volts = 0.0;                           // kVolts
  int raw = kDefaultRawCode;                    // kRaw and kDefault
  std::string input_file;                       // kFile
  std::vector<board::InputPoint> input_series;  // kSeries: a scenario's steps, in volts

  int passes = 1;
  double until = 0.0;  // > 0: run to this virtual time instead of counting passes
  bool passes_given = false;

  bool realtime = false;
  bool live = false;
  ScreenMode screen = ScreenMode::kTerm;
  bool screen_given = false;
  std::string png_dir;
  int png_scale = kDefaultPngScale;  // image pixels per panel pixel
  bool png_scale_given = false;
  std::string vcd_file;
  std::string log_file;
  // --trace-registers: model names as the board maps them, or "all".
  std::vector<std::string> trace_registers;
  std::string trace_file;  // else the --log file, else standard error
  int gdb_port = -1;       // -1: no debugger; 0: any free port
  // --web: the page's address; port -1: no page.
  std::string web_address = "127.0.0.1";
  int web_port = -1;
  bool paused = false;  // a paced run starts paused
  std::vector<FaultSpec> faults;
  std::vector<PinSpec> pins;  // in the order given
  bool verbose = false;

  // A real input: noise (sigma in LSB at the converter) and the converter's
  // offset and gain error; all 0 is the ideal input.
  double noise_lsb = 0.0;
  std::uint64_t seed = 1;
  bool seed_given = false;
  double adc_offset_lsb = 0.0;
  double adc_gain_lsb = 0.0;

  // What the run must show, and its records.
  std::string expect;  // each pass's reading line; '*' and '?' as in a shell
  bool expect_given = false;
  std::string expect_screen_file;  // the last phase's panel, in the --screen text form
  std::string record_file;         // one row per reading: .csv, or .json
  bool json = false;               // the summary as one JSON document on standard output
  std::string scenario_file;       // input, faults, length and checks from a YAML file
  std::string junit_file;          // the checks' results as JUnit XML
  std::string plot_file;           // PNG: input and reading over time, or a sweep's error

  // --sweep: the transfer characteristic instead of a run.
  bool sweep = false;
  bool sweep_volts = false;  // else raw codes
  double sweep_from = 0, sweep_to = 0;
  double sweep_step = 0;  // 0: one code, or 0.01 V
  int sweep_threads = 0;  // 0: one per core

  bool help = false;
  bool version = false;
  std::string svd_file;  // write the chip's description there instead of a run
};

// argv[0] is the program name and is skipped. A failure is one line,
// without the program name.
board::Result<Options> parse_options(const std::vector<std::string>& args);

std::string usage_text();

}  // namespace cli
