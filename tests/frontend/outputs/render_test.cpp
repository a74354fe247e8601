/*
 * Checks the ways a Picture is shown: as plain text, as Unicode cells in a terminal frame, and as
 * a PNG file. The pictures are mostly built by with_pixels from a few lit pixels, so the expected
 * output can be worked out by hand. Text output is split by lines_of and compared line by line.
 * PNG output goes to a file and comes back two ways: read_png decodes the colours through libpng,
 * and text_chunks walks the raw bytes for the labels.
 */
#include "frontend/outputs/render.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace outputs {
namespace {

// Pixels lie row after row, so (x, y) is at y * 128 + x, and the far corner (127, 63) at 8191. The
// rest of the picture keeps its default, which the tests below expect to be dark. Coordinates are
// not checked: they must lie within the panel.
Picture with_pixels(std::initializer_list<std::pair<int, int>> lit, std::uint8_t v = 255) {
  Picture p;
  for (auto [x, y] : lit) p.px[static_cast<std::size_t>(y * Picture::kWidth + x)] = v;
  return p;
}

// getline drops the line ends, and a line end at the very end adds no empty last line. A test that
// cares about the final one must look at the text itself.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The picture is deliberately lopsided: a mirrored or transposed output would put the foot of the
// L or the far pixel elsewhere.
TEST(RenderText, IsSixtyFourLinesOf128HashOrDot) {
  // An "L" in the top left corner and a single pixel in the far corner.
  const Picture p = with_pixels({{0, 0}, {0, 1}, {0, 2}, {1, 2}, {2, 2}, {127, 63}});
  const std::string text = render_text(p);
  ASSERT_EQ(text.back(), '\n');
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 64u);
  for (const auto& l : lines) {
    ASSERT_EQ(l.size(), 128u);
    EXPECT_EQ(l.find_first_not_of("#."), std::string::npos);
  }
  EXPECT_EQ(lines[0], "#" + std::string(127, '.'));
  EXPECT_EQ(lines[1], "#" + std::string(127, '.'));
  EXPECT_EQ(lines[2], "###" + std::string(125, '.'));
  EXPECT_EQ(lines[3], std::string(128, '.'));
  EXPECT_EQ(lines[63], std::string(127, '.') + "#");
  // 64 lines of 128 characters and one line end make 8256 bytes, so a missing or doubled line end
  // shows here.
  EXPECT_EQ(text.size(), 64u * 129u);
}

// 1 is the smallest value above dark, so any threshold higher than that would lose this pixel.
TEST(RenderText, DimPixelCountsAsLit) {
  const auto lines = lines_of(render_text(with_pixels({{64, 32}}, 1)));
  EXPECT_EQ(lines[32], std::string(64, '.') + "#" + std::string(63, '.'));
}

// A braille cell is 2 pixels wide and 4 high, so the pixel (x, y) belongs to the cell (x / 2, y /
// 4).
struct BrailleCase {
  int x, y;      // the one lit pixel
  int col, row;  // the cell asked for
  char32_t expected;
};

// The hex and uppercase flags stay set on a stream, so they are put back for what gtest prints
// next.
void PrintTo(const BrailleCase& c, std::ostream* os) {
  *os << "pixel (" << c.x << ", " << c.y << ") in cell (" << c.col << ", " << c.row << "): U+"
      << std::hex << std::uppercase << static_cast<std::uint32_t>(c.expected) << std::dec
      << std::nouppercase;
}

class BrailleCell : public ::testing::TestWithParam<BrailleCase> {};

// Pixel (11, 9) falls in cell (5, 2), in its right column and second row. That is dot 5 with the
// bit 0x10, hence U+2810. The last two cases ask the cells above and to the left for the same
// pixel and expect the blank U+2800.
TEST_P(BrailleCell, MapsPixelToUnicodeDot) {
  const auto c = GetParam();
  EXPECT_EQ(static_cast<std::uint32_t>(braille_cell(with_pixels({{c.x, c.y}}), c.col, c.row)),
            static_cast<std::uint32_t>(c.expected));
}

// Dots 1,2,3 down the left column, 4,5,6 down the right, 7 and 8 at the bottom.
INSTANTIATE_TEST_SUITE_P(
    Dots, BrailleCell,
    ::testing::Values(BrailleCase{0, 0, 0, 0, U'\u2801'}, BrailleCase{0, 1, 0, 0, U'\u2802'},
                      BrailleCase{0, 2, 0, 0, U'\u2804'}, BrailleCase{1, 0, 0, 0, U'\u2808'},
                      BrailleCase{1, 1, 0, 0, U'\u2810'}, BrailleCase{1, 2, 0, 0, U'\u2820'},
                      BrailleCase{0, 3, 0, 0, U'\u2840'}, BrailleCase{1, 3, 0, 0, U'\u2880'},
                      BrailleCase{11, 9, 5, 2, U'\u2810'}, BrailleCase{127, 63, 63, 15, U'\u2880'},
                      BrailleCase{11, 9, 5, 1, U'\u2800'}, BrailleCase{11, 9, 4, 2, U'\u2800'}),
    [](const auto& info) {
      // gtest wants names that differ and hold just letters, digits and underscores. The cell has
      // to be in the name, because pixel (11, 9) appears three times.
      const BrailleCase& c = info.param;
      return "pixel_" + std::to_string(c.x) + "_" + std::to_string(c.y) + "_cell_" +
             std::to_string(c.col) + "_" + std::to_string(c.row);
    });

