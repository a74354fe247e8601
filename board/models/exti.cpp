/*
 * Turns pin edges, source levels and SWIER writes into pending bits, interrupt levels and events.
 * Pin changes come from Gpio through pin_changed() and the other sources through set_input(); both
 * go to input(), which finds edges by comparing with state_.seen, and then to trigger(), where
 * SWIER writes join them. Gpio is asked to tell only of pins that matter, so whatever changes a
 * mask, an edge selection or a port must bring the arming up to date.
 */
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

constexpr RegisterHooks<Exti, kRegisters.registers().size()> Exti::kHooks =
    hooks<Exti>(kRegisters, {
                                {Imr::kRegister, {.on_write = &Exti::write_config}},
                                {Emr::kRegister, {.on_write = &Exti::write_config}},
                                {Rtsr::kRegister, {.on_write = &Exti::write_config}},
                                {Ftsr::kRegister, {.on_write = &Exti::write_config}},
                                {Swier::kRegister, {.on_write = &Exti::write_swier}},
                                {Pr::kRegister, {.on_write = &Exti::write_pr}},
                            });

Exti::Exti(Diagnostics& diagnostics, Gpio& gpio) : DeclaredModel(diagnostics), gpio_(gpio) {
  // The sink holds this object's address, so the object must stay where it is while Gpio can call
  // it.
  gpio_.set_edge_sink([this](char port, int pin) { pin_changed(port, pin); });
  reset();
}

void Exti::reset() {
  reset_state();
  arm_all();
  update_irqs();
}

void Exti::after_load() {
  // arm() overwrites the seen bit with the pin's present level, so the loaded levels are kept here
  // and put back afterwards.
  const std::uint32_t seen = state_.seen;
  // Lets go of the pins at the ports remembered from before the load. Otherwise arm() would find a
  // line already armed and leave it on its old port.
  disarm_all();
  arm_all();
  state_.seen = seen;
  update_irqs();
}

void Exti::connect_irq(int group, IrqLine line) {
  irqs_[static_cast<std::size_t>(group)] = line;
  update_irqs();
}

// ---------------------------------------------------------------------------
// Registers: every one is kept as it reads.

void Exti::write_config(const Register& r, std::uint32_t value) {
  // Stored first, because arming and requests are both worked out from the registers. Clearing an
  // IMR bit drops the request but leaves the pending bit, so setting it again raises the line.
  regs_.of(r) = value & kAllLines;
  arm_all();
  update_irqs();
}

void Exti::write_swier(const Register& /*swier*/, std::uint32_t value) {
  // Only a 0 written 1 triggers; the bit stays until PR is cleared.
  const std::uint32_t rising = value & kAllLines & ~regs_.word<Swier>();
  regs_.word<Swier>() |= rising;
  trigger(rising);
}

void Exti::write_pr(const Register& /*pr*/, std::uint32_t value) {
  const std::uint32_t lines = value & kAllLines;
  regs_.word<Pr>() &= ~lines;
  // Clearing the SWIER bit too lets software trigger the line again, since write_swier() acts only
  // on bits that read 0.
  regs_.word<Swier>() &= ~lines;
  update_irqs();
}

// ---------------------------------------------------------------------------
// Lines

void Exti::trigger(std::uint32_t lines) {
  if (lines == 0) return;
  // An edge that comes while its IMR bit is 0 is not remembered: unmasking the line later raises
  // nothing for it. Events depend on EMR alone.
  const std::uint32_t pend = lines & regs_.word<Imr>();
  if (pend != 0) {
    regs_.word<Pr>() |= pend;
    update_irqs();
  }
  if ((lines & regs_.word<Emr>()) != 0 && event_sink_) event_sink_();
}

void Exti::input(int line, bool level) {
  const std::uint32_t bit = 1u << line;
  const bool was = (state_.seen & bit) != 0;
  if (was == level) return;
  // Kept up to date even when no edge is selected, so a later selection is judged against the
  // latest level given.
  state_.seen ^= bit;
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
  std::uint8_t& sel = state_.port[static_cast<std::size_t>(line)];
  if (sel == port) return;
  // The old pin must be released before the selection changes: arm() compares only whether the
  // line is armed, not at which port.
  if ((armed_ >> line) & 1u) {
    gpio_.arm_edge(static_cast<char>('A' + armed_port_[static_cast<std::size_t>(line)]), line,
                   false);
    armed_ &= ~(1u << line);
  }
  sel = static_cast<std::uint8_t>(port);
  arm(line);
}

bool Exti::pin_level(int line) const {
  const int port = state_.port[static_cast<std::size_t>(line)];
  // A port the board lacks: its pin never changes.
  return port < Gpio::kPorts && gpio_.input(static_cast<char>('A' + port), line);
}

void Exti::arm(int line) {
  const std::uint32_t bit = 1u << line;
  const int port = state_.port[static_cast<std::size_t>(line)];
  const bool want = port < Gpio::kPorts && ((regs_.word<Rtsr>() | regs_.word<Ftsr>()) & bit) != 0 &&
                    ((regs_.word<Imr>() | regs_.word<Emr>()) & bit) != 0;
  if (want == ((armed_ & bit) != 0)) return;
  armed_ ^= bit;
  // Disarming uses the port the line was armed at, since the selection may have changed since
  // then.
  const int at = want ? port : armed_port_[static_cast<std::size_t>(line)];
  gpio_.arm_edge(static_cast<char>('A' + at), line, want);
  armed_port_[static_cast<std::size_t>(line)] = static_cast<std::uint8_t>(at);
  // An edge counts from the level the line has when it starts to look.
  if (want) state_.seen = pin_level(line) ? (state_.seen | bit) : (state_.seen & ~bit);
}

void Exti::arm_all() {
  for (int line = 0; line < kPinLines; ++line) arm(line);
}

void Exti::disarm_all() {
  for (int line = 0; line < kPinLines; ++line) {
    if ((armed_ >> line) & 1u) {
      gpio_.arm_edge(static_cast<char>('A' + armed_port_[static_cast<std::size_t>(line)]), line,
                     false);
    }
  }
  armed_ = 0;
}

void Exti::pin_changed(char port, int pin) {
  // Line n follows pin n of one port only: with port B selected (1), a change of pin n on port A
  // is ignored.
  if (port - 'A' != state_.port[static_cast<std::size_t>(pin)]) return;
  input(pin, gpio_.input(port, pin));
}

}  // namespace board
