#include "board/models/exti.h"

#include <stdexcept>
#include <string>

namespace board {

namespace {

using exti::Emr;
using exti::Ftsr;
using exti::Imr;
using exti::Pr;
using exti::Rtsr;
using exti::Swier;

using exti::kRegisters;

constexpr std::uint32_t kAllLines = Imr::kLineBits.mask();
// The lines each group's interrupt gathers.
constexpr std::array<std::uint32_t, exti::kGroups> kGroupLines = [] {
  std::array<std::uint32_t, exti::kGroups> lines{};
  for (int n = 0; n < exti::kLines; ++n)
    lines[static_cast<std::size_t>(exti::group_of(n))] |= 1u << n;
  return lines;
}();

}  // namespace

Peripheral::RegisterBlock Exti::register_block() const {
  return {0, kRegisters.registers()};
}

Exti::Exti(Diagnostics& diagnostics, Gpio& gpio) : diagnostics_(diagnostics), gpio_(gpio) {
  gpio_.set_edge_sink([this](char port, int pin) { pin_changed(port, pin); });
  reset();
}

void Exti::reset() {
  regs_.reset();
  arm_all();
  update_irqs();
}

void Exti::load_state(StateReader& r) {
  // Which pins are told to us follows from the registers and the selection;
  // the levels seen were saved with them.
  disarm_all();
  fields(*this, r);
  const std::uint32_t seen = seen_;
  arm_all();
  seen_ = seen;
}

void Exti::connect_irq(int group, IrqLine line) {
  irqs_[static_cast<std::size_t>(group)] = line;
  update_irqs();
}

// ---------------------------------------------------------------------------
// Decode

std::uint32_t Exti::read(std::uint32_t offset, unsigned size) {
  const Register* r = decode_access(kRegisters, diagnostics_, name(), offset, size, false);
  return r == nullptr ? 0 : read_lanes(regs_.stored(r->offset), offset, size);
}

std::optional<std::uint32_t> Exti::read_without_effects(std::uint32_t offset, unsigned size) {
  if (find_register(kRegisters, offset) == nullptr || size != 4) return std::nullopt;
  return regs_.stored(offset);
}

void Exti::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const Register* r = decode_write(kRegisters, diagnostics_, name(), offset, size, value,
                                   [this](std::uint32_t o) { return peek(o); });
  if (r != nullptr) write_register(r->offset, value);
}

std::uint32_t& Exti::word(std::uint32_t offset) {
  return regs_[kRegisters.index(offset)];
}

// The registers' decoding, in one place: every register is kept as it reads.
void Exti::write_register(std::uint32_t reg, std::uint32_t value) {
  const std::uint32_t lines = value & kAllLines;
  switch (reg) {
    case Imr::kRegister.offset:
    case Emr::kRegister.offset:
    case Rtsr::kRegister.offset:
    case Ftsr::kRegister.offset:
      word(reg) = lines;
      arm_all();
      update_irqs();
      break;
    case Swier::kRegister.offset: {
      // Only a 0 written 1 triggers; the bit stays until PR is cleared.
      const std::uint32_t rising = lines & ~regs_.word<Swier>();
      regs_.word<Swier>() |= rising;
      trigger(rising);
      break;
    }
    case Pr::kRegister.offset:
      regs_.word<Pr>() &= ~lines;
      regs_.word<Swier>() &= ~lines;
      update_irqs();
      break;
  }
}

// ---------------------------------------------------------------------------
// Lines

void Exti::trigger(std::uint32_t lines) {
  if (lines == 0) return;
  const std::uint32_t pend = lines & regs_.word<Imr>();
  if (pend != 0) {
    regs_.word<Pr>() |= pend;
    update_irqs();
  }
  if ((lines & regs_.word<Emr>()) != 0 && event_sink_) event_sink_();
}

void Exti::input(int line, bool level) {
  const std::uint32_t bit = 1u << line;
  const bool was = (seen_ & bit) != 0;
  if (was == level) return;
  seen_ ^= bit;
  const std::uint32_t edges = level ? regs_.word<Rtsr>() : regs_.word<Ftsr>();
  trigger(edges & bit);
}

void Exti::set_input(int line, bool level) {
  if (line < kPinLines || line >= kLines) {
    throw std::out_of_range("EXTI line " + std::to_string(line) +
                            " takes no source (16 PVD, 17 RTC alarm, 18 USB wakeup)");
  }
  input(line, level);
}

void Exti::update_irqs() {
  const std::uint32_t requests = regs_.word<Pr>() & regs_.word<Imr>();
  for (std::size_t g = 0; g < irqs_.size(); ++g) irqs_[g].set((requests & kGroupLines[g]) != 0);
}

void Exti::select(int line, int port) {
  std::uint8_t& sel = port_[static_cast<std::size_t>(line)];
  if (sel == port) return;
  if ((armed_ >> line) & 1u) {
    gpio_.arm_edge(static_cast<char>('A' + sel), line, false);
    armed_ &= ~(1u << line);
  }
  sel = static_cast<std::uint8_t>(port);
  arm(line);
}

bool Exti::pin_level(int line) const {
  const int port = port_[static_cast<std::size_t>(line)];
  // A port the board lacks: its pin never changes.
  return port < Gpio::kPorts && gpio_.input(static_cast<char>('A' + port), line);
}

void Exti::arm(int line) {
  const std::uint32_t bit = 1u << line;
  const int port = port_[static_cast<std::size_t>(line)];
  const bool want = port < Gpio::kPorts && ((regs_.word<Rtsr>() | regs_.word<Ftsr>()) & bit) != 0 &&
                    ((regs_.word<Imr>() | regs_.word<Emr>()) & bit) != 0;
  if (want == ((armed_ & bit) != 0)) return;
  armed_ ^= bit;
  gpio_.arm_edge(static_cast<char>('A' + port), line, want);
  // An edge counts from the level the line has when it starts to look.
  if (want) seen_ = pin_level(line) ? (seen_ | bit) : (seen_ & ~bit);
}

void Exti::arm_all() {
  for (int line = 0; line < kPinLines; ++line) arm(line);
}

void Exti::disarm_all() {
  for (int line = 0; line < kPinLines; ++line) {
    if ((armed_ >> line) & 1u) {
      gpio_.arm_edge(static_cast<char>('A' + port_[static_cast<std::size_t>(line)]), line, false);
    }
  }
  armed_ = 0;
}

void Exti::pin_changed(char port, int pin) {
  if (port - 'A' != port_[static_cast<std::size_t>(pin)]) return;
  input(pin, gpio_.input(port, pin));
}

}  // namespace board
