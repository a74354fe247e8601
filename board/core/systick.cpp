#include "board/core/systick.h"

#include <array>
#include <cstdio>
#include <string>

#include "board/core/format.h"
#include "board/core/registers.h"

namespace board {

namespace {

using systick::Calib;
using systick::Ctrl;
using systick::Load;
using systick::Val;

constexpr RegisterMap<4> kRegisters = std::array<Register, 4>{{
    Ctrl::kRegister,
    Load::kRegister,
    Val::kRegister,
    Calib::kRegister,
}};

}  // namespace

Peripheral::RegisterBlock SysTick::register_block() const {
  return {0, kRegisters.registers()};
}

SysTick::SysTick(Scheduler& scheduler, Diagnostics& diagnostics,
                 std::function<void()> pend_exception)
    : scheduler_(scheduler),
      diag_(diagnostics),
      pend_exception_(std::move(pend_exception)),
      underflow_([this] { on_underflow(); }),
      next_tick_([] {}) {
  reset();
}

void SysTick::reset() {
  scheduler_.cancel(underflow_);
  scheduler_.cancel(next_tick_);
  enable_ = false;
  tickint_ = false;
  clksource_ = false;  // CTRL resets to 0 on this part: the reference clock HCLK/8
  countflag_ = false;
  load_ = 0;  // LOAD and VAL are unknown after reset; 0 here
  base_val_ = 0;
  base_cycle_ = scheduler_.now();
}

// The counter `ticks` reference ticks after base_: it counts down from
// base_val_; from 0 the next tick reloads LOAD. With LOAD 0 it stays at 0.
std::uint32_t SysTick::val_after(Cycles ticks) const {
  if (ticks <= base_val_) return static_cast<std::uint32_t>(base_val_ - ticks);
  if (load_ == 0) return 0;
  const Cycles period = Cycles{load_} + 1;
  return load_ - static_cast<std::uint32_t>((ticks - base_val_ - 1) % period);
}

std::uint32_t SysTick::val() const {
  if (!enable_) return base_val_;
  return val_after((scheduler_.now() - base_cycle_) / divider());
}

std::uint32_t SysTick::ctrl() const {
  return Ctrl::kEnable.place(enable_) | Ctrl::kTickint.place(tickint_) |
         Ctrl::kClksource.place(clksource_) | Ctrl::kCountflag.place(countflag_);
}

void SysTick::rebase() {
  const Cycles ticks = (scheduler_.now() - base_cycle_) / divider();
  base_val_ = val_after(ticks);
  base_cycle_ += ticks * divider();
}

void SysTick::schedule_underflow() {
  // The next count from 1 to 0: base_val_ ticks away, or, sitting at 0, a
  // reload and LOAD ticks more. A reload of 0 never counts from 1.
  Cycles ticks = 0;
  if (base_val_ > 0) {
    ticks = base_val_;
  } else if (load_ > 0) {
    ticks = Cycles{load_} + 1;
  } else {
    scheduler_.cancel(underflow_);
    return;
  }
  next_zero_ = base_cycle_ + ticks * divider();
  scheduler_.schedule(underflow_, next_zero_);
}

void SysTick::on_underflow() {
  base_cycle_ = next_zero_;  // the event's own time, even when fired late
  base_val_ = 0;
  countflag_ = true;
  ++underflows_;
  if (tickint_ && pend_exception_) pend_exception_();
  schedule_underflow();
}

std::uint32_t SysTick::peek(std::uint32_t offset) {
  switch (offset) {
    case Ctrl::kRegister.offset:
      return ctrl();
    case Load::kRegister.offset:
      return load_;
    case Val::kRegister.offset:
      return val();
    case Calib::kRegister.offset:
      return reset_value(Calib::kRegister);
    default:
      return 0;
  }
}

std::uint32_t SysTick::read(std::uint32_t offset, unsigned size) {
  const Register* r = decode_access(kRegisters, diag_, name(), offset, size, false);
  if (r == nullptr) return 0;
  const std::uint32_t v = peek(r->offset);
  if (r->offset == Ctrl::kRegister.offset) {
    countflag_ = false;  // reading CTRL clears COUNTFLAG
  } else if (r->offset == Val::kRegister.offset && enable_) {
    // Someone may be polling the count: let time stop at its next tick.
    const Cycles ticks = (scheduler_.now() - base_cycle_) / divider();
    scheduler_.schedule(next_tick_, base_cycle_ + (ticks + 1) * divider());
  }
  return read_lanes(v, offset, size);
}

void SysTick::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const Register* r = decode_write(kRegisters, diag_, name(), offset, size, value,
                                   [this](std::uint32_t o) { return peek(o); });
  if (r == nullptr) return;
  switch (r->offset) {
    case Ctrl::kRegister.offset: {
      if (enable_) rebase();
      const bool was = enable_;
      const bool old_source = clksource_;
      enable_ = Ctrl::kEnable.on(value);
      tickint_ = Ctrl::kTickint.on(value);
      clksource_ = Ctrl::kClksource.on(value);
      if (enable_) {
        // Counting starts now; a clock source change restarts the tick phase.
        if (!was || clksource_ != old_source) base_cycle_ = scheduler_.now();
        schedule_underflow();
      } else {
        scheduler_.cancel(underflow_);
      }
      break;
    }
    case Load::kRegister.offset:
      if (enable_) rebase();
      load_ = Load::kReload.get(value);
      if (enable_) schedule_underflow();
      break;
    case Val::kRegister.offset:
      // Any write empties the counter and clears COUNTFLAG; the next tick reloads.
      base_val_ = 0;
      countflag_ = false;
      if (enable_) {
        base_cycle_ = scheduler_.now();
        schedule_underflow();
      }
      break;
    case Calib::kRegister.offset:  // read-only: reported by the decoding
      break;
  }
}

}  // namespace board
