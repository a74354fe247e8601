/*
 * Keeps the state of the core's exceptions (pending, active, enabled, priority) and answers the
 * registers of the system control block and the NVIC from it. Reads are put together from that
 * state and from the stored words; writes are decoded and merged into a whole register before
 * write_word() acts on them. Nvic works on the same sets and priorities through scb_. Changes that
 * may let an exception be taken end in a call of attention_, made once the state is in place;
 * next_to_take(), given the level from execution_priority(), picks the exception and activate()
 * moves it from pending to active.
 */
#include "board/core/scb.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "board/core/format.h"
#include "board/core/memory_map.h"
#include "board/core/registers.h"

namespace board {

namespace {

constexpr std::uint32_t kIctrValue = 1;  // 33 to 64 interrupt lines

// SHCSR state bits and the exception each one reports.
struct ShcsrBit {
  const Field& field;
  int exception;
  bool active;  // false: the pended bit
};
// Used both ways: shcsr() gathers the bits from the exceptions' state and write_word() spreads a
// written value back over it, so a row serves reads and writes alike.
constexpr ShcsrBit kShcsrBits[] = {
    {scb::Shcsr::kMemfaultact, Scb::kMemManage, true},
    {scb::Shcsr::kBusfaultact, Scb::kBusFault, true},
    {scb::Shcsr::kUsgfaultact, Scb::kUsageFault, true},
    {scb::Shcsr::kSvcallact, Scb::kSvcall, true},
    {scb::Shcsr::kMonitoract, Scb::kDebugMonitor, true},
    {scb::Shcsr::kPendsvact, Scb::kPendSv, true},
    {scb::Shcsr::kSystickact, Scb::kSysTick, true},
    {scb::Shcsr::kUsgfaultpended, Scb::kUsageFault, false},
    {scb::Shcsr::kMemfaultpended, Scb::kMemManage, false},
    {scb::Shcsr::kBusfaultpended, Scb::kBusFault, false},
    {scb::Shcsr::kSvcallpended, Scb::kSvcall, false},
};

using scb::Aircr;
using scb::Ccr;
using scb::Cfsr;
using scb::Cpuid;
using scb::Dfsr;
using scb::Hfsr;
using scb::Icsr;
using scb::Scr;
using scb::Shcsr;
using scb::Vtor;

// The system control block, CPUID to AFSR, by offset from CPUID.
using scb::kRegisters;
// One past AFSR's last byte. STIR is declared in the same map but lies beyond this end, so
// read_word() answers it apart from the block.
constexpr std::uint32_t kBlockEnd = Scb::kCpuid + scb::kAfsr.offset + 4;

bool in_block(std::uint32_t offset) {
  return offset >= Scb::kCpuid && offset < kBlockEnd;
}

// The declared register at offset in the space (the block and STIR), or nullptr.
const Register* declared(std::uint32_t offset) {
  return offset >= Scb::kCpuid ? kRegisters.find(offset - Scb::kCpuid) : nullptr;
}

// Whether exception n has a priority byte of its own. Reset, NMI and HardFault have fixed
// priorities (see group_priority) and the remaining numbers are reserved; for all of these a
// priority reads as 0 and a write is dropped.
bool configurable(int n) {
  return n == Scb::kMemManage || n == Scb::kBusFault || n == Scb::kUsageFault ||
         n == Scb::kSvcall || n == Scb::kDebugMonitor || n == Scb::kPendSv || n == Scb::kSysTick ||
         (n >= Scb::kIrq0 && n < Scb::kExceptionCount);
}

}  // namespace

Peripheral::RegisterBlock Scb::register_block() const {
  return {kCpuid, kRegisters.registers()};
}

Scb::Scb(Diagnostics& diagnostics, std::function<void()> attention,
         std::function<void()> system_reset)
    : diag_(diagnostics),
      attention_(std::move(attention)),
      system_reset_(std::move(system_reset)),
      nvic_(*this, diagnostics) {
  reset();
}

// Clears state without calling attention_ or pended_, so whoever caches a decision based on this
// state has to drop it on its own account.
void Scb::reset() {
  pending_.reset();
  active_.reset();
  enabled_.reset();
  lines_ = 0;
  prio_.fill(0);
  current_ = 0;
  regs_.reset();
  actlr_ = 0;
}

// pended_ hears only of the step from not pending to pending, attention_ of every call: pending
// the same enabled interrupt twice calls pended_ once and attention_ twice. A number outside the
// table is ignored.
void Scb::set_pending(int n) {
  if (!in_table(n)) return;
  // Taken before the bit is set; afterwards it could no longer tell a new pend from a repeated
  // one.
  const bool entered = !pending_[static_cast<std::size_t>(n)];
  pending_.set(static_cast<std::size_t>(n));
  // A disabled interrupt is an event only with SEVONPEND: the lines of
  // interrupts the firmware leaves disabled rise often, and cost no call.
  if (entered && pended_ && (n < kIrq0 || irq_enabled(n - kIrq0) || sev_on_pend())) pended_(n);
  if (attention_) attention_();
}

// Pends several exceptions as one change: the whole set is pending before the first pended_ call,
// and attention_ is called once at the end rather than per exception.
void Scb::pend_all(const std::bitset<kExceptionCount>& set) {
  const std::bitset<kExceptionCount> entered = set & ~pending_;
  pending_ |= set;
  if (pended_ && entered.any()) {
    for (int n = 0; n < kExceptionCount; ++n) {
      if (entered[static_cast<std::size_t>(n)]) pended_(n);
    }
  }
  if (attention_) attention_();
}

void Scb::line_rose(int irq) {
  // Pending is latched as the line rises; its fall leaves the pend alone.
  if (irq < kIrqCount) set_pending(kIrq0 + irq);
}

// Pends without touching lines_, so a pulse by itself leaves no held line for a later write to
// ICPR to find.
void Scb::pulse_line(int irq) {
  if (irq >= 0 && irq < kIrqCount) set_pending(kIrq0 + irq);
}

// An interrupt whose line is still high when its handler returns pends again, so a handler that
// leaves its peripheral's request standing is entered anew. Exceptions below kIrq0 have no line.
void Scb::returned_from(int n) {
  if (n >= kIrq0 && line(n - kIrq0)) set_pending(n);
}

// Pending is cleared on entry, so a pend that arrives while the handler runs is kept as a new one
// and is not lost.
void Scb::activate(int n) {
  if (!in_table(n)) return;
  pending_.reset(static_cast<std::size_t>(n));
  active_.set(static_cast<std::size_t>(n));
}

// Lower numbers are more urgent. The fixed priorities are negative, so no configurable exception,
// at 0 or above, can match them. The subpriority bits are masked off, as they play no part in
// preemption. Other numbers index prio_ directly, so n must lie within the table.
int Scb::group_priority(int n) const {
  switch (n) {
    case kReset:
      return -3;
    case kNmi:
      return -2;
    case kHardFault:
      return -1;
    default:
      break;
  }
  return static_cast<int>(prio_[static_cast<std::size_t>(n)] & group_mask());
}

// The level a pending exception must beat: the lowest of thread level, the group priorities of all
// active exceptions, and the three mask registers. All active ones count, not just the current
// one, since a handler's own priority may have been changed while it runs.
int Scb::execution_priority(bool primask, bool faultmask, std::uint32_t basepri) const {
  int p = kThreadPriority;
  for (int n = 1; n < kExceptionCount; ++n) {
    if (active(n)) p = std::min(p, group_priority(n));
  }
  // BASEPRI 0 means no masking. Without this test it would count as priority 0 and hold back every
  // configurable exception.
  if ((basepri & kPriorityBits) != 0) {
    p = std::min(p, static_cast<int>(basepri & group_mask()));
  }
  // next_to_take() asks for a strictly lower number, so 0 holds back all configurable priorities
  // but lets HardFault (-1) and NMI (-2) through; FAULTMASK's -1 leaves only NMI.
  if (primask) p = std::min(p, 0);
  if (faultmask) p = std::min(p, -1);
  return p;
}

// Picks by group priority, then subpriority, then exception number. With a group mask of 0xC0,
// interrupt 5 at 0x50 and interrupt 9 at 0x40 share group 0x40, and 9 wins on subpriority; at an
// execution priority of 0x40 neither is taken.
int Scb::next_to_take(int execution_priority) const {
  if (!pending_.any()) return kNoException;
  int best = kNoException;
  int best_group = 0;
  int best_sub = 0;
  for (int n = kNmi; n < kExceptionCount; ++n) {
    if (!pending(n)) continue;
    if (n >= kIrq0 && !irq_enabled(n - kIrq0)) continue;
    const int group = group_priority(n);
    // The whole priority byte can stand for the subpriority, because it is compared only when the
    // groups are equal. Exceptions below MemManage have no configurable byte and use their fixed
    // value.
    const int sub = n < kMemManage ? group : prio_[static_cast<std::size_t>(n)];
    // Strict comparisons over rising numbers: on a full tie the lower exception number, found
    // first, stays.
    if (best == kNoException || group < best_group || (group == best_group && sub < best_sub)) {
      best = n;
      best_group = group;
      best_sub = sub;
    }
  }
  // An equal group priority does not preempt, hence >= and not >.
  if (best == kNoException || best_group >= execution_priority) return kNoException;
  return best;
}

// Only these three faults have an enable in SHCSR. The answer is true for any other number,
// interrupts included, whose enables are in enabled_ and are not looked at here.
bool Scb::fault_enabled(int n) const {
  switch (n) {
    case kMemManage:
      return scb::Shcsr::kMemfaultena.on(regs_.word<Shcsr>());
    case kBusFault:
      return scb::Shcsr::kBusfaultena.on(regs_.word<Shcsr>());
    case kUsageFault:
      return scb::Shcsr::kUsgfaultena.on(regs_.word<Shcsr>());
    default:
      return true;
  }
}

std::uint32_t Scb::shcsr() const {
  // The enables are kept; the active and pending bits are the exceptions' own.
  std::uint32_t v = regs_.word<Shcsr>();
  for (const ShcsrBit& b : kShcsrBits) {
    if (b.active ? active(b.exception) : pending(b.exception)) v |= b.field.mask();
  }
  return v;
}

std::uint32_t Scb::icsr() const {
  std::uint32_t v = Icsr::kVectactive.place(static_cast<std::uint32_t>(current_));
  // Set with one exception active, or none: a return then leads back to thread level. With two
  // nested it is clear.
  if (active_count() <= 1) v |= scb::Icsr::kRettobase.mask();
  for (int n = kIrq0; n < kExceptionCount; ++n) {
    if (pending(n)) {
      v |= scb::Icsr::kIsrpending.mask();  // any external interrupt, enabled or not
      break;
    }
  }
  // The one taken next were nothing masking it: subpriority and number
  // decide among equal group priorities, as for taking it.
  v |= Icsr::kVectpending.place(static_cast<std::uint32_t>(next_to_take(kThreadPriority)));
  if (pending(kSysTick)) v |= scb::Icsr::kPendstset.mask();
  if (pending(kPendSv)) v |= scb::Icsr::kPendsvset.mask();
  if (pending(kNmi)) v |= scb::Icsr::kNmipendset.mask();
  return v;
}

// Maps a byte of SHPR1 to SHPR3 to its exception: the first byte is exception 4, so kShpr1 + 7
// gives 11, SVCall. n is left as it was when the answer is false.
bool Scb::priority_byte(std::uint32_t offset, int& n) const {
  if (offset >= kShpr1 && offset < kShcsr) {
    n = 4 + static_cast<int>(offset - kShpr1);
    return true;
  }
  return false;
}

// The priority bits that make the group priority, from AIRCR's PRIGROUP.
std::uint32_t Scb::group_mask() const {
  // PRIGROUP 3 shifts by 4 and keeps bits 4 and up for the group. PRIGROUP 7 shifts by 8, which
  // leaves no bit of a priority byte: all configurable exceptions fall into group 0 and none
  // preempts another.
  return kPriorityBits & (0xFFu << (Aircr::kPrigroup.get(aircr()) + 1));
}

// The priority bytes of `count` exceptions from n, as SHPR and IPR read
// (reserved slots read as 0).
std::uint32_t Scb::priorities(int n, unsigned count) const {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < count; ++i) {
    const int e = n + static_cast<int>(i);
    // The range is tested first, as a priority register may reach past the last interrupt; those
    // bytes stay 0.
    if (e < kExceptionCount && configurable(e)) v |= std::uint32_t{raw_priority(e)} << (8 * i);
  }
  return v;
}

