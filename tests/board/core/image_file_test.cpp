// Images in Intel HEX and raw binary: every record checked, every byte
// placed where the file says, anything else refused with its line.
#include "board/core/image_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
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
