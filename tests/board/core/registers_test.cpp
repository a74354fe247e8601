// The register-map helper every model decodes its bus accesses with.
#include "board/core/registers.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

using board::Register;
using board::RegisterMap;

using board::Access;
using board::Field;

// Each register declared by its fields; the write rules follow from them.
constexpr Field kCrFields[] = {{.name = "EN", .bit = 4, .width = 2, .reset = 3}};
// Flags cleared by writing 0.
constexpr Field kSrFields[] = {{.name = "F", .bit = 0, .width = 5, .access = Access::kClearOnZero}};
// Flags cleared by writing 1.
constexpr Field kIcrFields[] = {{.name = "C", .bit = 0, .width = 8, .access = Access::kClearOnOne}};
// The only field covers all 32 bits and cannot be read, so the register as a whole reads as zero.
constexpr Field kKeyFields[] = {
    {.name = "KEY", .bit = 0, .width = 32, .access = Access::kWriteOnly}};
// Flags (read-only) in byte 0, enables in byte 1, clears (write 1) in byte 2.
constexpr Field kIrFields[] = {
    {.name = "FLAGS", .bit = 0, .width = 8, .access = Access::kReadOnly},
    {.name = "ENABLES", .bit = 8, .width = 8},
    {.name = "CLEARS", .bit = 16, .width = 8, .access = Access::kClearOnOne}};

// The tests pick registers by position (0 CR, 1 SR, 3 KEY, 4 IR), so a new one inserted before the
// end would shift them. The map ends at 0x14, which the decoding test relies on as its first
// unknown offset.
constexpr RegisterMap<5> kMap = std::array<Register, 5>{{
    {.name = "CR", .offset = 0x00, .fields = kCrFields},
    {.name = "SR", .offset = 0x04, .fields = kSrFields},
    {.name = "ICR", .offset = 0x08, .fields = kIcrFields},
    {.name = "KEY", .offset = 0x0C, .sizes = board::kWords, .fields = kKeyFields},
    {.name = "IR", .offset = 0x10, .fields = kIrFields},
}};

