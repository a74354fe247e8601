/*
 * Turns guest writes to AFIO registers into two effects elsewhere: the port each EXTI line listens
 * to and the I2C1 remap. One hook serves all the registers: it masks the value, reports what is
 * not acted on, and stores the rest. Only a changed word makes apply send the routing out again;
 * reset ends in apply too.
 */
#include "board/models/afio.h"

#include <string>

#include "board/models/exti.h"

namespace board {

namespace {

using afio::Evcr;
using afio::Exticr;
using afio::Mapr;
using afio::Mapr2;

using afio::kRegisters;

// The EXTICR registers side by side, so a line's register is an index.
constexpr std::size_t kExticr1 = kRegisters.index(Exticr<1>::kRegister.offset);
// apply adds line / 4 to kExticr1, so EXTICR4 must sit three places after EXTICR1.
static_assert(kRegisters.index(Exticr<4>::kRegister.offset) == kExticr1 + 3);

}  // namespace

constexpr RegisterHooks<Afio, kRegisters.registers().size()> Afio::kHooks = [] {
  RegisterHooks<Afio, kRegisters.registers().size()> table{};
  for (auto& row : table) row = {.on_write = &Afio::write_register};
  return table;
}();

// reset already calls into exti, so exti must be constructed first.
Afio::Afio(Diagnostics& diagnostics, Exti& exti) : DeclaredModel(diagnostics), exti_(exti) {
  reset();
}

void Afio::reset() {
  reset_state();
  apply();
}

void Afio::on_i2c1_remap(std::function<void(bool)> hook) {
  i2c1_remap_ = std::move(hook);
  if (i2c1_remap_) i2c1_remap_(i2c1_remapped());
}

bool Afio::i2c1_remapped() const {
  return Mapr::kI2c1.on(regs_.word<Mapr>());
}

void Afio::apply() {
  for (int line = 0; line < Exti::kPinLines; ++line) {
    const std::uint32_t cr = regs_[kExticr1 + static_cast<std::size_t>(line / 4)];
    exti_.select(line, static_cast<int>((cr >> (4 * (line % 4))) & 0xFu));
  }
  if (i2c1_remap_) i2c1_remap_(i2c1_remapped());
}

// ---------------------------------------------------------------------------
// Registers

// Each register keeps the bits its fields hold, as it reads (SWJ_CFG,
// write-only, is not kept).
void Afio::write_register(const Register& r, std::uint32_t value) {
  const std::uint32_t reg = r.offset;
  const std::uint32_t kept = value & defined_bits(r) & ~bits_of(r, Access::kWriteOnly);
  std::uint32_t& word = regs_.of(r);
  switch (reg) {
    case Evcr::kRegister.offset:
      // PIN and PORT have no effect until EVOE is set, so EVOE alone is reported.
      tell_unmodelled(r, value, Evcr::kPin.mask() | Evcr::kPort.mask());
      break;
    case Mapr::kRegister.offset:
      tell_unmodelled(r, value, Mapr::kI2c1.mask());
      break;
    case Mapr2::kRegister.offset:
      tell_unmodelled(r, value, 0);
      break;
    default:  // EXTICR1-4
      for (const Field& f : r.fields) {
        // The report does not stop the write: 7-15 are stored and passed to select as well.
        if (f.get(value) > 6) {
          diagnostics_.guest_error(name(), std::string(r.name) + "." + std::string(f.name) + " = " +
                                               std::to_string(f.get(value)) +
                                               " selects no port (0-6 are A-G): no pin");
        }
      }
      break;
  }
  if (word == kept) return;
  word = kept;
  apply();
}

// Each field set that the board does not act on, told once.
void Afio::tell_unmodelled(const Register& r, std::uint32_t value, std::uint32_t modelled) {
  for (const Field& f : r.fields) {
    // Tests the written value, not the kept one, so SWJ_CFG is reported although it is not stored.
    if ((f.mask() & modelled) != 0 || f.get(value) == 0) continue;
    diagnostics_.unmodelled(name(), std::string(r.name) + "." + std::string(f.name) +
                                        " set: " + std::string(f.description) +
                                        " is not modelled (the value is kept)");
  }
}

}  // namespace board
