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

#include "board/core/declared_model.h"
#include "board/core/diagnostics.h"
#include "board/core/peripheral.h"
#include "board/core/registers.h"
#include "board/core/scheduler.h"

namespace board {

// The registers, at offsets from 0xE000E010; words only, as every register
// of the system control space here.
namespace systick {

struct Ctrl {
  static constexpr Field kEnable{.name = "ENABLE", .bit = 0, .description = "the counter runs"};
  static constexpr Field kTickint{
      .name = "TICKINT", .bit = 1, .description = "the count to 0 pends the SysTick exception"};
  static constexpr Field kClksource{
      .name = "CLKSOURCE", .bit = 2, .description = "1: HCLK; 0: the reference, HCLK/8"};
  static constexpr Field kCountflag{.name = "COUNTFLAG",
                                    .bit = 16,
                                    .access = Access::kReadOnly,
                                    .description = "counted to 0 since last read; reading clears"};
  static constexpr Field kFields[] = {kEnable, kTickint, kClksource, kCountflag};
  static constexpr Register kRegister{.name = "CTRL",
                                      .offset = 0x0,
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "control and status"};
};
struct Load {
  // Unknown after reset; 0 here.
  static constexpr Field kReload{
      .name = "RELOAD", .width = 24, .description = "loaded into VAL at the count after 0"};
  static constexpr Field kFields[] = {kReload};
  static constexpr Register kRegister{.name = "LOAD",
                                      .offset = 0x4,
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "reload value"};
};
struct Val {
  static constexpr Field kCurrent{.name = "CURRENT",
                                  .width = 24,
                                  .access = Access::kActOnWrite,
                                  .description = "the count; any write clears it and COUNTFLAG"};
  static constexpr Field kFields[] = {kCurrent};
  static constexpr Register kRegister{.name = "VAL",
                                      .offset = 0x8,
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "current value"};
};
struct Calib {
  // The STM32F10x value: 9000 ticks of the 9 MHz reference in 1 ms, exact.
  static constexpr Field kTenms{.name = "TENMS",
                                .width = 24,
                                .access = Access::kReadOnly,
                                .reset = 9000,
                                .description = "reference ticks in 10 ms (1 ms on this part)"};
  static constexpr Field kSkew{
      .name = "SKEW", .bit = 30, .access = Access::kReadOnly, .description = "TENMS is not exact"};
  static constexpr Field kNoref{
      .name = "NOREF", .bit = 31, .access = Access::kReadOnly, .description = "no reference clock"};
  static constexpr Field kFields[] = {kTenms, kSkew, kNoref};
  static constexpr Register kRegister{.name = "CALIB",
                                      .offset = 0xC,
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "calibration value"};
};

inline constexpr RegisterMap<4> kRegisters = std::array<Register, 4>{{
    Ctrl::kRegister,
    Load::kRegister,
    Val::kRegister,
    Calib::kRegister,
}};

}  // namespace systick

// What SysTick is beside its registers: the counter as of its last tick
// worked out.
struct SysTickState {
  // While stopped: the counter. While running: its value at base_cycle, a
  // tick boundary.
  std::uint32_t base_val = 0;
  Cycles base_cycle = 0;
  Cycles next_zero = 0;  // time of the scheduled 1-to-0 count
};

class SysTick final : public DeclaredModel<SysTick, systick::kRegisters, SysTickState> {
 public:
  // pend_exception is called at every 1-to-0 count while TICKINT is set.
  SysTick(Scheduler& scheduler, Diagnostics& diagnostics, std::function<void()> pend_exception);

  std::string_view name() const override { return "SysTick"; }
  void reset() override;

  // State without side effects (reading CTRL through the bus clears COUNTFLAG).
  std::uint32_t ctrl() const;
  std::uint32_t load() const { return systick::Load::kReload.get(regs_.word<systick::Load>()); }
  std::uint32_t val() const;
  bool enabled() const { return systick::Ctrl::kEnable.on(ctrl()); }
  // Number of 1-to-0 counts since power-on (what a wait observed).
  std::uint64_t underflows() const { return underflows_; }
  // Time of the next 1-to-0 count, kNever when none is coming.
  Cycles next_underflow() const { return underflow_.when(); }

 private:
  friend DeclaredModel;
  // VAL is worked out from time; reading CTRL clears COUNTFLAG, reading VAL
  // lets a poll stop at the next tick; CTRL, LOAD and VAL act when written.
  static const RegisterHooks<SysTick, systick::kRegisters.registers().size()> kHooks;

  Cycles divider() const { return systick::Ctrl::kClksource.on(ctrl()) ? 1 : 8; }
  std::uint32_t val_after(Cycles ticks) const;
  void rebase();  // make base the last tick at or before now
  void schedule_underflow();
  void on_underflow();
  std::uint32_t counted(const Register& val);
  void read_ctrl(const Register& ctrl);
  void read_val(const Register& val);
  void write_ctrl(const Register& ctrl, std::uint32_t value);
  void write_load(const Register& load, std::uint32_t value);
  void write_val(const Register& val, std::uint32_t value);

  Scheduler& scheduler_;
  std::function<void()> pend_exception_;
  Event underflow_;
  // VAL changes at every tick without an event of its own; a read of VAL
  // schedules one at the next tick, so a loop that polls VAL sees each count
  // (the board's poll fast-forward never jumps past a scheduled event).
  Event next_tick_;
  // A count of what happened, for the host: it decides nothing, goes on from
  // power-on over resets and keeps growing across a restore.
  std::uint64_t underflows_ = 0;
};

}  // namespace board