void Scb::set_priority(int n, std::uint32_t value) {
  if (n >= kExceptionCount || !configurable(n)) return;  // reserved slots: RAZ/WI
  // Callers pass the written value shifted but not cut to a byte; the mask and the cast drop the
  // neighbours' bytes as well as the priority bits that are not kept.
  prio_[static_cast<std::size_t>(n)] = static_cast<std::uint8_t>(value & kPriorityBits);
  if (attention_) attention_();
}

std::uint32_t Scb::read(std::uint32_t offset, unsigned size) {
  int n = 0;
  // Starts at the very byte asked for, so unlike the reads below the result needs no shifting into
  // place.
  if (priority_byte(offset, n)) return priorities(n, size);
  if (declared(offset) != nullptr) {
    const Register* r = decode_access(kRegisters, diag_, name(), offset - kCpuid, size, false);
    return r == nullptr ? 0 : read_lanes(read_word(kCpuid + r->offset), offset, size);
  }
  std::uint32_t v = read_word(offset & ~3u);
  if (size < 4) v >>= 8 * (offset & 3);
  return v;
}

// Offsets count from 0xE000E000, so 0xD40 stands for address 0xE000ED40. Callers pass the offset
// of a whole word; read() picks the lanes.
std::uint32_t Scb::read_word(std::uint32_t offset) {
  if (offset == kIctr) return kIctrValue;
  if (offset == kActlr) return actlr_;
  if (in_block(offset)) return block_word(offset - kCpuid);
  if (offset == kStir) return 0;  // write-only
  if (offset >= 0xD40 && offset < 0xD80) {
    diag_.unmodelled(name(), "processor feature ID registers read as 0");
    return 0;
  }
  if ((offset >= 0xD88 && offset < 0xDBC) || offset >= 0xDF0) {
    return 0;  // no coprocessors, no MPU on this part, debug and ID registers
  }
  diag_.guest_error(name(), "read of " + hex(0xE000E000 + offset) + ": no register");
  return 0;
}

