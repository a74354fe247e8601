// A model whose registers carry their behaviour.
//
// The register map (registers.h) says what each field is; a table of hooks
// beside it says what the model does when a register is read or written,
// register by register:
//
//   const RegisterHooks<Dma> Dma::kHooks = hooks<Dma>(dma::kRegisters, {
//       {dma::Isr::kRegister, {.value = &Dma::synced}},
//       {dma::Ifcr::kRegister, {.on_write = &Dma::write_ifcr}},
//   });
//
// Everything else goes through one path for every model: decoding by
// offset, access sizes, the reserved and read-only checks, narrow writes
// merged into whole registers, write-only fields reading 0, writes to a
// register of read-only fields dropped, and the default store of a register
// without a write hook by its fields' access kinds (read-write bits taken,
// read-only kept, rc_w0 and rc_w1 flags cleared as written). peek and the
// trace see what a read returns, without its effects.
//
// A model's state is declared once, as its State: reset() starts from
// State{} and the registers' reset values, and a snapshot saves the two
// whole, so nothing can be reset and then forgotten by the snapshot (or the
// other way round). Only wiring (references, callbacks, events) and host-side
// records stay outside it. What is held from outside the chip (a button
// pressed on a pin, a fault switched on) is a member `outside` of the State:
// a snapshot keeps it, a reset leaves it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <type_traits>

#include "board/core/diagnostics.h"
#include "board/core/peripheral.h"
#include "board/core/registers.h"

namespace board {

// What a model does on an access to one register; any hook may be left out.
template <class Model>
struct RegisterHook {
  // The register's value now: its word brought up to date or worked out from
  // other state. No effect but bringing lazy state up to date: peek, the
  // trace and the check of a write ask it too. Left out: the stored word.
  std::uint32_t (Model::*value)(const Register&) = nullptr;
  // What a read does beyond giving the value (a flag cleared by reading, a
  // step of a sequence); called after the value is taken.
  void (Model::*on_read)(const Register&) = nullptr;
  // A write, as the whole-register value (a narrow write already merged)
  // within the register's fields. Left out: stored by the access kinds.
  void (Model::*on_write)(const Register&, std::uint32_t value) = nullptr;
  // Its reserved bits read as 0 and ignore writes without complaint, as the
  // architecture says of some (bits of interrupts the part lacks, priority
  // slots it leaves out): a write setting them is not reported.
  bool reserved_ignored = false;
  // on_write is given the reserved bits as written too: the model reports
  // them its own way.
  bool sees_reserved = false;
};

// One row of a hook table: the register and what it does.
template <class Model>
struct HookRow {
  const Register& reg;
  RegisterHook<Model> hook;
};

// The hooks of each register of Map, by the register's place in the map.
template <class Model, std::size_t N>
using RegisterHooks = std::array<RegisterHook<Model>, N>;

// A hook table from its rows; a row for a register not in the map, or two
// rows for one register, fail the build.
template <class Model, std::size_t N, std::uint32_t S>
constexpr RegisterHooks<Model, N> hooks(const RegisterMap<N, S>& map,
                                        std::initializer_list<HookRow<Model>> rows) {
  RegisterHooks<Model, N> table{};
  std::array<bool, N> seen{};
  for (const HookRow<Model>& row : rows) {
    const std::size_t i = map.index(row.reg.offset);
    if (i >= N || map.registers()[i].offset != row.reg.offset) {
      throw "a hook is for a register of the map";  // fails the build
    }
    if (seen[i]) throw "one row of hooks per register";  // fails the build
    seen[i] = true;
    table[i] = row.hook;
  }
  return table;
}

// The word a write leaves in a register without a write hook, by its fields'
// access kinds: read-write bits (and start bits, which the model acts on
// elsewhere) as written, read-only bits kept, rc_w0 flags cleared by a 0,
// rc_w1 flags by a 1, write-only bits not kept.
constexpr std::uint32_t stored_by_fields(const Register& r, std::uint32_t old,
                                         std::uint32_t value) {
  const std::uint32_t taken =
      bits_of(r, Access::kReadWrite, Access::kActOnOne, Access::kActOnWrite);
  return (value & taken) | (old & read_only_bits(r)) | (old & value & clear_on_zero_bits(r)) |
         (old & ~value & clear_on_one_bits(r));
}

// Bits of r a read returns (write-only fields read 0).
constexpr std::uint32_t readable_bits(const Register& r) {
  return ~bits_of(r, Access::kWriteOnly);
}

// The base of a model with a register map Map, its State, and a hook table
// `Model::kHooks` (of type RegisterHooks<Model, N>). Optional, found by name
// on the model:
// - bool accepts_write(const Register&): false drops a write before it acts
//   (a peripheral held in reset);
// - void after_write(): after every write that reached a register;
// - static constexpr bool kReadsWithoutEffects = true: register values are
//   what a read returns with no effect, so the poll fast-forward may ask them.
// - static constexpr std::uint32_t kRegisterBits: the bits of its word a
//   register is (16-bit registers in 32-bit words: kRegisterBits 0xFFFF); a
//   write to none of them is dropped once checked.
// - std::optional<std::uint32_t> read_unmapped(at, size) and
//   bool write_unmapped(at, value, size): an access where the map declares no
//   register (a space wider than the map: words the model answers apart,
//   arrays the part leaves out), at the offset from where the model is mapped;
//   nullopt or false: reported as an unknown offset. peek asks read_unmapped
//   for a word.
// - void after_load(): after a snapshot is put back (what the model keeps of
//   its wiring is to be set again).
// BlockOffset: where the map's offset 0 lies from where the model is mapped
// (accesses come at offsets from there).
template <class Model, const auto& Map, class State, std::uint32_t BlockOffset = 0>
class DeclaredModel : public Peripheral {
  static_assert(std::is_trivially_copyable_v<State>,
                "a model's state is plain data: a snapshot saves it whole");

