#include "board/core/systick.h"

#include <array>
#include <cstdio>
#include <string>

#include "board/core/format.h"
#include "board/core/registers.h"

namespace board {

namespace {

using systick::Ctrl;
using systick::Load;
using systick::Val;

using systick::kRegisters;

}  // namespace

constexpr RegisterHooks<SysTick, kRegisters.registers().size()> SysTick::kHooks = hooks<SysTick>(
    kRegisters,
    {
        {Ctrl::kRegister, {.on_read = &SysTick::read_ctrl, .on_write = &SysTick::write_ctrl}},
        {Load::kRegister, {.on_write = &SysTick::write_load}},
        {Val::kRegister,
         {.value = &SysTick::counted,
          .on_read = &SysTick::read_val,
          .on_write = &SysTick::write_val}},
    });

SysTick::SysTick(Scheduler& scheduler, Diagnostics& diagnostics,
                 std::function<void()> pend_exception)
    : DeclaredModel(diagnostics),
      scheduler_(scheduler),
      pend_exception_(std::move(pend_exception)),
      underflow_([this] { on_underflow(); }),
      next_tick_([] {}) {
  reset();
}

void SysTick::reset() {
  // CTRL resets to 0 on this part (the reference clock HCLK/8); LOAD and
  // VAL are unknown after reset, 0 here. Stopped, the counter's phase is
  // not looked at: starting it sets the phase.
  reset_state();
  scheduler_.cancel(underflow_);
  scheduler_.cancel(next_tick_);
}

// The counter `ticks` reference ticks after base: it counts down from
// base_val; from 0 the next tick reloads LOAD. With LOAD 0 it stays at 0.
std::uint32_t SysTick::val_after(Cycles ticks) const {
  if (ticks <= state_.base_val) return static_cast<std::uint32_t>(state_.base_val - ticks);
  if (load() == 0) return 0;
  const Cycles period = Cycles{load()} + 1;
  return load() - static_cast<std::uint32_t>((ticks - state_.base_val - 1) % period);
}

std::uint32_t SysTick::val() const {
  if (!enabled()) return state_.base_val;
  return val_after((scheduler_.now() - state_.base_cycle) / divider());
}

std::uint32_t SysTick::ctrl() const {
  return regs_.word<Ctrl>();
}

void SysTick::rebase() {
  const Cycles ticks = (scheduler_.now() - state_.base_cycle) / divider();
  state_.base_val = val_after(ticks);
  state_.base_cycle += ticks * divider();
}

void SysTick::schedule_underflow() {
  // The next count from 1 to 0: base_val ticks away, or, sitting at 0, a
  // reload and LOAD ticks more. A reload of 0 never counts from 1.
  Cycles ticks = 0;
  if (state_.base_val > 0) {
    ticks = state_.base_val;
  } else if (load() > 0) {
    ticks = Cycles{load()} + 1;
  } else {
    scheduler_.cancel(underflow_);
    return;
  }
  state_.next_zero = state_.base_cycle + ticks * divider();
  scheduler_.schedule(underflow_, state_.next_zero);
}

void SysTick::on_underflow() {
  state_.base_cycle = state_.next_zero;  // the event's own time, even when fired late
  state_.base_val = 0;
  regs_.word<Ctrl>() |= Ctrl::kCountflag.mask();
  ++underflows_;
  if (Ctrl::kTickint.on(ctrl()) && pend_exception_) pend_exception_();
  schedule_underflow();
}

// ---------------------------------------------------------------------------
// Registers

// VAL counts without an event of its own; the rest is kept as it reads.
std::uint32_t SysTick::counted(const Register& /*val*/) {
  return val();
}

void SysTick::read_ctrl(const Register& /*ctrl*/) {
  regs_.word<Ctrl>() &= ~Ctrl::kCountflag.mask();  // reading CTRL clears COUNTFLAG
}

void SysTick::read_val(const Register& /*val*/) {
  if (!enabled()) return;
  // Someone may be polling the count: let time stop at its next tick.
  const Cycles ticks = (scheduler_.now() - state_.base_cycle) / divider();
  scheduler_.schedule(next_tick_, state_.base_cycle + (ticks + 1) * divider());
}

void SysTick::write_ctrl(const Register& /*ctrl*/, std::uint32_t value) {
  if (enabled()) rebase();
  const std::uint32_t old = ctrl();
  regs_.word<Ctrl>() =
      (value & writable_bits(Ctrl::kRegister)) | (old & read_only_bits(Ctrl::kRegister));
  if (enabled()) {
    // Counting starts now; a clock source change restarts the tick phase.
    if (!Ctrl::kEnable.on(old) || Ctrl::kClksource.get(old ^ value) != 0) {
      state_.base_cycle = scheduler_.now();
    }
    schedule_underflow();
  } else {
    scheduler_.cancel(underflow_);
  }
}

void SysTick::write_load(const Register& /*load*/, std::uint32_t value) {
  if (enabled()) rebase();
  regs_.word<Load>() = Load::kReload.place(value);
  if (enabled()) schedule_underflow();
}

void SysTick::write_val(const Register& /*val*/, std::uint32_t /*value*/) {
  // Any write empties the counter and clears COUNTFLAG; the next tick reloads.
  state_.base_val = 0;
  regs_.word<Ctrl>() &= ~Ctrl::kCountflag.mask();
  if (enabled()) {
    state_.base_cycle = scheduler_.now();
    schedule_underflow();
  }
}

}  // namespace board
