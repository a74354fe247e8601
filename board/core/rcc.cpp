#include "board/core/rcc.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "board/core/format.h"
#include "board/core/registers.h"

namespace board {

namespace {

using rcc::Bdcr;
using rcc::Cfgr;
using rcc::Cir;
using rcc::Cr;
using rcc::Csr;

constexpr RegisterMap<10> kRegisters = std::array<Register, 10>{{
    Cr::kRegister,
    Cfgr::kRegister,
    Cir::kRegister,
    rcc::kApb2rstr,
    rcc::kApb1rstr,
    rcc::kAhbenr,
    rcc::kApb2enr,
    rcc::kApb1enr,
    Bdcr::kRegister,
    Csr::kRegister,
}};

std::uint32_t ahb_divider(std::uint32_t hpre) {
  constexpr std::uint32_t kDiv[8] = {2, 4, 8, 16, 64, 128, 256, 512};
  return hpre < 8 ? 1 : kDiv[hpre - 8];
}
std::uint32_t apb_divider(std::uint32_t ppre) {
  return ppre < 4 ? 1 : 1u << (ppre - 3);
}

}  // namespace

Peripheral::RegisterBlock Rcc::register_block() const {
  return {0, kRegisters.registers()};
}

Rcc::Rcc(Scheduler& scheduler, Diagnostics& diagnostics)
    : scheduler_(scheduler),
      diag_(diagnostics),
      hse_ready_([this] {
        hserdy_ = true;
        ready_flag(Cir::kHserdyf.mask());
        try_pll_lock();
        try_switch();
      }),
      pll_lock_([this] {
        pllrdy_ = true;
        ready_flag(Cir::kPllrdyf.mask());
        try_switch();
      }) {
  reset();
}

void Rcc::set_registers_to_reset() {
  scheduler_.cancel(hse_ready_);
  scheduler_.cancel(pll_lock_);
  hsion_ = Cr::kHsion.reset != 0;
  hsirdy_ = Cr::kHsirdy.reset != 0;
  hseon_ = hserdy_ = hsebyp_ = csson_ = pllon_ = pllrdy_ = false;
  hsitrim_ = Cr::kHsitrim.reset;
  cfgr_ = 0;
  cir_ = 0;
  apb2rstr_ = apb1rstr_ = 0;
  ahbenr_ = reset_value(rcc::kAhbenr);
  apb2enr_ = apb1enr_ = 0;
}

void Rcc::reset() {
  set_registers_to_reset();
  bdcr_ = 0;
  csr_ = reset_value(Csr::kRegister);
  update_clocks();
}

void Rcc::system_reset() {
  set_registers_to_reset();
  // LSI off, the cause recorded.
  csr_ = (csr_ & ~(Csr::kLsion.mask() | Csr::kLsirdy.mask())) | Csr::kSftrstf.mask() |
         Csr::kPinrstf.mask();
  update_clocks();
}

void Rcc::on_reset(Gate gate, std::function<void()> reset_model) {
  reset_lines_.push_back({gate, std::move(reset_model)});
}

void Rcc::on_clock_change(std::function<void()> listener) {
  clock_listeners_.push_back(std::move(listener));
}

std::uint32_t Rcc::cr() const {
  return Cr::kHsion.place(hsion_) | Cr::kHsirdy.place(hsirdy_) | Cr::kHsitrim.place(hsitrim_) |
         Cr::kHsical.place(Cr::kHsical.reset) | Cr::kHseon.place(hseon_) |
         Cr::kHserdy.place(hserdy_) | Cr::kHsebyp.place(hsebyp_) | Cr::kCsson.place(csson_) |
         Cr::kPllon.place(pllon_) | Cr::kPllrdy.place(pllrdy_);
}

std::uint32_t Rcc::reg(std::uint32_t offset) const {
  switch (offset) {
    case Cr::kRegister.offset:
      return cr();
    case Cfgr::kRegister.offset:
      return cfgr_;
    case Cir::kRegister.offset:
      return cir_;
    case rcc::kApb2rstr.offset:
      return apb2rstr_;
    case rcc::kApb1rstr.offset:
      return apb1rstr_;
    case rcc::kAhbenr.offset:
      return ahbenr_;
    case rcc::kApb2enr.offset:
      return apb2enr_;
    case rcc::kApb1enr.offset:
      return apb1enr_;
    case Bdcr::kRegister.offset:
      return bdcr_;
    case Csr::kRegister.offset:
      return csr_;
    default:
      return 0;
  }
}

std::uint32_t Rcc::read(std::uint32_t offset, unsigned size) {
  const Register* r = decode_access(kRegisters, diag_, name(), offset, size, false);
  return r == nullptr ? 0 : read_lanes(reg(r->offset), offset, size);
}

void Rcc::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const Register* r = decode_write(kRegisters, diag_, name(), offset, size, value,
                                   [this](std::uint32_t o) { return peek(o); });
  if (r == nullptr) return;
  value = merge_write(*r, reg(r->offset), offset, size, value);
  switch (r->offset) {
    case Cr::kRegister.offset:
      write_cr(value);
      break;
    case Cfgr::kRegister.offset:
      write_cfgr(value);
      break;
    case Cir::kRegister.offset:
      cir_ = (cir_ & Cir::kFlags & ~((value & Cir::kClears) >> Cir::kClearShift)) |
             (value & Cir::kEnables);
      break;
    case rcc::kApb2rstr.offset: {
      const std::uint32_t old = apb2rstr_;
      apb2rstr_ = value & defined_bits(rcc::kApb2rstr);
      reset_bits(rcc::kApb2rstr.offset, old, apb2rstr_);
      break;
    }
    case rcc::kApb1rstr.offset: {
      const std::uint32_t old = apb1rstr_;
      apb1rstr_ = value & defined_bits(rcc::kApb1rstr);
      reset_bits(rcc::kApb1rstr.offset, old, apb1rstr_);
      break;
    }
    case rcc::kAhbenr.offset:
      ahbenr_ = value & defined_bits(rcc::kAhbenr);
      break;
    case rcc::kApb2enr.offset:
      apb2enr_ = value & defined_bits(rcc::kApb2enr);
      break;
    case rcc::kApb1enr.offset:
      apb1enr_ = value & defined_bits(rcc::kApb1enr);
      break;
    case Bdcr::kRegister.offset:
      if (Bdcr::kBdrst.on(value)) {
        bdcr_ = Bdcr::kBdrst.mask();  // backup domain held in reset
        break;
      }
      diag_.unmodelled(name(), "LSE and RTC clock (BDCR): LSERDY follows LSEON at once");
      bdcr_ = (value & writable_bits(Bdcr::kRegister) & ~Bdcr::kBdrst.mask()) |
              Bdcr::kLserdy.place(Bdcr::kLseon.get(value));
      break;
    case Csr::kRegister.offset:
      if (Csr::kRmvf.on(value)) csr_ &= ~Csr::kResetFlags;
      // LSIRDY follows LSION at once (the 40 kHz RC start-up is not modelled).
      csr_ = (csr_ & Csr::kResetFlags) | Csr::kLsion.place(Csr::kLsion.get(value)) |
             Csr::kLsirdy.place(Csr::kLsion.get(value));
      break;
    default:
      break;
  }
}

