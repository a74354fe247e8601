// Small helpers shared by the models and the core: how register values are
// written in messages, and which bytes of a 32-bit register an access
// touches.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace board {

// An address or a full register: eight hex digits.
inline std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

// An offset or a field value: as few digits as it needs.
inline std::string hex_short(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

// The bits of a 32-bit register that a byte, half-word or word access at
// offset covers.
constexpr std::uint32_t lane_mask(std::uint32_t offset, unsigned size) {
  const std::uint32_t bits = size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1u;
  return bits << (8 * (offset & 3u));
}

}  // namespace board
