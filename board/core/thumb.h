// What the board needs to know of Thumb code beside Unicorn: instruction
// lengths, IT blocks and condition codes (ARMv7-M Architecture Reference
// Manual, A7.3 "Conditional execution" and A7.7.38 "IT").
//
// Unicorn runs an instruction whose IT condition fails without calling the
// code hooks on it, so the board steps over such an instruction itself and
// keeps ITSTATE in step with the core.
#pragma once

#include <cstdint>

namespace board::thumb {

// The first halfword says whether an instruction is 32 bits long.
constexpr bool is_32bit(std::uint16_t first) {
  return (first & 0xF800) >= 0xE800;
}

// IT firstcond, mask (mask 0 encodes a hint, not IT).
constexpr bool is_it(std::uint16_t first) {
  return (first & 0xFF00) == 0xBF00 && (first & 0x000F) != 0;
}

// BKPT is taken inside an IT block whatever the condition.
constexpr bool is_bkpt(std::uint16_t first) {
  return (first & 0xFF00) == 0xBE00;
}

// WFI (A7.7.262, the 16-bit form): the engine halts the core there.
constexpr bool is_wfi(std::uint16_t first) {
  return first == 0xBF30;
}

// The hints the engine runs as NOPs and the board acts on itself: WFE
// (A7.7.261) and SEV (A7.7.129), 16- and 32-bit forms. The engine ends a
// block at a WFE; an SEV may sit anywhere in one.
constexpr bool is_wfe(std::uint16_t first, std::uint16_t second) {
  return first == 0xBF20 || (first == 0xF3AF && second == 0x8002);
}
constexpr bool is_sev(std::uint16_t first, std::uint16_t second) {
  return first == 0xBF40 || (first == 0xF3AF && second == 0x8004);
}

// MSR BASEPRI or BASEPRI_MAX, Rn (SYSm 17, 18; A7.7.83, B5.2.3): Unicorn
// keeps all eight bits written, the part only the priority bits it has.
constexpr bool is_basepri_write(std::uint16_t first, std::uint16_t second) {
  return (first & 0xFFF0) == 0xF380 && (second & 0xF300) == 0x8000 &&
         ((second & 0xFF) == 17 || (second & 0xFF) == 18);
}

// ITSTATE as the xPSR holds it: IT[1:0] in bits 26:25, IT[7:2] in bits 15:10.
inline constexpr std::uint32_t kXpsrItMask = 0x0600'FC00;

constexpr std::uint8_t itstate(std::uint32_t xpsr) {
  return static_cast<std::uint8_t>(((xpsr >> 25) & 0x3) | ((xpsr >> 8) & 0xFC));
}

constexpr std::uint32_t with_itstate(std::uint32_t xpsr, std::uint8_t it) {
  return (xpsr & ~kXpsrItMask) | (static_cast<std::uint32_t>(it & 0x3) << 25) |
         (static_cast<std::uint32_t>(it & 0xFC) << 8);
}

constexpr bool in_it_block(std::uint8_t it) {
  return (it & 0x0F) != 0;
}

// ITSTATE after the IT instruction `first`.
constexpr std::uint8_t it_start(std::uint16_t first) {
  return static_cast<std::uint8_t>(first & 0xFF);
}

// ITAdvance(): the next instruction's condition, or out of the block.
constexpr std::uint8_t it_advance(std::uint8_t it) {
  if ((it & 0x07) == 0) return 0;
  return static_cast<std::uint8_t>((it & 0xE0) | ((it << 1) & 0x1F));
}

// Instructions left in the block, the current one included (0 outside).
constexpr unsigned it_remaining(std::uint8_t it) {
  if ((it & 0x01) != 0) return 4;
  if ((it & 0x02) != 0) return 3;
  if ((it & 0x04) != 0) return 2;
  if ((it & 0x08) != 0) return 1;
  return 0;
}

constexpr unsigned it_condition(std::uint8_t it) {
  return it >> 4;
}

// ConditionPassed() for a condition code and the APSR flags (N Z C V in bits 31-28).
constexpr bool condition_passes(unsigned cond, std::uint32_t apsr) {
  const bool n = (apsr >> 31) & 1, z = (apsr >> 30) & 1, c = (apsr >> 29) & 1, v = (apsr >> 28) & 1;
  bool r = false;
  switch (cond >> 1) {
    case 0:
      r = z;
      break;
    case 1:
      r = c;
      break;
    case 2:
      r = n;
      break;
    case 3:
      r = v;
      break;
    case 4:
      r = c && !z;
      break;
    case 5:
      r = n == v;
      break;
    case 6:
      r = !z && n == v;
      break;
    default:
      return true;  // 1110 and 1111: always
  }
  return (cond & 1) != 0 ? !r : r;
}

// A load or store as the instruction at `pc` makes it with the registers
// as they are (r[15] unused: the PC reads as pc + 4), for finding which
// instruction of a block faulted (ARMv7-M ARM A5.2 and A5.3, the 16-bit and
// 32-bit load/store encodings). Hints (PLD, PLI) access nothing.
struct DataAccess {
  std::uint32_t addr = 0;
  std::uint32_t size = 0;  // bytes, a multiple for LDM/STM/PUSH/POP/LDRD/STRD
  bool write = false;
  bool valid = false;
};

constexpr std::uint32_t register_count(std::uint32_t list) {
  std::uint32_t n = 0;
  for (; list != 0; list &= list - 1) ++n;
  return n;
}

constexpr DataAccess data_access(std::uint16_t hw1, std::uint16_t hw2, std::uint32_t pc,
                                 const std::uint32_t (&r)[16]) {
  const auto reg = [&](unsigned n) { return n == 15 ? pc + 4 : r[n]; };
  const auto at = [](std::uint32_t addr, std::uint32_t size, bool write) {
    return DataAccess{addr, size, write, true};
  };
  if (!is_32bit(hw1)) {
    const unsigned rn = (hw1 >> 3) & 7, rm = (hw1 >> 6) & 7, imm5 = (hw1 >> 6) & 0x1F;
    if ((hw1 & 0xF000) == 0x5000) {  // register offset
      constexpr std::uint32_t kSizes[8] = {4, 2, 1, 1, 4, 2, 1, 2};
      const unsigned op = (hw1 >> 9) & 7;
      return at(reg(rn) + reg(rm), kSizes[op], op < 3);
    }
    if ((hw1 & 0xE000) == 0x6000) {  // word or byte, immediate
      const bool byte = (hw1 & 0x1000) != 0;
      return at(reg(rn) + (byte ? imm5 : imm5 * 4), byte ? 1 : 4, (hw1 & 0x0800) == 0);
    }
    if ((hw1 & 0xF000) == 0x8000) return at(reg(rn) + imm5 * 2, 2, (hw1 & 0x0800) == 0);
    if ((hw1 & 0xF000) == 0x9000) return at(r[13] + (hw1 & 0xFFu) * 4, 4, (hw1 & 0x0800) == 0);
    if ((hw1 & 0xF800) == 0x4800) return at(((pc + 4) & ~3u) + (hw1 & 0xFFu) * 4, 4, false);
    if ((hw1 & 0xFE00) == 0xB400) {  // PUSH
      const std::uint32_t n = register_count((hw1 & 0xFFu) | ((hw1 & 0x100u) << 6));
      return at(r[13] - 4 * n, 4 * n, true);
    }
    if ((hw1 & 0xFE00) == 0xBC00) {  // POP
      return at(r[13], 4 * register_count((hw1 & 0xFFu) | ((hw1 & 0x100u) << 7)), false);
    }
    if ((hw1 & 0xF000) == 0xC000) {  // STMIA / LDMIA
      return at(reg((hw1 >> 8) & 7), 4 * register_count(hw1 & 0xFFu), (hw1 & 0x0800) == 0);
    }
    return {};
  }
  const unsigned rn = hw1 & 0xF;
  const bool load = (hw1 & 0x0010) != 0;
  if ((hw1 & 0xFE40) == 0xE800) {  // LDM / STM, increment after or decrement before
    const unsigned op = (hw1 >> 7) & 3;
    const std::uint32_t n = 4 * register_count(hw2);
    if (op == 1) return at(reg(rn), n, !load);
    if (op == 2) return at(reg(rn) - n, n, !load);
    return {};
  }
  if ((hw1 & 0xFE40) == 0xE840) {  // exclusives, doubles, table branches
    const unsigned p = (hw1 >> 8) & 1, u = (hw1 >> 7) & 1, w = (hw1 >> 5) & 1;
    if (p == 0 && w == 0) {
      const std::uint32_t imm8 = (hw2 & 0xFFu) * 4;
      if ((hw1 & 0xFFF0) == 0xE840) return at(reg(rn) + imm8, 4, true);   // STREX
      if ((hw1 & 0xFFF0) == 0xE850) return at(reg(rn) + imm8, 4, false);  // LDREX
      const unsigned op3 = (hw2 >> 4) & 0xF, rm = hw2 & 0xF;
      if ((hw1 & 0xFFF0) == 0xE8D0 && op3 == 0) return at(reg(rn) + reg(rm), 1, false);  // TBB
      if ((hw1 & 0xFFF0) == 0xE8D0 && op3 == 1) return at(reg(rn) + 2 * reg(rm), 2, false);
      if ((hw1 & 0xFFE0) == 0xE8C0 && (op3 == 4 || op3 == 5)) {  // byte, halfword exclusives
        return at(reg(rn), op3 == 4 ? 1 : 2, !load);
      }
      return {};
    }
    const std::uint32_t off = (hw2 & 0xFFu) * 4;  // LDRD / STRD
    const std::uint32_t base = rn == 15 ? ((pc + 4) & ~3u) : reg(rn);
    return at(p != 0 ? (u != 0 ? base + off : base - off) : base, 8, !load);
  }
  if ((hw1 & 0xFE00) == 0xF800) {  // single loads and stores
    const unsigned size_code = (hw1 >> 5) & 3;
    if (size_code == 3) return {};
    const std::uint32_t size = 1u << size_code;
    const unsigned rt = (hw2 >> 12) & 0xF;
    if (load && size < 4 && rt == 15) return {};  // PLD, PLI
    if (!load && (hw1 & 0x0100) != 0) return {};
    if (rn == 15) {  // literal
      if (!load) return {};
      const std::uint32_t base = (pc + 4) & ~3u, imm12 = hw2 & 0xFFFu;
      return at((hw1 & 0x0080) != 0 ? base + imm12 : base - imm12, size, false);
    }
    if ((hw1 & 0x0080) != 0) return at(reg(rn) + (hw2 & 0xFFFu), size, !load);
    if ((hw2 & 0x0800) != 0) {  // imm8, with pre- or post-index
      const std::uint32_t imm8 = hw2 & 0xFFu;
      const std::uint32_t offset = (hw2 & 0x0200) != 0 ? reg(rn) + imm8 : reg(rn) - imm8;
      return at((hw2 & 0x0400) != 0 ? offset : reg(rn), size, !load);
    }
    if ((hw2 & 0x0FC0) == 0) return at(reg(rn) + (reg(hw2 & 0xF) << ((hw2 >> 4) & 3)), size, !load);
    return {};
  }
  return {};
}

}  // namespace board::thumb