bool Rcc::hsi_in_use() const {
  const std::uint32_t sws = sysclk_source();
  return sws == Cfgr::kHsi || (pllon_ && !pll_uses_hse());
}

bool Rcc::hse_in_use() const {
  const std::uint32_t sws = sysclk_source();
  return sws == Cfgr::kHse || (pllon_ && pll_uses_hse());
}

void Rcc::write_cr(std::uint32_t v) {
  hsitrim_ = Cr::kHsitrim.get(v);

  // HSI: cannot stop while it clocks the system directly or through the PLL.
  const bool want_hsi = Cr::kHsion.on(v);
  if (!want_hsi && hsi_in_use()) {
    if (hsion_) diag_.guest_error(name(), "HSION cleared while the HSI is in use: kept on");
  } else {
    hsion_ = want_hsi;
    hsirdy_ = want_hsi;  // 6 HSI cycles: at once
  }

  // HSEBYP may only change while the HSE is off.
  const bool want_byp = Cr::kHsebyp.on(v);
  if (want_byp != hsebyp_) {
    if (hseon_) {
      diag_.guest_error(name(), "HSEBYP changed while HSEON is set: ignored");
    } else {
      hsebyp_ = want_byp;
    }
  }

  const bool want_hse = Cr::kHseon.on(v);
  if (want_hse && !hseon_) {
    hseon_ = true;
    start_hse();
  } else if (!want_hse && hseon_) {
    if (hse_in_use()) {
      diag_.guest_error(name(), "HSEON cleared while the HSE is in use: kept on");
    } else {
      hseon_ = hserdy_ = false;
      scheduler_.cancel(hse_ready_);
    }
  }

  const bool want_css = Cr::kCsson.on(v);
  if (want_css && !csson_) diag_.unmodelled(name(), "clock security system (CSSON)");
  csson_ = want_css;

  const bool want_pll = Cr::kPllon.on(v);
  if (want_pll && !pllon_) {
    pllon_ = true;
    try_pll_lock();
  } else if (!want_pll && pllon_) {
    if (sysclk_source() == Cfgr::kPll) {
      diag_.guest_error(name(), "PLLON cleared while the PLL clocks the system: kept on");
    } else {
      pllon_ = pllrdy_ = false;
      scheduler_.cancel(pll_lock_);
    }
  }
  try_switch();
}

void Rcc::set_hse_dead(bool dead) {
  hse_dead_ = dead;
  if (dead) {
    scheduler_.cancel(hse_ready_);  // a crystal still starting never gets there
  } else if (hseon_ && !hserdy_ && !hse_ready_.pending()) {
    start_hse();
  }
}