// ICSR, the priorities and SHCSR's active and pending bits are the
// exceptions' state; the other registers of the block are kept as they read.
std::uint32_t Scb::block_word(std::uint32_t at) const {
  switch (at) {
    case Icsr::kRegister.offset:
      return icsr();
    case Shcsr::kRegister.offset:
      return shcsr();
    case scb::kShpr1.offset:
    case scb::kShpr2.offset:
    case scb::kShpr3.offset: {
      int n = 0;
      // The answer can be ignored: the three cases all lie in the range priority_byte() accepts.
      // It wants an offset in the space, hence kCpuid added back.
      priority_byte(kCpuid + at, n);
      return priorities(n, 4);
    }
    default:
      return regs_.stored(at);
  }
}

void Scb::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  int n = 0;
  if (priority_byte(offset, n)) {
    // One exception per byte written, so the others in the word keep their priority. A half-word
    // 0xA0E0 at SHPR3 + 2 gives 0xE0 to exception 14 and 0xA0 to 15, each then cut to the kept
    // bits.
    for (unsigned i = 0; i < size; ++i) set_priority(n + static_cast<int>(i), value >> (8 * i));
    return;
  }
  if (declared(offset) != nullptr) {
    // The map counts offsets from CPUID and read_word() from the start of the space, so the lambda
    // adds kCpuid back.
    const Register* r = decode_write(kRegisters, diag_, name(), offset - kCpuid, size, value,
                                     [this](std::uint32_t o) { return read_word(kCpuid + o); });
    if (r == nullptr) return;
    const std::uint32_t at = kCpuid + r->offset;
    write_word(at, merge_write(*r, read_word(at), offset, size, value));
    return;
  }
  // What is left has no declaration in the map to merge a narrow write by, so only aligned words
  // go on.
  if (size != 4 || (offset & 3) != 0) {
    diag_.guest_error(name(), std::to_string(size) + "-byte write to " + hex(0xE000E000 + offset) +
                                  " ignored: word access only");
    return;
  }
  write_word(offset, value);
}

