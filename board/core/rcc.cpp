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

using rcc::kRegisters;

// HPRE has four bits, so the index stays within 0 to 7. The table has no 32: 11 divides by 16, 12
// by 64.
std::uint32_t ahb_divider(std::uint32_t hpre) {
  constexpr std::uint32_t kDiv[8] = {2, 4, 8, 16, 64, 128, 256, 512};
  return hpre < 8 ? 1 : kDiv[hpre - 8];
}
// 4 gives 1 << 1 = 2, and 7 gives 1 << 4 = 16.
std::uint32_t apb_divider(std::uint32_t ppre) {
  return ppre < 4 ? 1 : 1u << (ppre - 3);
}

}  // namespace

constexpr RegisterHooks<Rcc, kRegisters.registers().size()> Rcc::kHooks =
    hooks<Rcc>(kRegisters, {
                               {Cr::kRegister, {.on_write = &Rcc::write_cr}},
                               {Cfgr::kRegister, {.on_write = &Rcc::write_cfgr}},
                               {Cir::kRegister, {.on_write = &Rcc::write_cir}},
                               {rcc::kApb2rstr, {.on_write = &Rcc::write_reset_register}},
                               {rcc::kApb1rstr, {.on_write = &Rcc::write_reset_register}},
                               {Bdcr::kRegister, {.on_write = &Rcc::write_bdcr}},
                               {Csr::kRegister, {.on_write = &Rcc::write_csr}},
                           });

Rcc::Rcc(Scheduler& scheduler, Diagnostics& diagnostics)
    : DeclaredModel(diagnostics),
      scheduler_(scheduler),
      hse_ready_([this] {
        set_cr(Cr::kHserdy, true);
        ready_flag(Cir::kHserdyf.mask());
        try_pll_lock();
        try_switch();
      }),
      pll_lock_([this] {
        set_cr(Cr::kPllrdy, true);
        ready_flag(Cir::kPllrdyf.mask());
        try_switch();
      }) {
  reset();
}

void Rcc::set_registers_to_reset() {
  scheduler_.cancel(hse_ready_);
  scheduler_.cancel(pll_lock_);
  // The backup domain and the reset causes are not reset with the rest, nor
  // is what RccState holds.
  const std::uint32_t bdcr = regs_.word<Bdcr>();
  const std::uint32_t csr = regs_.word<Csr>();
  const RccState kept = state_;
  reset_state();
  state_ = kept;
  regs_.word<Bdcr>() = bdcr;
  regs_.word<Csr>() = csr;
}

void Rcc::reset() {
  set_registers_to_reset();
  regs_.word<Bdcr>() = reset_value(Bdcr::kRegister);
  regs_.word<Csr>() = reset_value(Csr::kRegister);
  update_clocks();
  update_irq();
}

void Rcc::system_reset() {
  set_registers_to_reset();
  // LSI off, the cause recorded.
  regs_.word<Csr>() = (regs_.word<Csr>() & ~(Csr::kLsion.mask() | Csr::kLsirdy.mask())) |
                      Csr::kSftrstf.mask() | Csr::kPinrstf.mask();
  update_clocks();
  update_irq();
}

void Rcc::on_reset(Gate gate, std::function<void()> reset_model) {
  reset_lines_.push_back({gate, std::move(reset_model)});
}

void Rcc::on_clock_change(std::function<void()> listener) {
  clock_listeners_.push_back(std::move(listener));
}

std::uint32_t Rcc::cr() const {
  return regs_.word<Cr>();
}

bool Rcc::cr_on(const Field& f) const {
  return f.on(regs_.word<Cr>());
}

void Rcc::set_cr(const Field& f, bool on) {
  regs_.word<Cr>() = f.with(regs_.word<Cr>(), on ? 1 : 0);
}

std::uint32_t Rcc::reg(std::uint32_t offset) const {
  return regs_.stored(offset);
}

void Rcc::write_cir(const Register& /*cir*/, std::uint32_t v) {
  regs_.word<Cir>() =
      (regs_.word<Cir>() & Cir::kFlags & ~((v & Cir::kClears) >> Cir::kClearShift)) |
      (v & Cir::kEnables);
  update_irq();
}

void Rcc::write_reset_register(const Register& r, std::uint32_t v) {
  const std::uint32_t old = regs_.of(r);
  regs_.of(r) = v;
  reset_bits(r.offset, old, regs_.of(r));
}

void Rcc::write_bdcr(const Register& /*bdcr*/, std::uint32_t v) {
  if (Bdcr::kBdrst.on(v)) {
    regs_.word<Bdcr>() = Bdcr::kBdrst.mask();  // backup domain held in reset
    return;
  }
  diagnostics_.unmodelled(name(), "LSE and RTC clock (BDCR): LSERDY follows LSEON at once");
  const bool was_ready = Bdcr::kLserdy.on(regs_.word<Bdcr>());
  regs_.word<Bdcr>() = (v & writable_bits(Bdcr::kRegister) & ~Bdcr::kBdrst.mask()) |
                       Bdcr::kLserdy.place(Bdcr::kLseon.get(v));
  if (!was_ready && Bdcr::kLserdy.on(regs_.word<Bdcr>())) ready_flag(Cir::kLserdyf.mask());
}

