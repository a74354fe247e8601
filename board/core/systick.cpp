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

using systick::kRegisters;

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
  // CTRL resets to 0 on this part (the reference clock HCLK/8); LOAD and
  // VAL are unknown after reset, 0 here.
  regs_.reset();
  base_val_ = 0;
  base_cycle_ = scheduler_.now();
}

// The counter `ticks` reference ticks after base_: it counts down from
// base_val_; from 0 the next tick reloads LOAD. With LOAD 0 it stays at 0.
std::uint32_t SysTick::val_after(Cycles ticks) const {
  if (ticks <= base_val_) return static_cast<std::uint32_t>(base_val_ - ticks);
  if (load() == 0) return 0;
  const Cycles period = Cycles{load()} + 1;
  return load() - static_cast<std::uint32_t>((ticks - base_val_ - 1) % period);
}

std::uint32_t SysTick::val() const {
  if (!enabled()) return base_val_;
  return val_after((scheduler_.now() - base_cycle_) / divider());
}

std::uint32_t SysTick::ctrl() const {
  return regs_.word<Ctrl>();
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
  } else if (load() > 0) {
    ticks = Cycles{load()} + 1;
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
  regs_.word<Ctrl>() |= Ctrl::kCountflag.mask();
  ++underflows_;
  if (Ctrl::kTickint.on(ctrl()) && pend_exception_) pend_exception_();
  schedule_underflow();
}

// VAL counts without an event of its own; the rest is kept as it reads.
std::uint32_t SysTick::peek(std::uint32_t offset) {
  return offset == Val::kRegister.offset ? val() : regs_.stored(offset);
}

std::uint32_t SysTick::read(std::uint32_t offset, unsigned size) {
  const Register* r = decode_access(kRegisters, diag_, name(), offset, size, false);
  if (r == nullptr) return 0;
  const std::uint32_t v = peek(r->offset);
  if (r->offset == Ctrl::kRegister.offset) {
    regs_.word<Ctrl>() &= ~Ctrl::kCountflag.mask();  // reading CTRL clears COUNTFLAG
  } else if (r->offset == Val::kRegister.offset && enabled()) {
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
      if (enabled()) rebase();
      const std::uint32_t old = ctrl();
      regs_.word<Ctrl>() =
          (value & writable_bits(Ctrl::kRegister)) | (old & read_only_bits(Ctrl::kRegister));
      if (enabled()) {
        // Counting starts now; a clock source change restarts the tick phase.
        if (!Ctrl::kEnable.on(old) || Ctrl::kClksource.get(old ^ value) != 0) {
          base_cycle_ = scheduler_.now();
        }
        schedule_underflow();
      } else {
        scheduler_.cancel(underflow_);
      }
      break;
    }
    case Load::kRegister.offset:
      if (enabled()) rebase();
      regs_.word<Load>() = Load::kReload.place(value);
      if (enabled()) schedule_underflow();
      break;
    case Val::kRegister.offset:
      // Any write empties the counter and clears COUNTFLAG; the next tick reloads.
      base_val_ = 0;
      regs_.word<Ctrl>() &= ~Ctrl::kCountflag.mask();
      if (enabled()) {
        base_cycle_ = scheduler_.now();
        schedule_underflow();
      }
      break;
    case Calib::kRegister.offset:  // read-only: reported by the decoding
      break;
  }
}

}  // namespace board
