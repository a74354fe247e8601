#include "frontend/outputs/vcd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace outputs {
namespace {

struct Change {
  std::uint64_t ns;
  std::string name;
  std::string value;
  // Lets EXPECT_EQ compare whole vectors; values are compared as text, so "1" and "01" would
  // differ.
  bool operator==(const Change&) const = default;
};

// GoogleTest finds this operator by its argument type and prints a failed change as "#1350 sda=1"
// instead of raw bytes.
std::ostream& operator<<(std::ostream& o, const Change& c) {
  return o << "#" << c.ns << " " << c.name << "=" << c.value;
}

struct Parsed {
  std::string timescale;
  std::map<std::string, std::string> names;  // identifier -> name
  std::vector<Change> initial;               // inside $dumpvars
  std::vector<Change> changes;               // after it
  // Turns false at the first timestamp that is not above the one before it and stays false. A
  // repeated time counts too, so changes at one time must share one # line.
  bool times_increase = true;
};

// A small reader of the VCD subset a viewer needs: header, $dumpvars and
// value changes, one per line.
Parsed parse(const std::string& text) {
  Parsed p;
  std::istringstream in(text);
  std::string line;
  std::uint64_t now = 0;
  // Without this flag a first "#0" would count as a step that does not increase, because now also
  // starts at 0.
  bool have_time = false;
  bool in_dump = false;
  bool body = false;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (!body) {
      // rfind with position 0 can match only at the start of the line, so this is a prefix test.
      if (line.rfind("$timescale", 0) == 0) p.timescale = line;
      if (line.rfind("$var", 0) == 0) {
        // "$var wire 1 L pc0_bit11 $end" splits at the spaces into id "L" and name "pc0_bit11".
        std::istringstream v(line);
        std::string var, type, size, id, name;
        v >> var >> type >> size >> id >> name;
        p.names[id] = name;
      }
      if (line == "$enddefinitions $end") body = true;
      continue;
    }
    if (line[0] == '#') {
      const std::uint64_t t = std::stoull(line.substr(1));
      if (have_time && t <= now) p.times_increase = false;
      now = t;
      have_time = true;
    } else if (line == "$dumpvars") {
      in_dump = true;
    } else if (line == "$end") {
      in_dump = false;
    } else {
      // An identifier that no $var line declared makes names.at throw below, which fails the test.
      std::string value, id;
      // Vectors and reals have a type letter in front and a space before the identifier: "r2048 &"
      // gives value "2048" and id "&". A scalar has neither, so "1L" gives "1" and "L".
      if (line[0] == 'b' || line[0] == 'r') {
        const auto space = line.find(' ');
        value = line.substr(1, space - 1);
        id = line.substr(space + 1);
      } else {
        value = line.substr(0, 1);
        id = line.substr(1);
      }
      (in_dump ? p.initial : p.changes).push_back({now, p.names.at(id), value});
    }
  }
  return p;
}

// Takes nanoseconds, so the times in a test read like those in the trace; the frame itself holds
// picoseconds.
I2cTransaction::Frame frame(std::uint64_t ns, std::uint8_t byte, bool ack) {
  return {ns * 1000, byte, ack};
}

