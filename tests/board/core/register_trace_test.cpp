// The register trace's lines: names, values and fields from a small map, and
// a polling loop told in one line.
#include "board/core/register_trace.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <sstream>
#include <string>

namespace {

using board::Access;
using board::Field;
using board::Register;
using board::RegisterTrace;

constexpr Field kCrFields[] = {
    {.name = "EN", .bit = 0},
    {.name = "MODE", .bit = 1, .width = 3},
    {.name = "GO", .bit = 4, .access = Access::kActOnOne},
    {.name = "ADDR", .bit = 8, .width = 16},
};
constexpr Field kSrFields[] = {
    {.name = "RDY", .bit = 0, .access = Access::kReadOnly},
    {.name = "ERR", .bit = 1, .access = Access::kClearOnZero},
};
constexpr Field kDrFields[] = {{.name = "DATA", .bit = 0, .width = 16}};

constexpr std::array<Register, 3> kRegisters = {{
    {.name = "CR", .offset = 0x00, .fields = kCrFields},
    {.name = "SR", .offset = 0x04, .fields = kSrFields},
    {.name = "DR", .offset = 0x08, .fields = kDrFields},
}};

// Only its name and its map count here: the trace is given the values.
class Model final : public board::Peripheral {
 public:
  std::string_view name() const override { return "DEV"; }
  RegisterBlock register_block() const override { return {0x100, kRegisters}; }
  void reset() override {}
  std::uint32_t read(std::uint32_t, unsigned) override { return 0; }
  void write(std::uint32_t, std::uint32_t, unsigned) override {}
};

class RegisterTraceTest : public ::testing::Test {
 protected:
  RegisterTraceTest() { trace.add(model); }

