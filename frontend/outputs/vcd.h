// Value Change Dump of the board's pins: I2C2's SCL and SDA at bit level,
// the LED pins PC1-PC3 and the ADC code of PC0, for PulseView, GTKWave and
// sigrok-cli.
//
// The I2C model reports whole transactions (START, 9-clock frames, STOP);
// the writer turns each into the edges a logic analyser would have seen:
// SDA falls while SCL is high (START), each bit put on SDA in the middle of
// the SCL low phase, MSB first, the ninth clock with SDA low when the device
// acknowledged, and SDA rising while SCL is high (STOP).
//
// Records may arrive out of time order (a transaction is reported at its
// STOP, after pin changes that happened while it ran); the writer holds
// changes back until nothing earlier can come and streams the rest, so a
// long run never keeps its whole trace in memory.
//
// Pins driven from outside can be traced too, each as a 1-bit wire named
// after it (pa0, pc13), 'x' until its level is first told.
//
// Timescale 1 ns. Variable names: scl, sda, pc1, pc2, pc3 (1 bit) in scope
// "board"; sigrok's VCD input names its channels after them, e.g.
// `-P i2c:scl=scl:sda=sda`. PC0's 12-bit code is there twice:
// - as twelve 1-bit wires pc0_bit11 .. pc0_bit0, which PulseView and
//   sigrok-cli read as channels (sigrok's parallel decoder turns them back
//   into the code: `-P parallel:d0=pc0_bit0:...:d11=pc0_bit11`);
// - as a VCD real, pc0_code, holding the integer code, which GTKWave shows
//   as a number or an analog trace. sigrok's VCD reader (libsigrok 0.5)
//   skips reals. A 12-bit vector would serve neither: that reader stops
//   reading the whole file at the first multi-bit value of a signal it
//   does not import, which would hide the bus.
#pragma once

#include <cstdint>
#include <fstream>
#include <ostream>
#include <queue>
#include <string>
#include <vector>

#include "board/core/records.h"

namespace outputs {

using board::I2cTransaction;
using board::PinChange;

// A pin traced besides PC1-PC3.
struct TracedPin {
  char port = 'A';
  int pin = 0;
  bool operator==(const TracedPin&) const = default;
};

class VcdWriter {
 public:
  // Writes to a file; check ok() afterwards.
  explicit VcdWriter(const std::string& path, const std::vector<TracedPin>& pins = {});
  // Writes to a stream the caller keeps alive.
  explicit VcdWriter(std::ostream& out, const std::vector<TracedPin>& pins = {});
  ~VcdWriter();
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  bool ok() const;
  const std::string& error() const { return error_; }

  void transaction(const I2cTransaction& t);
  void pin(const PinChange& change);  // PC1-PC3 and the pins given
  void adc_code(std::uint64_t ps, std::uint16_t code);

  // The caller promises nothing earlier than ps will be reported: every
  // change before ps is written out.
  void flush_before(std::uint64_t ps);

  // The run ended at end_ps: writes the changes held up to then, drops any
  // later ones (an input series reaching past the end) and writes a last
  // timestamp at end_ps, so viewers show the final levels up to the end.
  void finish(std::uint64_t end_ps);

  // Changes held back, waiting for flush_before() (for tests).
  std::size_t held() const { return queue_.size(); }

 private:
  enum Signal : std::uint8_t { kScl, kSda, kPc1, kPc2, kPc3, kCode, kSignals };
  struct Change {
    std::uint64_t ns;
    std::uint64_t seq;
    std::uint16_t signal;  // a Signal, or kSignals + the index of a pin given
    std::uint16_t value;   // 0/1 for bits, the code for kCode; 0xFFFF = z
    bool operator>(const Change& o) const { return ns != o.ns ? ns > o.ns : seq > o.seq; }
  };

  void header(const std::vector<TracedPin>& pins);
  void push(std::uint64_t ns, std::uint16_t s, std::uint16_t value);
  // Bus edges are generated strictly in order; this keeps them so even when
  // rounding or odd records would put two at the same instant.
  void bus_edge(std::uint64_t& at, Signal s, int level);
  void write(const Change& c);
  void flush_ns(std::uint64_t ns);

  std::ofstream file_;
  std::ostream* out_;
  std::string error_;
  std::priority_queue<Change, std::vector<Change>, std::greater<>> queue_;
  std::uint64_t seq_ = 0;
  std::uint64_t written_ns_ = 0;      // timestamp of the last "#t" line
  std::vector<TracedPin> pins_;       // traced besides PC1-PC3
  std::vector<std::uint16_t> level_;  // last value written per signal
  int bus_level_[2] = {1, 1};         // SCL, SDA as generated (idle high)
  std::uint64_t bus_last_ns_ = 0;     // time of the last generated bus edge
  bool finished_ = false;
};

}  // namespace outputs
