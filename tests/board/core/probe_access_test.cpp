// What the board does for a debugger as a probe does: the vector catch by
// exception number, the endless loops it stops at, and the special
// registers read and written in unprivileged thread mode.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board/core/board.h"

namespace {

using board::Board;
using board::Reg;
using board::StopReason;

struct LoopCase {
  const char* what;
  std::vector<std::uint16_t> code;  // halfwords, at a RAM address
  bool loops;
};

std::ostream& operator<<(std::ostream& o, const LoopCase& c) {
  return o << c.what;
}

class LoopsForEver : public ::testing::TestWithParam<LoopCase> {};

TEST_P(LoopsForEver, OnlyStraightLineCodeIntoABranchBack) {
  Board b;
  constexpr std::uint32_t kAt = board::kRamBase + 0x1000;
  const std::vector<std::uint16_t>& code = GetParam().code;
  ASSERT_TRUE(b.write_memory(kAt, code.data(), 2 * code.size()));
  EXPECT_EQ(b.loops_for_ever(kAt | 1), GetParam().loops);
}

// Encodings from the ARMv7-M manual's Thumb tables.
INSTANTIATE_TEST_SUITE_P(
    Handlers, LoopsForEver,
    ::testing::Values(LoopCase{"b .", {0xE7FE}, true},
                      LoopCase{"push {r7}; add r7, sp, #0; b .", {0xB480, 0xAF00, 0xE7FE}, true},
                      LoopCase{"wfi; b back to the wfi", {0xBF30, 0xE7FD}, true},
                      LoopCase{"b.w .", {0xF7FF, 0xBFFE}, true}, LoopCase{"bx lr", {0x4770}, false},
                      LoopCase{"nop; bx lr", {0xBF00, 0x4770}, false},
                      LoopCase{"beq .", {0xD0FE}, false},
                      LoopCase{"b forward", {0xE000, 0xBF00, 0xE7FE}, false},
                      LoopCase{"pop {r7, pc}", {0xBD80}, false},
                      LoopCase{"mov pc, r0", {0x4687}, false},
                      LoopCase{"cbz r0, then b .", {0xB100, 0xE7FE}, false},
                      LoopCase{"bl, then b .", {0xF000, 0xF800, 0xE7FE}, false},
                      LoopCase{"it eq; moveq; b .", {0xBF08, 0x2001, 0xE7FE}, false}));

TEST(VectorCatch, StopsAtTheEntryByNumberOnlyWhenSet) {
  const std::string image = CRAFTED_IMAGE_DIR "/exti0_shared.elf";
  for (const bool loops : {true, false}) {
    Board b;
    ASSERT_TRUE(b.load_elf(image)) << image;
    b.set_vector_catch(true, loops);
    const board::RunResult r = b.run(board::RunLimits::seconds(0.001));
    if (loops) {
      EXPECT_EQ(r.reason, StopReason::kBreakpoint) << r.message;
      EXPECT_EQ(r.exception, 22);  // EXTI0, though its vector is HardFault's
      EXPECT_EQ(b.current_exception(), 22);
      EXPECT_EQ(r.pc, b.symbol("HardFault_Handler")->address());
      // Once stopped, the run goes on in the handler: the entry is not taken again.
      b.set_vector_catch(false, false);
      EXPECT_EQ(b.run(board::RunLimits::seconds(0.001)).reason, StopReason::kBudget);
    } else {
      EXPECT_EQ(r.reason, StopReason::kBudget) << r.message;
      EXPECT_EQ(r.exception, 0);
    }
  }
}

TEST(SpecialRegisters, AProbeReachesThemUnprivileged) {
  const std::string image = CRAFTED_IMAGE_DIR "/exti0_shared.elf";
  Board b;
  ASSERT_TRUE(b.load_elf(image)) << image;
  const std::uint32_t msp = b.reg(Reg::kMsp);
  ASSERT_EQ(msp, board::kRamBase + board::kRamSize);  // the image's _estack
  b.set_reg(Reg::kControl, 1);                        // nPRIV
  b.set_reg(Reg::kBasepri, 0x25);
  b.set_reg(Reg::kPrimask, 0xFF);
  b.set_reg(Reg::kFaultmask, 3);
  b.set_reg(Reg::kPsp, 0x20000100);
  EXPECT_EQ(b.reg(Reg::kControl), 1u);
  EXPECT_EQ(b.reg(Reg::kBasepri), 0x20u);  // four priority bits
  EXPECT_EQ(b.reg(Reg::kPrimask), 1u);
  EXPECT_EQ(b.reg(Reg::kFaultmask), 1u);
  EXPECT_EQ(b.reg(Reg::kMsp), msp);
  EXPECT_EQ(b.reg(Reg::kPsp), 0x20000100u);
  EXPECT_EQ(b.reg(Reg::kXpsr) & board::kXpsrT, board::kXpsrT);  // still in Thumb state
  b.set_reg(Reg::kControl, 0xFC);  // bits 0-1 only: privileged again, on MSP
  EXPECT_EQ(b.reg(Reg::kControl), 0u);
  EXPECT_EQ(b.reg(Reg::kSp), msp);
}

}  // namespace
