/*
 * Checks how recorded I2C transactions become lines of the log. The helper tx builds a transaction
 * from bytes, and format_transaction turns it into text with the help of an Ssd1306CommandDecoder.
 * The decoder remembers which parameters a command still waits for, so the order of calls matters:
 * the table gives each case a new decoder, while the later tests keep one over several
 * transactions. TransactionLog does the same work line by line onto a stream or into a file.
 */
#include "frontend/outputs/txlog.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/param_name.h"

namespace outputs {
namespace {

// Acknowledged unless said otherwise, so {0x78} is enough for a normal byte and {0x78, false}
// marks a refused one.
struct Byte {
  std::uint8_t value;
  bool ack = true;
};

// Times are in picoseconds. Bytes follow each other by 22.5 µs, which is nine clocks at 400 kHz,
// eight bits and the acknowledge. A stop time of 0 stands for a transaction without a STOP. The
// expected lines show the start alone, so the other times need not be exact.
I2cTransaction tx(std::uint64_t start_ps, const std::vector<Byte>& bytes, bool stopped = true) {
  I2cTransaction t;
  t.start_ps = start_ps;
  t.stop_ps = stopped ? start_ps + 70'000'000 : 0;
  std::uint64_t at = start_ps + 600'000;
  for (const auto& b : bytes) {
    t.frames.push_back({at, b.value, b.ack});
    at += 22'500'000;
  }
  return t;
}

struct LineCase {
  const char* what;
  I2cTransaction t;
  const char* expected;
};

void PrintTo(const LineCase& c, std::ostream* os) {
  *os << '"' << c.expected << '"';
}

class TransactionLine : public ::testing::TestWithParam<LineCase> {};

// With a new decoder no case can be read as the parameter of the one before.
TEST_P(TransactionLine, ReadsAsExpected) {
  Ssd1306CommandDecoder decoder;
  EXPECT_EQ(format_transaction(GetParam().t, decoder), GetParam().expected) << GetParam().what;
}

// The first byte is the 7-bit address and the direction bit: 0x78 is 0x3C for writing, 0x79 the
// same device for reading, and 0xA0 is 0x50. The control byte next to it tells commands (0x00)
// from display data (0x40). The top bit in 0x80 and 0xC0 means that one byte follows and then
// another control byte, so that line has two parts. For another address the bytes are printed as
// they are.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransactionLine,
    ::testing::Values(
        LineCase{"command", tx(101'234'567'000, {{0x78}, {0x00}, {0xAE}}),
                 "0.101234567 s  0x3C W  cmd  0xAE  display off"},
        LineCase{"data", tx(206'000'000'001'000, {{0x78}, {0x40}, {0x3E}}),
                 "206.000000001 s  0x3C W  data  0x3E"},
        LineCase{"address refused", tx(0, {{0x78, false}}), "0.000000000 s  0x3C W  NACK"},
        LineCase{"data refused", tx(1'000'000'000'000, {{0x78}, {0x40}, {0x3E, false}}),
                 "1.000000000 s  0x3C W  data  0x3E NACK"},
        LineCase{"control byte refused", tx(0, {{0x78}, {0x00, false}}),
                 "0.000000000 s  0x3C W  ctrl 0x00 NACK"},
        LineCase{"page", tx(0, {{0x78}, {0x00}, {0xB3}}),
                 "0.000000000 s  0x3C W  cmd  0xB3  page start = 3"},
        LineCase{"low column", tx(0, {{0x78}, {0x00}, {0x01}}),
                 "0.000000000 s  0x3C W  cmd  0x01  column low nibble = 1"},
        LineCase{"high column", tx(0, {{0x78}, {0x00}, {0x12}}),
                 "0.000000000 s  0x3C W  cmd  0x12  column high nibble = 2"},
        LineCase{"scan", tx(0, {{0x78}, {0x00}, {0xC8}}),
                 "0.000000000 s  0x3C W  cmd  0xC8  COM scan remapped (COM63 to COM0)"},
        LineCase{"start line", tx(0, {{0x78}, {0x00}, {0x40}}),
                 "0.000000000 s  0x3C W  cmd  0x40  display start line = 0"},
        LineCase{"several commands", tx(0, {{0x78}, {0x00}, {0x21}, {0x00}, {0x7F}}),
                 "0.000000000 s  0x3C W  cmd  0x21 0x00 0x7F  set column address, 2 parameters "
                 "follow; column start = 0; column end = 127"},
        LineCase{"several data bytes", tx(0, {{0x78}, {0x40}, {0x00}, {0x3E}, {0x51}}),
                 "0.000000000 s  0x3C W  data  0x00 0x3E 0x51"},
        LineCase{
            "Co set: a command then data", tx(0, {{0x78}, {0x80}, {0xAF}, {0xC0}, {0x0F}}),
            "0.000000000 s  0x3C W  ctrl 0x80  cmd  0xAF  display on  |  ctrl 0xC0  data  0x0F"},
        LineCase{"unknown opcode", tx(0, {{0x78}, {0x00}, {0xFF}}),
                 "0.000000000 s  0x3C W  cmd  0xFF  unknown command"},
        LineCase{"no STOP", tx(0, {{0x78}, {0x00}, {0xAF}}, false),
                 "0.000000000 s  0x3C W  cmd  0xAF  display on  (no STOP)"},
        LineCase{"another device", tx(0, {{0xA0}, {0x01}, {0x02, false}}),
                 "0.000000000 s  0x50 W  0x01 0x02 NACK"},
        LineCase{"a read", tx(0, {{0x79}, {0x00}}), "0.000000000 s  0x3C R  0x00"},
        LineCase{"address only", tx(0, {{0x78}}), "0.000000000 s  0x3C W  (no data)"}),
    [](const auto& info) { return testnames::param_name(info.param.what); });

// The firmware sends one byte per transaction, so a command's parameters
// arrive in the transactions after it.
TEST(TransactionLog, ParametersInLaterTransactionsAreNamed) {
  std::ostringstream out;
  TransactionLog log(out);
  // What a byte means depends on the one before: 0x12 after 0xDA sets the COM pins, while the
  // table above reads it alone as a column nibble. Some values are converted too: 0x3F is 63 and
  // means a ratio of 64, and 0xF0 splits into oscillator 15 and a divide of 0 + 1.
  const std::uint8_t stream[] = {0x81, 0xCF, 0x8D, 0x14, 0xA8, 0x3F, 0x20, 0x02,
                                 0xD5, 0xF0, 0xDA, 0x12, 0xAF, 0x8D, 0x10};
  std::uint64_t t = 0;
  for (std::uint8_t b : stream) {
    log.transaction(tx(t, {{0x78}, {0x00}, {b}}));
    // 100 µs, so the expected times go up by 0.0001 s a line.
    t += 100'000'000;
  }
  const std::vector<std::string> expected = {
      "0.000000000 s  0x3C W  cmd  0x81  set contrast, 1 parameter follows",
      "0.000100000 s  0x3C W  cmd  0xCF  contrast = 207",
      "0.000200000 s  0x3C W  cmd  0x8D  charge pump setting, 1 parameter follows",
      "0.000300000 s  0x3C W  cmd  0x14  charge pump on",
      "0.000400000 s  0x3C W  cmd  0xA8  set multiplex ratio, 1 parameter follows",
      "0.000500000 s  0x3C W  cmd  0x3F  multiplex ratio = 64",
      "0.000600000 s  0x3C W  cmd  0x20  set memory addressing mode, 1 parameter follows",
      "0.000700000 s  0x3C W  cmd  0x02  addressing mode = page",
      "0.000800000 s  0x3C W  cmd  0xD5  set clock divide and oscillator, 1 parameter follows",
      "0.000900000 s  0x3C W  cmd  0xF0  clock divide = 1, oscillator = 15",
      "0.001000000 s  0x3C W  cmd  0xDA  set COM pins configuration, 1 parameter follows",
      "0.001100000 s  0x3C W  cmd  0x12  alternative COM pins, no left/right remap",
      "0.001200000 s  0x3C W  cmd  0xAF  display on",
      "0.001300000 s  0x3C W  cmd  0x8D  charge pump setting, 1 parameter follows",
      "0.001400000 s  0x3C W  cmd  0x10  charge pump off",
  };
  std::istringstream in(out.str());
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  EXPECT_EQ(lines, expected);
}

TEST(TransactionLog, RefusedCommandDoesNotConsumeAParameterSlot) {
  Ssd1306CommandDecoder d;
  // Called for its effect on the decoder; the text is not needed. Afterwards the contrast command
  // waits for one parameter.
  format_transaction(tx(0, {{0x78}, {0x00}, {0x81}}), d);
  EXPECT_EQ(d.pending(), 1);
  // The parameter byte is refused: the panel still waits for it.
  EXPECT_EQ(format_transaction(tx(0, {{0x78}, {0x00}, {0x7F, false}}), d),
            "0.000000000 s  0x3C W  cmd  0x7F NACK");
  // The same byte, now acknowledged, is taken as the contrast and empties the slot. Had the
  // refused byte used it up, 0x7F would be read here as a command.
  EXPECT_EQ(format_transaction(tx(0, {{0x78}, {0x00}, {0x7F}}), d),
            "0.000000000 s  0x3C W  cmd  0x7F  contrast = 127");
  EXPECT_EQ(d.pending(), 0);
}

TEST(FormatSeconds, NineDecimals) {
  EXPECT_EQ(board::format_seconds(0), "0.000000000");
  EXPECT_EQ(board::format_seconds(999), "0.000000000");  // below a nanosecond
  EXPECT_EQ(board::format_seconds(1'000), "0.000000001");
  // Digits below a nanosecond are cut, not rounded: the 678 ps left over would otherwise turn the
  // last digit into a 6.
  EXPECT_EQ(board::format_seconds(12'345'678'912'345'678ULL), "12345.678912345");
}

TEST(TransactionLog, UnwritablePathIsReported) {
  // The constructor does not throw when the file cannot be opened; the failure is kept and read
  // through ok() and error().
  TransactionLog log("/nonexistent-dir/bus.log");
  EXPECT_FALSE(log.ok());
  EXPECT_EQ(log.error(), "/nonexistent-dir/bus.log: cannot open for writing");
}

}  // namespace
}  // namespace outputs