TEST(BrailleCell, FullCellHasAllEightDots) {
  Picture p;
  // x from 2 to 3 and y from 4 to 7 are exactly cell (1, 1). Its eight bits give 0x2800 + 0xFF,
  // and its left neighbour must stay blank.
  for (int y = 4; y < 8; ++y)
    for (int x = 2; x < 4; ++x) p.px[static_cast<std::size_t>(y * 128 + x)] = 200;
  EXPECT_EQ(static_cast<std::uint32_t>(braille_cell(p, 1, 1)), 0x28FFu);
  EXPECT_EQ(static_cast<std::uint32_t>(braille_cell(p, 0, 1)), 0x2800u);
}

// A half block cell is one pixel wide and two high: cell (3, 0) covers the pixels (3, 0) and (3,
// 1), and cell (3, 1) the two below them, both dark.
TEST(HalfBlockCell, TopBottomBothNone) {
  const Picture p = with_pixels({{3, 0}, {4, 1}, {5, 0}, {5, 1}});
  EXPECT_EQ(half_block_cell(p, 3, 0), U'\u2580');
  EXPECT_EQ(half_block_cell(p, 4, 0), U'\u2584');
  EXPECT_EQ(half_block_cell(p, 5, 0), U'\u2588');
  EXPECT_EQ(half_block_cell(p, 6, 0), U' ');
  EXPECT_EQ(half_block_cell(p, 3, 1), U' ');
}

TEST(RenderFramed, BrailleFrameHoldsCaptionAndPanel) {
  const Picture p = with_pixels({{0, 0}});
  const auto lines = lines_of(render_framed(p, TermGlyphs::kBraille, "pass 1 title 2.1 s"));
  // 64 rows of pixels at 4 to a cell give 16 lines, and the two edges make 18.
  ASSERT_EQ(lines.size(), 18u);
  // rfind with position 0 asks whether the line starts with the text; the fill after the caption
  // is covered by the column count below.
  EXPECT_EQ(lines[0].rfind("\u250C\u2500 pass 1 title 2.1 s \u2500", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("\u2502\u2801\u2800", 0), 0u) << lines[1];
  EXPECT_EQ(
      lines[17], "\u2514" + [] {
        // The line character takes three bytes in UTF-8, so std::string(64, c) cannot repeat it.
        std::string s;
        for (int i = 0; i < 64; ++i) s += "\u2500";
        return s;
      }() + "\u2518");
  // Every line is 66 columns: two edges and 64 cells.
  for (const auto& l : lines) {
    int columns = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted: the edge E2 94 82
    // adds one column, not three.
    for (unsigned char c : l) columns += (c & 0xC0) != 0x80;
    EXPECT_EQ(columns, 66) << l;
  }
}

TEST(RenderFramed, HalfBlockFrameIs130Wide) {
  const auto lines = lines_of(render_framed(Picture{}, TermGlyphs::kHalfBlock, "x"));
  // Two pixel rows to a cell give 32 lines, and the two edges make 34.
  ASSERT_EQ(lines.size(), 34u);
  // Blank cells are ASCII spaces: 1 byte; edges are 3 bytes.
  EXPECT_EQ(lines[1], "\u2502" + std::string(128, ' ') + "\u2502");
}

// The size and the pixels mean something just when ok is true; it stays false if either step of
// the reading fails.
struct ReadPng {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  bool ok = false;
};

// libpng's simplified reader needs a zeroed image with its version set before the first call. The
// format must be chosen before PNG_IMAGE_SIZE, which works out the buffer from it: three bytes per
// pixel, with no padding between rows.
ReadPng read_png(const std::string& path) {
  ReadPng r;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return r;
  image.format = PNG_FORMAT_RGB;
  r.width = static_cast<int>(image.width);
  r.height = static_cast<int>(image.height);
  r.rgb.resize(PNG_IMAGE_SIZE(image));
  r.ok = png_image_finish_read(&image, nullptr, r.rgb.data(), 0, nullptr) != 0;
  return r;
}

// TearDown also runs after a failed ASSERT, so the next test starts without a file at path_. The
// test of refused keywords depends on that when it checks that none was made.
class PngFile : public ::testing::Test {
 protected:
  std::string path_ = (std::filesystem::temp_directory_path() /
                       ("larkspur_render_" + std::to_string(::getpid()) + ".png"))
                          .string();
  void TearDown() override { std::remove(path_.c_str()); }
};

TEST_F(PngFile, ScaledPixelsWithGapOnDarkGlass) {
  Picture p = with_pixels({{10, 20}});
  p.px[static_cast<std::size_t>(20 * 128 + 12)] = 40;  // a dim pixel two to the right
  const board::Status written = write_png(p, path_, PngStyle{4, 8});
  ASSERT_TRUE(written.ok()) << written.error();
  const ReadPng img = read_png(path_);
  ASSERT_TRUE(img.ok);
  // Four image pixels to a panel pixel and a border of 8 on both sides: 528 by 272.
  EXPECT_EQ(img.width, 128 * 4 + 16);
  EXPECT_EQ(img.height, 64 * 4 + 16);
  auto at = [&](int x, int y) {
    const std::size_t i = (static_cast<std::size_t>(y) * img.width + x) * 3;
    return std::array<int, 3>{img.rgb[i], img.rgb[i + 1], img.rgb[i + 2]};
  };
  // Panel pixel (10, 20) covers image pixels 48..51 x 88..91; the last
  // column and row of that square are the gap.
  const auto lit = at(8 + 40 + 1, 8 + 80 + 1);
  // Bounds rather than exact colours, so the shades may be tuned as long as lit, dim and dark
  // remain apart.
  EXPECT_GT(lit[1], 150);
  EXPECT_GT(lit[2], lit[0]);  // bluish white
  const auto gap = at(8 + 40 + 3, 8 + 80 + 1);
  const auto glass = at(8 + 44 + 1, 8 + 80 + 1);  // panel pixel (11, 20), dark
  const auto border = at(0, 0);
  for (const auto& dark : {gap, glass, border}) {
    for (int c : dark) EXPECT_LT(c, 30);
  }
  const auto dim = at(8 + 48 + 1, 8 + 80 + 1);
  EXPECT_GT(dim[2], glass[2] + 20);  // visible
  EXPECT_LT(dim[2], lit[2]);         // but dimmer than full brightness
}

// The tEXt chunks of a PNG file, keyword -> text, read byte by byte.
std::vector<std::pair<std::string, std::string>> text_chunks(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  const std::string d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::pair<std::string, std::string>> chunks;
  // Chunks start after the 8 bytes of the PNG signature. Each has 4 bytes of length, 4 of type,
  // the data and 4 of checksum, so the next one is 12 + length further on.
  for (std::size_t at = 8; at + 12 <= d.size();) {
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < 4; ++i)
      length = length << 8 | static_cast<unsigned char>(d[at + i]);
    if (d.compare(at + 4, 4, "tEXt") == 0) {
      // A tEXt chunk holds the keyword, a NUL and then the text, which may be empty as it is for
      // "Input" below.
      const std::string data = d.substr(at + 8, length);
      const std::size_t nul = data.find('\0');
      chunks.emplace_back(data.substr(0, nul), data.substr(nul + 1));
    }
    at += 12 + length;
  }
  return chunks;
}

