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
// A register declares its fields (name, bits, access, reset value, what it
// is); the masks the rules above use, the reserved bits and the register's
// reset value are derived from them, and so is the chip's description file.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "board/core/diagnostics.h"
#include "board/core/format.h"

namespace board {

// Access sizes, as a set of byte counts.
enum AccessSizes : std::uint8_t { kBytes = 1, kHalfWords = 2, kWords = 4, kAnySize = 7 };

// How a write treats a field and what a read returns of it.
enum class Access : std::uint8_t {
  kReadWrite,
  kReadOnly,     // a write leaves it
  kWriteOnly,    // reads as 0
  kClearOnZero,  // rc_w0: a write of 0 clears it, 1 leaves it
  kClearOnOne,   // rc_w1: a write of 1 clears it, 0 leaves it
  kActOnOne,     // a write of 1 starts something (a start bit); 0 does nothing
  kActOnWrite,   // any write acts (a data register sends, a key is checked)
};

struct Field {
  std::string_view name = {};
  std::uint8_t bit = 0;
  std::uint8_t width = 1;
  Access access = Access::kReadWrite;
  std::uint32_t reset = 0;  // the field's value after reset
  std::string_view description = {};

  constexpr std::uint32_t mask() const { return (width >= 32 ? ~0u : (1u << width) - 1u) << bit; }
  // The field's value in a register value.
  constexpr std::uint32_t get(std::uint32_t reg) const { return (reg & mask()) >> bit; }
  constexpr bool on(std::uint32_t reg) const { return (reg & mask()) != 0; }
  // A value put in the field's place (bits above its width dropped).
  constexpr std::uint32_t place(std::uint32_t value) const { return (value << bit) & mask(); }
  // reg with the field set to value.
  constexpr std::uint32_t with(std::uint32_t reg, std::uint32_t value) const {
    return (reg & ~mask()) | place(value);
  }
};

// `N` like fields of `width` bits side by side from bit `first_bit`, named
// names[0] to names[N - 1] (SMP10..SMP17, SQ1..SQ6).
template <std::size_t N>
constexpr std::array<Field, N> field_run(const std::string_view (&names)[N], std::uint8_t first_bit,
                                         std::uint8_t width, const Field& like) {
  std::array<Field, N> fields{};
  for (std::size_t i = 0; i < N; ++i) {
    fields[i] = like;
    fields[i].name = names[i];
    fields[i].bit = static_cast<std::uint8_t>(first_bit + i * width);
    fields[i].width = width;
  }
  return fields;
}

// The whole of a run as one number (the 16 pins of a port at once), for the
// model's own code: derived from the run, not a field of the register.
template <std::size_t N>
constexpr Field run_span(const std::array<Field, N>& run) {
  return {.bit = run[0].bit, .width = static_cast<std::uint8_t>(N * run[0].width)};
}

// Two runs side by side, as one register's fields.
template <std::size_t N, std::size_t M>
constexpr std::array<Field, N + M> join(const std::array<Field, N>& low,
                                        const std::array<Field, M>& high) {
  std::array<Field, N + M> fields{};
  for (std::size_t i = 0; i < N; ++i) fields[i] = low[i];
  for (std::size_t i = 0; i < M; ++i) fields[N + i] = high[i];
  return fields;
}

struct Register {
  std::string_view name;
  std::uint32_t offset = 0;
  std::uint8_t sizes = kAnySize;  // the access sizes the register takes
  // The fields, low bits first: the masks, reset value and reserved bits
  // below are derived from them.
  std::span<const Field> fields = {};
  std::string_view description = {};
};

// Bits of the fields of r whose access is one of `kinds`.
template <class... Kinds>
constexpr std::uint32_t bits_of(const Register& r, Kinds... kinds) {
  std::uint32_t bits = 0;
  for (const Field& f : r.fields) {
    if (((f.access == kinds) || ...)) bits |= f.mask();
  }
  return bits;
}

// What the write rules use. Bits a write of 0 clears and a write of 1 leaves:
constexpr std::uint32_t clear_on_zero_bits(const Register& r) {
  return bits_of(r, Access::kClearOnZero);
}
// Bits a write of 1 acts on (rc_w1 flags, start bits, keys, data that is sent):
constexpr std::uint32_t acts_on_one_bits(const Register& r) {
  return bits_of(r, Access::kClearOnOne, Access::kActOnOne, Access::kActOnWrite);
}
constexpr std::uint32_t clear_on_one_bits(const Register& r) {
  return bits_of(r, Access::kClearOnOne);
}
// Bits a write does not change:
constexpr std::uint32_t read_only_bits(const Register& r) {
  return bits_of(r, Access::kReadOnly);
}
// A register of write-only fields reads as 0.
constexpr bool reads_as_zero(const Register& r) {
  for (const Field& f : r.fields) {
    if (f.access != Access::kWriteOnly) return false;
  }
  return true;
}
// Bits no field holds: reserved, read as 0, to be written 0.
constexpr std::uint32_t reserved_bits(const Register& r) {
  std::uint32_t used = 0;
  for (const Field& f : r.fields) used |= f.mask();
  return ~used;
}
// Bits the fields hold.
constexpr std::uint32_t defined_bits(const Register& r) {
  return ~reserved_bits(r);
}
// Bits a write may change.
constexpr std::uint32_t writable_bits(const Register& r) {
  return defined_bits(r) & ~read_only_bits(r);
}
constexpr std::uint32_t reset_value(const Register& r) {
  std::uint32_t v = 0;
  for (const Field& f : r.fields) v |= f.place(f.reset);
  return v;
}
// Fields that overlap, or a field past bit 31: a declaration error.
constexpr bool fields_well_formed(const Register& r) {
  std::uint32_t used = 0;
  for (const Field& f : r.fields) {
    if (f.width == 0 || f.bit + f.width > 32 || (used & f.mask()) != 0) return false;
    if (f.reset > (f.mask() >> f.bit)) return false;
    used |= f.mask();
  }
  return true;
}

// What a write to a register is checked against (derived from its fields).
// A register of flags cleared by writing 0 is not checked: writing 1 to all
// but the flags to clear (the vendor library's ~flag) is how it is cleared,
// and the chip ignores the other bits.
struct WriteCheck {
  std::uint32_t reserved = 0;   // bits no field holds: to be written 0
  std::uint32_t read_only = 0;  // bits of read-only fields
  bool all_read_only = false;   // every field is read-only
};
constexpr WriteCheck write_check(const Register& r) {
  if (clear_on_zero_bits(r) != 0) return {};
  return {reserved_bits(r), read_only_bits(r), read_only_bits(r) == defined_bits(r)};
}

// Reports a write that sets reserved bits or a read-only field to what it
// does not hold, once per register and field, by name. `written`: the
// write's bits in their lanes, `lanes` the lanes it covers, `current` the
// register as it reads.
void report_write_fields(const Register& r, const WriteCheck& check, Diagnostics& diagnostics,
                         std::string_view model, std::uint32_t written, std::uint32_t lanes,
                         std::uint32_t current);

// A model's registers with a lookup by offset that costs one index: every
// register access of the firmware goes through it. Span: the offsets the map
// may use (a peripheral's page holds its registers in the first 0x100 bytes;
// the core's blocks reach further).
template <std::size_t N, std::uint32_t Span = 0x100>
class RegisterMap {
 public:
  static constexpr std::uint32_t kSpan = Span;

