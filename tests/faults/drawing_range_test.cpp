// Drawing calls with arguments outside their ranges, made through the
// harness on the real image: every data byte sent comes from a glyph of a
// table (or is a documented substitute: the blank cell), data never turns
// into a command, and the only commands are positions within the screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/faults/fault_support.h"

namespace faults {
namespace {

// What a data run of a call may hold.
enum class Kind { kSmall, kLarge, kDigits, kTitle, kPicture };

class DrawingRange : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = new Rig(2048);
    rig_->next_pass();  // the panel is set up and the loop at the start of a pass
    tables_ = new Tables(read_tables(rig_->h.board().image()));
  }
  static void TearDownTestSuite() {
    delete tables_;
    delete rig_;
  }

  // RAM that nothing of the image uses: between its static data and the stack.
  static std::uint32_t scratch() {
    const std::uint32_t at = rig_->h.address("_sstack") - 0x800;
    EXPECT_GE(at, rig_->h.address("_end_static"));
    return at;
  }

  static std::uint32_t put(const std::string& bytes) {
    std::vector<std::uint8_t> v(bytes.begin(), bytes.end());
    v.push_back(0);
    rig_->h.write_bytes(scratch(), v);
    return scratch();
  }

  // The panel stream of one call. A fifth argument goes on the stack, where
  // the callee finds it (AAPCS): the harness passes four in registers.
  static std::vector<PanelByte> sent(const char* function, std::vector<std::uint32_t> args) {
    board::Board& b = rig_->h.board();
    const std::uint32_t sp = b.reg(board::Reg::kSp);
    if (args.size() == 5) {
      const std::uint32_t frame = (sp - 16) & ~7u;
      rig_->h.write_u32(frame, args[4]);
      b.set_reg(board::Reg::kSp, frame);
    }
    BusRecorder recorder(rig_->h);
    const auto limits = board::RunLimits::seconds(1.0);
    switch (args.size()) {
      case 2:
        rig_->h.call(function, {args[0], args[1]}, limits);
        break;
      case 3:
        rig_->h.call(function, {args[0], args[1], args[2]}, limits);
        break;
      default:
        rig_->h.call(function, {args[0], args[1], args[2], args[3]}, limits);
        break;
    }
    b.set_reg(board::Reg::kSp, sp);
    // The last STOP goes out after the call returns: let the bus finish.
    rig_->h.call("DelayUs", {50}, limits);
    return recorder.panel_bytes();
  }

  static std::vector<PanelByte> data(const std::uint8_t* bytes, int n) {
    std::vector<PanelByte> out;
    for (int i = 0; i < n; ++i) out.push_back({true, bytes[i]});
    return out;
  }
  static const std::uint8_t* small(char c) { return &tables_->f6x8[6u * (c - 0x20)]; }
  static const std::uint8_t* large(char c, int page) {
    return &tables_->f8x16[16u * (c - 0x20) + 8u * page];
  }
  static std::vector<PanelByte> join(std::initializer_list<std::vector<PanelByte>> parts) {
    std::vector<PanelByte> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }

  // Positions (three commands: page B0-B7, column high 10-17, column low
  // 00-0F) each followed by a run of data that is one glyph of the table the
  // call draws from, or the blank cell. Returns the runs.
  static std::vector<std::vector<std::uint8_t>> check_structure(const std::vector<PanelByte>& s,
                                                                Kind kind) {
    std::vector<std::vector<std::uint8_t>> runs;
    std::size_t i = 0;
    while (i < s.size()) {
      if (i + 3 > s.size() || s[i].data || s[i + 1].data || s[i + 2].data) {
        ADD_FAILURE() << "byte " << i << " is not the start of a position";
        return runs;
      }
      EXPECT_TRUE(s[i].byte >= 0xB0 && s[i].byte <= 0xB7) << "page command " << int(s[i].byte);
      EXPECT_TRUE(s[i + 1].byte >= 0x10 && s[i + 1].byte <= 0x17)
          << "column command " << int(s[i + 1].byte);
      EXPECT_LE(s[i + 2].byte, 0x0F) << "column command " << int(s[i + 2].byte);
      i += 3;
      runs.emplace_back();
      while (i < s.size() && s[i].data) runs.back().push_back(s[i++].byte);
    }
    for (const auto& run : runs) {
      if (kind != Kind::kPicture) {
        EXPECT_TRUE(is_glyph(run, kind)) << "a run of " << run.size() << " bytes is no glyph";
      }
    }
    return runs;
  }