TEST_F(PngFile, TextChunksAsGiven) {
  const board::Status written =
      write_png(Picture{}, path_, PngStyle{1, 0},
                {{"Pass", "3"}, {"Virtual time", "6.254181 s"}, {"Input", ""}});
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(text_chunks(path_), (std::vector<std::pair<std::string, std::string>>{
                                    {"Pass", "3"}, {"Virtual time", "6.254181 s"}, {"Input", ""}}));
  EXPECT_TRUE(read_png(path_).ok);
}

// Keywords PNG does not allow are refused before anything is written
// (libpng would only warn and leave the chunk out).
TEST_F(PngFile, KeywordsPngDoesNotAllowAreRefused) {
  for (const PngText& bad :
       {PngText{"", "x"}, PngText{std::string(80, 'k'), "x"}, PngText{" Pass", "x"},
        PngText{"Pass ", "x"}, PngText{"Virtual  time", "x"}, PngText{"Tab\tkey", "x"},
        PngText{"Pass", std::string("a\0b", 3)}}) {
    // The bad entry comes after a good one, so looking at the first alone, or writing while
    // checking, would fail here.
    const board::Status refused = write_png(Picture{}, path_, PngStyle{}, {{"Good", "y"}, bad});
    EXPECT_FALSE(refused.ok()) << bad.keyword;
    EXPECT_NE(refused.error().find("is not a PNG text keyword"), std::string::npos)
        << refused.error();
    EXPECT_FALSE(std::filesystem::exists(path_)) << bad.keyword;
  }
  // 79 bytes is the longest keyword PNG allows, the other side of the 80 refused above.
  const board::Status longest =
      write_png(Picture{}, path_, PngStyle{}, {{std::string(79, 'k'), "x"}});
  EXPECT_TRUE(longest.ok()) << longest.error();
}

TEST_F(PngFile, UnwritableDirectoryIsAnError) {
  const board::Status refused = write_png(Picture{}, "/nonexistent-dir/x.png", PngStyle{});
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("/nonexistent-dir/x.png"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace outputs
