#include "board/models/dma.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "board/core/format.h"
#include "board/core/registers.h"

namespace board {

namespace {

// Register map (offsets from 0x40020000).
constexpr std::uint32_t kIsr = 0x00;   // per channel n, bits 4(n-1)+: GIF, TCIF, HTIF, TEIF
constexpr std::uint32_t kIfcr = 0x04;  // per channel: CGIF (clears all four), CTCIF, CHTIF, CTEIF
constexpr std::uint32_t kChannelBase = 0x08;
constexpr std::uint32_t kChannelStride = 0x14;
// Within a channel block:
constexpr std::uint32_t kCcr = 0x0;    // see the CCR bits below
constexpr std::uint32_t kCndtr = 0x4;  // [15:0] transfers left
constexpr std::uint32_t kCpar = 0x8;   // peripheral address
constexpr std::uint32_t kCmar = 0xC;   // memory address

// CCR
constexpr std::uint32_t kEn = 1u << 0;
constexpr std::uint32_t kInterrupts = 0x7u << 1;  // TCIE, HTIE, TEIE
constexpr std::uint32_t kDir = 1u << 4;           // 1: read from memory
constexpr std::uint32_t kCirc = 1u << 5;
constexpr std::uint32_t kPinc = 1u << 6;
constexpr std::uint32_t kMinc = 1u << 7;
constexpr std::uint32_t kMem2Mem = 1u << 14;
constexpr std::uint32_t kCcrMask = 0x7FFF;

// Flags of one channel (shifted by 4 (n-1) in ISR and IFCR).
constexpr std::uint32_t kGif = 1u << 0;
constexpr std::uint32_t kTcif = 1u << 1;
constexpr std::uint32_t kHtif = 1u << 2;
constexpr std::uint32_t kTeif = 1u << 3;

// Bytes, half-words and words are all taken.
constexpr std::uint32_t channel_register(int n, std::uint32_t field) {
  return kChannelBase + kChannelStride * static_cast<std::uint32_t>(n - 1) + field;
}
#define LARKSPUR_DMA_CHANNEL(n)                                                     \
  Register{.name = "CCR" #n, .offset = channel_register(n, kCcr)},                  \
      Register{.name = "CNDTR" #n, .offset = channel_register(n, kCndtr)},          \
      Register{.name = "CPAR" #n, .offset = channel_register(n, kCpar)}, Register { \
    .name = "CMAR" #n, .offset = channel_register(n, kCmar)                         \
  }
constexpr RegisterMap<30> kRegisters = std::array<Register, 30>{{
    {.name = "ISR", .offset = kIsr},
    {.name = "IFCR", .offset = kIfcr, .write_only = true, .acts_on_one = 0x0FFF'FFFF},
    LARKSPUR_DMA_CHANNEL(1),
    LARKSPUR_DMA_CHANNEL(2),
    LARKSPUR_DMA_CHANNEL(3),
    LARKSPUR_DMA_CHANNEL(4),
    LARKSPUR_DMA_CHANNEL(5),
    LARKSPUR_DMA_CHANNEL(6),
    LARKSPUR_DMA_CHANNEL(7),
}};
#undef LARKSPUR_DMA_CHANNEL

constexpr std::uint32_t size_mask(unsigned bytes) {
  return bytes >= 4 ? 0xFFFFFFFFu : (1u << (8 * bytes)) - 1u;
}

}  // namespace

Dma::Dma(Scheduler& scheduler, const ClockTree& clocks, Diagnostics& diagnostics, SystemBus& bus)
    : scheduler_(scheduler), clocks_(clocks), diagnostics_(diagnostics), bus_(bus) {
  for (int n = 1; n <= kChannels; ++n) {
    copies_[static_cast<std::size_t>(n - 1)] = std::make_unique<Event>([this, n] { serve(n); });
  }
  reset();
}

void Dma::reset() {
  isr_ = 0;
  for (int n = 1; n <= kChannels; ++n) {
    Channel& c = channel(n);
    DmaRequester* requester = c.requester;
    c = Channel{};
    c.requester = requester;
    scheduler_.cancel(*copies_[static_cast<std::size_t>(n - 1)]);
  }
  for (int n = 1; n <= kChannels; ++n) changed(n);
}

void Dma::connect(int channel_number, DmaRequester* requester) {
  channel(channel_number).requester = requester;
}

// ---------------------------------------------------------------------------
// Decode

std::uint32_t Dma::read(std::uint32_t offset, unsigned size) {
  const Register* r = decode_access(kRegisters, diagnostics_, name(), offset, size, false);
  return r == nullptr ? 0 : read_lanes(read_register(r->offset), offset, size);
}

void Dma::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const Register* r = decode_access(kRegisters, diagnostics_, name(), offset, size, true, value);
  if (r == nullptr) return;
  if (size != 4) value = merge_write(*r, read_register(r->offset), offset, size, value);
  write_register(r->offset, value);
}

std::uint32_t Dma::read_register(std::uint32_t reg) {
  if (reg == kIsr) {
    sync_all();
    return isr_;
  }
  if (reg == kIfcr) return 0;  // write-only
  const std::uint32_t index = (reg - kChannelBase) / kChannelStride;
  const std::uint32_t field = (reg - kChannelBase) % kChannelStride;
  const int n = static_cast<int>(index) + 1;
  sync(n);
  const Channel& c = channel(n);
  switch (field) {
    case kCcr:
      return c.ccr;
    case kCndtr:
      return c.cndtr;
    case kCpar:
      return c.cpar;
    default:
      return c.cmar;
  }
}

void Dma::write_register(std::uint32_t reg, std::uint32_t value) {
  if (reg == kIsr) {
    diagnostics_.guest_error(name(), "write to the read-only ISR");
    return;
  }
  if (reg == kIfcr) {
    sync_all();
    for (int n = 1; n <= kChannels; ++n) {
      const std::uint32_t c = (value >> (4 * (n - 1))) & 0xF;
      const std::uint32_t clear = (c & kGif) ? 0xF : (c & ~kGif);
      isr_ &= ~(clear << (4 * (n - 1)));
    }
    return;
  }
  const std::uint32_t index = (reg - kChannelBase) / kChannelStride;
  const std::uint32_t field = (reg - kChannelBase) % kChannelStride;
  write_channel(static_cast<int>(index) + 1, field, value);
}

void Dma::write_channel(int n, std::uint32_t field, std::uint32_t value) {
  sync(n);
  Channel& c = channel(n);
  const std::string ch = "channel " + std::to_string(n);
  const bool enabled = c.ccr & kEn;
  switch (field) {
    case kCcr: {
      const std::uint32_t next = value & kCcrMask;
      if (value & ~kCcrMask) diagnostics_.guest_error(name(), ch + " CCR reserved bits written");
      if (enabled && ((next ^ c.ccr) & ~kEn)) {
        diagnostics_.guest_error(name(), ch + " configured while enabled");
      }
      if ((next & kEn) && !enabled) {
        c.pstep = c.mstep = 0;
        if (((next >> 8) & 3) == 3 || ((next >> 10) & 3) == 3) {
          diagnostics_.guest_error(name(), ch + " reserved PSIZE/MSIZE 11 (taken as 32 bits)");
        }
        if (next & kMem2Mem) {
          diagnostics_.unmodelled(name(), "memory-to-memory transfers (the channel stays idle)");
        }
        if (next & kInterrupts) {
          diagnostics_.unmodelled(name(), "channel interrupts (flags are set, nothing is raised)");
        }
      }
      if (!(next & kEn)) {
        c.pending = 0;
        scheduler_.cancel(*copies_[static_cast<std::size_t>(n - 1)]);
      }
      c.ccr = next;
      break;
    }
    case kCndtr:
      if (enabled) {
        diagnostics_.guest_error(name(), ch + " CNDTR written while enabled (ignored)");
        return;
      }
      c.cndtr = c.reload = value & 0xFFFF;
      break;
    case kCpar:
    case kCmar:
      if (enabled) {
        diagnostics_.guest_error(
            name(), ch + (field == kCpar ? " CPAR" : " CMAR") + " written while enabled (ignored)");
        return;
      }
      (field == kCpar ? c.cpar : c.cmar) = value;
      break;
  }
  c.last = kNever;
  changed(n);
}

// ---------------------------------------------------------------------------
// State

bool Dma::active(int n) const {
  const Channel& c = channel(n);
  return (c.ccr & kEn) && !(c.ccr & kMem2Mem) && c.cndtr > 0;
}

bool Dma::repeats(int n) const {
  const Channel& c = channel(n);
  return active(n) && (c.ccr & kCirc) && !(c.ccr & (kPinc | kMinc | kDir)) && c.last != kNever;
}

Cycles Dma::last_transfer(int n) const {
  return channel(n).last;
}

std::uint64_t Dma::transfers(int n) const {
  return channel(n).transfers;
}

void Dma::sync(int n) {
  if (DmaRequester* r = channel(n).requester) r->dma_sync();
}

void Dma::sync_all() {
  for (int n = 1; n <= kChannels; ++n) sync(n);
}

void Dma::changed(int n) {
  if (DmaRequester* r = channel(n).requester) r->dma_changed();
}

// ---------------------------------------------------------------------------
// Transfers

void Dma::request(int n, Cycles raised) {
  if (!active(n)) return;
  Channel& c = channel(n);
  ++c.pending;
  Event& e = *copies_[static_cast<std::size_t>(n - 1)];
  if (!e.pending()) scheduler_.schedule(e, raised + kLatency);
}

void Dma::serve(int n) {
  Channel& c = channel(n);
  if (c.pending == 0) return;
  --c.pending;
  transfer(n);
  if (c.pending > 0) scheduler_.schedule_in(*copies_[static_cast<std::size_t>(n - 1)], kLatency);
}

void Dma::transfer(int n) {
  Channel& c = channel(n);
  if (!active(n) || !clocks_.enabled(kGate)) return;
  const unsigned psize = 1u << std::min(2u, (c.ccr >> 8) & 3);
  const unsigned msize = 1u << std::min(2u, (c.ccr >> 10) & 3);
  const std::uint32_t paddr = c.cpar + c.pstep;
  const std::uint32_t maddr = c.cmar + c.mstep;
  const bool from_memory = c.ccr & kDir;
  const std::uint32_t src = from_memory ? maddr : paddr;
  const std::uint32_t dst = from_memory ? paddr : maddr;
  const unsigned ssize = from_memory ? msize : psize;
  const unsigned dsize = from_memory ? psize : msize;
  std::uint32_t v = 0;
  // A narrower destination takes the low bytes, a wider one is zero-extended.
  const bool ok = bus_.bus_read(src, ssize, v) &&
                  bus_.bus_write(dst, dsize, v & size_mask(ssize) & size_mask(dsize));
  if (!ok) {
    // A bus error disables the channel.
    set_flags(n, kTeif | kGif);
    c.ccr &= ~kEn;
    c.pending = 0;
    c.last = kNever;
    diagnostics_.guest_error(name(), "channel " + std::to_string(n) + " transfer error at " +
                                         hex_short(src) + " -> " + hex_short(dst));
    changed(n);
    return;
  }
  c.last = scheduler_.now();
  if (c.ccr & kPinc) c.pstep += psize;
  if (c.ccr & kMinc) c.mstep += msize;
  count_one(n);
}

void Dma::count_one(int n) {
  Channel& c = channel(n);
  ++c.transfers;
  --c.cndtr;
  if (c.cndtr == c.reload / 2) set_flags(n, kHtif | kGif);
  if (c.cndtr == 0) {
    set_flags(n, kTcif | kGif);
    if (c.ccr & kCirc) {
      c.cndtr = c.reload;
      c.pstep = c.mstep = 0;
    } else {
      changed(n);  // the channel has nothing left to do
    }
  }
}

void Dma::add_repeats(int n, std::uint64_t count) {
  Channel& c = channel(n);
  if (count == 0 || !repeats(n)) return;
  const std::uint64_t block = c.reload;
  const std::uint64_t done = block - c.cndtr;  // transfers made in the current block
  const std::uint64_t total = done + count;
  const std::uint64_t half = block - block / 2;  // transfers after which HTIF comes
  if (total >= block) set_flags(n, kTcif | kGif);
  if (count >= block || (done < half && total >= half) || total >= block + half) {
    set_flags(n, kHtif | kGif);
  }
  c.cndtr = static_cast<std::uint32_t>(block - total % block);
  c.transfers += count;
}

}  // namespace board