// Expects the whole-register value; narrow writes are merged or refused in write().
void Scb::write_word(std::uint32_t offset, std::uint32_t value) {
  switch (offset) {
    case kActlr:
      if (value != 0) diag_.unmodelled(name(), "ACTLR (write buffer, folding) settings");
      actlr_ = value & defined_bits(scb::Actlr::kRegister);
      return;
    case kIcsr:
      if ((value & scb::Icsr::kPendsvset.mask()) && (value & scb::Icsr::kPendsvclr.mask())) {
        diag_.guest_error(name(), "ICSR sets and clears PendSV at once");
      }
      if ((value & scb::Icsr::kPendstset.mask()) && (value & scb::Icsr::kPendstclr.mask())) {
        diag_.guest_error(name(), "ICSR sets and clears the SysTick pend at once");
      }
      // Clears come before sets, so a write with both bits, reported above, leaves the exception
      // pending.
      if (value & scb::Icsr::kPendsvclr.mask()) clear_pending(kPendSv);
      if (value & scb::Icsr::kPendstclr.mask()) clear_pending(kSysTick);
      if (value & scb::Icsr::kPendsvset.mask()) set_pending(kPendSv);
      if (value & scb::Icsr::kPendstset.mask()) set_pending(kSysTick);
      if (value & scb::Icsr::kNmipendset.mask()) set_pending(kNmi);
      return;
    case kVtor:
      if ((value & reserved_bits(Vtor::kRegister)) != 0) {
        diag_.guest_error(name(), "VTOR " + hex(value) + ": low bits are not stored");
      }
      regs_.word<Vtor>() = value & defined_bits(Vtor::kRegister);
      return;
    case kAircr:
      // The key is checked before anything else: without it neither the grouping changes nor a
      // reset is requested.
      if (Aircr::kVectkey.get(value) != Aircr::kWriteKey) {
        diag_.guest_error(name(), "AIRCR write " + hex(value) + " without VECTKEY: ignored");
        return;
      }
      regs_.word<Aircr>() = Aircr::kPrigroup.with(regs_.word<Aircr>(), Aircr::kPrigroup.get(value));
      if (value & (scb::Aircr::kVectreset.mask() | scb::Aircr::kVectclractive.mask())) {
        diag_.unmodelled(name(), "AIRCR VECTRESET and VECTCLRACTIVE (debug use)");
      }
      // A new grouping changes which pending exception can preempt, even though no pend or
      // priority byte has changed.
      if (attention_) attention_();
      // Last, with the new grouping already stored, so nothing here touches the state after the
      // callback has run.
      if ((value & scb::Aircr::kSysresetreq.mask()) && system_reset_) system_reset_();
      return;
    case kScr:
      regs_.word<Scr>() = value & defined_bits(Scr::kRegister);
      return;
    case kCcr:
      if (value & (scb::Ccr::kUnalignTrp.mask() | scb::Ccr::kDiv0Trp.mask())) {
        diag_.unmodelled(name(), "CCR UNALIGN_TRP and DIV_0_TRP traps");
      }
      regs_.word<Ccr>() = value & defined_bits(Ccr::kRegister);
      return;
    case kShcsr:
      // Only the enables are stored. The state bits go to active_ and pending_, so shcsr() cannot
      // show a stale copy of them.
      regs_.word<Shcsr>() = value & Shcsr::kEnables;
      for (const ShcsrBit& b : kShcsrBits) {
        const auto n = static_cast<std::size_t>(b.exception);
        if (b.active) {
          active_.set(n, b.field.on(value));
        } else if (!b.field.on(value)) {
          pending_.reset(n);
        } else if (!pending_[n]) {
          pending_.set(n);
          if (pended_) pended_(b.exception);
        }
      }
      if (attention_) attention_();
      return;
    case kCfsr:
      // A written 1 clears its bit and a 0 leaves it: 0x8200 written with 0x0200 becomes 0x8000.
      // HFSR and DFSR below work alike.
      regs_.word<Cfsr>() &= ~value;
      return;
    case kHfsr:
      regs_.word<Hfsr>() &= ~value;
      return;
    case kDfsr:
      regs_.word<Dfsr>() &= ~value;
      return;
    case kMmfar:
      regs_.at<scb::kMmfar.offset>() = value;
      return;
    case kBfar:
      regs_.at<scb::kBfar.offset>() = value;
      return;
    case kAfsr:
      // The write is dropped, and AFSR goes on reading its reset value.
      return;
    case kStir:
      // The written number counts interrupts, not exceptions: 3 pends kIrq0 + 3. Numbers the part
      // does not have are ignored.
      if (const std::uint32_t irq = scb::Stir::kIntid.get(value); irq < kIrqCount) {
        set_pending(kIrq0 + static_cast<int>(irq));
      }
      return;
    case kIctr:
      diag_.guest_error(name(), "write to the read-only " + hex(0xE000E000 + offset));
      return;
    case kCpuid:  // read-only: reported by the decoding
      return;
    default:
      break;
  }
  diag_.guest_error(name(),
                    "write of " + hex(value) + " to " + hex(0xE000E000 + offset) + ": no register");
}