TEST(Vcd, HeaderNamesTheSignalsAndStartsIdle) {
  std::ostringstream out;
  {
    VcdWriter w(out);
    w.finish(0);
  }
  const Parsed p = parse(out.str());
  EXPECT_EQ(p.timescale, "$timescale 1 ns $end");
  // The code is a real (for GTKWave; sigrok's reader skips reals but not
  // multi-bit vectors) and twelve 1-bit wires (for PulseView and sigrok-cli).
  EXPECT_NE(out.str().find("$var real 64 & pc0_code $end"), std::string::npos);
  EXPECT_NE(out.str().find("$var wire 1 L pc0_bit11 $end"), std::string::npos);
  EXPECT_EQ(out.str().find("$var wire 12"), std::string::npos);
  std::vector<std::string> names;
  // The map is ordered by identifier, so the names are sorted to keep the check free of which
  // identifier each signal got. The sort is by text, which puts pc0_bit10 before pc0_bit2.
  for (const auto& [id, name] : p.names) names.push_back(name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"pc0_bit0", "pc0_bit1", "pc0_bit10", "pc0_bit11",
                                             "pc0_bit2", "pc0_bit3", "pc0_bit4", "pc0_bit5",
                                             "pc0_bit6", "pc0_bit7", "pc0_bit8", "pc0_bit9",
                                             "pc0_code", "pc1", "pc2", "pc3", "scl", "sda"}));
  // The bus lines idle high and the pins start undriven. The code and its bits are absent, as they
  // have no value before the first adc_code.
  EXPECT_EQ(
      p.initial,
      (std::vector<Change>{
          {0, "scl", "1"}, {0, "sda", "1"}, {0, "pc1", "z"}, {0, "pc2", "z"}, {0, "pc3", "z"}}));
  EXPECT_TRUE(p.changes.empty());
}