void Rcc::write_csr(const Register& /*csr*/, std::uint32_t v) {
  if (Csr::kRmvf.on(v)) regs_.word<Csr>() &= ~Csr::kResetFlags;
  // LSIRDY follows LSION at once (the 40 kHz RC start-up is not modelled).
  const bool was_ready = Csr::kLsirdy.on(regs_.word<Csr>());
  regs_.word<Csr>() = (regs_.word<Csr>() & Csr::kResetFlags) |
                      Csr::kLsion.place(Csr::kLsion.get(v)) |
                      Csr::kLsirdy.place(Csr::kLsion.get(v));
  if (!was_ready && Csr::kLsirdy.on(regs_.word<Csr>())) ready_flag(Cir::kLsirdyf.mask());
}

bool Rcc::hsi_in_use() const {
  const std::uint32_t sws = sysclk_source();
  return sws == Cfgr::kHsi || (cr_on(Cr::kPllon) && !pll_uses_hse());
}

bool Rcc::hse_in_use() const {
  const std::uint32_t sws = sysclk_source();
  return sws == Cfgr::kHse || (cr_on(Cr::kPllon) && pll_uses_hse());
}

void Rcc::write_cr(const Register& /*cr*/, std::uint32_t v) {
  regs_.word<Cr>() = Cr::kHsitrim.with(regs_.word<Cr>(), Cr::kHsitrim.get(v));

  // HSI: cannot stop while it clocks the system directly or through the PLL.
  const bool want_hsi = Cr::kHsion.on(v);
  if (!want_hsi && hsi_in_use()) {
    if (cr_on(Cr::kHsion))
      diagnostics_.guest_error(name(), "HSION cleared while the HSI is in use: kept on");
  } else {
    const bool was_ready = cr_on(Cr::kHsirdy);
    set_cr(Cr::kHsion, want_hsi);
    set_cr(Cr::kHsirdy, want_hsi);  // 6 HSI cycles: at once
    if (want_hsi && !was_ready) ready_flag(Cir::kHsirdyf.mask());
  }

  // HSEBYP may only change while the HSE is off.
  const bool want_byp = Cr::kHsebyp.on(v);
  if (want_byp != cr_on(Cr::kHsebyp)) {
    if (cr_on(Cr::kHseon)) {
      diagnostics_.guest_error(name(), "HSEBYP changed while HSEON is set: ignored");
    } else {
      set_cr(Cr::kHsebyp, want_byp);
    }
  }

  const bool want_hse = Cr::kHseon.on(v);
  if (want_hse && !cr_on(Cr::kHseon)) {
    set_cr(Cr::kHseon, true);
    start_hse();
  } else if (!want_hse && cr_on(Cr::kHseon)) {
    if (hse_in_use()) {
      diagnostics_.guest_error(name(), "HSEON cleared while the HSE is in use: kept on");
    } else {
      set_cr(Cr::kHseon, false);
      set_cr(Cr::kHserdy, false);
      scheduler_.cancel(hse_ready_);
    }
  }

  const bool want_css = Cr::kCsson.on(v);
  if (want_css && !cr_on(Cr::kCsson))
    diagnostics_.unmodelled(name(), "clock security system (CSSON)");
  set_cr(Cr::kCsson, want_css);

  const bool want_pll = Cr::kPllon.on(v);
  if (want_pll && !cr_on(Cr::kPllon)) {
    set_cr(Cr::kPllon, true);
    try_pll_lock();
  } else if (!want_pll && cr_on(Cr::kPllon)) {
    if (sysclk_source() == Cfgr::kPll) {
      diagnostics_.guest_error(name(), "PLLON cleared while the PLL clocks the system: kept on");
    } else {
      set_cr(Cr::kPllon, false);
      set_cr(Cr::kPllrdy, false);
      scheduler_.cancel(pll_lock_);
    }
  }
  try_switch();
}

void Rcc::set_hse_dead(bool dead) {
  state_.hse_dead = dead;
  if (dead) {
    scheduler_.cancel(hse_ready_);  // a crystal still starting never gets there
  } else if (cr_on(Cr::kHseon) && !cr_on(Cr::kHserdy) && !hse_ready_.pending()) {
    start_hse();
  }
}

void Rcc::start_hse() {
  if (state_.hse_dead) return;  // the crystal never oscillates
  if (cr_on(Cr::kHsebyp)) {
    scheduler_.schedule_in(hse_ready_, 6);  // an external clock needs no start-up
  } else {
    scheduler_.schedule_in(hse_ready_, scheduler_.cycles_for_ns(kHseStartupNs));
  }
}

void Rcc::try_pll_lock() {
  if (!cr_on(Cr::kPllon) || cr_on(Cr::kPllrdy) || pll_lock_.pending()) return;
  if (pll_uses_hse() ? !cr_on(Cr::kHserdy) : !cr_on(Cr::kHsirdy))
    return;  // locks once its input runs
  scheduler_.schedule_in(pll_lock_, scheduler_.cycles_for_ns(kPllLockNs));
}