 public:
  static constexpr std::size_t kRegisterCount = Map.registers().size();

  RegisterBlock register_block() const override { return {BlockOffset, Map.registers()}; }

  std::uint32_t read(std::uint32_t at, unsigned size) override {
    const std::uint32_t offset = at - BlockOffset;
    const Register* r = Map.find(offset);
    if (r == nullptr || (r->sizes & size) == 0) [[unlikely]] {
      if constexpr (requires { self().read_unmapped(at, size); }) {
        if (r == nullptr) {
          if (const std::optional<std::uint32_t> v = self().read_unmapped(at, size)) return *v;
        }
      }
      // Reported; a narrow read of a register that takes words only still
      // reads its lanes.
      r = decode_access(Map, diagnostics_, self().name(), offset, size, false);
      if (r == nullptr) return 0;
    }
    const std::size_t i = place(*r);
    const RegisterHook<Model>& h = Model::kHooks[i];
    const std::uint32_t v = value_of(i, *r);
    if (h.on_read != nullptr) (self().*h.on_read)(*r);
    return read_lanes(v & readable_[i], offset, size);
  }

  void write(std::uint32_t at, std::uint32_t value, unsigned size) override {
    const std::uint32_t offset = at - BlockOffset;
    Model& m = self();
    const Register* r = Map.find(offset);
    if (r == nullptr || (r->sizes & size) == 0) [[unlikely]] {
      if constexpr (requires { m.write_unmapped(at, value, size); }) {
        if (r == nullptr && m.write_unmapped(at, value, size)) return;
      }
      decode_access(Map, diagnostics_, m.name(), offset, size, true, value);  // reports it
      return;
    }
    const std::size_t i = place(*r);
    const RegisterHook<Model>& h = Model::kHooks[i];
    WriteCheck check = Map.check(r);
    if (h.reserved_ignored) check.reserved = 0;
    check_write(*r, check, diagnostics_, m.name(), offset, size, value,
                [this](std::uint32_t o) { return peek_map(o); });
    // A register of read-only fields keeps what it holds: the check has
    // reported the write, and nothing is asked of the model.
    if (check.all_read_only) return;
    if constexpr (requires { Model::kRegisterBits; }) {
      if ((lane_mask(offset, size) & Model::kRegisterBits) == 0) return;
    }
    if constexpr (requires { m.accepts_write(*r); }) {
      if (!m.accepts_write(*r)) return;
    }
    // The register as it is matters to a narrow write and to the default
    // store only: a whole word to a register with a write hook needs none.
    const bool whole = size >= 4;
    const std::uint32_t old = whole && h.on_write != nullptr ? 0 : value_of(i, *r);
    const std::uint32_t merged = whole ? value : merge_write(*r, old, offset, size, value);
    if (h.on_write != nullptr) {
      (m.*h.on_write)(*r, h.sees_reserved ? merged : merged & defined_[i]);
    } else {
      regs_[i] = stored_by_fields(*r, old, merged);
    }
    if constexpr (requires { m.after_write(); }) m.after_write();
  }

