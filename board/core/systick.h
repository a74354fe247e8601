// SysTick: the Cortex-M3 system timer (core peripheral at 0xE000E010).
//
// Modelled: CTRL (ENABLE, TICKINT, CLKSOURCE, COUNTFLAG set on the count from 1
// to 0 and cleared by reading CTRL or writing VAL), LOAD (24 bits kept), VAL
// (any write clears it and COUNTFLAG), CALIB (the STM32F10x value: 9000 ticks
// of the 9 MHz reference per 1 ms, exact). The counter is not ticked: VAL is
// computed from virtual time, and only the next 1-to-0 count is scheduled,
// while the counter runs. CLKSOURCE 1 counts HCLK, 0 the reference HCLK/8;
// ticks fall every 1 or 8 core cycles counted from the moment the counter
// started or VAL was written. TICKINT pends exception 15 at every 1-to-0 count.
// A read of VAL while the counter runs schedules an event at the next tick.
// Not modelled: halting with the core in debug state; sub-word writes are
// refused (the registers are word-access only).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "board/core/diagnostics.h"
#include "board/core/peripheral.h"
#include "board/core/scheduler.h"

namespace board {

class SysTick : public Peripheral {
 public:
  // Register offsets from the base and the fields the board knows by name.
  static constexpr std::uint32_t kCtrl = 0x0, kLoad = 0x4, kVal = 0x8, kCalib = 0xC;
  static constexpr std::uint32_t kCtrlEnable = 1u << 0;
  static constexpr std::uint32_t kCtrlTickint = 1u << 1;
  static constexpr std::uint32_t kCtrlClksource = 1u << 2;
  static constexpr std::uint32_t kCtrlCountflag = 1u << 16;
  static constexpr std::uint32_t kReloadMask = 0x00FF'FFFF;
  static constexpr std::uint32_t kCalibValue = 9000;  // TENMS; NOREF = 0, SKEW = 0

  // pend_exception is called at every 1-to-0 count while TICKINT is set.
  SysTick(Scheduler& scheduler, Diagnostics& diagnostics, std::function<void()> pend_exception);

  std::string_view name() const override { return "SysTick"; }
  void reset() override;
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void save_state(StateWriter& w) const override { fields(*this, w); }
  void load_state(StateReader& r) override { fields(*this, r); }

  // State without side effects (reading CTRL through the bus clears COUNTFLAG).
  std::uint32_t peek(std::uint32_t reg) const;
  std::uint32_t ctrl() const;
  std::uint32_t load() const { return load_; }
  std::uint32_t val() const;
  bool enabled() const { return enable_; }
  // Number of 1-to-0 counts since power-on (what a wait observed).
  std::uint64_t underflows() const { return underflows_; }
  // Time of the next 1-to-0 count, kNever when none is coming.
  Cycles next_underflow() const { return underflow_.when(); }

 private:
  Cycles divider() const { return clksource_ ? 1 : 8; }
  std::uint32_t val_after(Cycles ticks) const;
  void rebase();  // make base_ the last tick at or before now
  void schedule_underflow();
  void on_underflow();
  template <class Self, class Archive>
  static void fields(Self& s, Archive& a) {
    a(s.enable_, s.tickint_, s.clksource_, s.countflag_, s.load_, s.base_val_, s.base_cycle_,
      s.next_zero_, s.underflows_);
  }

  Scheduler& scheduler_;
  Diagnostics& diag_;
  std::function<void()> pend_exception_;
  Event underflow_;
  // VAL changes at every tick without an event of its own; a read of VAL
  // schedules one at the next tick, so a loop that polls VAL sees each count
  // (the board's poll fast-forward never jumps past a scheduled event).
  Event next_tick_;

  bool enable_ = false;
  bool tickint_ = false;
  bool clksource_ = false;
  bool countflag_ = false;
  std::uint32_t load_ = 0;
  // While stopped: the counter. While running: its value at base_cycle_, a tick boundary.
  std::uint32_t base_val_ = 0;
  Cycles base_cycle_ = 0;
  Cycles next_zero_ = 0;  // time of the scheduled 1-to-0 count
  std::uint64_t underflows_ = 0;
};

}  // namespace board
