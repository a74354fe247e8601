// The SSD1306 panel on its own: control bytes, commands with parameters
// across transfers, addressing modes and windows, the picture a person sees
// under each orientation setting, and the panel faults.
#include "board/models/ssd1306.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "board/core/diagnostics.h"
#include "board/core/state.h"

namespace board {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One write transfer at 0x78: the acknowledge of every byte, address first.
std::vector<bool> send(Ssd1306& panel, const Bytes& bytes) {
  // Holds one entry more than bytes: entry 0 is the address, entry 1 the control byte. A refused
  // byte does not end the transfer, so the result has an entry for every byte offered.
  std::vector<bool> acks;
  panel.start();
  acks.push_back(panel.address(0x78));
  for (std::uint8_t b : bytes) acks.push_back(panel.write(b));
  panel.stop();
  return acks;
}

// Commands and data as the firmware sends them: one transfer per byte.
void commands(Ssd1306& panel, const Bytes& bytes) {
  // Control byte 0x00 opens each transfer, so a command and its parameter, such as 0x81 and 0x7F,
  // arrive in separate transfers. Callers rely on the panel remembering the command across the
  // STOP.
  for (std::uint8_t b : bytes) send(panel, {0x00, b});
}
void data(Ssd1306& panel, const Bytes& bytes) {
  // After control byte 0x40 the value is stored whatever it is, and the pointer has to carry on
  // from one transfer to the next.
  for (std::uint8_t b : bytes) send(panel, {0x40, b});
}

// The firmware's initialisation sequence.
const Bytes kInit = {0xAE, 0x20, 0x10, 0xB0, 0xC8, 0x00, 0x10, 0x40, 0x81, 0xFF,
                     0xA1, 0xA6, 0xA8, 0x3F, 0xA4, 0xD3, 0x00, 0xD5, 0xF0, 0xD9,
                     0x22, 0xDA, 0x12, 0xDB, 0x20, 0x8D, 0x14, 0xAF};

class Ssd1306Test : public ::testing::Test {
 protected:
  // Declared before panel because members are initialised in declaration order and the panel's
  // constructor takes it.
  Diagnostics diagnostics;
  Ssd1306 panel{diagnostics};
};

TEST_F(Ssd1306Test, CommandSequencesMoveThePointerAndFillTheMemory) {
  struct Write {
    int page, column;
    std::uint8_t value;
  };
  struct Case {
    const char* what;
    Bytes setup;
    Bytes bytes;
    int page, column;           // the pointer afterwards
    std::vector<Write> memory;  // every non-zero byte afterwards
  };
  const Case cases[] = {
      {"horizontal: page start and column nibbles set the pointer",
       {0x20, 0x00, 0xB2, 0x05, 0x13},
       {1, 2, 3},
       2,
       56,
       {{2, 53, 1}, {2, 54, 2}, {2, 55, 3}}},
      {"horizontal: column 127 goes on at column 0 of the next page, page 7 at page 0",
       {0x20, 0x00, 0xB7, 0x0F, 0x17},
       {1, 2},
       0,
       1,
       {{7, 127, 1}, {0, 0, 2}}},
      {"horizontal within a window of columns 10-12 and pages 1-2",
       {0x20, 0x00, 0x21, 10, 12, 0x22, 1, 2},
       {1, 2, 3, 4, 5, 6, 7},
       1,
       11,
       {{1, 10, 7}, {1, 11, 2}, {1, 12, 3}, {2, 10, 4}, {2, 11, 5}, {2, 12, 6}}},
      {"vertical: down the pages of the window, then the next column",
       {0x20, 0x01, 0x21, 0, 127, 0x22, 6, 7},
       {1, 2, 3},
       7,
       1,
       {{6, 0, 1}, {7, 0, 2}, {6, 1, 3}}},
      {"vertical: past the window's last column and page back to its first",
       {0x20, 0x01, 0x21, 5, 6, 0x22, 2, 3},
       {1, 2, 3, 4, 5},
       3,
       5,
       {{2, 5, 5}, {3, 5, 2}, {2, 6, 3}, {3, 6, 4}}},
      {"horizontal: column nibbles move the pointer, the window stays",
       {0x20, 0x00, 0x21, 10, 12, 0x22, 1, 2, 0x0B, 0x10},
       {1, 2, 3},
       2,
       11,
       {{1, 11, 1}, {1, 12, 2}, {2, 10, 3}}},
      {"page: after column 127 back to the start column, same page",
       {0x20, 0x02, 0xB3, 0x0E, 0x17},
       {1, 2, 3},
       3,
       127,
       {{3, 126, 3}, {3, 127, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    panel.reset();
    commands(panel, c.setup);
    data(panel, c.bytes);
    EXPECT_EQ(panel.page(), c.page);
    EXPECT_EQ(panel.column(), c.column);
    std::array<std::uint8_t, 1024> expected{};
    for (const Write& w : c.memory)
      expected[static_cast<std::size_t>(w.page * 128 + w.column)] = w.value;
    EXPECT_EQ(panel.gddram(), expected);
  }
}

// The three transfers build on each other: the first leaves the pointer at column 1, the second
// changes only the page, and so the third writes columns 1 to 3 of page 2.
TEST_F(Ssd1306Test, ControlBytesDecideWhatFollows) {
  // Co = 1: one command, then a new control byte announcing one data byte.
  EXPECT_EQ(send(panel, {0x80, 0xB1, 0xC0, 0xAA}), (std::vector<bool>(5, true)));
  EXPECT_EQ(panel.gddram(1, 0), 0xAA);
  EXPECT_EQ(panel.column(), 1);
  // Co = 0, commands: every further byte is a command, 0x45 included.
  send(panel, {0x00, 0xB2, 0x45});
  EXPECT_EQ(panel.page(), 2);
  // 0x45 is 0x40 plus the line number 5. Read as a control byte it would not have set the start
  // line.
  EXPECT_EQ(panel.settings().start_line, 5);
  // Co = 0, data: every further byte is data.
  send(panel, {0x40, 0x80, 0x00, 0xC0});
  // 0x80 and 0x00 would be control bytes at the start of a transfer; behind 0x40 they are stored
  // like any other value.
  EXPECT_EQ(panel.gddram(2, 1), 0x80);
  EXPECT_EQ(panel.gddram(2, 2), 0x00);
  EXPECT_EQ(panel.gddram(2, 3), 0xC0);
  EXPECT_EQ(diagnostics.count(Severity::kGuestError), 0u);
}

TEST_F(Ssd1306Test, ParametersMayComeInLaterTransfers) {
  commands(panel, {0x81});
  EXPECT_EQ(panel.pending_command(), 0x81);
  data(panel, {0x55});  // display data in between leaves the command waiting
  EXPECT_EQ(panel.gddram(0, 0), 0x55);
  commands(panel, {0x10});
  EXPECT_EQ(panel.pending_command(), 0);
  EXPECT_EQ(panel.settings().contrast, 0x10);
  EXPECT_EQ(panel.column(), 1);  // 0x10 was the parameter, not a column nibble

  panel.reset();
  commands(panel, kInit);
  // Fields not set below must still have their defaults, which is what 0x40, 0xD3 with 0x00, 0xA4
  // and 0xA6 in the sequence ask for.
  Ssd1306::Settings expected;
  expected.display_on = true;
  expected.charge_pump = true;
  expected.contrast = 0xFF;
  expected.segment_remap = true;
  expected.com_remap = true;
  expected.com_pins = 0x12;
  // The parameter is one less than the number of rows: 0x3F is 63, so 64.
  expected.multiplex = 64;
  // The mode is in the two low bits of the parameter, and those of 0x10 are zero.
  expected.addressing = Ssd1306::Addressing::kHorizontal;
  expected.clock = 0xF0;
  expected.precharge = 0x22;
  expected.vcomh = 0x20;
  EXPECT_EQ(panel.settings(), expected);
  EXPECT_EQ(panel.pending_command(), 0);
}

// Three marks in display memory: column 0 row 0, column 127 row 63 and a
// short bar in column 10, rows 24-27 (page 3, bits 0-3).
void draw_marks(Ssd1306& panel) {
  // Each mark sets page and both column nibbles first, so it does not depend on where the last one
  // left the pointer. Bit 0 is the top row of a page: 0x80 on page 7 is row 7 * 8 + 7 = 63.
  commands(panel, {0xB0, 0x00, 0x10});
  data(panel, {0x01});
  commands(panel, {0xB7, 0x0F, 0x17});
  data(panel, {0x80});
  commands(panel, {0xB3, 0x0A, 0x10});
  data(panel, {0x0F});
}

// Equal pictures, or the first pixels that differ.
::testing::AssertionResult same_picture(const Picture& actual, const Picture& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "pixels (x, y): actual/expected";
  int shown = 0;
  for (int y = 0; y < Picture::kHeight && shown < 12; ++y) {
    for (int x = 0; x < Picture::kWidth && shown < 12; ++x) {
      if (actual.at(x, y) != expected.at(x, y)) {
        // Converted to int so that the levels print as numbers and not as characters.
        failure << " (" << x << ", " << y << "): " << int{actual.at(x, y)} << "/"
                << int{expected.at(x, y)};
        ++shown;
      }
    }
  }
  return failure;
}

using Place = std::function<std::optional<std::pair<int, int>>(int column, int row)>;

Picture expected_picture(const Place& place, std::uint8_t level) {
  Picture p;
  // The same six pixels that draw_marks sets; change both together. Half a turn swaps the two
  // corner marks, so only the bar in column 10 shows that orientation.
  const std::pair<int, int> marks[] = {{0, 0}, {127, 63}, {10, 24}, {10, 25}, {10, 26}, {10, 27}};
  for (const auto& [column, row] : marks) {
    // An empty place means the mark is not visible, and the picture stays dark there.
    if (const auto xy = place(column, row)) {
      p.px[static_cast<std::size_t>(xy->second * Picture::kWidth + xy->first)] = level;
    }
  }
  return p;
}

TEST_F(Ssd1306Test, ThePictureReadsUprightWithTheFirmwareSettingsAndFollowsTheirChanges) {
  struct Case {
    const char* what;
    Bytes commands;
    std::uint8_t level;
    Place place;
  };
  using XY = std::optional<std::pair<int, int>>;
  const auto as_is = [](int c, int r) { return XY{{c, r}}; };
  const auto mirrored = [](int c, int r) { return XY{{127 - c, r}}; };
  const auto upside_down = [](int c, int r) { return XY{{c, 63 - r}}; };
  const auto turned = [](int c, int r) { return XY{{127 - c, 63 - r}}; };
  const auto one_up = [](int c, int r) { return XY{{c, (r + 63) % 64}}; };
  const auto two_up = [](int c, int r) { return XY{{c, (r + 62) % 64}}; };
  const auto lower_half = [](int c, int r) { return r < 32 ? XY{{c, 32 + r}} : XY{}; };
  const auto interleaved = [](int c, int r) {
    const int com = 63 - r;
    const int glass = com < 32 ? 2 * com : 2 * (com - 32) + 1;
    return XY{{c, 63 - glass}};
  };
  const Case cases[] = {
      {"as initialised: column 0 at the left, row 0 at the top", {}, 255, as_is},
      {"segments not remapped: mirrored", {0xA0}, 255, mirrored},
      {"COM scan not remapped: upside down", {0xC0}, 255, upside_down},
      {"both: turned by half a turn", {0xA0, 0xC0}, 255, turned},
      {"start line 1: one row up", {0x41}, 255, one_up},
      {"offset 2: two rows up", {0xD3, 0x02}, 255, two_up},
      {"multiplex 32: RAM rows 0-31 on the lower half, the upper half dark",
       {0xA8, 0x1F},
       255,
       lower_half},
      {"sequential COM pins: rows interleaved", {0xDA, 0x02}, 255, interleaved},
      {"contrast 0x7F: dimmer", {0x81, 0x7F}, 127, as_is},
      {"display off: dark", {0xAE}, 255, [](int, int) { return XY{}; }},
      {"charge pump off: dark", {0x8D, 0x10}, 255, [](int, int) { return XY{}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    panel.reset();
    commands(panel, kInit);
    draw_marks(panel);
    commands(panel, c.commands);
    EXPECT_TRUE(same_picture(panel.picture(), expected_picture(c.place, c.level)));
  }
}

TEST_F(Ssd1306Test, InverseAndEntireDisplayOn) {
  commands(panel, kInit);
  draw_marks(panel);
  auto lit = [&] {
    int n = 0;
    for (std::uint8_t v : panel.picture().px) n += v != 0;
    return n;
  };
  EXPECT_EQ(lit(), 6);
  commands(panel, {0xA7});
  EXPECT_EQ(lit(), 128 * 64 - 6);
  EXPECT_FALSE(panel.picture().lit(0, 0));
  // Inverse is still on here: entire display on must win over it, or the glass would be dark.
  commands(panel, {0xA5});
  EXPECT_EQ(lit(), 128 * 64);
  // Both are needed to get back to the six marks, which also shows that neither mode changed the
  // memory.
  commands(panel, {0xA4, 0xA6});
  EXPECT_EQ(lit(), 6);
}

TEST_F(Ssd1306Test, FaultsRefuseTheBytesAndPowerLossForgetsEverything) {
  panel.set_absent(true);
  EXPECT_EQ(send(panel, {0x00, 0xAF}), (std::vector<bool>{false, false, false}));
  EXPECT_FALSE(panel.settings().display_on);
  panel.set_absent(false);

  panel.set_nack_data(true);
  // The address is acknowledged, but the control byte and the command are refused, so 0xAF must
  // not take effect.
  EXPECT_EQ(send(panel, {0x00, 0xAF}), (std::vector<bool>{true, false, false}));
  EXPECT_FALSE(panel.settings().display_on);
  panel.set_nack_data(false);

  commands(panel, kInit);
  draw_marks(panel);
  commands(panel, {0x81});  // waiting for its parameter
  panel.set_powered(false);
  EXPECT_EQ(send(panel, {0x00, 0xAF}), (std::vector<bool>{false, false, false}));
  EXPECT_TRUE(same_picture(panel.picture(), Picture{}));
  panel.set_powered(true);
  // Read after power returns, so the defaults come from the power loss and not from a reset call.
  EXPECT_EQ(panel.settings(), Ssd1306::Settings{});
  EXPECT_EQ(panel.gddram(), (std::array<std::uint8_t, 1024>{}));
  EXPECT_EQ(panel.pending_command(), 0);
  EXPECT_EQ(panel.page(), 0);
  EXPECT_EQ(panel.column(), 0);
  EXPECT_TRUE(same_picture(panel.picture(), Picture{}));  // display off after power-up

  panel.set_sa0(true);
  // The panel now answers at 0x7A, while send still uses 0x78; the calls below therefore address
  // it directly.
  EXPECT_EQ(send(panel, {0x00, 0xAF})[0], false);
  panel.start();
  EXPECT_TRUE(panel.address(0x7A));
  EXPECT_FALSE(panel.address(0x7B));  // no reads
}

// Datasheet command table: the parameter bytes each command takes. After the
// opcode come exactly that many bytes of 0xA7 (which, as a command, would
// turn the display inverse): all are taken as parameters, none is left over,
// whether they come in the same transfer or one per transfer.
TEST_F(Ssd1306Test, EachCommandTakesItsParameterBytes) {
  struct Case {
    std::uint8_t opcode;
    int parameters;
  };
  const Case cases[] = {
      {0x00, 0}, {0x0F, 0}, {0x10, 0}, {0x17, 0}, {0x20, 1}, {0x21, 2}, {0x22, 2},
      {0x26, 6}, {0x27, 6}, {0x29, 5}, {0x2A, 5}, {0x2E, 0}, {0x2F, 0}, {0x40, 0},
      {0x7F, 0}, {0x81, 1}, {0x8D, 1}, {0xA0, 0}, {0xA1, 0}, {0xA3, 2}, {0xA4, 0},
      {0xA5, 0}, {0xA8, 1}, {0xAE, 0}, {0xAF, 0}, {0xB0, 0}, {0xB7, 0}, {0xC0, 0},
      {0xC8, 0}, {0xD3, 1}, {0xD5, 1}, {0xD9, 1}, {0xDA, 1}, {0xDB, 1}, {0xE3, 0},
  };
  for (const Case& c : cases) {
    for (const bool one_transfer : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "command 0x" << std::hex << int{c.opcode}
                                        << (one_transfer ? ", one transfer" : ", a transfer each"));
      panel.reset();
      Bytes bytes = {c.opcode};
      bytes.insert(bytes.end(), static_cast<std::size_t>(c.parameters), 0xA7);
      if (one_transfer) {
        bytes.insert(bytes.begin(), 0x00);
        send(panel, bytes);
      } else {
        commands(panel, bytes);
      }
      EXPECT_EQ(panel.pending_command(), 0) << "waits for more";
      EXPECT_FALSE(panel.settings().inverse) << "a parameter taken as a command";
    }
  }
}

// Entire display on and inverse act on the scanned rows only; the contrast
// sets a lit pixel's brightness from the dimmest step at 00 (still lit) to
// full at FF: 1 + contrast * 254 / 255.
TEST_F(Ssd1306Test, EntireOnAndInverseLightOnlyScannedRowsAtTheContrastLevel) {
  struct Case {
    const char* what;
    Bytes commands;
    int lit;
    std::uint8_t level;
  };
  const Case cases[] = {
      {"entire on, 32 rows scanned", {0xA8, 0x1F, 0xA5}, 128 * 32, 255},
      // RAM rows 0-31 are shown: the marks in them are (0, 0) and column 10 rows 24-27.
      {"inverse, 32 rows scanned", {0xA8, 0x1F, 0xA7}, 128 * 32 - 5, 255},
      {"contrast 00", {0x81, 0x00}, 6, 1},
      {"contrast 80", {0x81, 0x80}, 6, 128},
      {"contrast 01, entire on", {0x81, 0x01, 0xA5}, 128 * 64, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    panel.reset();
    commands(panel, kInit);
    draw_marks(panel);
    commands(panel, c.commands);
    int lit = 0, other_level = 0;
    for (std::uint8_t v : panel.picture().px) {
      lit += v != 0;
      other_level += v != 0 && v != c.level;
    }
    EXPECT_EQ(lit, c.lit);
    EXPECT_EQ(other_level, 0) << "lit pixels not at level " << int{c.level};
  }
}

// Everything the panel keeps comes back with its state. Driven to a point
// where it holds something of its own everywhere (SA0 high, the addressing
// mode and windows set, the higher column nibble set, a command waiting for
// its last parameter, a data stream open), saved, then knocked back to its
// reset with every switch the other way and restored, it takes the rest of
// the traffic as a panel that went on without the round trip.
TEST_F(Ssd1306Test, ARestoredPanelTakesTheRestOfTheTrafficAsBefore) {
  auto lead_in = [](Ssd1306& p) {
    p.set_sa0(true);
    p.start();
    p.address(0x7A);
    for (std::uint8_t b : Bytes{0x00, 0x20, 0x00, 0x21, 0x10, 0x1F, 0x22, 0x02, 0x05, 0x81, 0x33,
                                0xA1, 0xC8, 0xAF, 0x8D, 0x14, 0x12, 0x21, 0x14}) {
      p.write(b);
    }
    p.stop();
    p.start();
    p.address(0x7A);
    for (std::uint8_t b : Bytes{0x40, 0xAA, 0x55, 0x0F}) p.write(b);
  };
  // The rest: more data in the open stream, the parameter that completes the
  // column window, the lower nibble and a page, then data there.
  auto rest = [](Ssd1306& p) {
    std::vector<bool> acks;
    for (std::uint8_t b : Bytes{0xF0, 0x81, 0x42}) acks.push_back(p.write(b));
    p.stop();
    for (const Bytes& transfer : {Bytes{0x00, 0x1B, 0x03, 0xB4}, Bytes{0x40, 0x11, 0x22, 0x33}}) {
      p.start();
      acks.push_back(p.address(0x7A));
      for (std::uint8_t b : transfer) acks.push_back(p.write(b));
      p.stop();
    }
    return acks;
  };

  Ssd1306 twin{diagnostics};
  lead_in(panel);
  lead_in(twin);
  StateWriter w;
  panel.save_state(w);
  panel.set_powered(false);  // back to its reset, every switch the other way
  panel.set_sa0(false);
  panel.set_absent(true);
  panel.set_nack_data(true);
  StateReader r(w.bytes());
  panel.load_state(r);
  EXPECT_TRUE(r.at_end());

  const std::vector<bool> acks = rest(panel);
  EXPECT_EQ(acks, std::vector<bool>(acks.size(), true));
  EXPECT_EQ(rest(twin), acks);
  EXPECT_EQ(panel.settings(), twin.settings());
  EXPECT_EQ(panel.gddram(), twin.gddram());
  EXPECT_EQ(panel.page(), twin.page());
  EXPECT_EQ(panel.column(), twin.column());
  EXPECT_EQ(panel.picture(), twin.picture());
  // By hand: the window is columns 0x14..0x1B, pages 2..5; the nibbles put
  // the pointer at column 0x23 of page 4, past the window's end, so the
  // second byte wraps to the window's start on the next page.
  EXPECT_EQ(panel.settings().column_start, 0x14);
  EXPECT_EQ(panel.settings().column_end, 0x1B);
  EXPECT_EQ(panel.gddram(4, 0x23), 0x11);
  EXPECT_EQ(panel.gddram(5, 0x14), 0x22);
  EXPECT_EQ(panel.gddram(5, 0x15), 0x33);
  EXPECT_EQ(panel.gddram(2, 0x20), 0xAA);  // the data before the snapshot
}

}  // namespace
}  // namespace board