// ---------------------------------------------------------------------------
// The NVIC's registers

bool Nvic::unimplemented(std::uint32_t offset) {
  // The bit arrays start every 0x80 bytes, and each fills only the first kBitArraySize of them:
  // 0x88 is 8 bytes into the second. Asked once no register was found, it separates places for
  // interrupts the part lacks, which read 0 and ignore writes silently, from offsets that are
  // reported.
  if (offset < nvic::kIabr + nvic::kBitArraySize) return offset % 0x80 < nvic::kBitArraySize;
  return offset >= nvic::kIpr && offset < nvic::kIpr + nvic::kIprArraySize;
}

// The register's word from the exception state: enables, pends, actives or
// priorities of the interrupts it holds.
std::uint32_t Nvic::word(const Register& r) const {
  const std::uint32_t o = r.offset;
  if (o >= nvic::kIpr) return scb_.priorities(Scb::kIrq0 + static_cast<int>(o - nvic::kIpr), 4);
  // 0x84 is the second word of its array, so it begins at interrupt 32.
  const unsigned first = 32 * ((o % 0x80) / 4);  // the register's first interrupt
  // Set-enable and clear-enable registers both read the enables, as the two pend arrays below both
  // read the pends.
  if (o < nvic::kIspr) return static_cast<std::uint32_t>(scb_.enabled_.to_ullong() >> first);
  const auto& set = o < nvic::kIabr ? scb_.pending_ : scb_.active_;
  // enabled_ is indexed by interrupt but these sets by exception, so kIrq0 is added to the shift;
  // the cast then keeps this register's 32 bits.
  return static_cast<std::uint32_t>((set >> (Scb::kIrq0 + first)).to_ullong());
}