  // Implicit, so a map is written as the array of its registers.
  constexpr RegisterMap(
      const std::array<Register, N>& registers)  // NOLINT(google-explicit-constructor)
      : registers_(registers) {
    for (auto& s : slot_) s = kNone;
    for (std::size_t i = 0; i < N; ++i) {
      if (registers[i].offset >= kSpan || registers[i].offset % 4 != 0 ||
          slot_[registers[i].offset / 4] != kNone) {
        throw "a register map's offsets are distinct words within its span";  // fails the build
      }
      if (registers[i].fields.empty() || !fields_well_formed(registers[i])) {
        throw "a register declares its fields, apart and within 32 bits";  // fails the build
      }
      slot_[registers[i].offset / 4] = static_cast<std::uint8_t>(i);
      checks_[i] = write_check(registers[i]);
    }
  }

  // The register at offset (any byte of it), or nullptr.
  constexpr const Register* find(std::uint32_t offset) const {
    const std::uint32_t word = offset / 4;
    return word < kSpan / 4 && slot_[word] != kNone ? &registers_[slot_[word]] : nullptr;
  }
  constexpr const std::array<Register, N>& registers() const { return registers_; }
  // The place in registers() of the register at offset (any byte of it), or N.
  constexpr std::size_t index(std::uint32_t offset) const {
    const std::uint32_t word = offset / 4;
    return word < kSpan / 4 && slot_[word] != kNone ? slot_[word] : N;
  }
  // The write check of one of this map's registers.
  constexpr const WriteCheck& check(const Register* r) const {
    return checks_[static_cast<std::size_t>(r - registers_.data())];
  }

