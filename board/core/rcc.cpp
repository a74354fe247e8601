#include "board/core/rcc.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "board/core/format.h"
#include "board/core/registers.h"

namespace board {

namespace {

// Bits that exist on the high-density line; the rest read as 0.
constexpr std::uint32_t kAhbenrMask = 0x557;  // DMA1, DMA2, SRAM, FLITF, CRC, FSMC, SDIO
constexpr std::uint32_t kApb2Mask = 0xFFFD;   // AFIO, IOPA-G, ADC1-3, TIM1/8, SPI1, USART1
constexpr std::uint32_t kApb1Mask = 0x3AFEC83F;
constexpr std::uint32_t kAhbenrReset = 0x14;  // SRAM and FLITF clocks on
constexpr std::uint32_t kCfgrWritable = 0x07FFFFF3;
constexpr std::uint32_t kCirEnables = 0x1F00;
constexpr std::uint32_t kCirClears = 0x9F0000;
constexpr std::uint32_t kCsrPinrstf = 1u << 26, kCsrPorrstf = 1u << 27, kCsrSftrstf = 1u << 28;
constexpr std::uint32_t kCsrResetFlags = 0xFC000000;
constexpr std::uint32_t kCsrRmvf = 1u << 24;
constexpr std::uint32_t kCirHserdyf = 1u << 3, kCirPllrdyf = 1u << 4;
constexpr std::uint32_t kBdcrLseon = 1u << 0, kBdcrLserdy = 1u << 1, kBdcrBdrst = 1u << 16;
constexpr std::uint32_t kBdcrWritable = 0x00018305;

// Every register takes bytes, half-words and words.
constexpr RegisterMap<10> kRegisters = std::array<Register, 10>{{
    {.name = "CR", .offset = Rcc::kCr},
    {.name = "CFGR", .offset = Rcc::kCfgr},
    {.name = "CIR", .offset = Rcc::kCir, .acts_on_one = kCirClears, .read_only = 0xFF},
    {.name = "APB2RSTR", .offset = Rcc::kApb2rstr},
    {.name = "APB1RSTR", .offset = Rcc::kApb1rstr},
    {.name = "AHBENR", .offset = Rcc::kAhbenr, .reset = kAhbenrReset},
    {.name = "APB2ENR", .offset = Rcc::kApb2enr},
    {.name = "APB1ENR", .offset = Rcc::kApb1enr},
    {.name = "BDCR", .offset = Rcc::kBdcr},
    {.name = "CSR", .offset = Rcc::kCsr, .acts_on_one = kCsrRmvf, .read_only = kCsrResetFlags},
}};

std::uint32_t ahb_divider(std::uint32_t hpre) {
  constexpr std::uint32_t kDiv[8] = {2, 4, 8, 16, 64, 128, 256, 512};
  return hpre < 8 ? 1 : kDiv[hpre - 8];
}
std::uint32_t apb_divider(std::uint32_t ppre) {
  return ppre < 4 ? 1 : 1u << (ppre - 3);
}

}  // namespace

Rcc::Rcc(Scheduler& scheduler, Diagnostics& diagnostics)
    : scheduler_(scheduler),
      diag_(diagnostics),
      hse_ready_([this] {
        hserdy_ = true;
        ready_flag(kCirHserdyf);
        try_pll_lock();
        try_switch();
      }),
      pll_lock_([this] {
        pllrdy_ = true;
        ready_flag(kCirPllrdyf);
        try_switch();
      }) {
  reset();
}

void Rcc::set_registers_to_reset() {
  scheduler_.cancel(hse_ready_);
  scheduler_.cancel(pll_lock_);
  hsion_ = true;
  hsirdy_ = true;
  hseon_ = hserdy_ = hsebyp_ = csson_ = pllon_ = pllrdy_ = false;
  hsitrim_ = 16;
  cfgr_ = 0;
  cir_ = 0;
  apb2rstr_ = apb1rstr_ = 0;
  ahbenr_ = kAhbenrReset;
  apb2enr_ = apb1enr_ = 0;
}

void Rcc::reset() {
  set_registers_to_reset();
  bdcr_ = 0;
  csr_ = kCsrPorrstf | kCsrPinrstf;
  update_clocks();
}

void Rcc::system_reset() {
  set_registers_to_reset();
  csr_ = (csr_ & ~1u & ~2u) | kCsrSftrstf | kCsrPinrstf;  // LSI off, cause recorded
  update_clocks();
}

void Rcc::on_reset(Gate gate, std::function<void()> reset_model) {
  reset_lines_.push_back({gate, std::move(reset_model)});
}

void Rcc::on_clock_change(std::function<void()> listener) {
  clock_listeners_.push_back(std::move(listener));
}

std::uint32_t Rcc::cr() const {
  return (hsion_ ? kHsion : 0) | (hsirdy_ ? kHsirdy : 0) | (hsitrim_ << 3) | (kHsical << 8) |
         (hseon_ ? kHseon : 0) | (hserdy_ ? kHserdy : 0) | (hsebyp_ ? kHsebyp : 0) |
         (csson_ ? kCsson : 0) | (pllon_ ? kPllon : 0) | (pllrdy_ ? kPllrdy : 0);
}

std::uint32_t Rcc::reg(std::uint32_t offset) const {
  switch (offset) {
    case kCr:
      return cr();
    case kCfgr:
      return cfgr_;
    case kCir:
      return cir_;
    case kApb2rstr:
      return apb2rstr_;
    case kApb1rstr:
      return apb1rstr_;
    case kAhbenr:
      return ahbenr_;
    case kApb2enr:
      return apb2enr_;
    case kApb1enr:
      return apb1enr_;
    case kBdcr:
      return bdcr_;
    case kCsr:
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
  const Register* r = decode_access(kRegisters, diag_, name(), offset, size, true, value);
  if (r == nullptr) return;
  value = merge_write(*r, reg(r->offset), offset, size, value);
  switch (r->offset) {
    case kCr:
      write_cr(value);
      break;
    case kCfgr:
      write_cfgr(value);
      break;
    case kCir:
      if ((value & 0xFF) != 0) diag_.guest_error(name(), "CIR flags are read-only");
      cir_ = (cir_ & 0xFF & ~((value >> 16) & 0x9F)) | (value & kCirEnables);
      break;
    case kApb2rstr: {
      const std::uint32_t old = apb2rstr_;
      apb2rstr_ = value & kApb2Mask;
      reset_bits(kApb2rstr, old, apb2rstr_);
      break;
    }
    case kApb1rstr: {
      const std::uint32_t old = apb1rstr_;
      apb1rstr_ = value & kApb1Mask;
      reset_bits(kApb1rstr, old, apb1rstr_);
      break;
    }
    case kAhbenr:
      ahbenr_ = value & kAhbenrMask;
      break;
    case kApb2enr:
      apb2enr_ = value & kApb2Mask;
      break;
    case kApb1enr:
      apb1enr_ = value & kApb1Mask;
      break;
    case kBdcr:
      if ((value & kBdcrBdrst) != 0) {
        bdcr_ = kBdcrBdrst;  // backup domain held in reset
        break;
      }
      if ((value & ~kBdcrLserdy & ~kBdcrWritable) != 0) {
        diag_.guest_error(name(), "BDCR write " + hex(value) + " sets reserved bits");
      }
      diag_.unmodelled(name(), "LSE and RTC clock (BDCR): LSERDY follows LSEON at once");
      bdcr_ = (value & kBdcrWritable & ~kBdcrBdrst) | ((value & kBdcrLseon) ? kBdcrLserdy : 0);
      break;
    case kCsr:
      if ((value & kCsrRmvf) != 0) csr_ &= ~kCsrResetFlags;
      // LSIRDY follows LSION at once (the 40 kHz RC start-up is not modelled).
      csr_ = (csr_ & kCsrResetFlags) | (value & 1u) | ((value & 1u) << 1);
      break;
    default:
      break;
  }
}

bool Rcc::hsi_in_use() const {
  const std::uint32_t sws = sysclk_source();
  return sws == kSwHsi || (pllon_ && !pll_uses_hse());
}

bool Rcc::hse_in_use() const {
  const std::uint32_t sws = sysclk_source();
  return sws == kSwHse || (pllon_ && pll_uses_hse());
}

void Rcc::write_cr(std::uint32_t v) {
  if ((v & ~(kHsion | kHsirdy | kHsitrimMask | (0xFFu << 8) | kHseon | kHserdy | kHsebyp | kCsson |
             kPllon | kPllrdy)) != 0) {
    diag_.guest_error(name(), "CR write " + hex(v) + " sets reserved bits");
  }
  hsitrim_ = (v & kHsitrimMask) >> 3;

  // HSI: cannot stop while it clocks the system directly or through the PLL.
  const bool want_hsi = (v & kHsion) != 0;
  if (!want_hsi && hsi_in_use()) {
    if (hsion_) diag_.guest_error(name(), "HSION cleared while the HSI is in use: kept on");
  } else {
    hsion_ = want_hsi;
    hsirdy_ = want_hsi;  // 6 HSI cycles: at once
  }

  // HSEBYP may only change while the HSE is off.
  const bool want_byp = (v & kHsebyp) != 0;
  if (want_byp != hsebyp_) {
    if (hseon_) {
      diag_.guest_error(name(), "HSEBYP changed while HSEON is set: ignored");
    } else {
      hsebyp_ = want_byp;
    }
  }

  const bool want_hse = (v & kHseon) != 0;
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

  const bool want_css = (v & kCsson) != 0;
  if (want_css && !csson_) diag_.unmodelled(name(), "clock security system (CSSON)");
  csson_ = want_css;

  const bool want_pll = (v & kPllon) != 0;
  if (want_pll && !pllon_) {
    pllon_ = true;
    try_pll_lock();
  } else if (!want_pll && pllon_) {
    if (sysclk_source() == kSwPll) {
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
  if ((v & ~kCfgrWritable & ~(3u << kSwsShift)) != 0) {
    diag_.guest_error(name(), "CFGR write " + hex(v) + " sets reserved bits");
  }
  constexpr std::uint32_t kPllFields = kPllsrc | kPllxtpre | (0xFu << kPllmulShift);
  std::uint32_t next = (cfgr_ & ~kCfgrWritable) | (v & kCfgrWritable);
  if (pllon_ && ((next ^ cfgr_) & kPllFields) != 0) {
    diag_.guest_error(name(), "PLL source or multiplier changed while the PLL is on: ignored");
    next = (next & ~kPllFields) | (cfgr_ & kPllFields);
  }
  if ((v & kSwMask) == 3) diag_.guest_error(name(), "SW = 11 selects no clock");
  if (((v >> kMcoShift) & 7) >= 4) diag_.unmodelled(name(), "MCO clock output");
  cfgr_ = next;
  try_switch();
  update_clocks();
}

bool Rcc::source_ready(std::uint32_t sw) const {
  switch (sw) {
    case kSwHsi:
      return hsirdy_;
    case kSwHse:
      return hserdy_;
    case kSwPll:
      return pllrdy_;
    default:
      return false;
  }
}

void Rcc::try_switch() {
  const std::uint32_t sw = cfgr_ & kSwMask;
  if (sw == sysclk_source() || !source_ready(sw)) return;
  cfgr_ = (cfgr_ & ~(3u << kSwsShift)) | (sw << kSwsShift);
  update_clocks();
}

void Rcc::ready_flag(std::uint32_t cir_flag) {
  // The flag is set only while its interrupt is enabled (IE bits sit 8 above).
  if ((cir_ & (cir_flag << 8)) == 0) return;
  cir_ |= cir_flag;
  if (raise_irq_) raise_irq_();
}

void Rcc::update_clocks() {
  ClockFrequencies f;
  const std::uint32_t pll_in =
      pll_uses_hse() ? ((cfgr_ & kPllxtpre) ? kHseHz / 2 : kHseHz) : kHsiHz / 2;
  const std::uint32_t mul = std::min<std::uint32_t>(((cfgr_ >> kPllmulShift) & 0xF) + 2, 16);
  switch (sysclk_source()) {
    case kSwHse:
      f.sysclk = kHseHz;
      break;
    case kSwPll:
      f.sysclk = pll_in * mul;
      break;
    default:
      f.sysclk = kHsiHz;
      break;
  }
  f.hclk = f.sysclk / ahb_divider((cfgr_ >> kHpreShift) & 0xF);
  f.pclk1 = f.hclk / apb_divider((cfgr_ >> kPpre1Shift) & 7);
  f.pclk2 = f.hclk / apb_divider((cfgr_ >> kPpre2Shift) & 7);
  f.adcclk = f.pclk2 / (2 * (((cfgr_ >> kAdcpreShift) & 3) + 1));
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
  const Gate::Bus bus = reg == kApb2rstr ? Gate::Bus::kApb2 : Gate::Bus::kApb1;
  for (const ResetLine& line : reset_lines_) {
    if (line.gate.bus == bus && (rising & (1u << line.gate.bit)) != 0) line.fn();
  }
}

}  // namespace board
