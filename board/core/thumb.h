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

// WFI and WFE: the core may sleep there.
constexpr bool is_sleep(std::uint16_t first) {
  return first == 0xBF30 || first == 0xBF20;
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

}  // namespace board::thumb
