// What every memory-mapped model offers the board's bus.
//
// Models hold their registers and state, decode accesses and schedule their
// events; they know nothing of the CPU emulator. Only the board knows where a
// model sits in the address space and which clock gate it hangs behind.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "board/core/registers.h"
#include "board/core/state.h"

namespace board {

class Peripheral : public Stateful {
 public:
  ~Peripheral() override = default;

  virtual std::string_view name() const = 0;

  // The registers as declared, at `offset` from where the model is mapped
  // (the system control block sits 0xD00 into its space); none for a model
  // without a register map.
  struct RegisterBlock {
    std::uint32_t offset = 0;
    std::span<const Register> registers;
  };
  virtual RegisterBlock register_block() const { return {}; }

  // Every register to its reset value, every internal state to idle,
  // pending events cancelled. Called at power-on and by the RCC reset bits.
  virtual void reset() = 0;

  // offset is relative to the model's base; size is 1, 2 or 4 bytes.
  virtual std::uint32_t read(std::uint32_t offset, unsigned size) = 0;
  virtual void write(std::uint32_t offset, std::uint32_t value, unsigned size) = 0;

  // The word of the register declared at `offset` (from where the model is
  // mapped, register_block()'s offset included) as a read would return it
  // now, with none of the read's effects: nothing clears, nothing starts.
  // A model with lazy state may bring it up to date first. For traces and the
  // debugger; 0 where no register is declared.
  virtual std::uint32_t peek(std::uint32_t offset) {
    return read_without_effects(offset, 4).value_or(0);
  }

  // What read(offset, size) would return now, without any of its side
  // effects; nullopt when the model cannot tell. The poll fast-forward uses it
  // to see that a loop's other reads would repeat without making them.
  virtual std::optional<std::uint32_t> read_without_effects(std::uint32_t /*offset*/,
                                                            unsigned /*size*/) {
    return std::nullopt;
  }

  // Snapshots (board/core/state.h). A model that does not keep its state cannot be
  // on a board that takes one.
  void save_state(StateWriter&) const override { cannot_save(); }
  void load_state(StateReader&) override { cannot_save(); }

 private:
  [[noreturn]] void cannot_save() const {
    throw std::logic_error("snapshot: the model " + std::string(name()) + " keeps no state");
  }
};

}  // namespace board
