/*
 * Gives the FLASH registers their side effects: a guest write reaches one of four hooks, which
 * updates the register word and reports guest mistakes through the diagnostics. ACR writes and
 * clock changes meet in check_latency, which compares the wait states with SYSCLK. KEYR writes
 * drive a small state machine in state_.key_step; its success is what clears CR.LOCK, so a guest
 * has to send both keys before write_cr accepts a value.
 */
#include "board/core/flash_iface.h"

#include <array>
#include <cstdio>
#include <string>

#include "board/core/format.h"
#include "board/core/registers.h"

namespace board {

namespace {

using flash::Acr;
using flash::Cr;
using flash::Keyr;
using flash::Optkeyr;

using flash::kRegisters;

}  // namespace

constexpr RegisterHooks<FlashIface, kRegisters.registers().size()> FlashIface::kHooks =
    hooks<FlashIface>(kRegisters,
                      {
                          {Acr::kRegister, {.on_write = &FlashIface::write_acr}},
                          {Keyr::kRegister, {.on_write = &FlashIface::write_keyr}},
                          {Optkeyr::kRegister, {.on_write = &FlashIface::write_optkeyr}},
                          {Cr::kRegister, {.on_write = &FlashIface::write_cr}},
                      });

FlashIface::FlashIface(const ClockTree& clocks, Diagnostics& diagnostics)
    : DeclaredModel(diagnostics), clocks_(clocks) {
  // The class is final, so this virtual call from the constructor reaches its own reset.
  reset();
}

void FlashIface::reset() {
  reset_state();
  warned_ = false;
}

void FlashIface::write_acr(const Register& /*acr*/, std::uint32_t value) {
  // A reserved value is reported but still stored, and 3 to 7 then satisfy check_latency.
  if (Acr::kLatency.get(value) > 2) {
    diagnostics_.guest_error(
        name(), "ACR LATENCY " + std::to_string(Acr::kLatency.get(value)) + " is reserved");
  }
  // PRFTBS follows PRFTBE at once.
  regs_.word<Acr>() = (value & (Acr::kLatency.mask() | Acr::kHlfcya.mask() | Acr::kPrftbe.mask())) |
                      Acr::kPrftbs.place(Acr::kPrftbe.get(value));
  // Rearmed before the check, so each ACR write with too few wait states is reported, even a
  // repeated one.
  warned_ = false;
  check_latency();
}

void FlashIface::write_keyr(const Register& /*keyr*/, std::uint32_t value) {
  // The order counts: the second key sent at step 0 is a wrong key and locks the interface.
  int& step = state_.key_step;
  if (step == FlashIfaceState::kLockedUntilReset) {
    diagnostics_.guest_error(name(), "KEYR written after a wrong key: locked until reset");
  } else if (step == 0 && value == Keyr::kKey1) {
    step = 1;
  } else if (step == 1 && value == Keyr::kKey2) {
    regs_.word<Cr>() &= ~Cr::kLock.mask();
    step = 0;
  } else {
    // A wrong key locks the interface until the next reset.
    diagnostics_.guest_error(name(), "wrong key sequence on KEYR");
    step = FlashIfaceState::kLockedUntilReset;
    regs_.word<Cr>() |= Cr::kLock.mask();
  }
}

void FlashIface::write_optkeyr(const Register& /*optkeyr*/, std::uint32_t /*value*/) {
  diagnostics_.unmodelled(name(), "option byte programming");
}

void FlashIface::write_cr(const Register& /*cr*/, std::uint32_t value) {
  if (locked()) {
    diagnostics_.guest_error(name(), "CR write while locked");
    return;
  }
  if ((value & Cr::kOperations) != 0)
    diagnostics_.unmodelled(name(), "flash programming and erase");
  // LOCK written 1 locks again; the key sequence alone clears it.
  regs_.word<Cr>() = (value & defined_bits(Cr::kRegister) & ~Cr::kLock.mask()) |
                     Cr::kLock.place(Cr::kLock.get(value));
}

void FlashIface::check_latency() {
  const std::uint32_t sysclk = clocks_.frequencies().sysclk;
  // 48 MHz exactly still needs one wait state; 72 MHz needs two.
  const std::uint32_t needed = sysclk <= 24'000'000 ? 0 : sysclk <= 48'000'000 ? 1 : 2;
  if (latency() >= needed) {
    // A suitable setting rearms the report, so a later clock rise past the limit is told again.
    warned_ = false;
    return;
  }
  if (warned_) return;
  warned_ = true;
  diagnostics_.guest_error(name(), "flash LATENCY " + std::to_string(latency()) +
                                       " is too small for " + std::to_string(sysclk / 1'000'000) +
                                       " MHz SYSCLK (needs " + std::to_string(needed) + ")");
}

}  // namespace board
