// Images in Intel HEX and raw binary: every record checked, every byte
// placed where the file says, anything else refused with its line.
#include "board/core/image_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "board/core/board.h"

namespace {

constexpr board::MemoryRegion kRegions[] = {{"flash", board::kFlashBase, board::kFlashSize},
                                            {"RAM", board::kRamBase, board::kRamSize}};

// Checksums worked by hand: the two's complement of the sum of the bytes.
// 02 00 00 04 08 00 sum 0x0E -> F2; 04 00 00 00 01 02 03 04 sum 0x0E -> F2;
// 02 00 04 00 AA BB sum 0x16B -> 95; 04 00 00 05 08 00 01 31 sum 0x43 -> BD.
const std::string kUpper = ":020000040800F2\n";
const std::string kFour = ":0400000001020304F2\n";
const std::string kEnd = ":00000001FF\n";

TEST(IntelHex, RecordsLandWhereTheySay) {
  const std::string text =
      kUpper + kFour + ":02000400AABB95\r\n" + ":0400000508000131BD\n" + "\n" + kEnd;
  const board::Result<board::ElfImage> img = board::parse_ihex(text, "in.hex", kRegions);
  ASSERT_TRUE(img.ok()) << img.error();
  ASSERT_EQ(img->segments.size(), 1u);  // the second record follows the first: one segment
  EXPECT_EQ(img->segments[0].load_address, 0x08000000u);
  EXPECT_EQ(img->segments[0].bytes, (std::vector<std::uint8_t>{1, 2, 3, 4, 0xAA, 0xBB}));
  EXPECT_EQ(img->entry, 0x08000131u);
  EXPECT_TRUE(img->symbols.empty());
}

TEST(IntelHex, ABrokenFileIsRefusedWithItsLine) {
  struct Bad {
    std::string text, error;
  };
  const Bad cases[] = {
      {kUpper + ":0400000001020304F3\n" + kEnd, "in.hex:2: checksum mismatch"},
      {kUpper + kFour, "in.hex: no end-of-file record: the file is cut short"},
      {kUpper + kFour + kEnd + kFour, "in.hex:4: a record after the end-of-file record"},
      {kUpper + "0400000001020304F2\n" + kEnd, "in.hex:2: not an Intel HEX record (no ':')"},
      {kUpper + ":0400000001020304F\n" + kEnd, "in.hex:2: a record of an odd or short length"},
      {kUpper + ":0400000001020Z04F2\n" + kEnd, "in.hex:2: not hexadecimal"},
      {kUpper + ":0500000001020304F1\n" + kEnd,
       "in.hex:2: the record says 5 data bytes and holds 4"},
      // No upper address: the bytes would go to 0, which holds neither.
      {kFour + kEnd,
       "in.hex:1: 4 bytes at 0x00000000, outside flash (0x08000000-0x0803FFFF) "
       "and RAM (0x20000000-0x2000BFFF)"},
      {kUpper + ":00000006FA\n" + kEnd, "in.hex:2: record type 6 is not one of Intel HEX's (0-5)"},
      {kEnd, "in.hex: no data records"},
  };
  for (const Bad& b : cases) {
    const board::Result<board::ElfImage> img = board::parse_ihex(b.text, "in.hex", kRegions);
    EXPECT_FALSE(img.ok()) << b.text;
    EXPECT_EQ(img.error(), b.error) << b.text;
  }
}

// A record with its checksum: the two's complement of the sum of its bytes.
std::string rec(std::uint8_t type, std::uint16_t offset, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> b = {static_cast<std::uint8_t>(data.size()),
                                 static_cast<std::uint8_t>(offset >> 8),
                                 static_cast<std::uint8_t>(offset), type};
  b.insert(b.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (const std::uint8_t v : b) sum += v;
  b.push_back(static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
  std::string line = ":";
  for (const std::uint8_t v : b) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    line += kDigits[v >> 4];
    line += kDigits[v & 0xF];
  }
  return line + "\n";
}
std::string data(std::uint16_t offset, std::uint8_t count, std::uint8_t first = 0x10) {
  std::vector<std::uint8_t> bytes;
  for (std::uint8_t i = 0; i < count; ++i) bytes.push_back(static_cast<std::uint8_t>(first + i));
  return rec(0x00, offset, bytes);
}
std::string upper(std::uint16_t block) {
  return rec(0x04, 0, {static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)});
}
std::string segment(std::uint16_t paragraph) {
  return rec(0x02, 0,
             {static_cast<std::uint8_t>(paragraph >> 8), static_cast<std::uint8_t>(paragraph)});
}

// Every byte the image gives, by its address.
std::map<std::uint32_t, std::uint8_t> bytes_of(const board::ElfImage& img) {
  std::map<std::uint32_t, std::uint8_t> out;
  for (const board::ElfSegment& s : img.segments) {
    for (std::size_t i = 0; i < s.bytes.size(); ++i) {
      out[s.load_address + static_cast<std::uint32_t>(i)] = s.bytes[i];
    }
  }
  return out;
}

// Two records for one byte would leave the image to the later one: refused,
// naming both lines. Records that only touch are one image. (Low memory is
// a region here, for the 02 segment records that reach only the first MiB.)
TEST(IntelHex, AByteGivenTwiceIsRefusedWithBothLines) {
  constexpr board::MemoryRegion kLowToo[] = {{"low", 0, 0x20000},
                                             {"flash", board::kFlashBase, board::kFlashSize}};
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // "" when accepted
  };
  const Case cases[] = {
      {"the same record twice", upper(0x0800) + data(0x10, 4) + data(0x10, 4) + kEnd,
       "in.hex:3: bytes at 0x08000010-0x08000013 were already given at line 2"},
      {"the tail of an earlier one", upper(0x0800) + data(0x10, 4) + data(0x12, 4) + kEnd,
       "in.hex:3: bytes at 0x08000012-0x08000013 were already given at line 2"},
      {"the head of a later-addressed one", upper(0x0800) + data(0x10, 4) + data(0x0E, 4) + kEnd,
       "in.hex:3: bytes at 0x08000010-0x08000011 were already given at line 2"},
      {"one byte", upper(0x0800) + data(0x10, 4) + data(0x13, 1) + kEnd,
       "in.hex:3: the byte at 0x08000013 was already given at line 2"},
      {"over two earlier ones, the first named",
       upper(0x0800) + data(0x14, 2) + data(0x10, 2) + "\n" + data(0x0E, 10) + kEnd,
       "in.hex:5: bytes at 0x08000010-0x08000011 were already given at line 3"},
      {"back under the same 04 base",
       upper(0x0800) + data(0x10, 4) + upper(0x0801) + data(0x10, 4) + upper(0x0800) +
           data(0x12, 2) + kEnd,
       "in.hex:6: bytes at 0x08000012-0x08000013 were already given at line 2"},
      {"the same address by two 02 segments",
       data(0x20, 4) + segment(0x0001) + data(0x10, 4) + kEnd,
       "in.hex:3: bytes at 0x00000020-0x00000023 were already given at line 1"},
      {"an 02 segment over an 04 block",
       upper(0x0001) + data(0x0000, 4) + segment(0x1000) + data(0x0002, 2) + kEnd,
       "in.hex:4: bytes at 0x00010002-0x00010003 were already given at line 2"},
      {"touching records", upper(0x0800) + data(0x10, 4) + data(0x14, 4) + data(0x0C, 4) + kEnd,
       ""},
      {"touching across a 64 KiB block",
       upper(0x0800) + data(0xFFFC, 4) + upper(0x0801) + data(0x0000, 4) + kEnd, ""},
  };
  for (const Case& c : cases) {
    const board::Result<board::ElfImage> img = board::parse_ihex(c.text, "in.hex", kLowToo);
    if (c.error.empty()) {
      EXPECT_TRUE(img.ok()) << c.name << ": " << img.error();
    } else {
      ASSERT_FALSE(img.ok()) << c.name;
      EXPECT_EQ(img.error(), c.error) << c.name;
    }
  }
  // The touching records are the bytes they say, each once.
  const board::Result<board::ElfImage> touching = board::parse_ihex(
      upper(0x0800) + data(0x10, 4, 0xA0) + data(0x14, 4, 0xB0) + data(0x0C, 4, 0xC0) + kEnd,
      "in.hex", kLowToo);
  ASSERT_TRUE(touching.ok()) << touching.error();
  const std::map<std::uint32_t, std::uint8_t> want = {
      {0x0800000C, 0xC0}, {0x0800000D, 0xC1}, {0x0800000E, 0xC2}, {0x0800000F, 0xC3},
      {0x08000010, 0xA0}, {0x08000011, 0xA1}, {0x08000012, 0xA2}, {0x08000013, 0xA3},
      {0x08000014, 0xB0}, {0x08000015, 0xB1}, {0x08000016, 0xB2}, {0x08000017, 0xB3}};
  EXPECT_EQ(bytes_of(*touching), want);
}

