// The processor's exceptions, taken by the board (Unicorn takes none on this
// core): priorities, entry with its stacking and vector, faults and their
// escalation to HardFault, supervisor calls, exception return and its tail
// chain, lockup, and the core's sleep (WFI, WFE, sleep on exit) with the
// event register.
#include <cstring>

#include "board/core/board.h"
#include "board/core/format.h"

namespace board {

namespace {

constexpr std::uint32_t kXpsrAlign = 1u << 9;
constexpr std::uint32_t kXpsrFlags = 0xF800'0000;  // N Z C V Q
constexpr std::uint32_t kControlSpsel = 1u << 1;
constexpr Cycles kEntryCycles = 12;
constexpr Cycles kReturnCycles = 10;
constexpr Cycles kTailChainCycles = 6;  // Cortex-M3: no unstacking, no stacking

}  // namespace

int Board::execution_priority() const {
  // The masks hold in unprivileged code too.
  return scb_.execution_priority(special(Reg::kPrimask) & 1, special(Reg::kFaultmask) & 1,
                                 special(Reg::kBasepri));
}

bool Board::deliverable_exception() const {
  return scb_.any_pending() && scb_.next_to_take(execution_priority()) != Scb::kNoException;
}

RunResult Board::lockup(std::uint32_t pc, const std::string& why) {
  locked_up_ = true;
  lockup_pc_ = pc;
  lockup_message_ = "lockup at " + describe_address(pc) + ": " + why +
                    " (t = " + seconds_text(scheduler_.picoseconds(scheduler_.now())) + ")";
  diagnostics_.info("core", lockup_message_);
  return RunResult{StopReason::kLockup, pc, 0, lockup_message_};
}

std::optional<RunResult> Board::enter_exception(int n, std::uint32_t return_pc,
                                                std::optional<std::uint32_t> chained) {
  // Vector first: a table that cannot be read is a hard fault of its own.
  std::uint32_t vector = 0;
  const std::uint32_t vaddr = scb_.vtor() + 4 * static_cast<std::uint32_t>(n);
  if (const std::uint8_t* p = host(vaddr, 4)) {
    std::memcpy(&vector, p, 4);
  } else {
    if (n == Scb::kHardFault || execution_priority() <= -1) {
      return lockup(return_pc, "vector table unreadable at " + hex(vaddr));
    }
    scb_.record_hardfault(scb::Hfsr::kVecttbl.mask());
    scb_.clear_pending(n);
    n = Scb::kHardFault;
    if (const std::uint8_t* hp = host(scb_.vtor() + 4 * Scb::kHardFault, 4)) {
      std::memcpy(&vector, hp, 4);
    } else {
      return lockup(return_pc, "vector table unreadable at " + hex(vaddr));
    }
  }

  const std::uint32_t xpsr = cpu_.reg(Reg::kXpsr);
  if (chained) {
    // Tail-chained: the frame of the return stays as it is, for the
    // handler's own return.
    cpu_.set_reg(Reg::kLr, *chained);
  } else if (auto r = stack_frame(xpsr, n, return_pc)) {
    return r;
  }
  // IPSR = n, IT bits cleared, T from the vector's bit 0.
  const std::uint32_t new_xpsr =
      (xpsr & kXpsrFlags) | ((vector & 1) ? kXpsrT : 0) | static_cast<std::uint32_t>(n);
  cpu_.set_reg(Reg::kXpsr, new_xpsr);
  cpu_.set_reg(Reg::kPc, (vector & ~1u) | (vector & 1));
  scb_.activate(n);
  scb_.set_current(n);
  current_exception_ = n;
  scheduler_.add(chained ? kTailChainCycles : kEntryCycles);
  ++counters_.exceptions;
  if (chained) ++counters_.tail_chains;
  entered_exception_ = true;
  sleep_ = Sleep::kAwake;  // an exception taken wakes the core
  skip_breakpoint_.reset();
  reset_poll();
  if (catch_faults_ || catch_loops_) return vector_catch(n);
  return std::nullopt;
}

std::optional<RunResult> Board::stack_frame(std::uint32_t xpsr, int n, std::uint32_t return_pc) {
  const std::uint32_t control = cpu_.reg(Reg::kControl);
  const bool thread = (xpsr & kXpsrIpsr) == 0;
  const bool on_psp = thread && (control & kControlSpsel) != 0;
  const std::uint32_t sp = cpu_.reg(Reg::kSp);
  const bool realign = scb_.stack_align_8() && (sp & 4) != 0;
  const std::uint32_t frame = (sp - 32) & ~(realign ? 4u : 0u);
  const std::uint32_t words[8] = {
      cpu_.reg(Reg::kR0),  cpu_.reg(Reg::kR1),
      cpu_.reg(Reg::kR2),  cpu_.reg(Reg::kR3),
      cpu_.reg(Reg::kR12), cpu_.reg(Reg::kLr),
      return_pc & ~1u,     (xpsr & ~kXpsrAlign) | (realign ? kXpsrAlign : 0u)};
  std::uint8_t* p = host(frame, 32);
  if (p == nullptr || frame < kRamBase) {
    // Stacking failed: the processor could not save the context.
    scb_.record_fault(scb::Cfsr::kStkerr.mask());
    if (n == Scb::kHardFault || n == Scb::kNmi || execution_priority() <= -1) {
      return lockup(return_pc, "stacking to " + hex(frame) + " failed");
    }
    scb_.record_hardfault(scb::Hfsr::kForced.mask());
    return lockup(return_pc, "stacking to " + hex(frame) + " failed (stack pointer outside RAM)");
  }
  std::memcpy(p, words, sizeof words);
  if (on_psp) {
    // The core's own writes, made whatever the thread's privilege.
    write_special(Reg::kPsp, frame);
    write_special(Reg::kControl, control & ~kControlSpsel);  // handlers run on the main stack
  } else {
    write_special(Reg::kMsp, frame);
  }
  cpu_.set_reg(Reg::kLr, !thread ? 0xFFFF'FFF1 : on_psp ? 0xFFFF'FFFD : 0xFFFF'FFF9);
  return std::nullopt;
}

std::optional<RunResult> Board::fault(int kind, std::uint32_t cfsr_bits, std::uint32_t return_pc) {
  scb_.record_fault(cfsr_bits);
  const int exec = execution_priority();
  int target = kind;
  if (kind != Scb::kHardFault && (!scb_.fault_enabled(kind) || scb_.group_priority(kind) >= exec)) {
    target = Scb::kHardFault;
  }
  if (target == Scb::kHardFault) {
    if (exec <= -1) {
      const char* what = kind == Scb::kBusFault     ? "bus fault"
                         : kind == Scb::kMemManage  ? "memory-management fault"
                         : kind == Scb::kUsageFault ? "usage fault"
                                                    : "hard fault";
      return lockup(return_pc, std::string(what) + " while the hard fault or NMI handler runs");
    }
    if (kind != Scb::kHardFault) scb_.record_hardfault(scb::Hfsr::kForced.mask());
  }
  return enter_exception(target, return_pc);
}

std::optional<RunResult> Board::debug_event_fault(std::uint32_t return_pc) {
  if (execution_priority() <= -1) {
    return lockup(return_pc, "BKPT while the hard fault or NMI handler runs");
  }
  scb_.record_hardfault(scb::Hfsr::kDebugevt.mask());
  return enter_exception(Scb::kHardFault, return_pc);
}

std::optional<RunResult> Board::supervisor_call(std::uint32_t return_pc) {
  const int exec = execution_priority();
  if (scb_.group_priority(Scb::kSvcall) < exec) return enter_exception(Scb::kSvcall, return_pc);
  // An SVC that cannot be taken at once escalates.
  if (exec <= -1) return lockup(return_pc, "SVC while the hard fault or NMI handler runs");
  scb_.record_hardfault(scb::Hfsr::kForced.mask());
  return enter_exception(Scb::kHardFault, return_pc);
}

std::optional<RunResult> Board::exception_return(std::uint32_t exc_return) {
  const int n = current_exception_;
  if (n == 0) {
    // Thread mode: an ordinary branch into the execute-never system region.
    scb_.record_fault(scb::Cfsr::kIaccviol.mask());
    return fault(Scb::kMemManage, 0, exc_return & ~1u);
  }
  // Returning from a handler that is not active (IPSR beyond the table, or
  // an exception never taken: an image's stacked xPSR or a debugger's write
  // put it there) is an invalid EXC_RETURN: UsageFault, INVPC.
  if (!scb_.active(n)) return fault(Scb::kUsageFault, scb::Cfsr::kInvpc.mask(), exc_return & ~1u);
  const std::uint32_t kind = exc_return & 0xF;
  const bool to_thread = kind == 0x9 || kind == 0xD;
  const bool bad_kind = kind != 0x1 && kind != 0x9 && kind != 0xD;
  const bool nested = scb_.active_count() > 1;
  if (bad_kind || (kind == 0x1 && !nested) ||
      (to_thread && nested && !scb_.nonbase_thread_enable())) {
    return fault(Scb::kUsageFault, scb::Cfsr::kInvpc.mask(), exc_return & ~1u);
  }
  scb_.deactivate(n);
  scb_.returned_from(n);   // a level interrupt still asserted pends again
  event_register_ = true;  // every exception return sets it
  // Tail chain: an exception that would preempt what the return goes back
  // to is taken at once, on the frame already stacked.
  if (scb_.any_pending()) {
    if (const int m = scb_.next_to_take(execution_priority()); m != Scb::kNoException) {
      return enter_exception(m, exc_return & ~1u, exc_return);
    }
  }
  // Failing from here, the return did not happen: the handler stays active,
  // and a pend of its exception that came while it ran stays pending.
  const bool to_psp = kind == 0xD;
  const std::uint32_t frame = special(to_psp ? Reg::kPsp : Reg::kMsp);
  const std::uint8_t* p = host(frame, 32);
  if (p == nullptr || frame < kRamBase) {
    // Unstacking failed: the handler takes the fault.
    scb_.reactivate(n);
    scb_.record_fault(scb::Cfsr::kUnstkerr.mask());
    return fault(Scb::kBusFault, 0, exc_return & ~1u);
  }
  std::uint32_t w[8];
  std::memcpy(w, p, sizeof w);
  const std::uint32_t xpsr = w[7];
  const int to = static_cast<int>(xpsr & kXpsrIpsr);
  if ((to == 0) != to_thread) {
    scb_.reactivate(n);
    return fault(Scb::kUsageFault, scb::Cfsr::kInvpc.mask(), exc_return & ~1u);
  }
  const std::uint32_t sp = frame + 32 + ((xpsr & kXpsrAlign) && scb_.stack_align_8() ? 4 : 0);
  cpu_.set_reg(Reg::kR0, w[0]);
  cpu_.set_reg(Reg::kR1, w[1]);
  cpu_.set_reg(Reg::kR2, w[2]);
  cpu_.set_reg(Reg::kR3, w[3]);
  cpu_.set_reg(Reg::kR12, w[4]);
  cpu_.set_reg(Reg::kLr, w[5]);
  cpu_.set_reg(Reg::kXpsr, xpsr & ~kXpsrAlign);
  if (to_psp) {
    // Back in thread mode on the process stack: the core switches banks.
    write_special(Reg::kControl, cpu_.reg(Reg::kControl) | kControlSpsel);
    write_special(Reg::kPsp, sp);
  } else {
    write_special(Reg::kMsp, sp);
  }
  cpu_.set_reg(Reg::kPc, (w[6] & ~1u) | ((xpsr & kXpsrT) ? 1u : 0u));
  current_exception_ = to;
  scb_.set_current(to);
  scheduler_.add(kReturnCycles);
  reset_poll();
  // Sleep on exit: back in thread mode with nothing active, the core sleeps
  // as in WFI; what wakes it is taken from here, on a frame stacked anew.
  if (to == 0 && !scb_.any_active() && scb_.sleep_on_exit()) sleep_ = Sleep::kWfi;
  return std::nullopt;
}

bool Board::wakes() const {
  // PRIMASK does not keep the core asleep: an exception that would preempt
  // but for PRIMASK wakes it, and the code after the WFI runs (CPSID I; WFI;
  // CPSIE I takes the interrupt after the CPSIE).
  if (sleep_ == Sleep::kWfe && event_register_) return true;
  return scb_.any_pending() &&
         scb_.next_to_take(scb_.execution_priority(false, special(Reg::kFaultmask) & 1,
                                                   special(Reg::kBasepri))) != Scb::kNoException;
}

std::optional<RunResult> Board::sleep(std::uint32_t pc) {
  // Time jumps from event to event, each one able to wake the core.
  const Cycles from = scheduler_.now();
  struct Asleep {
    Board& b;
    Cycles from;
    ~Asleep() { b.counters_.sleep_cycles += b.scheduler_.now() - from; }
  } count{*this, from};
  for (;;) {
    if (wakes()) {
      if (sleep_ == Sleep::kWfe && event_register_) event_register_ = false;  // WFE uses it up
      sleep_ = Sleep::kAwake;
      reset_poll();
      return std::nullopt;
    }
    if (stop_requested_.load(std::memory_order_relaxed)) return std::nullopt;
    const Cycles due = scheduler_.next_due();
    if (due == kNever && limit_cycle_ == kNever) {
      last_hang_ = HangReport{pc, 0, scheduler_.picoseconds(scheduler_.now())};
      return result(StopReason::kHang,
                    "hang: the core sleeps at " + describe_address(pc) +
                        " with nothing to wake it, in a run without an end (t = " +
                        seconds_text(last_hang_->time_ps) + ")");
    }
    if (due >= limit_cycle_) {
      // Nothing wakes it before the run's end: as the chip, it sleeps on;
      // the budget check ends the run, and the next one sleeps on.
      scheduler_.advance_to(limit_cycle_);
      return std::nullopt;
    }
    scheduler_.advance_to(due);
  }
}

void Board::pended(int n) {
  if (event_register_) return;  // set already: nothing to add
  // SEVONPEND: any exception entering the pending state, disabled or masked.
  // Without it, one at a priority that preempts the core's.
  const bool enabled = n < Scb::kIrq0 || scb_.irq_enabled(n - Scb::kIrq0);
  if (scb_.sev_on_pend() || (enabled && scb_.group_priority(n) < execution_priority())) {
    event_register_ = true;
  }
}

void Board::take_hints() {
  if (block_hints_ & kHintSev) event_register_ = true;
  block_hints_ = 0;
}

// ---------------------------------------------------------------------------
// Run loop

}  // namespace board
