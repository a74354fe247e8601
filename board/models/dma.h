// DMA1 of the STM32F103: seven channels, of which channel 1 (ADC1's request
// line) moves data here; every channel keeps its registers.
//
// Modelled: ISR and IFCR with the GIF/TCIF/HTIF/TEIF flags of every channel;
// CCR, CNDTR, CPAR, CMAR per channel; on a peripheral's request, after a
// fixed latency, one transfer through the system bus (peripheral to memory or
// memory to peripheral, PSIZE/MSIZE with zero extension or truncation,
// address increments, CNDTR count down, circular reload, transfer error on a
// bus error, which disables the channel). A requester whose transfers would
// only copy the same value to the same place again may report them in bulk;
// the counter and the flags then move as if each had been carried out.
// Not modelled (accepted, reported once): memory-to-memory transfers, the
// channel interrupts (nothing is raised), priorities between channels.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "board/core/clock_tree.h"
#include "board/core/diagnostics.h"
#include "board/core/peripheral.h"
#include "board/core/scheduler.h"
#include "board/core/system_bus.h"

namespace board {

// A peripheral that raises requests on a channel.
class DmaRequester {
 public:
  virtual ~DmaRequester() = default;
  // Report the transfers that were left out up to now: called before the
  // channel's registers are read or written.
  virtual void dma_sync() = 0;
  // The channel's configuration or state changed.
  virtual void dma_changed() = 0;
};

class Dma final : public Peripheral {
 public:
  static constexpr int kChannels = 7;
  // Its clock: AHBENR DMA1EN (the AHB has no reset register).
  static constexpr Gate kGate = Gate::ahb(0);
  // Request to completed write, in AHB (core) cycles: arbitration, the read
  // through the APB bridge (behind the core's own accesses to it, such as a
  // poll of the ADC's status), the write to SRAM. A poll of EOC once every
  // 12 cycles therefore sees the end of each conversion, as the firmware
  // expects of the chip.
  static constexpr Cycles kLatency = 12;

  Dma(Scheduler& scheduler, const ClockTree& clocks, Diagnostics& diagnostics, SystemBus& bus);

  std::string_view name() const override { return "DMA1"; }
  void reset() override;
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void save_state(StateWriter& w) const override { fields(*this, w); }
  void load_state(StateReader& r) override { fields(*this, r); }

  // The requester wired to a channel (1..7), or nullptr.
  void connect(int channel, DmaRequester* requester);

  // Requester side. A request raised at `raised` (not after now) is served
  // kLatency cycles later.
  void request(int channel) { request(channel, scheduler_.now()); }
  void request(int channel, Cycles raised);
  // A request now would be served: enabled, count left (or circular).
  bool active(int channel) const;
  // Every further transfer would read the same address and write the same
  // address as the last one (circular, no increments, peripheral to memory),
  // and the last one completed without error and without a change since.
  bool repeats(int channel) const;
  // When the last transfer of the channel read its source (kNever: none yet,
  // or the channel changed since).
  Cycles last_transfer(int channel) const;
  // n transfers that each copied the value of the last one again.
  void add_repeats(int channel, std::uint64_t n);

  // Reads of the registers have no side effects. Transfers carried out or
  // reported so far, for tests and views.
  std::uint64_t transfers(int channel) const;

 private:
  struct Channel {
    std::uint32_t ccr = 0;
    std::uint32_t cndtr = 0;
    std::uint32_t cpar = 0;
    std::uint32_t cmar = 0;
    std::uint32_t reload = 0;  // the count written last, reloaded in circular mode
    std::uint32_t pstep = 0;   // current offsets from the increments
    std::uint32_t mstep = 0;
    std::uint32_t pending = 0;  // requests waiting for their transfer
    Cycles last = kNever;
    std::uint64_t transfers = 0;
    DmaRequester* requester = nullptr;
  };

  Channel& channel(int n) { return channels_[static_cast<std::size_t>(n - 1)]; }
  const Channel& channel(int n) const { return channels_[static_cast<std::size_t>(n - 1)]; }
  std::uint32_t flags(int n) const { return (isr_ >> (4 * (n - 1))) & 0xF; }
  void set_flags(int n, std::uint32_t f) { isr_ |= f << (4 * (n - 1)); }
  void sync(int n);
  void sync_all();
  void changed(int n);
  std::uint32_t read_register(std::uint32_t reg);
  void write_register(std::uint32_t reg, std::uint32_t value);
  void write_channel(int n, std::uint32_t field, std::uint32_t value);
  void serve(int n);
  void transfer(int n);
  void count_one(int n);
  template <class Self, class Archive>
  static void fields(Self& s, Archive& a) {
    a(s.isr_, s.channels_);
  }

  Scheduler& scheduler_;
  const ClockTree& clocks_;
  Diagnostics& diagnostics_;
  SystemBus& bus_;
  std::uint32_t isr_ = 0;
  std::array<Channel, kChannels> channels_{};
  std::array<std::unique_ptr<Event>, kChannels> copies_;
};

}  // namespace board