// Lines end in LF, CRLF or a lone CR, or any mix: the same bytes, and an
// error names the same line (blank lines counted).
TEST(IntelHex, EveryLineEndReadsTheSame) {
  const std::vector<std::string> lines = {":020000040800F2", ":0400000001020304F2", "",
                                          ":02000400AABB95", ":00000001FF"};
  const auto joined = [&](const std::vector<std::string>& ends) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += lines[i] + ends[i % ends.size()];
    return text;
  };
  const board::Result<board::ElfImage> lf = board::parse_ihex(joined({"\n"}), "in.hex", kRegions);
  ASSERT_TRUE(lf.ok()) << lf.error();
  const std::map<std::uint32_t, std::uint8_t> want = {{0x08000000, 1},    {0x08000001, 2},
                                                      {0x08000002, 3},    {0x08000003, 4},
                                                      {0x08000004, 0xAA}, {0x08000005, 0xBB}};
  EXPECT_EQ(bytes_of(*lf), want);
  const std::vector<std::vector<std::string>> ends = {
      {"\n"}, {"\r\n"}, {"\r"}, {"\r", "\n", "\r\n"}, {"\r\n", "\r", "\r", "\n"}};
  for (const std::vector<std::string>& e : ends) {
    const std::string text = joined(e);
    const board::Result<board::ElfImage> img = board::parse_ihex(text, "in.hex", kRegions);
    ASSERT_TRUE(img.ok()) << ::testing::PrintToString(text) << ": " << img.error();
    EXPECT_EQ(bytes_of(*img), want) << ::testing::PrintToString(text);
    // The same file with a wrong checksum on its fourth line.
    std::string bad = text;
    bad.replace(bad.find("AABB95"), 6, "AABB96");
    EXPECT_EQ(board::parse_ihex(bad, "in.hex", kRegions).error(), "in.hex:4: checksum mismatch")
        << ::testing::PrintToString(text);
  }
}

