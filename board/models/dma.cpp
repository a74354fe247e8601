/*
 * Carries out transfers on peripherals' requests and keeps the channels' counters, flags and
 * interrupt lines. request() queues work on the channel's scheduled event; serve() takes one
 * request, transfer() moves the data over the bus and count_one() steps the counter and flags.
 * Requesters may leave out transfers that only repeat the last one and report them later through
 * add_repeats(), so the register hooks call sync() before they look at or change anything.
 */
#include "board/models/dma.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "board/core/format.h"
#include "board/core/registers.h"

namespace board {

namespace {

using dma::Ccr;
using dma::Flag;

using dma::kRegisters;

// The channel (1 to 7) and the register in its block of a channel register.
struct ChannelAt {
  int n;
  dma::ChannelRegister reg;
};
// The channels' registers repeat at a stride: where one lies follows from
// the first two channels' declarations.
constexpr std::uint32_t kFirst = dma::kChannelRegisters[0][dma::kCcr].offset;
constexpr std::uint32_t kStride = dma::kChannelRegisters[1][dma::kCcr].offset - kFirst;
constexpr bool at_stride() {
  for (std::uint32_t n = 0; n < 7; ++n) {
    for (std::uint32_t k = 0; k < 4; ++k) {
      if (dma::kChannelRegisters[n][k].offset != kFirst + n * kStride + 4 * k) return false;
    }
  }
  return true;
}
static_assert(at_stride(), "the channel registers lie at a stride, in order");

// offset: a channel register's (ISR and IFCR are not).
ChannelAt channel_at(std::uint32_t offset) {
  // Offset 0x34, for example, is 44 bytes past the first block; with a stride of 20, 44 / 20 = 2
  // gives channel 3 and 44 % 20 / 4 = 1 gives its CNDTR.
  const std::uint32_t from = offset - kFirst;
  return {static_cast<int>(from / kStride) + 1,
          static_cast<dma::ChannelRegister>(from % kStride / 4)};
}

// Four bytes need their own case because shifting a 32-bit 1 by 32 is undefined.
constexpr std::uint32_t size_mask(unsigned bytes) {
  return bytes >= 4 ? 0xFFFFFFFFu : (1u << (8 * bytes)) - 1u;
}

}  // namespace

constexpr RegisterHooks<Dma, kRegisters.registers().size()> Dma::kHooks = [] {
  auto table = hooks<Dma>(kRegisters, {
                                          {dma::Isr::kRegister, {.value = &Dma::synced_isr}},
                                          {dma::Ifcr::kRegister, {.on_write = &Dma::write_ifcr}},
                                      });
  for (std::size_t i = dma::kChannelBlock; i < table.size(); ++i) {
    table[i] = {.value = &Dma::synced_channel, .on_write = &Dma::write_channel};
  }
  return table;
}();

Dma::Dma(Scheduler& scheduler, const ClockTree& clocks, Diagnostics& diagnostics, SystemBus& bus)
    : DeclaredModel(diagnostics), scheduler_(scheduler), clocks_(clocks), bus_(bus) {
  for (int n = 1; n <= kChannels; ++n) {
    copies_[static_cast<std::size_t>(n - 1)] = std::make_unique<Event>([this, n] { serve(n); });
  }
  reset();
}

void Dma::reset() {
  reset_state();
  // An event left scheduled would make the next request() find it pending and be served at the old
  // time.
  for (auto& copy : copies_) scheduler_.cancel(*copy);
  for (int n = 1; n <= kChannels; ++n) {
    changed(n);
    update_irq(n);
  }
}

void Dma::connect(int channel_number, DmaRequester* requester) {
  requesters_[static_cast<std::size_t>(channel_number - 1)] = requester;
}

void Dma::connect_irq(int channel_number, IrqLine line) {
  irqs_[static_cast<std::size_t>(channel_number - 1)] = line;
  update_irq(channel_number);
}

// Works the level out afresh, so it must be called after a change to the flags or the enables; the
// global flag takes no part.
void Dma::update_irq(int n) {
  const std::uint32_t f = flags(n);
  const std::uint32_t ccr = word(n, dma::kCcr);
  const bool level = ((f & dma::flag(Flag::kComplete)) && Ccr::kTcie.on(ccr)) ||
                     ((f & dma::flag(Flag::kHalf)) && Ccr::kHtie.on(ccr)) ||
                     ((f & dma::flag(Flag::kError)) && Ccr::kTeie.on(ccr));
  irqs_[static_cast<std::size_t>(n - 1)].set(level);
}

// ---------------------------------------------------------------------------
// Registers

std::uint32_t Dma::synced_isr(const Register& r) {
  sync_all();
  return regs_.of(r);
}

std::uint32_t Dma::synced_channel(const Register& r) {
  sync(channel_at(r.offset).n);
  return regs_.of(r);
}

void Dma::write_ifcr(const Register& /*ifcr*/, std::uint32_t value) {
  // Flags of transfers due before this write must be set first, or a later sync would raise them
  // after the guest had cleared them.
  sync_all();
  for (int n = 1; n <= kChannels; ++n) {
    const Field flags = dma::channel_flags(n);
    const std::uint32_t c = flags.get(value);
    // CGIF clears the channel's four flags.
    const std::uint32_t clear = (c & dma::flag(Flag::kGlobal)) ? flags.get(~0u) : c;
    // Writing 0x10, for example, gives channel 2 the value 1, its global flag, so clear is 0xF and
    // ISR loses bits 4 to 7.
    regs_.word<dma::Isr>() &= ~flags.place(clear);
    update_irq(n);
  }
}

void Dma::write_channel(const Register& r, std::uint32_t value) {
  const auto [n, reg] = channel_at(r.offset);
  // Transfers left out so far belong to the old settings, so they are counted before the registers
  // are looked at or changed.
  sync(n);
  Channel& c = channel(n);
  const std::string ch = "channel " + std::to_string(n);
  const bool enabled = word(n, dma::kCcr) & Ccr::kEn.mask();
  switch (reg) {
    case dma::kCcr: {
      const Register& ccr = dma::kChannelRegisters[n - 1][dma::kCcr];
      const std::uint32_t next = value & defined_bits(ccr);
      if (enabled && ((next ^ word(n, dma::kCcr)) & ~Ccr::kEn.mask())) {
        diagnostics_.guest_error(name(), ch + " configured while enabled");
      }
      // Enabling starts again at the base addresses, but CNDTR goes on from the count it holds.
      if ((next & Ccr::kEn.mask()) && !enabled) {
        c.pstep = c.mstep = 0;
        if (Ccr::kPsize.get(next) == 3 || Ccr::kMsize.get(next) == 3) {
          diagnostics_.guest_error(name(), ch + " reserved PSIZE/MSIZE 11 (taken as 32 bits)");
        }
        if (next & Ccr::kMem2mem.mask()) {
          diagnostics_.unmodelled(name(), "memory-to-memory transfers (the channel stays idle)");
        }
      }
      // Requests still waiting are dropped, so that enabling the channel again does not serve
      // them.
      if (!(next & Ccr::kEn.mask())) {
        c.pending = 0;
        scheduler_.cancel(*copies_[static_cast<std::size_t>(n - 1)]);
      }
      word(n, dma::kCcr) = next;
      break;
    }
    case dma::kCndtr:
      if (enabled) {
        diagnostics_.guest_error(name(), ch + " CNDTR written while enabled (ignored)");
        return;
      }
      word(n, dma::kCndtr) = c.reload = dma::Cndtr::kNdt.get(value);
      break;
    case dma::kCpar:
    case dma::kCmar:
      if (enabled) {
        diagnostics_.guest_error(name(), ch + (reg == dma::kCpar ? " CPAR" : " CMAR") +
                                             " written while enabled (ignored)");
        return;
      }
      word(n, reg) = value;
      break;
  }
  // Makes repeats() false until a transfer completes under the new registers. It comes before
  // changed(), whose receiver may ask repeats().
  c.last = kNever;
  changed(n);
  update_irq(n);
}

// ---------------------------------------------------------------------------
// State

bool Dma::active(int n) const {
  const std::uint32_t ccr = word(n, dma::kCcr);
  return Ccr::kEn.on(ccr) && !Ccr::kMem2mem.on(ccr) && word(n, dma::kCndtr) > 0;
}

// TEIE is no obstacle, since add_repeats() sets no error flag. A last transfer is needed because
// it put in place the value that the repeats would copy.
bool Dma::repeats(int n) const {
  const Channel& c = channel(n);
  // Interrupts on completion or half way want the flags at their time, not
  // when next looked at.
  return active(n) && (word(n, dma::kCcr) & Ccr::kCirc.mask()) &&
         !(word(n, dma::kCcr) & (Ccr::kPinc.mask() | Ccr::kMinc.mask() | Ccr::kDir.mask() |
                                 Ccr::kTcie.mask() | Ccr::kHtie.mask())) &&
         c.last != kNever;
}

Cycles Dma::last_transfer(int n) const {
  return channel(n).last;
}

std::uint64_t Dma::transfers(int n) const {
  return channel(n).transfers;
}

void Dma::sync(int n) {
  if (DmaRequester* r = requester(n)) r->dma_sync();
}

void Dma::sync_all() {
  for (int n = 1; n <= kChannels; ++n) sync(n);
}

void Dma::changed(int n) {
  if (DmaRequester* r = requester(n)) r->dma_changed();
}

// ---------------------------------------------------------------------------
// Transfers

void Dma::request(int n, Cycles raised) {
  // A request to an inactive channel is lost, not kept for later.
  if (!active(n)) return;
  Channel& c = channel(n);
  ++c.pending;
  Event& e = *copies_[static_cast<std::size_t>(n - 1)];
  // One event serves the whole queue: requests raised at 100 and 105 are served at 112 and 124,
  // the second because serve() schedules the event again.
  if (!e.pending()) scheduler_.schedule(e, raised + kLatency);
}

void Dma::serve(int n) {
  Channel& c = channel(n);
  if (c.pending == 0) return;
  // Taken off before the transfer, which sets pending to 0 on a bus error; a decrement after that
  // would wrap.
  --c.pending;
  transfer(n);
  if (c.pending > 0) scheduler_.schedule_in(*copies_[static_cast<std::size_t>(n - 1)], kLatency);
}

void Dma::transfer(int n) {
  Channel& c = channel(n);
  // Checked again because the channel may have changed since the request. With the clock off, the
  // request is used up without a transfer.
  if (!active(n) || !clocks_.enabled(kGate)) return;
  // Codes 0, 1 and 2 give 1, 2 and 4 bytes; the reserved 3 is held to 4.
  const unsigned psize = 1u << std::min(2u, Ccr::kPsize.get(word(n, dma::kCcr)));
  const unsigned msize = 1u << std::min(2u, Ccr::kMsize.get(word(n, dma::kCcr)));
  const std::uint32_t paddr = word(n, dma::kCpar) + c.pstep;
  const std::uint32_t maddr = word(n, dma::kCmar) + c.mstep;
  const bool from_memory = word(n, dma::kCcr) & Ccr::kDir.mask();
  const std::uint32_t src = from_memory ? maddr : paddr;
  const std::uint32_t dst = from_memory ? paddr : maddr;
  const unsigned ssize = from_memory ? msize : psize;
  const unsigned dsize = from_memory ? psize : msize;
  // A halfword 0x1234 written as a byte becomes 0x34; a byte 0x34 written as a word becomes
  // 0x00000034. If the read fails, no write is tried.
  std::uint32_t v = 0;
  // A narrower destination takes the low bytes, a wider one is zero-extended.
  const bool ok = bus_.bus_read(src, ssize, v) &&
                  bus_.bus_write(dst, dsize, v & size_mask(ssize) & size_mask(dsize));
  if (!ok) {
    // A bus error disables the channel.
    set_flags(n, dma::flag(Flag::kError) | dma::flag(Flag::kGlobal));
    word(n, dma::kCcr) &= ~Ccr::kEn.mask();
    c.pending = 0;
    c.last = kNever;
    diagnostics_.guest_error(name(), "channel " + std::to_string(n) + " transfer error at " +
                                         hex_short(src) + " -> " + hex_short(dst));
    update_irq(n);
    changed(n);
    return;
  }
  c.last = scheduler_.now();
  if (word(n, dma::kCcr) & Ccr::kPinc.mask()) c.pstep += psize;
  if (word(n, dma::kCcr) & Ccr::kMinc.mask()) c.mstep += msize;
  // Comes after the steps because it sets them back to 0 at a circular reload; in the other order
  // the next block would start one step in.
  count_one(n);
}

// Needs a count above 0, which transfer() checks through active(); at 0 the decrement would wrap.
void Dma::count_one(int n) {
  Channel& c = channel(n);
  ++c.transfers;
  --word(n, dma::kCndtr);
  // With a reload of 5 this is met at 2 left, after three transfers; with 1 it is met at 0, so
  // half and complete come together.
  if (word(n, dma::kCndtr) == c.reload / 2)
    set_flags(n, dma::flag(Flag::kHalf) | dma::flag(Flag::kGlobal));
  const bool done = word(n, dma::kCndtr) == 0;
  if (done) {
    set_flags(n, dma::flag(Flag::kComplete) | dma::flag(Flag::kGlobal));
    if (word(n, dma::kCcr) & Ccr::kCirc.mask()) {
      word(n, dma::kCndtr) = c.reload;
      c.pstep = c.mstep = 0;
    }
  }
  update_irq(n);
  // A channel that is not circular has nothing left to do.
  if (done && !(word(n, dma::kCcr) & Ccr::kCirc.mask())) changed(n);
}

// Reaches by arithmetic the counter and flags that as many calls of count_one() would leave.
// repeats() requires a count left, so block is not 0 and done is below block.
void Dma::add_repeats(int n, std::uint64_t count) {
  Channel& c = channel(n);
  if (count == 0 || !repeats(n)) return;
  const std::uint64_t block = c.reload;
  const std::uint64_t done = block - word(n, dma::kCndtr);  // transfers made in the current block
  const std::uint64_t total = done + count;
  const std::uint64_t half = block - block / 2;  // transfers after which HTIF comes
  // With a block of 10 and 4 left, done is 6; 5 repeats make total 11, which passes the block's
  // end but not the next half-way point at 15, and CNDTR becomes 9.
  if (total >= block) set_flags(n, dma::flag(Flag::kComplete) | dma::flag(Flag::kGlobal));
  // The half-way point is met if the repeats span a whole block, cross it in the current block or
  // reach it in the next.
  if (count >= block || (done < half && total >= half) || total >= block + half) {
    set_flags(n, dma::flag(Flag::kHalf) | dma::flag(Flag::kGlobal));
  }
  // Ending exactly on a block gives the full count, not 0, as the circular reload does.
  word(n, dma::kCndtr) = static_cast<std::uint32_t>(block - total % block);
  c.transfers += count;
  update_irq(n);
}

}  // namespace board