// Address 0x78 acknowledged, then 0xA5 refused, with a 100 ns low and 100 ns
// high clock; an LED pin and the ADC code change around it.
TEST(Vcd, TwoByteTransactionBecomesBitLevelEdges) {
  std::ostringstream out;
  VcdWriter w(out);
  w.adc_code(500'000, 2048);
  w.pin({2'000'000, 'C', 1, true});  // reported before the transaction ends
  w.pin({2'000'000, 'B', 1, true});  // not an LED pin: not traced
  I2cTransaction t;
  t.start_ps = 1'000'000;
  t.stop_ps = 5'000'000;
  t.scl_low_ps = 100'000;
  t.scl_high_ps = 100'000;
  // A frame's time is its first falling SCL edge. Nine clocks of 200 ns run from 1100 to 2900, so
  // the second frame follows with no gap.
  t.frames = {frame(1100, 0x78, true), frame(2900, 0xA5, false)};
  w.transaction(t);
  w.finish(6'000'000);
  const Parsed p = parse(out.str());
  EXPECT_TRUE(p.times_increase);

  // SDA moves 50 ns after SCL falls, halfway through the low time, and has an entry only when its
  // level changes. START has already pulled it low, so the leading 0 of 0x78 adds nothing and the
  // first data edge is at 1350. After the NACK it goes low at 4750 so that it can rise at 5000
  // with SCL high, which is the STOP.
  const std::vector<Change> expected = {
      {500, "pc0_code", "2048"},
      // The first code: every bit, most significant first; 2048 = 1000 0000 0000.
      {500, "pc0_bit11", "1"},
      {500, "pc0_bit10", "0"},
      {500, "pc0_bit9", "0"},
      {500, "pc0_bit8", "0"},
      {500, "pc0_bit7", "0"},
      {500, "pc0_bit6", "0"},
      {500, "pc0_bit5", "0"},
      {500, "pc0_bit4", "0"},
      {500, "pc0_bit3", "0"},
      {500, "pc0_bit2", "0"},
      {500, "pc0_bit1", "0"},
      {500, "pc0_bit0", "0"},
      {1000, "sda", "0"},  // START
      // 0x78 = 0 1 1 1 1 0 0 0, ack
      {1100, "scl", "0"},
      {1200, "scl", "1"},
      {1300, "scl", "0"},
      {1350, "sda", "1"},
      {1400, "scl", "1"},
      {1500, "scl", "0"},
      {1600, "scl", "1"},
      {1700, "scl", "0"},
      {1800, "scl", "1"},
      {1900, "scl", "0"},
      {2000, "scl", "1"},
      {2000, "pc1", "1"},
      {2100, "scl", "0"},
      {2150, "sda", "0"},
      {2200, "scl", "1"},
      {2300, "scl", "0"},
      {2400, "scl", "1"},
      {2500, "scl", "0"},
      {2600, "scl", "1"},
      {2700, "scl", "0"},
      {2800, "scl", "1"},  // ninth clock, SDA held low: ACK
      // 0xA5 = 1 0 1 0 0 1 0 1, nack
      {2900, "scl", "0"},
      {2950, "sda", "1"},
      {3000, "scl", "1"},
      {3100, "scl", "0"},
      {3150, "sda", "0"},
      {3200, "scl", "1"},
      {3300, "scl", "0"},
      {3350, "sda", "1"},
      {3400, "scl", "1"},
      {3500, "scl", "0"},
      {3550, "sda", "0"},
      {3600, "scl", "1"},
      {3700, "scl", "0"},
      {3800, "scl", "1"},
      {3900, "scl", "0"},
      {3950, "sda", "1"},
      {4000, "scl", "1"},
      {4100, "scl", "0"},
      {4150, "sda", "0"},
      {4200, "scl", "1"},
      {4300, "scl", "0"},
      {4350, "sda", "1"},
      {4400, "scl", "1"},
      {4500, "scl", "0"},
      {4600, "scl", "1"},  // ninth clock, SDA high: NACK
      {4700, "scl", "0"},
      {4750, "sda", "0"},
      {4900, "scl", "1"},
      {5000, "sda", "1"},  // STOP
  };
  // Has to stop the test on a mismatch, since the loop indexes both lists with the same i.
  ASSERT_EQ(p.changes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Within one timestamp the order of signals is free.
    if (i + 1 < expected.size() && expected[i].ns == expected[i + 1].ns) {
      // Entries with equal times are taken in pairs, and only the two in a pair may swap. The
      // thirteen at 500 make six pairs, and the last one is compared alone.
      EXPECT_TRUE((p.changes[i] == expected[i] && p.changes[i + 1] == expected[i + 1]) ||
                  (p.changes[i] == expected[i + 1] && p.changes[i + 1] == expected[i]))
          << i;
      ++i;
      continue;
    }
    EXPECT_EQ(p.changes[i], expected[i]) << "change " << i;
  }
  // The end time is written although nothing changes at it; the newline keeps "#60000" from
  // matching.
  EXPECT_NE(out.str().find("#6000\n"), std::string::npos);  // the end of the run
}

// Decodes SCL/SDA the way a logic analyser's I2C decoder does: START and
// STOP from SDA edges while SCL is high, bits sampled on SCL rising edges.
std::vector<std::vector<std::pair<int, bool>>> decode_i2c(const std::vector<Change>& changes) {
  // One inner list for each START, holding each byte with true when it was acknowledged.
  std::vector<std::vector<std::pair<int, bool>>> transactions;
  // Both lines start high to match the idle levels in $dumpvars, which are not part of the changes
  // passed in.
  int scl = 1, sda = 1;
  bool active = false;
  int bits = 0, value = 0;
  for (const auto& c : changes) {
    if (c.name == "scl") {
      const int v = c.value == "1";
      if (v && !scl && active) {
        // Eight bits are shifted in, most significant first: 0x78 builds up as 0, 1, 3, 7, 15, 30,
        // 60, 120. The ninth clock is the acknowledge bit and completes the byte.
        if (bits < 8) {
          value = value << 1 | sda;
          ++bits;
        } else {
          transactions.back().push_back({value, sda == 0});
          bits = 0;
          value = 0;
        }
      }
      scl = v;
    } else if (c.name == "sda") {
      const int v = c.value == "1";
      if (scl && sda && !v) {
        transactions.emplace_back();
        active = true;
        // The SCL rise that leads into a STOP has already been counted as a bit. Without this
        // reset it would shift every byte of the next transaction.
        bits = value = 0;
      } else if (scl && !sda && v) {
        active = false;
      }
      sda = v;
    }
  }
  return transactions;
}

TEST(Vcd, StreamOfTransactionsDecodesBackToTheirBytes) {
  std::ostringstream out;
  VcdWriter w(out);
  std::vector<std::vector<std::pair<int, bool>>> sent;
  std::uint64_t t0 = 10'000'000;
  // Panel-like transactions with the chip's fast-mode shape (low 1.5 us,
  // high 0.75 us) and a stretch between the frames.
  const std::uint8_t payloads[][3] = {{0x78, 0x00, 0xAE},
                                      {0x78, 0x40, 0xFF},
                                      {0x78, 0x40, 0x00},
                                      {0x78, 0x00, 0x81},
                                      {0x79, 0x55, 0x80}};
  for (const auto& bytes : payloads) {
    I2cTransaction t;
    t.start_ps = t0;
    t.scl_low_ps = 1'500'000;
    t.scl_high_ps = 750'000;
    std::uint64_t f = t0 + 600'000;
    sent.emplace_back();
    for (int i = 0; i < 3; ++i) {
      // Writes are acknowledged throughout; in the 0x79 transaction only the address byte is, so
      // both levels of the ninth bit are covered.
      const bool ack = bytes[0] == 0x78 || i == 0;
      t.frames.push_back({f, bytes[i], ack});
      sent.back().push_back({bytes[i], ack});
      // Nine clocks of 2.25 us and a 1 us stretch put the frames 21.25 us apart.
      f += 9 * 2'250'000 + 1'000'000;
    }
    t.stop_ps = f + 1'000'000;
    w.transaction(t);
    t0 = t.stop_ps + 3'000'000;
  }
  w.finish(t0);
  const Parsed p = parse(out.str());
  EXPECT_TRUE(p.times_increase);
  EXPECT_EQ(decode_i2c(p.changes), sent);
}

TEST(Vcd, TransactionWithoutStopStillLeavesAValidStart) {
  std::ostringstream out;
  VcdWriter w(out);
  I2cTransaction a;
  a.start_ps = 1'000'000;
  a.scl_low_ps = a.scl_high_ps = 100'000;
  a.frames = {frame(1100, 0x78, false)};  // nobody answered, no STOP recorded
  w.transaction(a);
  // The copy keeps the clock times; start, stop and frames are replaced.
  I2cTransaction b = a;
  b.start_ps = 10'000'000;
  b.stop_ps = 13'000'000;
  b.frames = {frame(10'100, 0x78, true), frame(11'900, 0x40, true)};
  w.transaction(b);
  w.finish(14'000'000);
  const Parsed p = parse(out.str());
  EXPECT_TRUE(p.times_increase);
  const auto decoded = decode_i2c(p.changes);
  // decode_i2c takes only a fall of SDA with SCL high as a START, so two entries show that both
  // lines were high again before b began.
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[0], (std::vector<std::pair<int, bool>>{{0x78, false}}));
  EXPECT_EQ(decoded[1], (std::vector<std::pair<int, bool>>{{0x78, true}, {0x40, true}}));
}