void Rcc::write_cfgr(const Register& /*cfgr*/, std::uint32_t v) {
  constexpr std::uint32_t kPllFields =
      Cfgr::kPllsrc.mask() | Cfgr::kPllxtpre.mask() | Cfgr::kPllmul.mask();
  constexpr std::uint32_t kWritable = writable_bits(Cfgr::kRegister);
  std::uint32_t next = (regs_.word<Cfgr>() & ~kWritable) | (v & kWritable);
  if (cr_on(Cr::kPllon) && ((next ^ regs_.word<Cfgr>()) & kPllFields) != 0) {
    diagnostics_.guest_error(name(),
                             "PLL source or multiplier changed while the PLL is on: ignored");
    next = (next & ~kPllFields) | (regs_.word<Cfgr>() & kPllFields);
  }
  if (Cfgr::kSw.get(v) == 3) diagnostics_.guest_error(name(), "SW = 11 selects no clock");
  if (Cfgr::kMco.get(v) >= 4) diagnostics_.unmodelled(name(), "MCO clock output");
  regs_.word<Cfgr>() = next;
  try_switch();
  update_clocks();
}

bool Rcc::source_ready(std::uint32_t sw) const {
  switch (sw) {
    case Cfgr::kHsi:
      return cr_on(Cr::kHsirdy);
    case Cfgr::kHse:
      return cr_on(Cr::kHserdy);
    case Cfgr::kPll:
      return cr_on(Cr::kPllrdy);
    default:
      return false;
  }
}

void Rcc::try_switch() {
  const std::uint32_t sw = Cfgr::kSw.get(regs_.word<Cfgr>());
  if (sw == sysclk_source() || !source_ready(sw)) return;
  regs_.word<Cfgr>() = Cfgr::kSws.with(regs_.word<Cfgr>(), sw);
  update_clocks();
}

void Rcc::ready_flag(std::uint32_t cir_flag) {
  // The flag is set only while its interrupt is enabled.
  if ((regs_.word<Cir>() & (cir_flag << Cir::kEnableShift)) == 0) return;
  regs_.word<Cir>() |= cir_flag;
  update_irq();
}

void Rcc::update_irq() {
  // CSSF is not among them: the clock security system's interrupt is the NMI.
  constexpr std::uint32_t kReadyFlags = Cir::kLsirdyf.mask() | Cir::kLserdyf.mask() |
                                        Cir::kHsirdyf.mask() | Cir::kHserdyf.mask() |
                                        Cir::kPllrdyf.mask();
  const std::uint32_t cir = regs_.word<Cir>();
  irq_.set((cir & (cir >> Cir::kEnableShift) & kReadyFlags) != 0);
}

void Rcc::update_clocks() {
  ClockFrequencies f;
  const std::uint32_t pll_in =
      pll_uses_hse() ? (Cfgr::kPllxtpre.on(regs_.word<Cfgr>()) ? kHseHz / 2 : kHseHz) : kHsiHz / 2;
  const std::uint32_t mul = std::min<std::uint32_t>(Cfgr::kPllmul.get(regs_.word<Cfgr>()) + 2, 16);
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
  f.hclk = f.sysclk / ahb_divider(Cfgr::kHpre.get(regs_.word<Cfgr>()));
  f.pclk1 = f.hclk / apb_divider(Cfgr::kPpre1.get(regs_.word<Cfgr>()));
  f.pclk2 = f.hclk / apb_divider(Cfgr::kPpre2.get(regs_.word<Cfgr>()));
  f.adcclk = f.pclk2 / (2 * (Cfgr::kAdcpre.get(regs_.word<Cfgr>()) + 1));
  const bool changed = f.sysclk != state_.freq.sysclk || f.hclk != state_.freq.hclk ||
                       f.pclk1 != state_.freq.pclk1 || f.pclk2 != state_.freq.pclk2 ||
                       f.adcclk != state_.freq.adcclk;
  state_.freq = f;
  scheduler_.set_hz(f.hclk);
  if (!changed) return;
  if (f.sysclk > 72'000'000) diagnostics_.guest_error(name(), "SYSCLK above 72 MHz");
  if (f.pclk1 > 36'000'000) diagnostics_.guest_error(name(), "PCLK1 above 36 MHz");
  for (auto& l : clock_listeners_) l();
}

// Models are reset in the order they registered, and several may share one bit. Old 0x004 and new
// 0x204 leave 0x200, so the lines on bit 9 run.
void Rcc::reset_bits(std::uint32_t reg, std::uint32_t old, std::uint32_t now) {
  const std::uint32_t rising = now & ~old;
  if (rising == 0) return;
  const Gate::Bus bus = reg == rcc::kApb2rstr.offset ? Gate::Bus::kApb2 : Gate::Bus::kApb1;
  for (const ResetLine& line : reset_lines_) {
    if (line.gate.bus == bus && (rising & (1u << line.gate.bit)) != 0) line.fn();
  }
}

}  // namespace board
