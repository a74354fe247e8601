/*
 * Turns firmware writes to the stimulus ports into bytes for one sink and framed packets for
 * another. Itm::write() notes the access's size and lane before the base class handles it, and
 * write_port relies on both. The lock lives in state_.unlocked: write_lar sets it, write_locked
 * obeys it and lsr_value reports it.
 */
#include "board/core/itm.h"

#include <utility>

namespace board {

namespace {

using itm::Tcr;

constexpr std::size_t kPorts = 32;

}  // namespace

constexpr RegisterHooks<Itm, itm::kRegisters.registers().size()> Itm::kHooks = [] {
  auto table =
      hooks<Itm>(itm::kRegisters, {
                                      {itm::Ter::kRegister, {.on_write = &Itm::write_locked}},
                                      {itm::Tpr::kRegister, {.on_write = &Itm::write_locked}},
                                      {itm::Tcr::kRegister, {.on_write = &Itm::write_locked}},
                                      {itm::Lar::kRegister, {.on_write = &Itm::write_lar}},
                                      {itm::Lsr::kRegister, {.value = &Itm::lsr_value}},
                                  });
  // Entries 0 to 31 are the ports because kRegisters places them first; reordering that map would
  // put these hooks on other registers.
  for (std::size_t n = 0; n < kPorts; ++n) {
    table[n] = {.value = &Itm::port_value, .on_write = &Itm::write_port};
  }
  return table;
}();

Itm::Itm(Diagnostics& diagnostics, std::function<bool()> trace_enabled)
    : DeclaredModel(diagnostics), trace_enabled_(std::move(trace_enabled)) {
  reset();
}

void Itm::reset() {
  reset_state();
}

// An empty trace_enabled_ counts as enabled, so TCR alone then decides.
bool Itm::enabled() const {
  return Tcr::kItmena.on(regs_.word<Tcr>()) && (!trace_enabled_ || trace_enabled_());
}

std::uint32_t Itm::port_value(const Register& /*port*/) {
  // A probe that keeps up: the FIFO is always ready while the ITM is on.
  return enabled() ? 1 : 0;
}

void Itm::write_port(const Register& r, std::uint32_t value) {
  const auto port = static_cast<int>(r.offset / 4);
  if (!enabled() || ((regs_.word<itm::Ter>() >> port) & 1u) == 0) return;
  const unsigned size = access_size_ >= 4 ? 4 : access_size_;
  // Brings the written bytes down to bit 0: a byte at offset 5 has lane 1, so the value shifts by
  // 8.
  const std::uint32_t v = value >> (8 * access_lane_);
  std::array<std::uint8_t, 5> packet{};
  // The header's size code: 1 a byte, 2 a half-word, 3 a word.
  packet[0] = static_cast<std::uint8_t>((port << 3) | (size == 4 ? 3 : size));
  for (unsigned i = 0; i < size; ++i) packet[1 + i] = static_cast<std::uint8_t>(v >> (8 * i));
  if (sink_) sink_(port, std::span<const std::uint8_t>(packet).subspan(1, size));
  if (swo_) swo_(std::span<const std::uint8_t>(packet).first(1 + size));
}

void Itm::write_locked(const Register& r, std::uint32_t value) {
  if (!state_.unlocked) {
    diagnostics_.guest_error_once(
        name(), r.name,
        std::string(r.name) + " written while the ITM is locked (LAR): nothing changes");
    return;
  }
  regs_.of(r) = stored_by_fields(r, regs_.of(r), value);
}

void Itm::write_lar(const Register& /*lar*/, std::uint32_t value) {
  // Any value other than the key locks again.
  state_.unlocked = value == itm::kUnlockKey;
}

std::uint32_t Itm::lsr_value(const Register& r) {
  return state_.unlocked ? regs_.of(r) & ~itm::Lsr::kLocked.mask() : regs_.of(r);
}

}  // namespace board
