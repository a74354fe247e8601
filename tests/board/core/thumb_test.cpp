// The board finds the instruction of a block that made a faulting access by
// decoding loads and stores: each encoding, as the assembler wrote it into the
// core's test image, gives the address, size and direction the manual says.
#include "board/core/thumb.h"

#include <gtest/gtest.h>

#include "board/harness.h"

namespace {

struct Expected {
  const char* instruction;  // as written in access_table
  std::uint32_t addr;       // 0 with size 0: no data access
  std::uint32_t size;
  bool write;
};

// The registers: r0 0x20000100, r1 0x10, r2 3, sp 0x20001000, the rest 0.
constexpr std::uint32_t R0 = 0x2000'0100, SP = 0x2000'1000;
const Expected kTable[] = {
    {"str r1, [r0]", R0, 4, true},
    {"ldrb r3, [r0, #5]", R0 + 5, 1, false},
    {"strh r3, [r0, #6]", R0 + 6, 2, true},
    {"ldr r3, [r0, r1]", R0 + 0x10, 4, false},
    {"ldrsh r3, [r0, r2]", R0 + 3, 2, false},
    {"str r3, [sp, #8]", SP + 8, 4, true},
    {"push {r4, r5, lr}", SP - 12, 12, true},
    {"pop {r4, pc}", SP, 8, false},
    {"stmia r0!, {r1, r2, r3}", R0, 12, true},
    {"ldr.w r3, [r0, #0x404]", R0 + 0x404, 4, false},
    {"ldr r3, [r0, #-8]", R0 - 8, 4, false},
    {"str r3, [r0], #4", R0, 4, true},
    {"ldrh.w r3, [r0, r1, lsl #2]", R0 + 0x40, 2, false},
    {"ldrd r4, r5, [r0, #-16]", R0 - 16, 8, false},
    {"strd r4, r5, [r0], #8", R0, 8, true},
    {"ldmdb r0, {r1-r4}", R0 - 16, 16, false},
    {"push.w {r4-r11, lr}", SP - 36, 36, true},
    {"ldrex r3, [r0, #4]", R0 + 4, 4, false},
    {"strex r4, r3, [r0]", R0, 4, true},
    {"tbb [r0, r2]", R0 + 3, 1, false},
    {"tbh [r0, r2, lsl #1]", R0 + 6, 2, false},
    {"pld [r0]", 0, 0, false},
    {"adds r3, r3, #1", 0, 0, false},
    {"ldrsb.w r3, [r0, #-1]", R0 - 1, 1, false},
    {"strb.w r3, [r0, #0xFFF]", R0 + 0xFFF, 1, true},
    {"ldr r3, [pc, #8]", 0xFFFF'FFFF, 4, false},  // Align(pc + 4, 4) + 8, worked out below
    {"ldmia.w sp, {r0, r1}", SP, 8, false},
    {"strexb r4, r3, [r0]", R0, 1, true},
    {"ldrh r3, [r0, #62]", R0 + 62, 2, false},
};

TEST(ThumbDecoding, EveryLoadAndStoreGivesItsAccess) {
  board::Harness h{CORE_TEST_IMAGE};
  std::uint32_t r[16] = {R0, 0x10, 3};
  r[13] = SP;
  std::uint32_t pc = h.address("access_table");
  for (const Expected& e : kTable) {
    SCOPED_TRACE(e.instruction);
    const std::uint16_t hw1 = h.read_u16(pc);
    const bool wide = board::thumb::is_32bit(hw1);
    const std::uint16_t hw2 = wide ? h.read_u16(pc + 2) : 0;
    const board::thumb::DataAccess d = board::thumb::data_access(hw1, hw2, pc, r);
    const std::uint32_t addr = e.addr == 0xFFFF'FFFF ? ((pc + 4) & ~3u) + 8 : e.addr;
    EXPECT_EQ(d.valid, e.size != 0);
    if (e.size != 0) {
      EXPECT_EQ(d.addr, addr);
      EXPECT_EQ(d.size, e.size);
      EXPECT_EQ(d.write, e.write);
    }
    pc += wide ? 4 : 2;
  }
  EXPECT_EQ(pc, h.address("access_table_end"));  // every instruction had its row
}

}  // namespace