TEST(RawBinary, GoesWhereItIsToldOrIsRefused) {
  const std::vector<std::uint8_t> bytes = {0x00, 0xC0, 0x00, 0x20};
  const board::Result<board::ElfImage> at_flash =
      board::raw_binary(bytes, "f.bin", board::kFlashBase, kRegions);
  ASSERT_TRUE(at_flash.ok()) << at_flash.error();
  EXPECT_EQ(at_flash->segments[0].load_address, board::kFlashBase);
  EXPECT_EQ(at_flash->segments[0].bytes, bytes);
  // The last bytes of flash, and one past them.
  EXPECT_TRUE(board::raw_binary(bytes, "f.bin", 0x0803FFFC, kRegions).ok());
  EXPECT_EQ(board::raw_binary(bytes, "f.bin", 0x0803FFFD, kRegions).error(),
            "f.bin: 4 bytes at 0x0803FFFD, outside flash (0x08000000-0x0803FFFF) and RAM "
            "(0x20000000-0x2000BFFF)");
  EXPECT_EQ(board::raw_binary({}, "f.bin", board::kFlashBase, kRegions).error(),
            "f.bin: empty file, no image");
}

// A file is read by its form: HEX by its name or its first ':', binary by
// its name or a load address; a load address for a HEX file is refused, and
// a file of no known form says so.
TEST(ReadImage, ByItsForm) {
  const std::string dir = ::testing::TempDir();
  const auto file = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir + name, std::ios::binary) << text;
    return dir + name;
  };
  const std::string hex = file("forms.hex", kUpper + kFour + kEnd);
  const std::string colon = file("forms.txt", kUpper + kFour + kEnd);
  const std::string bin = file("forms.bin", std::string("\x01\x02\x03\x04", 4));
  const std::string other = file("forms.dat", "garbage");
  for (const std::string& path : {hex, colon, bin}) {
    const board::Result<board::ElfImage> img = board::read_image(path, {}, kRegions);
    ASSERT_TRUE(img.ok()) << path << ": " << img.error();
    EXPECT_EQ(img->segments.at(0).bytes, (std::vector<std::uint8_t>{1, 2, 3, 4})) << path;
    EXPECT_EQ(img->segments.at(0).load_address, board::kFlashBase) << path;
  }
  const board::Result<board::ElfImage> in_ram = board::read_image(other, board::kRamBase, kRegions);
  ASSERT_TRUE(in_ram.ok()) << in_ram.error();
  EXPECT_EQ(in_ram->segments.at(0).load_address, board::kRamBase);
  EXPECT_EQ(board::read_image(hex, board::kFlashBase, kRegions).error(),
            "a load address is for a raw binary: " + hex + " is Intel HEX");
  const std::string refused = board::read_image(other, {}, kRegions).error();
  EXPECT_NE(refused.find("nor Intel HEX, nor a raw binary"), std::string::npos) << refused;
  for (const std::string& path : {hex, colon, bin, other}) std::remove(path.c_str());
}

}  // namespace
