// Reading the panel's text with the image's own fonts wherever it stands:
// screens drawn here from the tables the image carries, read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/outputs/render.h"
#include "frontend/run/panel_reading.h"
#include "tests/support/image_tables.h"
#include "tests/support/screen.h"

namespace {

class PanelText : public ::testing::Test {
 protected:
  const support::Tables t = support::read_tables(std::string(LARKSPUR_ELF));
  // Built from t, so it must stay declared after it: members are initialised in declaration order.
  const run::PanelReader reader{t.f6x8, t.f8x16};

  // The screen passes through its text form. The result is dereferenced unchecked, so the text
  // must be one that parse_text accepts.
  static board::Picture picture_of(const support::Screen& s) {
    return *outputs::parse_text(s.text());
  }
  // Gives each text as "page/column text", with "large" before the text for the 8x16 font. The
  // reader's order is kept, so the expected lists check that too.
  std::vector<std::string> texts(const support::Screen& s) const {
    std::vector<std::string> out;
    for (const run::PanelText& p : reader.read(picture_of(s))) {
      out.push_back(std::to_string(p.page) + "/" + std::to_string(p.x) +
                    (p.large ? " large " : " ") + p.text);
    }
    return out;
  }
};

TEST_F(PanelText, ThePassScreenHoldsOneLineAndTheTitleIsNoText) {
  const support::Screen s = support::pass_screen(t, "VOL: 12.649999 V");
  EXPECT_EQ(texts(s), std::vector<std::string>{"3/1 VOL: 12.649999 V"});
  const run::ShownReading r = run::find_reading(reader.read(picture_of(s)));
  EXPECT_EQ(r.reading, "12.649999 V");
  EXPECT_EQ(r.line, "VOL: 12.649999 V");
}

TEST_F(PanelText, TextElsewhereAndInTheLargeFontIsReadToo) {
  support::Screen s;
  support::draw_line(s, t, 20, 6, "U = 3.14 V");  // positioned at 20: drawn from 21
  for (int k = 0; k < 2; ++k) {                   // "OK" in 8x16 from column 40, pages 0-1
    const unsigned char c = "OK"[k];
    // A large character is 8 columns wide and two pages high: O fills columns 40 to 47 and K 48 to
    // 55, upper halves on page 0, lower halves on page 1.
    for (int i = 0; i < 8; ++i) {
      s.set(0, 40 + 8 * k + i, t.large_upper(c)[static_cast<std::size_t>(i)]);
      s.set(1, 40 + 8 * k + i, t.large_lower(c)[static_cast<std::size_t>(i)]);
    }
  }
  // The small text comes first although it stands lower, on page 6 against page 0.
  EXPECT_EQ(texts(s), (std::vector<std::string>{"6/21 U = 3.14 V", "0/40 large OK"}));
  const run::ShownReading r = run::find_reading(reader.read(picture_of(s)));
  EXPECT_EQ(r.reading, "3.14 V");
  EXPECT_EQ(r.line, "U = 3.14 V");
}

// The single "x" on page 2 is not reported at all. "NO INPUT" is reported, from column 61 as it
// was positioned at 60, but holds no number, so the reading stays empty.
TEST_F(PanelText, ALoneCharacterOrNoNumberGivesNoReading) {
  support::Screen s;
  support::draw_line(s, t, 0, 2, "x");
  support::draw_line(s, t, 60, 4, "NO INPUT");
  EXPECT_EQ(texts(s), std::vector<std::string>{"4/61 NO INPUT"});
  EXPECT_EQ(run::find_reading(reader.read(picture_of(s))).reading, "");
}

// Two spaces stay inside a run of text; three end it, and what follows is
// a run of its own.
TEST_F(PanelText, ThreeSpacesEndARunOfText) {
  support::Screen s;
  support::draw_line(s, t, 0, 5, "AB  CD   EF");  // cells of 6 from column 1
  EXPECT_EQ(texts(s), (std::vector<std::string>{"5/1 AB  CD", "5/55 EF"}));
}

// A large glyph's column before it is dark on both its pages: a lit column
// below, on the lower page, means the text does not start there.
TEST_F(PanelText, LargeTextNeedsADarkColumnOnBothPagesBeforeIt) {
  support::Screen s;
  for (int k = 0; k < 2; ++k) {  // "OK" in 8x16 from column 40, pages 0-1
    const unsigned char c = "OK"[k];
    for (int i = 0; i < 8; ++i) {
      s.set(0, 40 + 8 * k + i, t.large_upper(c)[static_cast<std::size_t>(i)]);
      s.set(1, 40 + 8 * k + i, t.large_lower(c)[static_cast<std::size_t>(i)]);
    }
  }
  EXPECT_EQ(texts(s), std::vector<std::string>{"0/40 large OK"});
  s.set(1, 39, 0x01);
  for (const std::string& text : texts(s)) {
    EXPECT_EQ(text.find("large"), std::string::npos) << text;
  }
}

}  // namespace