// Unlike read(), reports nothing where no register is, so looking at the state leaves the
// diagnostics alone.
std::uint32_t Nvic::peek(std::uint32_t offset) {
  const Register* r = nvic::kRegisters.find(offset);
  return r == nullptr ? 0 : word(*r);
}

std::uint32_t Nvic::read(std::uint32_t offset, unsigned size) {
  const Register* r = nvic::kRegisters.find(offset);
  if (r == nullptr || (r->sizes & size) == 0) [[unlikely]] {
    if (r == nullptr && unimplemented(offset)) return 0;
    // A narrow read of a register that takes words only is reported but still gets its register
    // back, and its lanes are returned below.
    r = decode_access(nvic::kRegisters, diag_, name(), offset, size, false);  // reports it
    if (r == nullptr) return 0;
  }
  return read_lanes(word(*r), offset, size);
}

void Nvic::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const Register* r = nvic::kRegisters.find(offset);
  if (r == nullptr || (r->sizes & size) == 0) [[unlikely]] {
    if (r == nullptr && unimplemented(offset)) return;
    decode_access(nvic::kRegisters, diag_, name(), offset, size, true, value);  // reports it
    return;
  }
  const std::uint32_t o = r->offset;
  if (o >= nvic::kIpr) {
    // Uses the access's own offset, not the register's: a byte written at kIpr + 5 sets interrupt
    // 5 and no other.
    const int n = Scb::kIrq0 + static_cast<int>(offset - nvic::kIpr);
    for (unsigned i = 0; i < size; ++i)
      scb_.set_priority(n + static_cast<int>(i), value >> (8 * i));
    return;
  }
  // The written 1s in the places of the interrupts they stand for; those of
  // interrupts the part does not have go.
  const std::uint64_t ones = (std::uint64_t{value} << (32 * ((o % 0x80) / 4))) &
                             ((std::uint64_t{1} << Scb::kIrqCount) - 1);
  // The same ones in two numberings: enabled_ and lines_ count interrupts, pending_ counts
  // exceptions. Writing 0x6 to an array's second register means interrupts 33 and 34.
  const std::bitset<Scb::kIrqCount> irqs(ones);
  const std::bitset<Scb::kExceptionCount> exceptions = std::bitset<Scb::kExceptionCount>(ones)
                                                       << Scb::kIrq0;
  switch (o - o % 0x80) {
    case nvic::kIser:
      scb_.enabled_ |= irqs;
      // An interrupt already pending may be takeable now that it is enabled. Disabling, below,
      // only removes candidates and makes no call.
      if (scb_.attention_) scb_.attention_();
      return;
    case nvic::kIcer:
      scb_.enabled_ &= ~irqs;
      return;
    case nvic::kIspr:
      scb_.pend_all(exceptions);
      return;
    case nvic::kIcpr: {
      // Cleared first, so that pend_all() sees a held line's interrupt as newly pending and tells
      // pended_.
      scb_.pending_ &= ~exceptions;
      // A line still held high pends its interrupt again at once.
      const std::bitset<Scb::kIrqCount> lines(scb_.lines_);
      const auto held = std::bitset<Scb::kExceptionCount>((lines & irqs).to_ullong()) << Scb::kIrq0;
      if (held.any()) scb_.pend_all(held);
      return;
    }
    default:  // IABR
      report_write_fields(*r, nvic::kRegisters.check(r), diag_, name(), value,
                          lane_mask(offset, size), 0);
      return;
  }
}