TEST(Vcd, PinChangesAreHeldUntilSafeThenWrittenInTimeOrder) {
  std::ostringstream out;
  VcdWriter w(out);
  w.pin({3'000'000, 'C', 3, false});
  w.pin({1'000'000, 'C', 2, false});
  w.pin({1'000'000, 'C', 2, false});  // same level again: no change written
  // The repeated level is held as well; it is dropped only when written.
  EXPECT_EQ(w.held(), 3u);
  w.flush_before(2'000'000);
  EXPECT_EQ(w.held(), 1u);
  // 0x1FFF is 8191; its low 12 bits give the 4095 expected below.
  w.adc_code(4'000'000, 0x1FFF);      // only 12 bits exist
  w.adc_code(4'500'000, 0x0FFF);      // the same code: no change written
  w.pin({6'000'000, 'C', 1, false});  // after the end of the run: dropped
  w.finish(5'000'000);
  EXPECT_EQ(w.held(), 0u);
  const Parsed p = parse(out.str());
  std::vector<Change> expected = {
      {1000, "pc2", "0"}, {3000, "pc3", "0"}, {4000, "pc0_code", "4095"}};
  for (int bit = 11; bit >= 0; --bit)
    expected.push_back({4000, "pc0_bit" + std::to_string(bit), "1"});
  // Here the order within one timestamp does count: the code first, then bits 11 down to 0.
  EXPECT_EQ(p.changes, expected);
}

