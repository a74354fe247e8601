/*
 * Lays out the live view's window as lines of UTF-8 text for a given width and height, without
 * touching the terminal. live_screen asks live_fit for a panel frame that fits, then stacks two
 * status lines, the framed picture and the key help. When no frame fits, it returns a wrapped
 * message with the size needed instead. Nothing is kept between calls, so a resized window is laid
 * out afresh from the size passed in. Widths are counted in characters, not bytes, by the same
 * text_width that LiveRun::draw uses to decide whether to erase the rest of a line.
 */
#include "frontend/cli/live_view.h"

#include <algorithm>
#include <cstdio>

#include "board/core/time_units.h"
#include "frontend/outputs/render.h"

namespace cli {

namespace {

// The panel's frame: 64 x 16 braille cells or 128 x 32 half blocks, and
// the box around them.
struct Frame {
  LiveFit fit;
  outputs::TermGlyphs glyphs;
  int columns;
  int rows;
};
constexpr Frame kBlocks{LiveFit::kBlocks, outputs::TermGlyphs::kHalfBlock, 130, 34};
constexpr Frame kBraille{LiveFit::kBraille, outputs::TermGlyphs::kBraille, 66, 18};
// Must match the number of lines live_screen puts above the panel, as rows_needed counts on it.
constexpr int kStatusLines = 2;
constexpr const char* kGap = "   ";
constexpr const char* kHelp[] = {
    "Up/Down \u00B10.1 V", "Right/Left \u00B11 V", "space pause", "+/- faster/slower",
    "r real time",         "n next reading",       "q quit",
};

// Cuts only where a new character starts, so a multi-byte one is never split: "±1 V" cut to 1
// column keeps both bytes of the sign.
std::string fit_line(const std::string& s, int columns) {
  int seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool starts_character = (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
    if (starts_character && seen++ == columns) return s.substr(0, i);
  }
  return s;
}

// Items side by side, as many to a line as fit.
std::vector<std::string> pack(const std::vector<std::string>& items, int columns) {
  std::vector<std::string> lines;
  std::string line;
  for (const std::string& item : items) {
    // The 3 is the width of kGap, so the two change together.
    if (!line.empty() && text_width(line) + 3 + text_width(item) <= columns) {
      line += kGap + item;
      continue;
    }
    if (!line.empty()) lines.push_back(line);
    line = fit_line(item, columns);
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::vector<std::string> help_lines(int columns) {
  return pack(std::vector<std::string>(std::begin(kHelp), std::end(kHelp)), columns);
}

// The width matters because the help wraps: at 66 columns it takes two lines, so braille needs 2 +
// 18 + 2 = 22 rows; at 130 it takes one, so blocks need 2 + 34 + 1 = 37.
int rows_needed(const Frame& f, int columns) {
  return kStatusLines + f.rows + static_cast<int>(help_lines(columns).size());
}

// Largest first: live_fit takes the first that fits, and too_small takes the last as the least
// size to ask for.
std::vector<Frame> candidates(LivePanel panel) {
  switch (panel) {
    case LivePanel::kBlocks:
      return {kBlocks};
    case LivePanel::kBraille:
      return {kBraille};
    case LivePanel::kFit:
      break;
  }
  return {kBlocks, kBraille};
}

std::string size_text(int columns, int rows) {
  return std::to_string(columns) + "x" + std::to_string(rows);
}

std::vector<std::string> too_small(LivePanel panel, int columns, int rows) {
  const Frame least = candidates(panel).back();
  std::string text = "Terminal too small: " + size_text(columns, rows) + ". The live view needs " +
                     size_text(least.columns, rows_needed(least, least.columns));
  if (panel == LivePanel::kBlocks) {
    text += " with --screen blocks";
  } else if (panel == LivePanel::kFit) {
    text += " (" + size_text(kBlocks.columns, rows_needed(kBlocks, kBlocks.columns)) +
            " for the larger panel)";
  }
  text += ". q quits.";
  // Word by word into lines of the window's width; what does not fit in its
  // rows is left out.
  std::vector<std::string> words;
  for (std::size_t at = 0; at < text.size();) {
    // After the last word find gives npos, which min turns into the end of the text so that the
    // loop stops.
    const std::size_t space = std::min(text.find(' ', at), text.size());
    words.push_back(text.substr(at, space - at));
    at = space + 1;
  }
  std::vector<std::string> lines;
  std::string line;
  for (const std::string& word : words) {
    if (!line.empty() && text_width(line) + 1 + text_width(word) <= columns) {
      line += " " + word;
      continue;
    }
    if (!line.empty()) lines.push_back(line);
    line = fit_line(word, columns);
  }
  if (!line.empty()) lines.push_back(line);
  if (static_cast<int>(lines.size()) > rows) lines.resize(static_cast<std::size_t>(rows));
  return lines;
}

}  // namespace

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so each code point is taken
// as one column.
int text_width(const std::string& s) {
  return static_cast<int>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

LiveFit live_fit(LivePanel panel, int columns, int rows) {
  for (const Frame& f : candidates(panel)) {
    // With kFit, a 130x36 window is one row short for blocks and gets braille, which needs 21 rows
    // at that width.
    if (columns >= f.columns && rows >= rows_needed(f, columns)) return f.fit;
  }
  return LiveFit::kTooSmall;
}

std::vector<std::string> live_screen(const board::Picture& picture, const LiveStatus& status,
                                     LivePanel panel, int columns, int rows) {
  const LiveFit fit = live_fit(panel, columns, rows);
  if (fit == LiveFit::kTooSmall) return too_small(panel, columns, rows);
  const Frame& frame = fit == LiveFit::kBlocks ? kBlocks : kBraille;

  std::vector<std::string> lines;
  // Pass 0 with a phase: a run by time, which names its panel changes.
  const std::string where = status.pass == 0
                                ? (status.phase.empty() ? "start-up" : status.phase)
                                : "pass " + std::to_string(status.pass) +
                                      (status.phase.empty() ? "" : " \u00B7 " + status.phase);
  lines.push_back(fit_line(
      "speed " + status.speed + kGap + board::seconds_text(status.time_ps, 3) + kGap + where,
      columns));
  std::string leds = "LEDs";
  for (int n = 0; n < 3; ++n) {
    leds += " " + std::to_string(n + 1) +
            (status.leds[static_cast<std::size_t>(n)] ? "\u25CF" : "\u25CB");
  }
  lines.push_back(fit_line("input " + status.input + kGap + "reading " +
                               (status.reading.empty() ? "none yet" : status.reading) + kGap + leds,
                           columns));
  // The frame's lines go in uncut, since live_fit has already checked the width. Each must end in
  // a newline, the last included, because the loop steps on from the one it finds.
  const std::string framed = outputs::render_framed(picture, frame.glyphs, "");
  for (std::size_t at = 0; at < framed.size();) {
    const std::size_t nl = framed.find('\n', at);
    lines.push_back(framed.substr(at, nl - at));
    at = nl + 1;
  }
  for (const std::string& h : help_lines(columns)) lines.push_back(h);
  return lines;
}

}  // namespace cli
