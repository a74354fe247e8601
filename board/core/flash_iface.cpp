#include "board/core/flash_iface.h"

#include <array>
#include <cstdio>
#include <string>

#include "board/core/format.h"
#include "board/core/registers.h"

namespace board {

namespace {

constexpr RegisterMap<8> kRegisters = std::array<Register, 8>{{
    {.name = "ACR", .offset = FlashIface::kAcr, .reset = 0x30, .sizes = kWords},  // prefetch on
    {.name = "KEYR", .offset = FlashIface::kKeyr, .sizes = kWords, .write_only = true},
    {.name = "OPTKEYR", .offset = FlashIface::kOptkeyr, .sizes = kWords, .write_only = true},
    {.name = "SR", .offset = FlashIface::kSr, .sizes = kWords, .acts_on_one = 0x34},
    {.name = "CR", .offset = FlashIface::kCr, .reset = FlashIface::kCrLock, .sizes = kWords},
    {.name = "AR", .offset = FlashIface::kAr, .sizes = kWords},
    // Option bytes erased, no read protection, no write protection.
    {.name = "OBR", .offset = FlashIface::kObr, .reset = 0x03FF'FFFC, .sizes = kWords},
    {.name = "WRPR", .offset = FlashIface::kWrpr, .reset = 0xFFFF'FFFF, .sizes = kWords},
}};

constexpr std::uint32_t reset_value(std::uint32_t offset) {
  return find_register(kRegisters, offset)->reset;
}

}  // namespace

FlashIface::FlashIface(const ClockTree& clocks, Diagnostics& diagnostics)
    : clocks_(clocks), diag_(diagnostics) {
  reset();
}

void FlashIface::reset() {
  acr_ = reset_value(kAcr);
  cr_ = reset_value(kCr);
  sr_ = reset_value(kSr);
  ar_ = reset_value(kAr);
  key_step_ = 0;
  warned_ = false;
}

std::uint32_t FlashIface::peek(std::uint32_t reg) const {
  switch (reg) {
    case kAcr:
      return acr_;
    case kSr:
      return sr_;
    case kCr:
      return cr_;
    case kAr:
      return ar_;
    case kObr:
    case kWrpr:
      return reset_value(reg);
    default:
      return 0;  // KEYR, OPTKEYR: write-only
  }
}

std::uint32_t FlashIface::read(std::uint32_t offset, unsigned size) {
  const Register* r = decode_access(kRegisters, diag_, name(), offset, size, false);
  return r == nullptr ? 0 : read_lanes(peek(r->offset), offset, size);
}

void FlashIface::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const Register* r = decode_access(kRegisters, diag_, name(), offset, size, true, value);
  if (r == nullptr) return;
  value = merge_write(*r, peek(r->offset), offset, size, value);
  switch (r->offset) {
    case kAcr:
      if ((value & ~(kLatencyMask | kHlfcya | kPrftbe | kPrftbs)) != 0) {
        diag_.guest_error(name(), "ACR write " + hex(value) + " sets reserved bits");
      }
      if ((value & kLatencyMask) > 2) {
        diag_.guest_error(name(),
                          "ACR LATENCY " + std::to_string(value & kLatencyMask) + " is reserved");
      }
      acr_ = (value & (kLatencyMask | kHlfcya | kPrftbe)) | ((value & kPrftbe) ? kPrftbs : 0);
      warned_ = false;
      check_latency();
      break;
    case kKeyr:
      if (key_step_ == 0 && value == kKey1) {
        key_step_ = 1;
      } else if (key_step_ == 1 && value == kKey2) {
        cr_ &= ~kCrLock;
        key_step_ = 0;
      } else {
        // A wrong key locks the interface until the next reset.
        diag_.guest_error(name(), "wrong key sequence on KEYR");
        key_step_ = 0;
        cr_ |= kCrLock;
      }
      break;
    case kOptkeyr:
      diag_.unmodelled(name(), "option byte programming");
      break;
    case kSr:
      sr_ &= ~(value & 0x34);
      break;  // EOP, WRPRTERR, PGERR: write 1 to clear
    case kCr:
      if (locked()) {
        diag_.guest_error(name(), "CR write while locked");
        break;
      }
      if ((value & 0x77) != 0) diag_.unmodelled(name(), "flash programming and erase");
      cr_ = value & 0x1277;
      break;
    case kAr:
      ar_ = value;
      break;
    case kObr:
    case kWrpr:
      diag_.guest_error(name(), "write to the read-only " + std::string(r->name));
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
