/*
 * Turns whole I2C transactions, pin changes and ADC codes into one time-ordered VCD stream. The
 * constructor writes the header and initial levels; after that each report is pushed as timed
 * changes into a queue sorted by time, then by arrival. Flushing pops changes from the queue into
 * write(), which skips values that equal the last one written and emits a timestamp only when time
 * moves on. Bus levels are tracked twice: bus_level_ as edges are generated, level_ as they are
 * written. Once finish() has run, further reports are ignored.
 */
#include "frontend/outputs/vcd.h"

#include <algorithm>
#include <limits>
#include <string>

namespace outputs {

namespace {

// Both markers lie above the largest 12-bit code, 0x0FFF, so neither can be mistaken for a written
// value.
constexpr std::uint16_t kZ = 0xFFFF;
constexpr std::uint16_t kUnknown = 0xFFFE;
// Indexed by Signal, so the order must match both the enum and the $var lines in header().
constexpr char kIds[] = {'!', '"', '#', '$', '%', '&'};
constexpr int kCodeBits = 12;
// Identifiers of pc0_bit0 .. pc0_bit11.
constexpr char kBitIds[kCodeBits] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L'};

// Identifiers of the pins given: none of the fixed ones starts with 'p'.
std::string pin_id(std::size_t i) {
  return "p" + std::to_string(i);
}

// Rounds to the nearest nanosecond: 1499 ps gives 1 and 1500 ps gives 2. An input within 499 of
// the type's maximum would wrap.
std::uint64_t to_ns(std::uint64_t ps) {
  return (ps + 500) / 1000;
}

}  // namespace

VcdWriter::VcdWriter(const std::string& path, const std::vector<TracedPin>& pins)
    : file_(path, std::ios::out | std::ios::trunc), out_(&file_) {
  if (!file_) {
    error_ = path + ": cannot open for writing";
    // write() indexes level_ even when the file did not open, so the fixed signals still need
    // their entries.
    level_.assign(kSignals, kUnknown);
    return;
  }
  header(pins);
}

VcdWriter::VcdWriter(std::ostream& out, const std::vector<TracedPin>& pins) : out_(&out) {
  header(pins);
}

VcdWriter::~VcdWriter() {
  // The 500 leaves room for the rounding in to_ns(), which would otherwise wrap the end to 0 and
  // drop the changes still held.
  if (!finished_) finish(std::numeric_limits<std::uint64_t>::max() - 500);
}

bool VcdWriter::ok() const {
  return error_.empty() && static_cast<bool>(*out_);
}

void VcdWriter::header(const std::vector<TracedPin>& pins) {
  for (const TracedPin& p : pins) {
    const bool led = p.port == 'C' && p.pin >= 1 && p.pin <= 3;
    // PC1 to PC3 already have fixed signals, and a repeated pin is declared once. A pin's index
    // here sets both its identifier and its signal number.
    if (!led && std::find(pins_.begin(), pins_.end(), p) == pins_.end()) pins_.push_back(p);
  }
  std::ostream& o = *out_;
  o << "$version larkspur-board $end\n"
       "$timescale 1 ns $end\n"
       "$scope module board $end\n"
       "$var wire 1 ! scl $end\n"
       "$var wire 1 \" sda $end\n"
       "$var wire 1 # pc1 $end\n"
       "$var wire 1 $ pc2 $end\n"
       "$var wire 1 % pc3 $end\n"
       "$var real 64 & pc0_code $end\n";
  for (int bit = kCodeBits - 1; bit >= 0; --bit) {
    o << "$var wire 1 " << kBitIds[bit] << " pc0_bit" << bit << " $end\n";
  }
  for (std::size_t i = 0; i < pins_.size(); ++i) {
    o << "$var wire 1 " << pin_id(i) << " p" << static_cast<char>(pins_[i].port - 'A' + 'a')
      << pins_[i].pin << " $end\n";
  }
  o << "$upscope $end\n"
       "$enddefinitions $end\n"
       "#0\n"
       "$dumpvars\n"
       "1!\n"
       "1\"\n"
       "z#\n"
       "z$\n"
       "z%\n";
  for (std::size_t i = 0; i < pins_.size(); ++i) o << 'x' << pin_id(i) << '\n';
  o << "$end\n";
  // level_ has to mirror the initial values just written, or write() would skip a real change. The
  // code and the extra pins start as unknown, so their first value is written whatever it is.
  level_.assign(kSignals + pins_.size(), kUnknown);
  level_[kScl] = 1;
  level_[kSda] = 1;
  level_[kPc1] = level_[kPc2] = level_[kPc3] = kZ;
  level_[kCode] = kUnknown;
}

void VcdWriter::push(std::uint64_t ns, std::uint16_t s, std::uint16_t value) {
  // The sequence number keeps changes at the same nanosecond in the order they were pushed.
  queue_.push(Change{ns, seq_++, s, value});
}

// Moves `at` to at least 1 ns after the last bus edge and hands the new time back: with that edge
// at 1000, a request for 1000 becomes 1001. If the level is already right, nothing is pushed and
// `at` stays as it was.
void VcdWriter::bus_edge(std::uint64_t& at, Signal s, int level) {
  if (bus_level_[s] == level) return;
  at = std::max(at, bus_last_ns_ + 1);
  bus_last_ns_ = at;
  bus_level_[s] = level;
  push(at, s, static_cast<std::uint16_t>(level));
}

void VcdWriter::transaction(const I2cTransaction& t) {
  if (finished_) return;
  // Clock shape in ns; a record without one gets a 400 kHz clock.
  std::uint64_t low = to_ns(t.scl_low_ps);
  std::uint64_t high = to_ns(t.scl_high_ps);
  // Below 2 ns, half the low phase would round to nothing. The fallback of 1250 + 1250 ns makes a
  // 2500 ns period, which is 400 kHz.
  if (low < 2 || high < 2) low = high = 1250;
  const std::uint64_t period = low + high;

  std::uint64_t at = to_ns(t.start_ps);
  // START needs both lines high first. After a transaction that ended
  // without a STOP, release the bus just before this one.
  if (bus_level_[kScl] == 0 || bus_level_[kSda] == 0) {
    std::uint64_t release = at > high ? at - high : 0;
    // After a frame SCL was left low, so raising SDA first keeps this release from looking like a
    // STOP.
    bus_edge(release, kSda, 1);
    bus_edge(release, kScl, 1);
    if (bus_level_[kSda] == 0) bus_edge(release, kSda, 1);
    at = std::max(at, release + 1);
  }
  bus_edge(at, kSda, 0);  // START

  std::uint64_t frame_end = at;
  for (const auto& f : t.frames) {
    // A frame cannot start before the previous one has ended, even if rounding says so.
    const std::uint64_t start = std::max(to_ns(f.start_ps), frame_end);
    // With the fallback clock, each bit has SCL falling at 0, SDA set at 625, SCL rising at 1250
    // and the next fall at 2500.
    for (int bit = 0; bit < 9; ++bit) {
      std::uint64_t fall = start + static_cast<std::uint64_t>(bit) * period;
      bus_edge(fall, kScl, 0);
      const int level = bit < 8 ? (f.byte >> (7 - bit)) & 1 : (f.ack ? 0 : 1);
      std::uint64_t data = fall + low / 2;
      bus_edge(data, kSda, level);
      // SCL rises at least 1 ns after SDA settles; a change of SDA with SCL high would read as
      // START or STOP.
      std::uint64_t rise = std::max(fall + low, data + 1);
      bus_edge(rise, kScl, 1);
    }
    frame_end = start + 9 * period;
    // Ends the ninth clock and leaves SCL low; the next frame's first fall then adds no edge.
    std::uint64_t fall = frame_end;
    bus_edge(fall, kScl, 0);
    frame_end = std::max(frame_end, fall);
  }

  if (t.stop_ps != 0) {
    // STOP: SDA low while SCL is low, SCL up, then SDA rises with SCL high.
    const std::uint64_t stop = to_ns(t.stop_ps);
    // Without any frames SCL is still high from the START, and only the final rise of SDA is
    // needed.
    if (bus_level_[kScl] == 0) {
      std::uint64_t data = frame_end + low / 2;
      bus_edge(data, kSda, 0);
      std::uint64_t rise = std::max(stop > high ? stop - high : 0, data + 1);
      bus_edge(rise, kScl, 1);
    }
    std::uint64_t end = stop;
    bus_edge(end, kSda, 1);
    // flush_ns() writes only what is strictly earlier, so the extra 1 lets the STOP edge itself
    // out.
    flush_ns(end + 1);
  }
}

void VcdWriter::pin(const PinChange& change) {
  if (finished_) return;
  const std::uint16_t level = change.level ? 1 : 0;
  if (change.port == 'C' && change.pin >= 1 && change.pin <= 3) {
    push(to_ns(change.ps), static_cast<std::uint16_t>(kPc1 + change.pin - 1), level);
    return;
  }
  const auto it = std::find(pins_.begin(), pins_.end(), TracedPin{change.port, change.pin});
  if (it == pins_.end()) return;
  push(to_ns(change.ps), static_cast<std::uint16_t>(kSignals + (it - pins_.begin())), level);
}

void VcdWriter::adc_code(std::uint64_t ps, std::uint16_t code) {
  if (finished_) return;
  // The mask also keeps a code from matching kZ or kUnknown.
  push(to_ns(ps), kCode, static_cast<std::uint16_t>(code & 0x0FFF));
}

void VcdWriter::write(const Change& c) {
  if (level_[c.signal] == c.value) return;
  const std::uint16_t before = level_[c.signal];
  level_[c.signal] = c.value;
  std::ostream& o = *out_;
  // A record that came later than promised is written at the current time
  // rather than going back, which no viewer would accept.
  const std::uint64_t ns = std::max(c.ns, written_ns_);
  if (ns != written_ns_) {
    o << '#' << ns << '\n';
    written_ns_ = ns;
  }
  if (c.signal == kCode) {
    o << 'r' << c.value << ' ' << kIds[c.signal] << '\n';
    for (int bit = kCodeBits - 1; bit >= 0; --bit) {
      const int now = (c.value >> bit) & 1;
      // Only the bits that differ are written: 0x800 to 0x801 writes pc0_bit0 alone. The first
      // code writes all twelve.
      if (before == kUnknown || ((before >> bit) & 1) != now) o << now << kBitIds[bit] << '\n';
    }
  } else if (c.signal >= kSignals) {
    o << (c.value ? '1' : '0') << pin_id(c.signal - kSignals) << '\n';
  } else {
    // kZ is nonzero, so it must be tested before the plain high or low choice.
    o << (c.value == kZ ? 'z' : c.value ? '1' : '0') << kIds[c.signal] << '\n';
  }
}

void VcdWriter::flush_before(std::uint64_t ps) {
  flush_ns(to_ns(ps));
}

void VcdWriter::flush_ns(std::uint64_t ns) {
  while (!queue_.empty() && queue_.top().ns < ns) {
    write(queue_.top());
    queue_.pop();
  }
}

void VcdWriter::finish(std::uint64_t end_ps) {
  if (finished_) return;
  const std::uint64_t end = to_ns(end_ps);
  // Unlike flush_ns(), this includes changes exactly at the end time.
  while (!queue_.empty() && queue_.top().ns <= end) {
    write(queue_.top());
    queue_.pop();
  }
  queue_ = {};
  // Skipped when the last timestamp is already at or past the end, so time neither repeats nor
  // runs backwards.
  if (end > written_ns_) *out_ << '#' << end << '\n';
  out_->flush();
  finished_ = true;
}

}  // namespace outputs