  RegisterTrace::Access at(std::uint64_t us, std::uint32_t offset, std::uint32_t value,
                           unsigned size = 4) {
    return {us * 1'000'000, RegisterTrace::Origin::kCpu, 0x0800'0100, &model, offset, size, value};
  }
  std::string take() {
    std::string s = out.str();
    out.str("");
    return s;
  }

  Model model;
  std::ostringstream out;
  RegisterTrace trace{out};
};

TEST(RegisterText, FieldsAreNamedWithTheirValues) {
  const Register& cr = kRegisters[0];
  EXPECT_EQ(board::field_text(kCrFields[1], 0b1010), "MODE=5");  // decimal below 8 bits
  EXPECT_EQ(board::field_text(kCrFields[3], 0x00AB'CD00), "ADDR=0xABCD");
  // Low bits first; only the fields the mask touches.
  EXPECT_EQ(board::fields_text(cr, 0x0000'1213, 0xFFFF'FFFF), "EN=1 MODE=1 GO=1 ADDR=0x12");
  EXPECT_EQ(board::fields_text(cr, 0x0000'1213, 0x0000'0100), "ADDR=0x12");
  EXPECT_EQ(board::fields_text(cr, 0x0000'1213, 0x8000'0000), "");  // reserved: no field
}

TEST_F(RegisterTraceTest, AWriteShowsTheFieldsItChanged) {
  const struct {
    const char* what;
    std::uint32_t before, value, after;
    const char* line;
  } cases[] = {
      {"from reset", 0x0, 0x0000'0307, 0x0000'0307,
       "0.000010000 s pc=0x08000100 DEV.CR <- 0x00000307 EN=1 MODE=3 ADDR=0x3\n"},
      {"one field of several", 0x0000'0307, 0x0000'0306, 0x0000'0306,
       "0.000010000 s pc=0x08000100 DEV.CR <- 0x00000306 EN=0\n"},
      {"a start bit shows what was written, though it reads back 0", 0x1, 0x11, 0x1,
       "0.000010000 s pc=0x08000100 DEV.CR <- 0x00000011 GO=1\n"},
      {"the same again: nothing changed", 0x1, 0x1, 0x1,
       "0.000010000 s pc=0x08000100 DEV.CR <- 0x00000001\n"},
  };
  for (const auto& c : cases) {
    trace.write(at(10, 0x100, c.value), c.before, c.after);
    EXPECT_EQ(take(), c.line) << c.what;
  }
}

TEST_F(RegisterTraceTest, AReadShowsWhatChangedSinceTheTraceLastShowedTheRegister) {
  trace.read(at(1, 0x104, 0x0), false);
  EXPECT_EQ(take(), "0.000001000 s pc=0x08000100 DEV.SR -> 0x00000000\n");  // as at reset
  trace.read(at(2, 0x104, 0x3), false);
  EXPECT_EQ(take(), "0.000002000 s pc=0x08000100 DEV.SR -> 0x00000003 RDY=1 ERR=1\n");
  // A byte of CR: named with its lane, the value as wide as the access.
  trace.read(at(3, 0x101, 0x12, 1), false);
  EXPECT_EQ(take(), "0.000003000 s pc=0x08000100 DEV.CR+1 -> 0x12 ADDR=0x12\n");
  // A register of one field is all in its value; the DMA's access has no pc.
  RegisterTrace::Access dma = at(4, 0x108, 0xBEEF, 2);
  dma.origin = RegisterTrace::Origin::kDma;
  trace.read(dma, false);
  EXPECT_EQ(take(), "0.000004000 s dma DEV.DR -> 0xBEEF\n");
}

// What a write showed counts as shown: the read after it tells only what
// changed since (a start bit reads back 0, the write showed it as written).
TEST_F(RegisterTraceTest, AReadAfterAWriteShowsOnlyWhatChangedSinceTheWrite) {
  trace.write(at(1, 0x100, 0x0000'0307), 0x0, 0x0000'0307);
  trace.read(at(2, 0x100, 0x0000'0307), false);
  trace.write(at(3, 0x100, 0x0000'0317), 0x0000'0307, 0x0000'0307);  // GO, reads back 0
  trace.read(at(4, 0x100, 0x0000'0307), false);
  trace.read(at(5, 0x100, 0x0000'0306), false);  // EN cleared by the model
  trace.write(at(6, 0x104, 0x0), 0x3, 0x1);      // ERR cleared by writing 0
  trace.read(at(7, 0x104, 0x1), false);
  EXPECT_EQ(take(),
            "0.000001000 s pc=0x08000100 DEV.CR <- 0x00000307 EN=1 MODE=3 ADDR=0x3\n"
            "0.000002000 s pc=0x08000100 DEV.CR -> 0x00000307\n"
            "0.000003000 s pc=0x08000100 DEV.CR <- 0x00000317 GO=1\n"
            "0.000004000 s pc=0x08000100 DEV.CR -> 0x00000307\n"
            "0.000005000 s pc=0x08000100 DEV.CR -> 0x00000306 EN=0\n"
            "0.000006000 s pc=0x08000100 DEV.SR <- 0x00000000 ERR=0\n"
            "0.000007000 s pc=0x08000100 DEV.SR -> 0x00000001\n");
}

TEST_F(RegisterTraceTest, APollingLoopIsOneLineWithItsReadsAndTheIterationsSkipped) {
  trace.read(at(1, 0x104, 0x0), false);
  trace.read(at(2, 0x104, 0x0), true);
  trace.read(at(3, 0x104, 0x0), true);
  trace.skipped(&model, 0x104, 3'000'000, 900'000'000, 0x0800'0100, 5000);
  EXPECT_EQ(take(), "0.000001000 s pc=0x08000100 DEV.SR -> 0x00000000\n");  // held back
  trace.read(at(900, 0x104, 0x1), false);                                   // the loop sees RDY
  EXPECT_EQ(take(),
            "0.000002000 s pc=0x08000100 polling DEV.SR: 2 reads as before, 5000 loop iterations "
            "fast-forwarded, until 0.000900000 s\n"
            "0.000900000 s pc=0x08000100 DEV.SR -> 0x00000001 RDY=1\n");
  // A loop still held when the run ends is told by flush().
  trace.read(at(901, 0x104, 0x1), true);
  trace.flush();
  EXPECT_EQ(take(),
            "0.000901000 s pc=0x08000100 polling DEV.SR: 1 read as before, until 0.000901000 s\n");
  trace.flush();
  EXPECT_EQ(take(), "");
}

TEST_F(RegisterTraceTest, OtherModelsAndOffsetsWithoutARegister) {
  Model other;
  trace.write({0, RegisterTrace::Origin::kCpu, 0, &other, 0x100, 4, 1}, 0, 1);
  EXPECT_EQ(take(), "");  // not traced
  trace.read(at(5, 0x10C, 0x0), false);
  EXPECT_EQ(take(), "0.000005000 s pc=0x08000100 DEV.0x10C -> 0x00000000\n");
}

}  // namespace
