// The NVIC as a model of its own: its registers by name in the register
// trace and in what the board reports, the bits of the part's 60 interrupts,
// and the words the architecture lays out past them (read as 0, writes
// ignored, no error).
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>

#include "board/core/board.h"
#include "board/core/format.h"
#include "board/core/register_trace.h"
#include "board/harness.h"

namespace {

using board::Board;
using board::StopReason;

class NvicModel : public ::testing::Test {
 protected:
  board::Harness h{CORE_TEST_IMAGE};
  Board& b = h.board();

  std::size_t errors() const { return b.diagnostics().count(board::Severity::kGuestError); }
  std::string last() const {
    return b.diagnostics().all().back().source + ": " + b.diagnostics().all().back().text;
  }
  void store(const char* fn, std::uint32_t addr, std::uint32_t value) {
    const std::vector<std::uint32_t> args{addr, value};
    const board::RunResult r =
        b.call_function(h.address(fn), args, board::RunLimits::seconds(0.001));
    ASSERT_EQ(r.reason, StopReason::kReturned) << r.message;
  }
};

TEST_F(NvicModel, IsAModelOfItsOwnBesideTheScb) {
  board::Peripheral* nvic = b.model("NVIC");
  ASSERT_NE(nvic, nullptr);
  bool mapped = false;
  for (const Board::Mapped& m : b.mapped_models()) {
    if (m.model != nvic) continue;
    mapped = true;
    EXPECT_EQ(m.base, 0xE000E100u);           // ISER0
    EXPECT_EQ(m.base + m.size, 0xE000ED00u);  // the system control block's CPUID
  }
  EXPECT_TRUE(mapped);
  // Two words of bits per array for 60 interrupts, 15 words of priorities.
  EXPECT_EQ(nvic->register_block().registers.size(), 5u * 2 + 15);
}

// The core's stores as the trace tells them: the NVIC's registers by name,
// a byte of a priority register with its lane, and no false report from the
// trace's look at the register around the write.
TEST_F(NvicModel, TraceNamesItsRegistersAndAByteWriteIsNoError) {
  ASSERT_NE(b.model("NVIC"), nullptr);
  std::ostringstream out;
  board::RegisterTrace trace(out);
  trace.add(*b.model("NVIC"));
  trace.add(*b.model("SCB"));
  b.set_register_trace(&trace);
  const std::size_t before = errors();
  // IPR7 holds the priorities of interrupts 28-31; its byte 3 is I2C1_EV's
  // (31). Four bits implemented: 0xA5 is kept as 0xA0.
  store("store_byte_to", 0xE000E41F, 0xA5);
  store("store_to", 0xE000E100, 1u << 3);  // ISER0: RTC (3)
  store("store_to", 0xE000E184, 1u << 1);  // ICER1: I2C2_EV (33)
  store("store_to", 0xE000EF00, 37);       // STIR: USART1 (37)
  b.set_register_trace(nullptr);
  trace.flush();
  const std::string text = out.str();
  EXPECT_EQ(errors(), before) << last();
  for (const char* line :
       {" NVIC.IPR7+3 <- 0xA5 I2C1_EV=0xA0\n", " NVIC.ISER0 <- 0x00000008 RTC=1\n",
        " NVIC.ICER1 <- 0x00000002 I2C2_EV=1\n", " SCB.STIR <- 0x00000025\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
  }
  EXPECT_EQ(text.find("SCB.0x"), std::string::npos) << text;
  EXPECT_EQ(text.find("NVIC.0x"), std::string::npos) << text;
  EXPECT_EQ(h.read_u32(0xE000E41C), 0xA0000000u);
  EXPECT_EQ(h.read_u32(0xE000E204), 1u << 5);  // ISPR1: USART1 pending
}

struct Access {
  const char* name;
  std::uint32_t addr;
  unsigned size;
  std::uint32_t write;
  std::uint32_t check;  // the word read back at it after the write
  std::uint32_t reads;
  const char* told;  // the guest error, "" for none
};

void PrintTo(const Access& c, std::ostream* os) {
  *os << c.size << "-byte write of " << board::hex(c.write) << " to " << board::hex(c.addr);
}

class NvicAccesses : public NvicModel, public ::testing::WithParamInterface<Access> {};

TEST_P(NvicAccesses, AsTheArchitectureSays) {
  const Access& c = GetParam();
  const std::size_t before = errors();
  ASSERT_TRUE(b.write_memory(c.addr, &c.write, c.size, Board::Access::kWithSideEffects));
  if (*c.told == '\0') {
    EXPECT_EQ(errors(), before) << last();
  } else {
    ASSERT_EQ(errors(), before + 1);
    EXPECT_EQ(last(), c.told);
  }
  EXPECT_EQ(h.read_u32(c.check), c.reads);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NvicAccesses,
    ::testing::Values(
        // Words past the part's interrupts within the arrays: RAZ/WI.
        Access{"iser1_past_59", 0xE000E104, 4, 0xFFFFFFFF, 0xE000E104, 0x0FFFFFFF, ""},
        Access{"iser2", 0xE000E108, 4, 0xFFFFFFFF, 0xE000E108, 0, ""},
        Access{"icer15", 0xE000E1BC, 4, 0xFFFFFFFF, 0xE000E1BC, 0, ""},
        Access{"ispr7", 0xE000E21C, 4, 0xFFFFFFFF, 0xE000E21C, 0, ""},
        Access{"ipr15", 0xE000E43C, 4, 0xFFFFFFFF, 0xE000E43C, 0, ""},
        Access{"ipr123", 0xE000E5EC, 4, 0xFFFFFFFF, 0xE000E5EC, 0, ""},
        // Priorities: any size, four bits a byte.
        Access{"ipr0_word", 0xE000E400, 4, 0x12345678, 0xE000E400, 0x10305070, ""},
        Access{"ipr14_halfword", 0xE000E43A, 2, 0xFFFF, 0xE000E438, 0xF0F00000, ""},
        // The bit arrays take words only.
        Access{"iser0_byte", 0xE000E100, 1, 0xFF, 0xE000E100, 0,
               "NVIC: 1-byte write of ISER0: it takes words only; ignored"},
        Access{"iabr0", 0xE000E300, 4, 0x1, 0xE000E300, 0,
               "NVIC: write to the read-only IABR0: nothing changes"},
        // Between the arrays: reserved, no register.
        Access{"reserved", 0xE000E140, 4, 0x1, 0xE000E140, 0,
               "NVIC: write of 0x1 to unknown offset 0x40"},
        // STIR pends the interrupt it names; numbers past 59 do nothing.
        Access{"stir", 0xE000EF00, 4, 33, 0xE000E204, 1u << 1, ""},
        Access{"stir_past_59", 0xE000EF00, 4, 60, 0xE000E204, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