  static bool is_glyph(const std::vector<std::uint8_t>& run, Kind kind) {
    const auto matches = [&run](const std::vector<std::uint8_t>& table, std::size_t width,
                                std::size_t stride, std::size_t first, std::size_t count) {
      if (run.size() != width) return false;
      for (std::size_t k = first; k < first + count; ++k) {
        if (std::equal(run.begin(), run.end(), table.begin() + static_cast<long>(k * stride))) {
          return true;
        }
      }
      return false;
    };
    switch (kind) {
      case Kind::kSmall:
        return matches(tables_->f6x8, 6, 6, 0, 92);
      case Kind::kDigits:
        return matches(tables_->f6x8, 6, 6, 0x10, 10) || matches(tables_->f8x16, 8, 8, 0x20, 20);
      case Kind::kLarge:
        return matches(tables_->f8x16, 8, 8, 0, 190);  // halves: upper and lower pages
      case Kind::kTitle:
        return matches(tables_->f16x16, 16, 16, 0, 10) ||
               std::all_of(run.begin(), run.end(), [](std::uint8_t b) { return b == 0; });
      case Kind::kPicture:
        return true;
    }
    return false;
  }

  static Rig* rig_;
  static Tables* tables_;
};

Rig* DrawingRange::rig_ = nullptr;
Tables* DrawingRange::tables_ = nullptr;

const std::vector<std::uint8_t> kBlank6(6, 0), kBlank8(8, 0), kBlank16(16, 0);

TEST_F(DrawingRange, CharactersOutsideTheFontAreDrawnAsBlankCells) {
  // 0x7C-0x7F lie past the 6x8 font, 0x1F wraps to glyph 255.
  const std::uint32_t s = put("\x7F\x1F~|");
  const auto stream = sent("OLED_ShowStr", {0, 0, s, 1});
  check_structure(stream, Kind::kSmall);
  EXPECT_EQ(stream, join({position(0, 0), data(kBlank6.data(), 6), position(6, 0),
                          data(kBlank6.data(), 6), position(12, 0), data(kBlank6.data(), 6),
                          position(18, 0), data(kBlank6.data(), 6)}));

  // The 8x16 font ends at '~'; 0x7F is past it.
  const std::uint32_t t = put("\x7F~");
  const auto large_stream = sent("OLED_ShowStr", {0, 0, t, 2});
  check_structure(large_stream, Kind::kLarge);
  EXPECT_EQ(large_stream,
            join({position(0, 0), data(kBlank8.data(), 8), position(0, 1), data(kBlank8.data(), 8),
                  position(8, 0), data(large('~', 0), 8), position(8, 1), data(large('~', 1), 8)}));
}

TEST_F(DrawingRange, PositionsOffTheScreenDrawNothingThere) {
  const std::uint32_t ab = put("AB");
  const struct {
    const char* what;
    std::uint32_t x, y, size;
    std::vector<PanelByte> expected;
  } cases[] = {
      // The second glyph wraps below page 7.
      {"wrap past page 7", 126, 7, 1, join({position(126, 7), data(small('A'), 6)})},
      {"page 9", 0, 9, 1, {}},
      // x above 126 wraps to the next line before the first glyph.
      {"x 200", 200, 3, 1,
       join({position(0, 4), data(small('A'), 6), position(6, 4), data(small('B'), 6)})},
      {"8x16 wrap to page 8", 121, 6, 2, {}},
      {"8x16 lower page past 7", 0, 7, 2,
       join({position(0, 7), data(large('A', 0), 8), position(8, 7), data(large('B', 0), 8)})},
  };
  for (const auto& c : cases) {
    const auto stream = sent("OLED_ShowStr", {c.x, c.y, ab, c.size});
    check_structure(stream, c.size == 1 ? Kind::kSmall : Kind::kLarge);
    EXPECT_EQ(stream, c.expected) << c.what;
  }
}

TEST_F(DrawingRange, NumbersDrawExactlyLenDigitsOfTheFont) {
  const struct {
    const char* what;
    std::uint32_t num, len, size;
    std::string digits;  // drawn left to right from x = 0 on page 0
  } cases[] = {
      {"num >= 10^len: the low digits", 12345, 2, 6, "45"},
      {"len 12", 4294967295u, 12, 6, "004294967295"},
      {"len 0", 7, 0, 6, ""},
      {"size code 4", 7, 2, 4, ""},
      {"8x16 digits", 907, 3, 8, "907"},
  };
  for (const auto& c : cases) {
    const auto stream = sent("OLED_ShowNum", {0, 0, c.num, c.len, c.size});
    check_structure(stream, Kind::kDigits);
    std::vector<PanelByte> expected;
    for (std::size_t k = 0; k < c.digits.size(); ++k) {
      const int x = static_cast<int>(k * c.size);
      if (c.size == 6) {
        expected = join({expected, position(x, 0), data(small(c.digits[k]), 6)});
      } else {
        expected = join({expected, position(x, 0), data(large(c.digits[k], 0), 8), position(x, 1),
                         data(large(c.digits[k], 1), 8)});
      }
    }
    EXPECT_EQ(stream, expected) << c.what;
  }
}