 private:
  static constexpr std::uint8_t kNone = 0xFF;
  static_assert(N < kNone, "a register map holds fewer than 255 registers");
  std::array<Register, N> registers_;
  std::array<std::uint8_t, kSpan / 4> slot_{};
  std::array<WriteCheck, N> checks_{};
};

// The words of a model's registers, one per register of its map, kept in one
// place: reset() sets each to its declared reset value, a snapshot saves them
// whole, and stored(offset) is what peek reads. A register whose bits are
// worked out from other state (a status seen through the model's timeline, an
// input's pins) keeps its word here too, and the model adds what it works out.
template <const auto& Map>
class RegisterFile {
 public:
  static constexpr std::size_t kCount = Map.registers().size();

  // The word of register R (a declaration with a kRegister), by place fixed
  // at compile time: as cheap as a member of its own.
  template <class R>
  constexpr std::uint32_t& word() {
    return words_[index_of<R::kRegister.offset>()];
  }
  template <class R>
  constexpr std::uint32_t word() const {
    return words_[index_of<R::kRegister.offset>()];
  }
  // The word of the register declared at Offset (registers declared as rows
  // of a table rather than one struct each).
  template <std::uint32_t Offset>
  constexpr std::uint32_t& at() {
    return words_[index_of<Offset>()];
  }
  template <std::uint32_t Offset>
  constexpr std::uint32_t at() const {
    return words_[index_of<Offset>()];
  }
  // The word of a register of the map itself (as decode_access gives it).
  constexpr std::uint32_t& of(const Register& r) {
    return words_[static_cast<std::size_t>(&r - Map.registers().data())];
  }
  // The word of the i-th register of the map.
  constexpr std::uint32_t& operator[](std::size_t i) { return words_[i]; }
  constexpr std::uint32_t operator[](std::size_t i) const { return words_[i]; }

  // The word of the register at offset (any byte of it); 0 where none is.
  constexpr std::uint32_t stored(std::uint32_t offset) const {
    const std::size_t i = Map.index(offset);
    return i < kCount ? words_[i] : 0;
  }
  constexpr void reset() {
    for (std::size_t i = 0; i < kCount; ++i) words_[i] = reset_value(Map.registers()[i]);
  }

 private:
  template <std::uint32_t Offset>
  static constexpr std::size_t index_of() {
    constexpr std::size_t i = Map.index(Offset);
    static_assert(i < kCount && Map.registers()[i].offset == Offset,
                  "the register is declared in the map");
    return i;
  }
  std::array<std::uint32_t, kCount> words_{};
};

// The register at offset (any byte of it) in map, or nullptr.
template <std::size_t N, std::uint32_t S>
constexpr const Register* find_register(const RegisterMap<N, S>& map, std::uint32_t offset) {
  return map.find(offset);
}

// The register an access reaches, or nullptr when there is none (reported).
// A narrow access to a register that takes words only is reported; for a
// read the register is still returned (its lanes are read), for a write not.
template <std::size_t N, std::uint32_t S>
const Register* decode_access(const RegisterMap<N, S>& map, Diagnostics& diagnostics,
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

// A write of size bytes at offset to r checked against its fields
// (report_write_fields); peek(offset) gives the register's value, and is
// asked only when the write sets a read-only bit.
template <class Peek>
void check_write(const Register& r, const WriteCheck& check, Diagnostics& diagnostics,
                 std::string_view model, std::uint32_t offset, unsigned size, std::uint32_t value,
                 Peek&& peek) {
  const std::uint32_t lanes = lane_mask(offset, size);
  const std::uint32_t written = (value << (8 * (offset & 3u))) & lanes;
  if ((written & (check.reserved | check.read_only)) != 0 || check.all_read_only) [[unlikely]] {
    report_write_fields(r, check, diagnostics, model, written, lanes,
                        (written & check.read_only) != 0 ? peek(r.offset) : 0);
  }
}

// decode_access for a write, which is also checked against the register's
// fields (report_write_fields); peek(offset) gives the register's value, and
// is asked only when the write sets a read-only bit.
template <std::size_t N, std::uint32_t S, class Peek>
const Register* decode_write(const RegisterMap<N, S>& map, Diagnostics& diagnostics,
                             std::string_view model, std::uint32_t offset, unsigned size,
                             std::uint32_t value, Peek&& peek) {
  const Register* r = decode_access(map, diagnostics, model, offset, size, true, value);
  if (r == nullptr) return nullptr;
  check_write(*r, map.check(r), diagnostics, model, offset, size, value, peek);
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
  std::uint32_t rest = reads_as_zero(r) ? 0 : current;
  rest = (rest | clear_on_zero_bits(r)) & ~(acts_on_one_bits(r) | read_only_bits(r));
  return (rest & ~mask) | ((value << (8 * (offset & 3u))) & mask);
}

}  // namespace board
