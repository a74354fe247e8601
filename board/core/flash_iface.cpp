#include "board/core/flash_iface.h"

#include <array>
#include <cstdio>
#include <string>

#include "board/core/format.h"
#include "board/core/registers.h"

namespace board {

namespace {

using flash::Acr;
using flash::Ar;
using flash::Cr;
using flash::Keyr;
using flash::Obr;
using flash::Optkeyr;
using flash::Sr;
using flash::Wrpr;

using flash::kRegisters;

}  // namespace

Peripheral::RegisterBlock FlashIface::register_block() const {
  return {0, kRegisters.registers()};
}

FlashIface::FlashIface(const ClockTree& clocks, Diagnostics& diagnostics)
    : clocks_(clocks), diag_(diagnostics) {
  reset();
}

void FlashIface::reset() {
  regs_.reset();
  key_step_ = 0;
  warned_ = false;
}

// Every register is kept as it reads; KEYR and OPTKEYR read as 0.
std::uint32_t FlashIface::peek(std::uint32_t offset) {
  return regs_.stored(offset);
}

std::uint32_t FlashIface::read(std::uint32_t offset, unsigned size) {
  const Register* r = decode_access(kRegisters, diag_, name(), offset, size, false);
  return r == nullptr ? 0 : read_lanes(peek(r->offset), offset, size);
}

void FlashIface::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const Register* r = decode_write(kRegisters, diag_, name(), offset, size, value,
                                   [this](std::uint32_t o) { return peek(o); });
  if (r == nullptr) return;
  value = merge_write(*r, peek(r->offset), offset, size, value);
  switch (r->offset) {
    case Acr::kRegister.offset:
      if (Acr::kLatency.get(value) > 2) {
        diag_.guest_error(
            name(), "ACR LATENCY " + std::to_string(Acr::kLatency.get(value)) + " is reserved");
      }
      // PRFTBS follows PRFTBE at once.
      regs_.word<Acr>() =
          (value & (Acr::kLatency.mask() | Acr::kHlfcya.mask() | Acr::kPrftbe.mask())) |
          Acr::kPrftbs.place(Acr::kPrftbe.get(value));
      warned_ = false;
      check_latency();
      break;
    case Keyr::kRegister.offset:
      if (key_step_ == kLockedUntilReset) {
        diag_.guest_error(name(), "KEYR written after a wrong key: locked until reset");
      } else if (key_step_ == 0 && value == Keyr::kKey1) {
        key_step_ = 1;
      } else if (key_step_ == 1 && value == Keyr::kKey2) {
        regs_.word<Cr>() &= ~Cr::kLock.mask();
        key_step_ = 0;
      } else {
        // A wrong key locks the interface until the next reset.
        diag_.guest_error(name(), "wrong key sequence on KEYR");
        key_step_ = kLockedUntilReset;
        regs_.word<Cr>() |= Cr::kLock.mask();
      }
      break;
    case Optkeyr::kRegister.offset:
      diag_.unmodelled(name(), "option byte programming");
      break;
    case Sr::kRegister.offset:
      regs_.word<Sr>() &= ~(value & clear_on_one_bits(Sr::kRegister));
      break;
    case Cr::kRegister.offset:
      if (locked()) {
        diag_.guest_error(name(), "CR write while locked");
        break;
      }
      if ((value & Cr::kOperations) != 0) diag_.unmodelled(name(), "flash programming and erase");
      // LOCK written 1 locks again; the key sequence alone clears it.
      regs_.word<Cr>() = (value & defined_bits(Cr::kRegister) & ~Cr::kLock.mask()) |
                         Cr::kLock.place(Cr::kLock.get(value));
      break;
    case Ar::kRegister.offset:
      regs_.word<Ar>() = value;
      break;
    case Obr::kRegister.offset:
    case Wrpr::kRegister.offset:  // read-only: reported by the decoding
      break;
  }
}

void FlashIface::check_latency() {
  const std::uint32_t sysclk = clocks_.frequencies().sysclk;
  const std::uint32_t needed = sysclk <= 24'000'000 ? 0 : sysclk <= 48'000'000 ? 1 : 2;
  if (latency() >= needed) {
    warned_ = false;
    return;
  }
  if (warned_) return;
  warned_ = true;
  diag_.guest_error(name(), "flash LATENCY " + std::to_string(latency()) + " is too small for " +
                                std::to_string(sysclk / 1'000'000) + " MHz SYSCLK (needs " +
                                std::to_string(needed) + ")");
}

}  // namespace board
