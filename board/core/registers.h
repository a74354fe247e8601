// A model's register map, declared once at the top of its source: each
// register's name, offset, reset value, the access sizes it takes and how a
// write acts on its bits. Every model decodes bus accesses through it, so
// they all answer alike:
// - an offset with no register is a guest error: a read returns 0, a write
//   changes nothing;
// - a byte or half-word access to a register that takes words only is a
//   guest error: a read still returns its lanes, a write changes nothing;
// - a narrow write that the register takes is merged into a whole-register
//   value whose left-out lanes change nothing (the register as it is, rc_w0
//   flags as 1, bits that act when written 1 and read-only bits as 0), so the
//   model's own write code only ever sees whole registers;
// - a read returns the lanes asked for, shifted down.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "board/core/diagnostics.h"
#include "board/core/format.h"

namespace board {

// Access sizes, as a set of byte counts.
enum AccessSizes : std::uint8_t { kBytes = 1, kHalfWords = 2, kWords = 4, kAnySize = 7 };

struct Register {
  std::string_view name;
  std::uint32_t offset = 0;
  std::uint32_t reset = 0;
  std::uint8_t sizes = kAnySize;  // the access sizes the register takes
  bool write_only = false;        // reads as 0
  // Bits a write of 0 clears and a write of 1 leaves (rc_w0 flags).
  std::uint32_t rc_w0 = 0;
  // Bits a write of 1 acts on (rc_w1 flags, start bits, keys).
  std::uint32_t acts_on_one = 0;
  // Bits a write does not change (read-only flags beside writable bits).
  std::uint32_t read_only = 0;
};

// A model's registers with a lookup by offset that costs one index: every
// register access of the firmware goes through it.
template <std::size_t N>
class RegisterMap {
 public:
  static constexpr std::uint32_t kSpan = 0x100;  // offsets a map may use

  // Implicit, so a map is written as the array of its registers.
  constexpr RegisterMap(
      const std::array<Register, N>& registers)  // NOLINT(google-explicit-constructor)
      : registers_(registers) {
    for (auto& s : slot_) s = kNone;
    for (std::size_t i = 0; i < N; ++i) {
      if (registers[i].offset >= kSpan || registers[i].offset % 4 != 0 ||
          slot_[registers[i].offset / 4] != kNone) {
        throw "a register map's offsets are distinct words below 0x100";  // fails the build
      }
      slot_[registers[i].offset / 4] = static_cast<std::uint8_t>(i);
    }
  }

  // The register at offset (any byte of it), or nullptr.
  constexpr const Register* find(std::uint32_t offset) const {
    const std::uint32_t word = offset / 4;
    return word < kSpan / 4 && slot_[word] != kNone ? &registers_[slot_[word]] : nullptr;
  }
  const std::array<Register, N>& registers() const { return registers_; }

 private:
  static constexpr std::uint8_t kNone = 0xFF;
  static_assert(N < kNone, "a register map holds fewer than 255 registers");
  std::array<Register, N> registers_;
  std::array<std::uint8_t, kSpan / 4> slot_{};
};

// The register at offset (any byte of it) in map, or nullptr.
template <std::size_t N>
constexpr const Register* find_register(const RegisterMap<N>& map, std::uint32_t offset) {
  return map.find(offset);
}

// The register an access reaches, or nullptr when there is none (reported).
// A narrow access to a register that takes words only is reported; for a
// read the register is still returned (its lanes are read), for a write not.
template <std::size_t N>
const Register* decode_access(const RegisterMap<N>& map, Diagnostics& diagnostics,
                              std::string_view model, std::uint32_t offset, unsigned size,
                              bool write, std::uint32_t value = 0) {
  const Register* r = find_register(map, offset);
  if (r == nullptr) {
    diagnostics.guest_error(
        model, write ? "write of " + hex_short(value) + " to unknown offset " + hex_short(offset)
                     : "read of unknown offset " + hex_short(offset));
    return nullptr;
  }
  if ((r->sizes & size) == 0) {
    diagnostics.guest_error(model, std::to_string(size) + "-byte " + (write ? "write" : "read") +
                                       " of " + std::string(r->name) + ": it takes " +
                                       (r->sizes == kWords ? "words only" : "other sizes") +
                                       (write ? "; ignored" : ""));
    if (write) return nullptr;
  }
  return r;
}

// The lanes of a whole-register value that a read of size bytes at offset
// returns.
constexpr std::uint32_t read_lanes(std::uint32_t value, std::uint32_t offset, unsigned size) {
  return (value & lane_mask(offset, size)) >> (8 * (offset & 3u));
}

// A write of size bytes at offset, as the whole-register value that changes
// nothing in the lanes it leaves out; `current` is the register as it is.
constexpr std::uint32_t merge_write(const Register& r, std::uint32_t current, std::uint32_t offset,
                                    unsigned size, std::uint32_t value) {
  if (size >= 4) return value;
  const std::uint32_t mask = lane_mask(offset, size);
  std::uint32_t rest = r.write_only ? 0 : current;
  rest = (rest | r.rc_w0) & ~(r.acts_on_one | r.read_only);
  return (rest & ~mask) | ((value << (8 * (offset & 3u))) & mask);
}

}  // namespace board