// Gives CFSR and HFSR when they are not 0, then the fault addresses whose valid flag is set.
std::string Scb::fault_status_text() const {
  // The register's value and the names of its fields that are set.
  const auto named = [](const Register& r, std::uint32_t value) {
    std::string names;
    for (const Field& f : r.fields) {
      if (f.on(value)) names += (names.empty() ? "" : " ") + std::string(f.name);
    }
    return std::string(r.name) + " " + hex(value) + (names.empty() ? "" : " (" + names + ")");
  };
  std::string out;
  if (cfsr() != 0) out = named(Cfsr::kRegister, cfsr());
  if (hfsr() != 0) out += (out.empty() ? "" : ", ") + named(Hfsr::kRegister, hfsr());
  // A fault address with the part's region it lies in.
  const auto where = [](std::uint32_t addr) {
    const MapRegion* r = memory_region(addr);
    return hex(addr) + (r != nullptr ? " (" + std::string(r->name) + ")" : "");
  };
  // The valid flags are bits of CFSR, so when either is set the text already holds CFSR and the
  // leading comma is right.
  if (Cfsr::kMmarvalid.on(cfsr())) out += ", MMFAR " + where(mmfar());
  if (Cfsr::kBfarvalid.on(cfsr())) out += ", BFAR " + where(bfar());
  return out.empty() ? "no fault status" : out;
}

}  // namespace board
