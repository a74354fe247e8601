// The live view in a terminal of its own (a pseudo-terminal): the keys
// change the input and the pace, the next-reading key brings the new
// reading onto the panel, the view fits the window or says it cannot, and
// every way out leaves the terminal as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "pty_process.h"
#include "tests/support/image_tables.h"
#include "tests/support/reading.h"
#include "tests/support/screen.h"

namespace systest {
namespace {

const std::string kBoard = LARKSPUR_BOARD;
const std::string kElf = LARKSPUR_ELF;

// The line the firmware shows for an averaged code, worked out on the host
// by the shared kit (checked there against readings a person can check).
using support::read_tables;
using support::reading_line;
using support::screen_diff;
using support::Tables;

std::string expected_screen(const Tables& tables, const std::string& line) {
  return support::pass_screen(tables, line).text();
}

enum class Glyphs { kBraille, kBlocks };

// The panel as drawn in the window: 64 lines of 128 characters, '#' lit and
// '.' dark, decoded from the braille dots or half blocks inside the frame.
struct Panel {
  Glyphs glyphs;
  std::string pixels;
};

std::optional<Panel> panel_on(const VtScreen& s) {
  for (int top = 0; top < s.rows(); ++top) {
    const std::u32string& edge = s.cells(top);
    const std::size_t left = edge.find(U'\u250C');
    if (left == std::u32string::npos) continue;
    const std::size_t right = edge.find(U'\u2510', left);
    if (right == std::u32string::npos) return std::nullopt;
    const std::size_t width = right - left - 1;
    const Glyphs glyphs = width == 64 ? Glyphs::kBraille : Glyphs::kBlocks;
    const int rows = glyphs == Glyphs::kBraille ? 16 : 32;
    if ((width != 64 && width != 128) || top + rows + 1 >= s.rows()) return std::nullopt;
    std::vector<std::string> px(64, std::string(128, '.'));
    for (int r = 0; r < rows; ++r) {
      const std::u32string& line = s.cells(top + 1 + r);
      if (line.size() <= right || line[left] != U'\u2502' || line[right] != U'\u2502') {
        return std::nullopt;
      }
      for (std::size_t c = 0; c < width; ++c) {
        const char32_t cell = line[left + 1 + c];
        const int x = static_cast<int>(c);
        if (glyphs == Glyphs::kBraille) {
          if (cell < 0x2800 || cell > 0x28FF) return std::nullopt;
          // Unicode's dot numbering: dots 1-3 and 7 the left column top
          // down, 4-6 and 8 the right.
          constexpr int kDotX[8] = {0, 0, 0, 1, 1, 1, 0, 1};
          constexpr int kDotY[8] = {0, 1, 2, 0, 1, 2, 3, 3};
          for (int bit = 0; bit < 8; ++bit) {
            if (((cell - 0x2800) >> bit) & 1u) {
              px[static_cast<std::size_t>(r * 4 + kDotY[bit])]
                [static_cast<std::size_t>(x * 2 + kDotX[bit])] = '#';
            }
          }
        } else {
          const bool upper = cell == U'\u2580' || cell == U'\u2588';
          const bool lower = cell == U'\u2584' || cell == U'\u2588';
          if (!upper && !lower && cell != U' ') return std::nullopt;
          if (upper) px[static_cast<std::size_t>(r * 2)][c] = '#';
          if (lower) px[static_cast<std::size_t>(r * 2 + 1)][c] = '#';
        }
      }
    }
    Panel p{glyphs, {}};
    for (const auto& line : px) p.pixels += line + "\n";
    return p;
  }
  return std::nullopt;
}

bool shows(const VtScreen& s, const std::string& text) {
  return s.text().find(text) != std::string::npos;
}

// The words on the window, one space between them.
std::string words_on(const VtScreen& s) {
  std::istringstream in(s.text());
  std::string word, all;
  while (in >> word) all += (all.empty() ? "" : " ") + word;
  return all;
}

struct LiveRun {
  std::vector<std::string> argv;
  int columns, rows;
};

std::vector<std::string> live_argv(std::vector<std::string> options) {
  std::vector<std::string> argv = {kBoard, "--live"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(kElf);
  return argv;
}

// The reading the status line tells ("12.649999 V", "(none readable)",
// "none yet"); "" when no status line is shown.
std::string status_reading(const VtScreen& s) {
  const std::string text = s.text();
  const std::string key = "   reading ";
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return {};
  const std::size_t from = at + key.size();
  return text.substr(from, text.find("   ", from) - from);
}

// Holds once `settled` has held without a break for a second and a half:
// a window that stays so is not caught between two redraws.
class Settled {
 public:
  bool operator()(bool settled) {
    if (!settled) {
      since_.reset();
      return false;
    }
    if (!since_) since_ = std::chrono::steady_clock::now();
    return std::chrono::steady_clock::now() - *since_ > std::chrono::milliseconds(1500);
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> since_;
};

// Presses n and waits until the panel shows the reading of `code`, in the
// rendering expected. Once the run to the next reading is over (the
// status line no longer says so, or tells another reading than before) a
// panel that stays another picture will not change: the wait ends there.
void next_reading_shows(PtyProcess& p, const Tables& tables, unsigned code, Glyphs glyphs) {
  const std::string line = reading_line(code);
  const std::string expected = expected_screen(tables, line);
  const std::string before = status_reading(p.screen());
  bool chased = false, over = false;
  Settled stays;
  p.type("n");
  const ::testing::AssertionResult shown = p.wait_for([&](const VtScreen& s) {
    const std::optional<Panel> panel = panel_on(s);
    if (panel && panel->pixels == expected) return true;
    const bool chasing = shows(s, "speed to the next reading");
    chased = chased || chasing;
    over = stays(!chasing && (chased || status_reading(s) != before));
    return over;
  });
  const std::optional<Panel> panel = panel_on(p.screen());
  ASSERT_TRUE(shown && !over) << (over ? "the run to the next reading ended, telling '" +
                                             status_reading(p.screen()) + "'; "
                                       : std::string())
                              << "the panel never showed " << line << "\n"
                              << (panel ? screen_diff(expected, panel->pixels)
                                        : std::string("no panel"));
  EXPECT_EQ(panel->glyphs, glyphs);
  // The status line tells the same reading.
  EXPECT_TRUE(shows(p.screen(), "reading " + line.substr(5))) << p.screen().text();
}

struct KeysCase {
  const char* name;
  int columns, rows;
  const char* options;  // --volts V and --screen, separated by spaces
  unsigned start_code;  // V * 4096 * 15 / (115 * 3.3), rounded down
  const char* arrows;   // U, D (0.1 V up, down), R, L (1 V)
  const char* input;    // the status line's input afterwards
  unsigned code;
  Glyphs glyphs;
  bool paused;  // space first: n brings the reading and the view stays paused
};

void PrintTo(const KeysCase& c, std::ostream* os) {
  *os << c.name;
}

class LiveKeys : public ::testing::TestWithParam<KeysCase> {};

// What the arrow keys send (ANSI cursor keys).
std::string arrow_keys(const std::string& arrows) {
  std::string keys;
  for (char a : arrows)
    keys += std::string("\x1b[") + (a == 'U' ? 'A' : a == 'D' ? 'B' : a == 'R' ? 'C' : 'D');
  return keys;
}

std::vector<std::string> split(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Arrows change the input at once; the panel keeps its reading for the
// 200 s hold (the test's ceiling is shorter) unless n runs to the next
// one: the panel then shows the reading of the new input, and the speed
// from before comes back.
TEST_P(LiveKeys, ArrowsChangeTheInputAndNextReadingShowsIt) {
  const KeysCase& c = GetParam();
  const Tables tables = read_tables(kElf);
  PtyProcess p(live_argv(split(c.options)), c.columns, c.rows);
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.wait_for([](const VtScreen& s) { return shows(s, "speed 1x real time"); }))
      << p.output();
  const std::string speed = c.paused ? "speed paused" : "speed 1x real time";
  if (c.paused) {
    p.type(" ");
    ASSERT_TRUE(p.wait_for([&](const VtScreen& s) { return shows(s, speed); }))
        << p.screen().text();
  }
  ASSERT_NO_FATAL_FAILURE(next_reading_shows(p, tables, c.start_code, c.glyphs));
  EXPECT_TRUE(p.wait_for([&](const VtScreen& s) { return shows(s, speed); })) << p.screen().text();

  p.type(arrow_keys(c.arrows));
  ASSERT_TRUE(p.wait_for([&](const VtScreen& s) {
    return shows(s, std::string("input ") + c.input);
  })) << p.screen().text();
  ASSERT_NO_FATAL_FAILURE(next_reading_shows(p, tables, c.code, c.glyphs));
  EXPECT_TRUE(p.wait_for([&](const VtScreen& s) { return shows(s, speed); })) << p.screen().text();

  p.type("q");
  const Outcome o = p.wait();
  EXPECT_EQ(o.status, 0) << o.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LiveKeys,
    ::testing::Values(
        // 80 x 24 holds the braille panel, not the half blocks.
        KeysCase{"braille_fits_80x24", 80, 24, "--volts 3.3", 534, "RRU", "5.40 V (code 874)", 874,
                 Glyphs::kBraille, false},
        // Exactly the size needed: every row used, the frame as wide as the
        // window (its right edge in the last column).
        KeysCase{"braille_fills_66x22", 66, 22, "--volts 12.65", 2048, "R", "13.65 V (code 2209)",
                 2209, Glyphs::kBraille, false},
        KeysCase{"blocks_fill_130x37", 130, 37, "--volts 20", 3237, "LDD", "18.80 V (code 3043)",
                 3043, Glyphs::kBlocks, false},
        KeysCase{"screen_term_asks_for_braille", 140, 45, "--volts 0.5 --screen term", 80, "UU",
                 "0.70 V (code 113)", 113, Glyphs::kBraille, false},
        // Down below 0 V stays at 0 V.
        KeysCase{"screen_blocks_paused", 140, 45, "--volts 0.05 --screen blocks", 8, "DD",
                 "0.00 V (code 0)", 0, Glyphs::kBlocks, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A window too small for the panel says so in plain words and nothing
// else; made large again, it shows the panel. Running or paused.
// An image run by time names its panel changes, and "next reading" runs to
// the next change, then holds the pause.
TEST(Live, AnImageRunByTimeStepsFromChangeToChange) {
  PtyProcess p(
      {kBoard, "--live", std::string(LARKSPUR_BUILD_DIR) + "/firmware/larkspur-counter.hex"}, 80,
      24);
  ASSERT_TRUE(p.started());
  // A change every half second at real time.
  ASSERT_TRUE(p.wait_for([](const VtScreen& s) {
    return shows(s, "by time \u00B7 panel change 2");
  })) << p.screen().text();
  p.type(" ");
  ASSERT_TRUE(p.wait_for([](const VtScreen& s) { return shows(s, "speed paused"); }))
      << p.screen().text();
  std::smatch m;
  const std::string text = p.screen().text();
  ASSERT_TRUE(std::regex_search(text, m, std::regex("panel change (\\d+)"))) << text;
  const std::string next = "panel change " + std::to_string(std::stoi(m[1]) + 1);
  p.type("n");
  EXPECT_TRUE(p.wait_for([&](const VtScreen& s) {
    return shows(s, next) && shows(s, "speed paused");
  })) << p.screen().text();
  p.type("q");
  EXPECT_EQ(p.wait().status, 0);
}

// An image that polls SysTick runs unpaced some ten million times faster
// than real time: in under a second it comes to the end of the board's
// clock, 18,446,744 s, where a view without a length ends as a run that ran
// its course: the summary, the line that says why, status 0.
TEST(Live, UnpacedToTheClocksEndTheRunEndsWithItsSummary) {
  PtyProcess p({kBoard, "--live", std::string(CRAFTED_IMAGE_DIR) + "/systick_poll.elf"}, 80, 24);
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.wait_for([](const VtScreen& s) { return shows(s, "speed 1x"); }))
      << p.screen().text();
  p.type("+++++");  // 10x, 100x, 1000x, 10000x, unpaced
  const Outcome o = p.wait();
  EXPECT_EQ(o.status, 0) << o.out;
  const std::string summary = o.out.substr(std::min(o.out.find("Summary: "), o.out.size()));
  EXPECT_EQ(summary.rfind("Summary: 0 passes, 18446744.0000", 0), 0u) << o.out;
  const std::string line =
      "\n  stopped: virtual time reached the clock's limit of 18,446,744 s: the run ends\r\n";
  EXPECT_NE(summary.find(line), std::string::npos) << summary;
}

TEST(Live, TooSmallWindowSaysSoAndLargeShowsThePanelAgain) {
  const Tables tables = read_tables(kElf);
  PtyProcess p(live_argv({"--volts", "3.3"}), 80, 24);
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.wait_for([](const VtScreen& s) { return shows(s, "speed 1x real time"); }))
      << p.output();
  ASSERT_NO_FATAL_FAILURE(next_reading_shows(p, tables, 534, Glyphs::kBraille));

  struct Small {
    int columns, rows;
    const char* message;  // the braille panel takes 66 x 22, the half blocks 130 x 37
  };
  for (const Small& small :
       {Small{20, 6,
              "Terminal too small: 20x6. The live view needs 66x22 (130x37 for the larger "
              "panel). q quits."},
        Small{200, 10,
              "Terminal too small: 200x10. The live view needs 66x22 (130x37 for the larger "
              "panel). q quits."},
        Small{65, 40,
              "Terminal too small: 65x40. The live view needs 66x22 (130x37 for the larger "
              "panel). q quits."}}) {
    p.resize(small.columns, small.rows);
    EXPECT_TRUE(p.wait_for([&](const VtScreen& s) { return words_on(s) == small.message; }))
        << small.columns << "x" << small.rows << ":\n"
        << p.screen().text();
    // The rest paused: the view follows the window all the same.
    if (small.columns == 20) p.type(" ");
  }

  p.resize(140, 45);
  const std::string expected = expected_screen(tables, reading_line(534));
  // Paused, a large panel that stays another picture will not change.
  Settled stays;
  bool other = false;
  EXPECT_TRUE(p.wait_for([&](const VtScreen& s) {
    const std::optional<Panel> panel = panel_on(s);
    if (panel && panel->glyphs == Glyphs::kBlocks && panel->pixels == expected) return true;
    other = stays(panel && panel->glyphs == Glyphs::kBlocks && shows(s, "speed paused"));
    return other;
  }) && !other)
      << (other ? "paused with another panel:\n" : "") << p.screen().text();
  EXPECT_FALSE(shows(p.screen(), "too small")) << p.screen().text();
  EXPECT_TRUE(shows(p.screen(), "speed paused")) << p.screen().text();

  p.type("q");
  EXPECT_EQ(p.wait().status, 0);
}

// With an input file the first arrow turns the input from the value the
// file has now, not from its first point.
TEST(Live, ArrowsTurnTheInputFromWhereTheFileHasIt) {
  const std::string csv = temp_path("live-input.csv");
  {
    std::ofstream f(csv);
    f << "0,1.0\n0.001,20.0\n";  // 1 V for a millisecond, then 20 V
  }
  PtyProcess p(live_argv({"--input", csv}), 80, 24);
  ASSERT_TRUE(p.started());
  // 20 V: floor(20 * 4096 * 15 / (115 * 3.3)) = 3237, which is 19.99 V.
  ASSERT_TRUE(p.wait_for([](const VtScreen& s) { return shows(s, "input code 3237 (19.99 V)"); }))
      << p.screen().text();
  p.type("\x1b[A");
  // 3237 * 3.3 * 115 / 15 / 4096 + 0.1 = 20.0947 V, code 3253.
  EXPECT_TRUE(p.wait_for([](const VtScreen& s) { return shows(s, "input 20.09 V (code 3253)"); }))
      << p.screen().text();
  p.type("q");
  EXPECT_EQ(p.wait().status, 0);
  std::filesystem::remove(csv);
}

struct ExitCase {
  const char* name;
  const char* before;  // keys first
  const char* keys;    // the way out by keyboard, or
  int signal;          // by a signal
  int status;
  const char* summary_end;
};

void PrintTo(const ExitCase& c, std::ostream* os) {
  *os << c.name;
}

class LiveExit : public ::testing::TestWithParam<ExitCase> {};

// Every way out ends with the status of every other run and the terminal as
// it was: raw mode undone, the alternate screen left, the cursor shown, and
// nothing drawn after that but the summary.
TEST_P(LiveExit, RestoresTheTerminal) {
  const ExitCase& c = GetParam();
  PtyProcess p(live_argv({}), 80, 24);
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.wait_for([](const VtScreen& s) { return shows(s, "speed 1x real time"); }))
      << p.output();
  if (*c.before != '\0') {
    p.type(c.before);
    ASSERT_TRUE(p.wait_for([](const VtScreen& s) { return shows(s, "speed paused"); }))
        << p.screen().text();
  }
  const termios raw = p.settings_now();
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0u);
  if (c.signal != 0) {
    p.signal(c.signal);
  } else {
    p.type(c.keys);
  }
  const Outcome o = p.wait();
  EXPECT_EQ(o.status, c.status) << "signal " << o.signal;

  const termios before = p.settings_before();
  const termios after = p.settings_now();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_FALSE(p.screen().alternate());
  EXPECT_TRUE(p.screen().cursor_visible());

  const std::string& out = p.output();
  const std::size_t entered = out.rfind("\x1b[?1049h");
  const std::size_t left = out.rfind("\x1b[?1049l");
  ASSERT_NE(entered, std::string::npos);
  ASSERT_NE(left, std::string::npos);
  EXPECT_GT(left, entered);
  EXPECT_GT(out.rfind("\x1b[?25h"), out.rfind("\x1b[?25l"));
  const std::string after_view = out.substr(left + 8);
  EXPECT_EQ(after_view.find('\x1b'), std::string::npos) << after_view;
  EXPECT_NE(after_view.find("Summary: "), std::string::npos) << after_view;
  EXPECT_NE(after_view.find(c.summary_end), std::string::npos) << after_view;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, LiveExit,
    ::testing::Values(ExitCase{"q", "", "q", 0, 0, "stopped: quit"},
                      ExitCase{"ctrl_c", "", "\x03", 0, 130, "stopped: interrupted"},
                      ExitCase{"sigint", "", "", SIGINT, 130, "stopped: interrupted"},
                      ExitCase{"sigterm", "", "", SIGTERM, 130, "stopped: interrupted"},
                      ExitCase{"sigquit", "", "", SIGQUIT, 130, "stopped: interrupted"},
                      ExitCase{"ctrl_c_paused", " ", "\x03", 0, 130, "stopped: interrupted"},
                      ExitCase{"sigterm_paused", " ", "", SIGTERM, 130, "stopped: interrupted"},
                      ExitCase{"q_paused", " ", "q", 0, 0, "stopped: quit"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a terminal there is no view: one line saying why, nothing on
// standard output, a failure status.
TEST(Live, WithoutATerminalOneErrorLine) {
  const Outcome o = run({kBoard, "--live", kElf});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "larkspur-board: --live needs a terminal, and standard input and output are not "
            "one\n");
}

// The panel in text or not at all is no view: refused as a wrong command
// line.
TEST(Live, ScreenModesOutsideATerminalAreRefused) {
  for (const char* mode : {"text", "none"}) {
    const Outcome o = run({kBoard, "--live", "--screen", mode, kElf});
    EXPECT_EQ(o.status, 2) << mode;
    EXPECT_EQ(o.out, "") << mode;
    EXPECT_EQ(o.err, std::string("larkspur-board: --live draws the panel in the terminal: "
                                 "--screen term or blocks, not ") +
                         mode + "\n");
  }
}

}  // namespace
}  // namespace systest