TEST_F(DrawingRange, TitleGlyphsOutsideTheTableAreBlankAndOffScreenPagesAreSkipped) {
  const std::uint8_t* glyph0 = &tables_->f16x16[0];
  const std::uint8_t* glyph1 = &tables_->f16x16[32];
  const struct {
    const char* what;
    std::uint32_t x, y, n;
    std::vector<PanelByte> expected;
  } cases[] = {
      {"glyph 5", 0, 0, 5,
       join(
           {position(0, 0), data(kBlank16.data(), 16), position(0, 1), data(kBlank16.data(), 16)})},
      {"glyph 255", 40, 2, 255,
       join({position(40, 2), data(kBlank16.data(), 16), position(40, 3),
             data(kBlank16.data(), 16)})},
      // Never clipped: the position is taken modulo 128 (column 0 here), and
      // a glyph from column 120 on sends all its bytes, which the panel
      // carries over to the next page.
      {"x 128", 128, 0, 0,
       join({position(0, 0), data(glyph0, 16), position(0, 1), data(glyph0 + 16, 16)})},
      {"x 121", 121, 4, 1,
       join({position(121, 4), data(glyph1, 16), position(121, 5), data(glyph1 + 16, 16)})},
      {"lower page past 7", 0, 7, 1, join({position(0, 7), data(glyph1, 16)})},
  };
  for (const auto& c : cases) {
    const auto stream = sent("OLED_ShowCN", {c.x, c.y, c.n});
    check_structure(stream, Kind::kTitle);
    EXPECT_EQ(stream, c.expected) << c.what;
  }
}

TEST_F(DrawingRange, PositionsAreTakenModuloTheScreen) {
  const struct {
    std::uint32_t x, y;
    std::vector<PanelByte> expected;
  } cases[] = {
      {200, 12, {{false, 0xB4}, {false, 0x14}, {false, 0x09}}},  // column 72, page 4
      {255, 255, {{false, 0xB7}, {false, 0x17}, {false, 0x0F}}},
      {128, 8, {{false, 0xB0}, {false, 0x10}, {false, 0x01}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sent("OLED_SetPos", {c.x, c.y}), c.expected) << c.x << ", " << c.y;
  }
}

TEST_F(DrawingRange, PicturesSendEveryByteOfTheirRectangleOnScreenPages) {
  std::vector<std::uint8_t> picture(64);
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(0xA0 + i);
  rig_->h.write_bytes(scratch(), picture);
  const std::uint32_t p = scratch();
  const struct {
    const char* what;
    std::uint32_t x0, y0, x1, y1;
    std::vector<PanelByte> expected;
  } cases[] = {
      // Never clipped: the bytes of columns 128-135 are sent too (the panel
      // carries them over to the next page).
      {"right of column 127", 120, 0, 136, 1, join({position(120, 0), data(&picture[0], 16)})},
      {"below page 7", 0, 6, 2, 10,
       join({position(0, 6), data(&picture[0], 2), position(0, 7), data(&picture[2], 2)})},
      // The position is taken modulo 128: column 0.
      {"x0 past the screen", 128, 0, 130, 1, join({position(0, 0), data(&picture[0], 2)})},
      {"empty rows", 5, 0, 5, 2, join({position(5, 0), position(5, 1)})},
  };
  for (const auto& c : cases) {
    const auto stream = sent("OLED_DrawBMP", {c.x0, c.y0, c.x1, c.y1, p});
    check_structure(stream, Kind::kPicture);
    EXPECT_EQ(stream, c.expected) << c.what;
  }
}

// Many random calls: whatever the arguments, the stream keeps its shape and
// every run of data is a glyph of the call's table or the blank cell.
TEST_F(DrawingRange, RandomArgumentsNeverLeaveTheTables) {
  std::mt19937 random(20240611);
  const auto any = [&random](std::uint32_t n) {
    return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random);
  };
  std::size_t runs = 0;  // glyphs drawn over the whole sweep
  for (int call = 0; call < 150; ++call) {
    // Mostly near the screen, where wraps and clipping happen.
    const std::uint32_t x = any(256), y = any(4) == 0 ? any(256) : any(10);
    switch (any(3)) {
      case 0: {
        std::string text(any(30) + 1, ' ');
        for (char& ch : text) ch = static_cast<char>(any(255) + 1);
        const std::uint32_t size = any(3) + 1;
        const auto stream = sent("OLED_ShowStr", {x, y, put(text), size});
        runs += check_structure(stream, size == 1 ? Kind::kSmall : Kind::kLarge).size();
        if (size == 3) {
          EXPECT_TRUE(stream.empty());
        }
        break;
      }
      case 1: {
        const std::uint32_t size = any(4) == 0 ? any(256) : (any(2) == 0 ? 6 : 8);
        const auto stream =
            sent("OLED_ShowNum", {x, y, static_cast<std::uint32_t>(random()), any(14), size});
        runs += check_structure(stream, Kind::kDigits).size();
        if (size != 6 && size != 8) {
          EXPECT_TRUE(stream.empty());
        }
        break;
      }
      default:
        runs += check_structure(sent("OLED_ShowCN", {x, y, any(256)}), Kind::kTitle).size();
        break;
    }
    if (HasFailure()) {
      ADD_FAILURE() << "call " << call;
      return;
    }
  }
  EXPECT_GT(runs, 500u);
}

}  // namespace
}  // namespace faults
