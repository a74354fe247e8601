// FLASH: the flash memory interface registers (0x40022000).
//
// Modelled: ACR (LATENCY, HLFCYA, PRFTBE; PRFTBS follows PRFTBE at once) with
// a check that the wait states suit SYSCLK (0 up to 24 MHz, 1 up to 48 MHz,
// 2 above; too few is a guest error: the real part would read wrong
// instructions), the KEYR unlock sequence of CR.LOCK, and the reset values of
// SR, CR, OBR, WRPR. Not modelled: programming and erasing (accepted,
// reported once), option bytes, read-out protection. Wait states do not slow
// the virtual core.
#pragma once

#include <cstdint>
#include <string_view>

#include "board/core/clock_tree.h"
#include "board/core/diagnostics.h"
#include "board/core/peripheral.h"

namespace board {

class FlashIface : public Peripheral {
 public:
  static constexpr std::uint32_t kAcr = 0x00, kKeyr = 0x04, kOptkeyr = 0x08, kSr = 0x0C, kCr = 0x10,
                                 kAr = 0x14, kObr = 0x1C, kWrpr = 0x20;
  static constexpr std::uint32_t kLatencyMask = 0x7, kHlfcya = 1u << 3, kPrftbe = 1u << 4,
                                 kPrftbs = 1u << 5;
  static constexpr std::uint32_t kCrLock = 1u << 7;
  static constexpr std::uint32_t kKey1 = 0x45670123, kKey2 = 0xCDEF89AB;

  FlashIface(const ClockTree& clocks, Diagnostics& diagnostics);

  std::string_view name() const override { return "FLASH"; }
  void reset() override;
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void save_state(StateWriter& w) const override { fields(*this, w); }
  void load_state(StateReader& r) override { fields(*this, r); }

  // Re-checks the wait states; the board calls it when the clocks change.
  void clocks_changed() { check_latency(); }

  // A register's value without side effects (offset of the register).
  std::uint32_t peek(std::uint32_t reg) const;
  std::uint32_t acr() const { return acr_; }
  std::uint32_t latency() const { return acr_ & kLatencyMask; }
  bool locked() const { return (cr_ & kCrLock) != 0; }

 private:
  void check_latency();

  const ClockTree& clocks_;
  Diagnostics& diag_;
  std::uint32_t acr_ = 0;
  std::uint32_t cr_ = 0;
  std::uint32_t sr_ = 0;
  std::uint32_t ar_ = 0;
  int key_step_ = 0;
  template <class Self, class Archive>
  static void fields(Self& s, Archive& a) {
    a(s.acr_, s.cr_, s.sr_, s.ar_, s.key_step_);
  }
  bool warned_ = false;  // one report per unsuitable setting
};

}  // namespace board