TEST(Registers, MasksResetAndReservedBitsFollowFromTheFields) {
  const Register& cr = kMap.registers()[0];
  // Reset value 3 placed at bit 4 gives 0x30; the reserved bits are those no field covers, here
  // all but bits 4 and 5.
  EXPECT_EQ(board::reset_value(cr), 0x30u);
  EXPECT_EQ(board::reserved_bits(cr), 0xFFFF'FFCFu);
  const Register& ir = kMap.registers()[4];
  EXPECT_EQ(board::read_only_bits(ir), 0xFFu);
  EXPECT_EQ(board::acts_on_one_bits(ir), 0xFF'0000u);
  EXPECT_EQ(board::clear_on_zero_bits(kMap.registers()[1]), 0x1Fu);
  // KEY has nothing but a write-only field, while IR still has flags and enables to read.
  EXPECT_TRUE(board::reads_as_zero(kMap.registers()[3]));
  EXPECT_FALSE(board::reads_as_zero(ir));
  // A field is read, placed and replaced in its own bits only.
  const Field& en = kCrFields[0];
  // Bit 4 is clear and bit 5 set, so the two-bit field holds binary 10.
  EXPECT_EQ(en.get(0xFFFF'FFEFu), 2u);
  // 7 needs three bits: the top one is dropped and 3 << 4 remains, so bit 6 is untouched.
  EXPECT_EQ(en.place(7), 0x30u);
  EXPECT_EQ(en.with(0xFFFF'FFFFu, 1), 0xFFFF'FFDFu);
}

TEST(Registers, OverlappingOrOversizedFieldsAreRefused) {
  // A takes bits 0 to 3 and B bits 3 and 4, so both claim bit 3.
  constexpr Field kOverlap[] = {{.name = "A", .bit = 0, .width = 4},
                                {.name = "B", .bit = 3, .width = 2}};
  // Four bits from bit 30 would run to bit 33.
  constexpr Field kPast31[] = {{.name = "A", .bit = 30, .width = 4}};
  // Two bits hold at most 3.
  constexpr Field kResetTooWide[] = {{.name = "A", .bit = 0, .width = 2, .reset = 4}};
  // Adjacent fields are fine: A ends at bit 3 and B starts at bit 4.
  constexpr Field kFine[] = {{.name = "A", .bit = 0, .width = 4}, {.name = "B", .bit = 4}};
  EXPECT_FALSE(board::fields_well_formed({.name = "R", .fields = kOverlap}));
  EXPECT_FALSE(board::fields_well_formed({.name = "R", .fields = kPast31}));
  EXPECT_FALSE(board::fields_well_formed({.name = "R", .fields = kResetTooWide}));
  EXPECT_TRUE(board::fields_well_formed({.name = "R", .fields = kFine}));
}

// merge_write widens a narrow write to a full word, filling the lanes left out according to each
// field's access: the current value for ordinary fields, ones for clear-on-zero, zeros for
// clear-on-one, read-only and write-only.
TEST(Registers, ANarrowWriteChangesNothingInTheLanesItLeavesOut) {
  struct Case {
    const char* what;
    // reg finds the register in the map; offset is the byte lane within that register, not an
    // offset into the map.
    std::uint32_t reg, current, offset;
    unsigned size;
    std::uint32_t value, expected;
  };
  const Case cases[] = {
      {"a word is taken whole", 0x00, 0x1122'3344, 0x00, 4, 0xDEAD'BEEF, 0xDEAD'BEEF},
      {"byte 1 of an ordinary register", 0x00, 0x1122'3344, 0x01, 1, 0xAB, 0x1122'AB44},
      {"upper half-word", 0x00, 0x1122'3344, 0x02, 2, 0xBEEF, 0xBEEF'3344},
      // rc_w0 flags in the left-out byte are written 1: none is cleared.
      {"rc_w0 flags left out", 0x04, 0x0000'0002, 0x01, 1, 0x00, 0x0000'001F},
      // w1c flags in the left-out lanes are written 0: none is cleared.
      {"w1c flags left out", 0x08, 0x0000'00FF, 0x02, 2, 0x0001, 0x0001'0000},
      {"write-only: left-out lanes 0", 0x0C, 0xFFFF'FFFF, 0x00, 1, 0x5A, 0x0000'005A},
      // A clear written to byte 2: the enables stay, the flags are not written.
      {"read-only flags and clears left out", 0x10, 0x0000'1F18, 0x02, 1, 0x08, 0x0008'1F00},
  };
  for (const Case& c : cases) {
    const Register* r = board::find_register(kMap, c.reg);
    // Ends the test here, since the next line dereferences r.
    ASSERT_NE(r, nullptr) << c.what;
    EXPECT_EQ(board::merge_write(*r, c.current, c.offset, c.size, c.value), c.expected) << c.what;
  }
}

TEST(Registers, AReadReturnsTheLanesAskedFor) {
  EXPECT_EQ(board::read_lanes(0x1122'3344, 0x00, 4), 0x1122'3344u);
  // The selected lanes are shifted down to bit 0, and lane 0 is the least significant byte: byte 1
  // of 0x11223344 is 0x33.
  EXPECT_EQ(board::read_lanes(0x1122'3344, 0x01, 1), 0x33u);
  EXPECT_EQ(board::read_lanes(0x1122'3344, 0x02, 2), 0x1122u);
  EXPECT_EQ(board::read_lanes(0x1122'3344, 0x03, 1), 0x11u);
}

TEST(Registers, DecodingReportsUnknownOffsetsAndSizesTheRegisterDoesNotTake) {
  struct Case {
    const char* what;
    std::uint32_t offset;
    unsigned size;
    bool write;
    const char* reg;      // the register reached, or nullptr
    const char* message;  // the guest error, or nullptr
  };
  // Offsets here count from the start of the map, so 0x05 is byte 1 of SR and 0x0E the upper half
  // of KEY. An unknown offset is reported as given: 0x16 is not rounded down to 0x14.
  const Case cases[] = {
      {"word read", 0x04, 4, false, "SR", nullptr},
      {"byte read of a register that takes any size", 0x05, 1, false, "SR", nullptr},
      {"unknown offset read", 0x14, 4, false, nullptr, "read of unknown offset 0x14"},
      {"unknown offset write", 0x16, 2, true, nullptr, "write of 0x7 to unknown offset 0x16"},
      {"narrow read of a word register: reported, still read", 0x0C, 1, false, "KEY",
       "1-byte read of KEY: it takes words only"},
      {"narrow write of a word register: reported, dropped", 0x0E, 2, true, nullptr,
       "2-byte write of KEY: it takes words only; ignored"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so the count below covers this one access.
    board::Diagnostics d;
    // The last argument is the value written, which the unknown-offset write message quotes as
    // 0x7.
    const Register* r = board::decode_access(kMap, d, "TEST", c.offset, c.size, c.write, 7);
    if (c.reg == nullptr) {
      EXPECT_EQ(r, nullptr) << c.what;
    } else {
      ASSERT_NE(r, nullptr) << c.what;
      EXPECT_EQ(r->name, c.reg) << c.what;
    }
    if (c.message == nullptr) {
      EXPECT_TRUE(d.all().empty()) << c.what;
    } else {
      // Exactly one report is expected, and it must exist before element 0 is read.
      ASSERT_EQ(d.all().size(), 1u) << c.what;
      EXPECT_EQ(d.all()[0].severity, board::Severity::kGuestError) << c.what;
      EXPECT_EQ(d.all()[0].source, "TEST") << c.what;
      EXPECT_EQ(d.all()[0].text, c.message) << c.what;
    }
  }
}

}  // namespace