// After the first code only the bits that change are written:
// 0xA5C = 1010 0101 1100 to 0xA63 = 1010 0110 0011 changes bits 0-5.
TEST(Vcd, LaterCodesWriteOnlyTheBitsThatChange) {
  std::ostringstream out;
  VcdWriter w(out);
  w.adc_code(1'000'000, 0xA5C);
  w.adc_code(2'000'000, 0xA63);
  w.finish(3'000'000);
  const Parsed p = parse(out.str());
  // The first code writes all twelve bits at 1000, so only the changes at 2000 are kept.
  std::vector<Change> at_2us;
  for (const Change& c : p.changes) {
    if (c.ns == 2000) at_2us.push_back(c);
  }
  EXPECT_EQ(at_2us, (std::vector<Change>{{2000, "pc0_code", "2659"},
                                         {2000, "pc0_bit5", "1"},
                                         {2000, "pc0_bit4", "0"},
                                         {2000, "pc0_bit3", "0"},
                                         {2000, "pc0_bit2", "0"},
                                         {2000, "pc0_bit1", "1"},
                                         {2000, "pc0_bit0", "1"}}));
}

// A change at the very end of the run is part of it; its timestamp is the
// last, written once (a time written twice is not a later time).
TEST(Vcd, AChangeAtTheEndIsKeptAndTheEndIsWrittenOnce) {
  std::ostringstream out;
  VcdWriter w(out);
  w.pin({2'000'000, 'C', 3, true});
  w.pin({5'000'000, 'C', 1, true});
  w.pin({5'000'001, 'C', 2, true});   // a picosecond later: 5000 ns too, still kept
  w.pin({5'000'600, 'C', 2, false});  // 5001 ns: after the end
  w.finish(5'000'000);
  const Parsed p = parse(out.str());
  EXPECT_TRUE(p.times_increase) << out.str();
  EXPECT_EQ(p.changes,
            (std::vector<Change>{{2000, "pc3", "1"}, {5000, "pc1", "1"}, {5000, "pc2", "1"}}));
  const std::string text = out.str();
  EXPECT_EQ(text.find("\n#5000\n"), text.rfind("\n#5000\n")) << text;
  const std::string tail = "\n#5000\n1#\n1$\n";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

// The timescale is 1 ns: a change between two nanoseconds is written at
// the nearer one, never a nanosecond early or late.
TEST(Vcd, TimesAreTheNearestNanosecond) {
  struct Case {
    std::uint64_t ps;
    std::uint64_t ns;
  };
  const Case cases[] = {{1'000'499, 1000}, {2'000'500, 2001}, {2'999'999, 3000}, {4'000'001, 4000}};
  std::ostringstream out;
  VcdWriter w(out);
  bool level = false;
  std::vector<Change> expected;
  for (const Case& c : cases) {
    level = !level;
    w.pin({c.ps, 'C', 1, level});
    expected.push_back({c.ns, "pc1", level ? "1" : "0"});
  }
  w.finish(5'000'499);
  const Parsed p = parse(out.str());
  EXPECT_EQ(p.changes, expected);
  EXPECT_EQ(out.str().substr(out.str().size() - 6), "#5000\n");
}

TEST(VcdFile, WrittenToDiskAndReadBack) {
  // The process id keeps test runs that share the temporary directory from using the same file.
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("larkspur_vcd_" + std::to_string(::getpid()) + ".vcd"))
                               .string();
  {
    VcdWriter w(path);
    ASSERT_TRUE(w.ok()) << w.error();
    w.pin({7'000'000, 'C', 2, true});
    w.finish(8'000'000);
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(path.c_str());
  const Parsed p = parse(text.str());
  EXPECT_EQ(p.changes, (std::vector<Change>{{7000, "pc2", "1"}}));
  // The leading newline ties the match to the start of a line.
  EXPECT_NE(text.str().find("\n#8000\n"), std::string::npos);
}

TEST(VcdFile, UnwritablePathIsReported) {
  // A failed open does not throw; it shows in ok() and in an error that begins with the path.
  VcdWriter w("/nonexistent-dir/trace.vcd");
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "/nonexistent-dir/trace.vcd: cannot open for writing");
}

}  // namespace
}  // namespace outputs
