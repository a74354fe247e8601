#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "frontend/cli/report.h"
#include "frontend/cli/terminal.h"
#include "frontend/run/panel_reading.h"

namespace cli {
namespace {

using run::page_column;
using run::read_text_line;
using run::reading_of_line;

// A three-glyph test font starting at '0': '0', '1' and '2', made up here.
constexpr std::array<std::uint8_t, 18> kFont = {
    0x00, 0x3E, 0x41, 0x41, 0x3E, 0x00,  // '0'
    0x00, 0x00, 0x42, 0x7F, 0x40, 0x00,  // '1'
    0x00, 0x62, 0x51, 0x49, 0x46, 0x00,  // '2'
};

// Each byte of cols is a column of eight pixels with bit 0 at the top, so bit b of column i lands
// at (page * 8 + b) * 128 + x + i. For page 3 and x 30, bit 1 of the first column is pixel 25 *
// 128 + 30 = 3230. Only lit pixels are written, so a glyph drawn over another merges with it.
// Nothing checks the edges: the caller must keep x + n within 128.
void draw(board::Picture& p, int page, int x, const std::uint8_t* cols, int n) {
  for (int i = 0; i < n; ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      if ((cols[i] >> bit) & 1)
        p.px[static_cast<std::size_t>((page * 8 + bit) * 128 + x + i)] = 255;
    }
  }
}

// Rows 24 and 31 are the first and last of page 3, so they give bits 0 and 7: 0x01 + 0x80 = 0x81.
// The pixel of value 9 shows that a dim pixel counts as lit too.
TEST(PanelReading, ColumnByteHasTopPixelInBitZero) {
  board::Picture p;
  p.px[static_cast<std::size_t>(24 * 128 + 7)] = 255;  // page 3, row 0
  p.px[static_cast<std::size_t>(31 * 128 + 7)] = 9;    // page 3, row 7
  EXPECT_EQ(page_column(p, 3, 7), 0x81);
  EXPECT_EQ(page_column(p, 2, 7), 0x00);
  EXPECT_EQ(page_column(p, 3, 8), 0x00);
}

// Glyphs are six columns wide, so the four cells start at 30, 36, 42 and 48, and a glyph's offset
// in the font is six times its distance from '0'. A match must be exact: the single extra pixel in
// the last cell gives '?' rather than the nearest digit.
TEST(PanelReading, CellsMatchGlyphsOrReadQuestionMark) {
  board::Picture p;
  draw(p, 3, 30, &kFont[12], 6);                                        // '2'
  draw(p, 3, 36, &kFont[0], 6);                                         // '0'
  draw(p, 3, 42, &kFont[6], 6);                                         // '1'
  const std::uint8_t smudge[6] = {0x00, 0x3E, 0x41, 0x41, 0x3F, 0x00};  // '0' with one pixel more
  draw(p, 3, 48, smudge, 6);
  EXPECT_EQ(read_text_line(p, 3, 30, 4, kFont, '0'), "201?");
  // Off by one column nothing matches; a blank cell matches no glyph of
  // this font either.
  EXPECT_EQ(read_text_line(p, 3, 31, 1, kFont, '0'), "?");
  EXPECT_EQ(read_text_line(p, 4, 30, 1, kFont, '0'), "?");
  // A line running past the right edge reads dark columns there.
  EXPECT_EQ(read_text_line(p, 3, 126, 1, kFont, '0'), "?");
}

// A reading is accepted only whole: one unread digit, a shifted number or a missing unit gives an
// empty string, never a partial value.
TEST(PanelReading, ReadingOfTheVoltageLine) {
  EXPECT_EQ(reading_of_line("VOL: 12.649999 V"), "12.649999 V");
  EXPECT_EQ(reading_of_line("VOL: 00.000000 V"), "00.000000 V");
  EXPECT_EQ(reading_of_line("VOL: 1?.649999 V"), "");
  EXPECT_EQ(reading_of_line("VOL:  12.64999 V"), "");
  EXPECT_EQ(reading_of_line("VOL: 12.649999 "), "");
  EXPECT_EQ(reading_of_line("                "), "");
}

TEST(Report, DurationsInAFittingUnit) {
  EXPECT_EQ(format_duration(206.0712), "206.071 s");
  EXPECT_EQ(format_duration(0.0995), "99.500 ms");
  EXPECT_EQ(format_duration(12.3e-6), "12.300 us");
  EXPECT_EQ(format_duration(0), "0.000 s");
  // At a unit's edge the larger unit is used: 1 s, not 1000 ms.
  EXPECT_EQ(format_duration(1.0), "1.000 s");
  EXPECT_EQ(format_duration(1e-3), "1.000 ms");
  EXPECT_EQ(format_duration(0.9995e-3), "999.500 us");
}

// Bus times are in picoseconds, so 1'800'000'000 prints as 1.800 ms. Only complete passes count in
// the heading, hence "1 pass" above two pass lines. The speed is 210.5 / 0.0105 = 20047.6, rounded
// to 20048.
TEST(Report, SummaryListsEveryPass) {
  RunReport r;
  r.startup = {25, 0, 1'800'000'000, "", true, ""};
  r.passes.push_back({1382, 0, 99'500'000'000, "12.649999 V", true, ""});
  r.passes.push_back({500, 2, 30'000'000'000, "", false, ""});
  r.virtual_seconds = 210.5;
  r.host_seconds = 0.0105;
  const std::string s = format_summary(r);
  EXPECT_EQ(s,
            "Summary: 1 pass, 210.500000 s virtual in 10.500 ms host (20048x real time)\n"
            "  start-up       25 transactions  bus 1.800 ms\n"
            "  pass 1       1382 transactions  bus 99.500 ms  reading 12.649999 V\n"
            "  pass 2*       500 transactions  bus 30.000 ms  (2 not acknowledged)\n"
            "  (* the run ended during this pass)\n");
}

// Passes with the same traffic and reading share a line; a pass that differs
// in any of them (here the reading, the bus time, a refused byte) starts a
// new one, and so does an incomplete pass. --verbose keeps one line each.
TEST(Report, AlikePassesShareALine) {
  RunReport r;
  r.startup = {28, 0, 2'000'000'000, "", true, ""};
  const Stretch a{1382, 0, 99'000'000'000, "12.649999 V", true, ""};
  Stretch other_reading = a;
  other_reading.reading = "03.613403 V";
  Stretch other_bus = a;
  // One picosecond does not show in the printed 99.000 ms, yet it must split the group: passes are
  // compared by their stored values, not by their text.
  other_bus.bus_ps += 1;
  Stretch refused = a;
  refused.nacks = 1;
  Stretch cut = a;
  cut.complete = false;
  // Only neighbours are joined. The fifth pass equals the first three but stays on its own line,
  // because the fourth lies between them.
  r.passes = {a, a, a, other_reading, a, other_bus, other_bus, refused, a, cut};
  r.virtual_seconds = 2000;
  r.host_seconds = 0.1;
  EXPECT_EQ(format_summary(r),
            "Summary: 9 passes, 2000.000000 s virtual in 100.000 ms host (20000x real time)\n"
            "  start-up       28 transactions  bus 2.000 ms\n"
            "  passes 1-3   1382 transactions  bus 99.000 ms  reading 12.649999 V  (each)\n"
            "  pass 4       1382 transactions  bus 99.000 ms  reading 03.613403 V\n"
            "  pass 5       1382 transactions  bus 99.000 ms  reading 12.649999 V\n"
            "  passes 6-7   1382 transactions  bus 99.000 ms  reading 12.649999 V  (each)\n"
            "  pass 8       1382 transactions  bus 99.000 ms  (1 not acknowledged)  reading "
            "12.649999 V\n"
            "  pass 9       1382 transactions  bus 99.000 ms  reading 12.649999 V\n"
            "  pass 10*     1382 transactions  bus 99.000 ms  reading 12.649999 V\n"
            "  (* the run ended during this pass)\n");
  const std::string each = format_summary(r, true);
  // The space after the number keeps "pass 1" from matching "pass 10". The tenth pass is left out
  // of the loop because its name is followed by a star.
  for (int pass = 1; pass <= 9; ++pass) {
    EXPECT_NE(each.find("  pass " + std::to_string(pass) + " "), std::string::npos) << each;
  }
  // The search starts after the first line, since the heading itself contains "9 passes".
  EXPECT_EQ(each.find("passes", each.find('\n')), std::string::npos) << each;  // no range
}

// A long run's names widen the column; the figures still line up.
TEST(Report, LongRangeNamesKeepTheColumns) {
  // The start-up stretch is left at its defaults and still gets a line of zeros, padded to the
  // width of "passes 1-1500".
  RunReport r;
  r.passes.assign(1500, Stretch{1382, 0, 99'101'000'000, "12.649999 V", true, ""});
  const std::string s = format_summary(r);
  EXPECT_NE(s.find("\n  start-up           0 transactions  bus 0.000 s\n"
                   "  passes 1-1500   1382 transactions  bus 99.101 ms  reading 12.649999 V  "
                   "(each)\n"),
            std::string::npos)
      << s;
}

TEST(Report, StoppedRunSaysWhy) {
  RunReport r;
  r.ended = "interrupted";
  EXPECT_NE(format_summary(r).find("0 passes"), std::string::npos);
  EXPECT_NE(format_summary(r).find("  stopped: interrupted\n"), std::string::npos);
  EXPECT_NE(format_summary(r).find("host time too short to measure"), std::string::npos);
}

TEST(Report, ProgressBar) {
  EXPECT_EQ(progress_line(0.4, 10, "pass 2 of 5"), "[####......]  40%  pass 2 of 5");
  EXPECT_EQ(progress_line(1.5, 4, ""), "[####] 100%");
  EXPECT_EQ(progress_line(-1, 4, "x"), "[....]   0%  x");
  // Neither the bar nor the figure says done before the end.
  EXPECT_EQ(progress_line(0.999, 10, ""), "[#########.]  99%");
  EXPECT_EQ(progress_line(0.74, 4, ""), "[##..]  74%");
}

// Ctrl-C arrives as a byte in raw mode: it interrupts as SIGINT does
// elsewhere (status 130), it does not quit (status 0).
TEST(Keys, ArrowsQuitInterruptAndNoise) {
  // Arrows are taken in both forms terminals send, ESC [ and ESC O. Ctrl-Up (ESC [1;5A) and Page
  // Up (ESC [5~) must be swallowed whole, or the final A or the ~ would be read as input of its
  // own. Decoding goes on after a quit key.
  std::string in = "\x1b[A\x1b[B\x1bOC\x1b[Dxq\x03\x1b[1;5A\x1b[5~Q";
  const std::vector<Key> keys = take_keys(in);
  EXPECT_EQ(keys, (std::vector<Key>{Key::kUp, Key::kDown, Key::kRight, Key::kLeft, Key::kQuit,
                                    Key::kInterrupt, Key::kQuit}));
  EXPECT_TRUE(in.empty());
}

TEST(Keys, SpeedKeys) {
  std::string in = " p+=-_rnN\x1a\x1c";  // Ctrl-Z and Ctrl-\ do nothing in the view
  EXPECT_EQ(take_keys(in),
            (std::vector<Key>{Key::kPause, Key::kPause, Key::kFaster, Key::kFaster, Key::kSlower,
                              Key::kSlower, Key::kRealTime, Key::kNextReading, Key::kNextReading}));
  EXPECT_TRUE(in.empty());
}

// Input can be split between two reads, so an unfinished sequence stays in the buffer for the
// caller to append to. A lone ESC is kept as well, since it may be the start of an arrow key.
TEST(Keys, CutOffSequenceWaitsForTheRest) {
  std::string in = "\x1b[";
  EXPECT_TRUE(take_keys(in).empty());
  EXPECT_EQ(in, "\x1b[");
  in += "A";
  EXPECT_EQ(take_keys(in), (std::vector<Key>{Key::kUp}));
  in = "\x1b";
  EXPECT_TRUE(take_keys(in).empty());
  EXPECT_EQ(in, "\x1b");
}

}  // namespace
}  // namespace cli
