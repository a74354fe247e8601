#include "board/core/flash_iface.h"

#include <cstdio>
#include <string>

#include "board/core/format.h"

namespace board {

namespace {

constexpr std::uint32_t kAcrReset = 0x30;        // prefetch enabled and running, zero wait states
constexpr std::uint32_t kObrReset = 0x03FFFFFC;  // option bytes erased, no read protection
constexpr std::uint32_t kWrprReset = 0xFFFFFFFF;

}  // namespace

FlashIface::FlashIface(const ClockTree& clocks, Diagnostics& diagnostics)
    : clocks_(clocks), diag_(diagnostics) {
  reset();
}

void FlashIface::reset() {
  acr_ = kAcrReset;
  cr_ = kCrLock;
  sr_ = 0;
  ar_ = 0;
  key_step_ = 0;
  warned_ = false;
}

std::uint32_t FlashIface::read(std::uint32_t offset, unsigned size) {
  std::uint32_t v = 0;
  switch (offset & ~3u) {
    case kAcr:
      v = acr_;
      break;
    case kKeyr:
    case kOptkeyr:
      v = 0;
      break;  // write-only
    case kSr:
      v = sr_;
      break;
    case kCr:
      v = cr_;
      break;
    case kAr:
      v = ar_;
      break;
    case kObr:
      v = kObrReset;
      break;
    case kWrpr:
      v = kWrprReset;
      break;
    default:
      diag_.guest_error(name(), "read of offset " + hex(offset) + ": no register");
      return 0;
  }
  if (size < 4) v >>= 8 * (offset & 3);
  return v;
}

void FlashIface::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (size != 4) {
    diag_.guest_error(name(), std::to_string(size) + "-byte write at offset " + hex(offset) +
                                  ": the interface takes words only");
    return;
  }
  switch (offset) {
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
      diag_.guest_error(name(), "write to a read-only register");
      break;
    default:
      diag_.guest_error(name(), "write of offset " + hex(offset) + ": no register");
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
