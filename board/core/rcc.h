// RCC: reset and clock control of the STM32F10x high-density line (0x40021000).
//
// Modelled: the oscillators and their ready flags with start-up times (HSI at
// once, the 8 MHz crystal HSE after kHseStartupNs, the PLL lock after
// kPllLockNs once its input runs; HSEBYP takes an external clock, ready at
// once), the system clock switch (SWS follows SW as soon as the chosen source
// is ready, as the chip does), the AHB/APB/ADC prescalers and the PLL input and
// multiplier, with the guard rules of the reference manual (a source in use
// cannot be switched off; the PLL set-up is locked while the PLL runs). The
// clock enables gate the board's models, the APB reset bits reset them. CIR
// ready flags follow their enables; CSR keeps the reset cause. The core clock
// drives the board's virtual time: every change of HCLK re-rates it.
// SYSCLK above 72 MHz and PCLK1 above 36 MHz are reported as guest errors;
// ADCCLK above 14 MHz is not (start-up code runs it at 36 MHz until the ADC
// set-up lowers it: only a conversion at that clock would be wrong).
// Not modelled: the clock security system (CSSON is stored), MCO output, the
// USB clock, the LSE and LSI start-up times (ready at once), backup-domain
// write protection, RCC interrupt delivery beyond the flags. The crystal can
// be declared dead (a fault): HSERDY then never sets.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "board/core/clock_tree.h"
#include "board/core/diagnostics.h"
#include "board/core/peripheral.h"
#include "board/core/scheduler.h"

namespace board {

class Rcc : public Peripheral, public ClockTree {
 public:
  // Register map (offsets from the base).
  static constexpr std::uint32_t kCr = 0x00, kCfgr = 0x04, kCir = 0x08, kApb2rstr = 0x0C,
                                 kApb1rstr = 0x10, kAhbenr = 0x14, kApb2enr = 0x18, kApb1enr = 0x1C,
                                 kBdcr = 0x20, kCsr = 0x24;
  // CR
  static constexpr std::uint32_t kHsion = 1u << 0, kHsirdy = 1u << 1, kHseon = 1u << 16,
                                 kHserdy = 1u << 17, kHsebyp = 1u << 18, kCsson = 1u << 19,
                                 kPllon = 1u << 24, kPllrdy = 1u << 25;
  static constexpr std::uint32_t kHsitrimMask = 0x1Fu << 3;
  static constexpr std::uint32_t kHsical = 0x42;  // factory calibration byte (any fixed value)
  // CFGR fields
  static constexpr std::uint32_t kSwMask = 0x3, kSwsShift = 2, kHpreShift = 4, kPpre1Shift = 8,
                                 kPpre2Shift = 11, kAdcpreShift = 14, kPllsrc = 1u << 16,
                                 kPllxtpre = 1u << 17, kPllmulShift = 18, kUsbpre = 1u << 22,
                                 kMcoShift = 24;
  static constexpr std::uint32_t kSwHsi = 0, kSwHse = 1, kSwPll = 2;

  static constexpr std::uint32_t kHsiHz = 8'000'000;
  static constexpr std::uint32_t kHseHz = 8'000'000;  // the board's crystal
  static constexpr std::uint64_t kHseStartupNs = 1'000'000;
  static constexpr std::uint64_t kPllLockNs = 200'000;

  Rcc(Scheduler& scheduler, Diagnostics& diagnostics);

  std::string_view name() const override { return "RCC"; }
  void reset() override;  // power-on: CSR shows a power-on and pin reset
  // A system reset (SYSRESETREQ): registers to reset values, CSR and the
  // backup domain keep their content, SFTRSTF and PINRSTF set.
  void system_reset();
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void save_state(StateWriter& w) const override { fields(*this, w); }
  void load_state(StateReader& r) override { fields(*this, r); }

  // ClockTree
  ClockFrequencies frequencies() const override { return freq_; }
  bool enabled(Gate gate) const override { return gate_on(gate); }
  bool gate_on(Gate gate) const {
    switch (gate.bus) {
      case Gate::Bus::kAhb:
        return ((ahbenr_ >> gate.bit) & 1u) != 0;
      case Gate::Bus::kApb2:
        return ((apb2enr_ >> gate.bit) & 1u) != 0;
      case Gate::Bus::kApb1:
        return ((apb1enr_ >> gate.bit) & 1u) != 0;
      case Gate::Bus::kAlwaysOn:
        break;
    }
    return true;
  }

  // The model behind `gate` is reset when software sets its APBx reset bit
  // (the AHB has no reset register on this chip).
  void on_reset(Gate gate, std::function<void()> reset_model);
  // Called after any change of a bus frequency (HCLK, PCLKx, ADCCLK).
  void on_clock_change(std::function<void()> listener);
  // Called when a CIR ready flag sets with its interrupt enabled (RCC IRQ 5).
  void set_interrupt(std::function<void()> raise) { raise_irq_ = std::move(raise); }

  // Fault: the crystal never starts (HSERDY stays 0); a crystal still starting
  // stops trying, one already running keeps running. Clearing the fault lets a
  // pending start begin again.
  void set_hse_dead(bool dead);
  bool hse_dead() const { return hse_dead_; }

  // Register contents without side effects.
  std::uint32_t cr() const;
  std::uint32_t cfgr() const { return cfgr_; }
  std::uint32_t reg(std::uint32_t offset) const;

 private:
  std::uint32_t sysclk_source() const { return (cfgr_ >> kSwsShift) & 3; }
  bool source_ready(std::uint32_t sw) const;
  bool pll_uses_hse() const { return (cfgr_ & kPllsrc) != 0; }
  bool hsi_in_use() const;
  bool hse_in_use() const;
  void write_cr(std::uint32_t v);
  void write_cfgr(std::uint32_t v);
  void start_hse();
  void try_pll_lock();
  void try_switch();
  void ready_flag(std::uint32_t cir_flag);
  void update_clocks();
  void reset_bits(std::uint32_t reg, std::uint32_t old, std::uint32_t now);
  void set_registers_to_reset();
  template <class Self, class Archive>
  static void fields(Self& s, Archive& a) {
    a(s.hsion_, s.hsirdy_, s.hseon_, s.hserdy_, s.hsebyp_, s.csson_, s.pllon_, s.pllrdy_,
      s.hsitrim_, s.cfgr_, s.cir_, s.apb2rstr_, s.apb1rstr_, s.ahbenr_, s.apb2enr_, s.apb1enr_,
      s.bdcr_, s.csr_, s.hse_dead_, s.freq_);
  }

  Scheduler& scheduler_;
  Diagnostics& diag_;
  Event hse_ready_;
  Event pll_lock_;

  // CR state
  bool hsion_ = true, hsirdy_ = true, hseon_ = false, hserdy_ = false, hsebyp_ = false,
       csson_ = false, pllon_ = false, pllrdy_ = false;
  std::uint32_t hsitrim_ = 16;
  std::uint32_t cfgr_ = 0;
  std::uint32_t cir_ = 0;
  std::uint32_t apb2rstr_ = 0, apb1rstr_ = 0;
  std::uint32_t ahbenr_ = 0, apb2enr_ = 0, apb1enr_ = 0;
  std::uint32_t bdcr_ = 0, csr_ = 0;

  bool hse_dead_ = false;
  ClockFrequencies freq_;
  struct ResetLine {
    Gate gate;
    std::function<void()> fn;
  };
  std::vector<ResetLine> reset_lines_;
  std::vector<std::function<void()>> clock_listeners_;
  std::function<void()> raise_irq_;
};

}  // namespace board