  std::uint32_t peek(std::uint32_t at) override {
    const std::uint32_t offset = at - BlockOffset;
    if constexpr (requires { self().read_unmapped(at, 4u); }) {
      if (Map.find(offset) == nullptr) return self().read_unmapped(at, 4).value_or(0);
    }
    return peek_map(offset);
  }

  std::optional<std::uint32_t> read_without_effects(std::uint32_t at, unsigned size) override {
    if constexpr (requires { Model::kReadsWithoutEffects; }) {
      static_assert(Model::kReadsWithoutEffects);
      const std::uint32_t offset = at - BlockOffset;
      const Register* r = Map.find(offset);
      if (r == nullptr) return std::nullopt;  // read() would report it
      const std::size_t i = place(*r);
      return read_lanes(value_of(i, *r) & readable_[i], offset, size);
    } else {
      return std::nullopt;
    }
  }

  void save_state(StateWriter& w) const final { w(regs_, state_); }
  void load_state(StateReader& r) final {
    r(regs_, state_);
    if constexpr (requires { self().after_load(); }) self().after_load();
  }

 protected:
  explicit DeclaredModel(Diagnostics& diagnostics) : diagnostics_(diagnostics) {}

  // Registers to their reset values, the state to State{}; but for a
  // State::outside, which it leaves.
  void reset_state() {
    regs_.reset();
    if constexpr (requires { state_.outside; }) {
      const auto outside = state_.outside;
      state_ = State{};
      state_.outside = outside;
    } else {
      state_ = State{};
    }
  }

  Diagnostics& diagnostics_;
  RegisterFile<Map> regs_;
  State state_{};

 private:
  Model& self() { return static_cast<Model&>(*this); }
  static std::size_t place(const Register& r) {
    return static_cast<std::size_t>(&r - Map.registers().data());
  }
  std::uint32_t value_of(std::size_t i, const Register& r) {
    const RegisterHook<Model>& h = Model::kHooks[i];
    return h.value != nullptr ? (self().*h.value)(r) : regs_[i];
  }
  // The value of the register at a map offset; 0 where none is.
  std::uint32_t peek_map(std::uint32_t offset) {
    const Register* r = Map.find(offset);
    if (r == nullptr) return 0;
    const std::size_t i = place(*r);
    return value_of(i, *r) & readable_[i];
  }

  static constexpr auto kMasks = [] {
    struct {
      std::array<std::uint32_t, kRegisterCount> readable{}, defined{};
    } m;
    for (std::size_t i = 0; i < kRegisterCount; ++i) {
      m.readable[i] = readable_bits(Map.registers()[i]);
      m.defined[i] = defined_bits(Map.registers()[i]);
    }
    return m;
  }();
  static constexpr const std::array<std::uint32_t, kRegisterCount>& readable_ = kMasks.readable;
  static constexpr const std::array<std::uint32_t, kRegisterCount>& defined_ = kMasks.defined;
};

}  // namespace board