void Rcc::start_hse() {
  if (hse_dead_) return;  // the crystal never oscillates
  if (hsebyp_) {
    scheduler_.schedule_in(hse_ready_, 6);  // an external clock needs no start-up
  } else {
    scheduler_.schedule_in(hse_ready_, scheduler_.cycles_for_ns(kHseStartupNs));
  }
}

void Rcc::try_pll_lock() {
  if (!pllon_ || pllrdy_ || pll_lock_.pending()) return;
  if (pll_uses_hse() ? !hserdy_ : !hsirdy_) return;  // locks once its input runs
  scheduler_.schedule_in(pll_lock_, scheduler_.cycles_for_ns(kPllLockNs));
}

void Rcc::write_cfgr(std::uint32_t v) {
  constexpr std::uint32_t kPllFields =
      Cfgr::kPllsrc.mask() | Cfgr::kPllxtpre.mask() | Cfgr::kPllmul.mask();
  constexpr std::uint32_t kWritable = writable_bits(Cfgr::kRegister);
  std::uint32_t next = (cfgr_ & ~kWritable) | (v & kWritable);
  if (pllon_ && ((next ^ cfgr_) & kPllFields) != 0) {
    diag_.guest_error(name(), "PLL source or multiplier changed while the PLL is on: ignored");
    next = (next & ~kPllFields) | (cfgr_ & kPllFields);
  }
  if (Cfgr::kSw.get(v) == 3) diag_.guest_error(name(), "SW = 11 selects no clock");
  if (Cfgr::kMco.get(v) >= 4) diag_.unmodelled(name(), "MCO clock output");
  cfgr_ = next;
  try_switch();
  update_clocks();
}

bool Rcc::source_ready(std::uint32_t sw) const {
  switch (sw) {
    case Cfgr::kHsi:
      return hsirdy_;
    case Cfgr::kHse:
      return hserdy_;
    case Cfgr::kPll:
      return pllrdy_;
    default:
      return false;
  }
}

void Rcc::try_switch() {
  const std::uint32_t sw = Cfgr::kSw.get(cfgr_);
  if (sw == sysclk_source() || !source_ready(sw)) return;
  cfgr_ = Cfgr::kSws.with(cfgr_, sw);
  update_clocks();
}

void Rcc::ready_flag(std::uint32_t cir_flag) {
  // The flag is set only while its interrupt is enabled.
  if ((cir_ & (cir_flag << Cir::kEnableShift)) == 0) return;
  cir_ |= cir_flag;
  if (raise_irq_) raise_irq_();
}

void Rcc::update_clocks() {
  ClockFrequencies f;
  const std::uint32_t pll_in =
      pll_uses_hse() ? (Cfgr::kPllxtpre.on(cfgr_) ? kHseHz / 2 : kHseHz) : kHsiHz / 2;
  const std::uint32_t mul = std::min<std::uint32_t>(Cfgr::kPllmul.get(cfgr_) + 2, 16);
  switch (sysclk_source()) {
    case Cfgr::kHse:
      f.sysclk = kHseHz;
      break;
    case Cfgr::kPll:
      f.sysclk = pll_in * mul;
      break;
    default:
      f.sysclk = kHsiHz;
      break;
  }
  f.hclk = f.sysclk / ahb_divider(Cfgr::kHpre.get(cfgr_));
  f.pclk1 = f.hclk / apb_divider(Cfgr::kPpre1.get(cfgr_));
  f.pclk2 = f.hclk / apb_divider(Cfgr::kPpre2.get(cfgr_));
  f.adcclk = f.pclk2 / (2 * (Cfgr::kAdcpre.get(cfgr_) + 1));
  const bool changed = f.sysclk != freq_.sysclk || f.hclk != freq_.hclk || f.pclk1 != freq_.pclk1 ||
                       f.pclk2 != freq_.pclk2 || f.adcclk != freq_.adcclk;
  freq_ = f;
  scheduler_.set_hz(f.hclk);
  if (!changed) return;
  if (f.sysclk > 72'000'000) diag_.guest_error(name(), "SYSCLK above 72 MHz");
  if (f.pclk1 > 36'000'000) diag_.guest_error(name(), "PCLK1 above 36 MHz");
  for (auto& l : clock_listeners_) l();
}

void Rcc::reset_bits(std::uint32_t reg, std::uint32_t old, std::uint32_t now) {
  const std::uint32_t rising = now & ~old;
  if (rising == 0) return;
  const Gate::Bus bus = reg == rcc::kApb2rstr.offset ? Gate::Bus::kApb2 : Gate::Bus::kApb1;
  for (const ResetLine& line : reset_lines_) {
    if (line.gate.bus == bus && (rising & (1u << line.gate.bit)) != 0) line.fn();
  }
}

}  // namespace board
