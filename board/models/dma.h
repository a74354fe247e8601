// DMA1 of the STM32F103: seven channels, of which channel 1 (ADC1's request
// line) moves data here; every channel keeps its registers.
//
// Modelled: ISR and IFCR with the GIF/TCIF/HTIF/TEIF flags of every channel;
// CCR, CNDTR, CPAR, CMAR per channel; on a peripheral's request, after a
// fixed latency, one transfer through the system bus (peripheral to memory or
// memory to peripheral, PSIZE/MSIZE with zero extension or truncation,
// address increments, CNDTR count down, circular reload, transfer error on a
// bus error, which disables the channel); the channel interrupts: channel n
// holds its line (DMA1_Channeln, IRQ 10 + n) high while TCIF with TCIE, HTIF
// with HTIE or TEIF with TEIE is set, IFCR or the enables dropping it. A
// requester whose transfers would only copy the same value to the same place
// again may report them in bulk (not while TCIE or HTIE asks for the flags'
// interrupt on time); the counter and the flags then move as if each had been
// carried out.
// Not modelled (accepted, reported once): memory-to-memory transfers,
// priorities between channels.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "board/core/clock_tree.h"
#include "board/core/declared_model.h"
#include "board/core/diagnostics.h"
#include "board/core/irq_line.h"
#include "board/core/peripheral.h"
#include "board/core/registers.h"
#include "board/core/scheduler.h"
#include "board/core/system_bus.h"

namespace board {

// The registers, at offsets from DMA1's base 0x40020000; every access size
// is taken.
namespace dma {

// ISR and IFCR hold four flags for each channel n (1 to 7), from bit 4(n - 1):
// the global flag (any of the three), transfer complete, half transfer and
// transfer error.
enum class Flag : std::uint8_t { kGlobal, kComplete, kHalf, kError };

inline constexpr std::string_view kIsrNames[] = {
    "GIF1",  "TCIF1", "HTIF1", "TEIF1", "GIF2",  "TCIF2", "HTIF2", "TEIF2", "GIF3",  "TCIF3",
    "HTIF3", "TEIF3", "GIF4",  "TCIF4", "HTIF4", "TEIF4", "GIF5",  "TCIF5", "HTIF5", "TEIF5",
    "GIF6",  "TCIF6", "HTIF6", "TEIF6", "GIF7",  "TCIF7", "HTIF7", "TEIF7"};
inline constexpr std::string_view kIfcrNames[] = {
    "CGIF1",  "CTCIF1", "CHTIF1", "CTEIF1", "CGIF2",  "CTCIF2", "CHTIF2",
    "CTEIF2", "CGIF3",  "CTCIF3", "CHTIF3", "CTEIF3", "CGIF4",  "CTCIF4",
    "CHTIF4", "CTEIF4", "CGIF5",  "CTCIF5", "CHTIF5", "CTEIF5", "CGIF6",
    "CTCIF6", "CHTIF6", "CTEIF6", "CGIF7",  "CTCIF7", "CHTIF7", "CTEIF7"};

constexpr std::array<Field, 28> flag_fields(const std::string_view (&names)[28], Access access,
                                            std::string_view description) {
  std::array<Field, 28> f{};
  for (std::size_t i = 0; i < f.size(); ++i) {
    f[i] = {.name = names[i],
            .bit = static_cast<std::uint8_t>(i),
            .access = access,
            .description = description};
  }
  return f;
}

struct Isr {
  static constexpr std::array<Field, 28> kFields = flag_fields(
      kIsrNames, Access::kReadOnly, "channel flag: global (any), transfer complete, half, error");
  static constexpr Register kRegister{
      .name = "ISR", .offset = 0x00, .fields = kFields, .description = "interrupt status"};
};

struct Ifcr {
  // Written 1, a flag is cleared; CGIF clears the channel's four.
  static constexpr std::array<Field, 28> kFields =
      flag_fields(kIfcrNames, Access::kWriteOnly, "written 1: clears the flag (CGIF: all four)");
  static constexpr Register kRegister{
      .name = "IFCR", .offset = 0x04, .fields = kFields, .description = "interrupt flag clear"};
};

// Channel n's four flags, as one field of ISR or IFCR; a flag's bit in it.
constexpr Field channel_flags(int n) {
  return {.bit = static_cast<std::uint8_t>(4 * (n - 1)), .width = 4};
}
constexpr std::uint32_t flag(Flag f) {
  return 1u << static_cast<unsigned>(f);
}

struct Ccr {
  static constexpr Field kEn{.name = "EN", .bit = 0, .description = "channel enable"};
  static constexpr Field kTcie{.name = "TCIE", .bit = 1, .description = "complete interrupt"};
  static constexpr Field kHtie{.name = "HTIE", .bit = 2, .description = "half interrupt"};
  static constexpr Field kTeie{.name = "TEIE", .bit = 3, .description = "error interrupt"};
  static constexpr Field kDir{.name = "DIR", .bit = 4, .description = "1: read from memory"};
  static constexpr Field kCirc{.name = "CIRC", .bit = 5, .description = "circular mode"};
  static constexpr Field kPinc{
      .name = "PINC", .bit = 6, .description = "peripheral address increments"};
  static constexpr Field kMinc{
      .name = "MINC", .bit = 7, .description = "memory address increments"};
  static constexpr Field kPsize{.name = "PSIZE",
                                .bit = 8,
                                .width = 2,
                                .description = "peripheral size: 0 8, 1 16, 2 32 bits"};
  static constexpr Field kMsize{
      .name = "MSIZE", .bit = 10, .width = 2, .description = "memory size: 0 8, 1 16, 2 32 bits"};
  static constexpr Field kPl{.name = "PL", .bit = 12, .width = 2, .description = "priority level"};
  static constexpr Field kMem2mem{
      .name = "MEM2MEM", .bit = 14, .description = "memory-to-memory transfers"};
  static constexpr Field kFields[] = {kEn,   kTcie, kHtie,  kTeie,  kDir, kCirc,
                                      kPinc, kMinc, kPsize, kMsize, kPl,  kMem2mem};
  static constexpr std::uint32_t kInterrupts = kTcie.mask() | kHtie.mask() | kTeie.mask();
};

struct Cndtr {
  static constexpr Field kNdt{
      .name = "NDT", .width = 16, .description = "transfers left; reloaded in circular mode"};
  static constexpr Field kFields[] = {kNdt};
};
struct Cpar {
  static constexpr Field kPa{.name = "PA", .width = 32, .description = "peripheral address"};
  static constexpr Field kFields[] = {kPa};
};
struct Cmar {
  static constexpr Field kMa{.name = "MA", .width = 32, .description = "memory address"};
  static constexpr Field kFields[] = {kMa};
};

// Each channel's block of four registers, 0x14 apart from 0x08.
enum ChannelRegister : std::uint8_t { kCcr, kCndtr, kCpar, kCmar };
inline constexpr Register kChannelRegisters[7][4] = {
    {{.name = "CCR1",
      .offset = 0x08,
      .fields = Ccr::kFields,
      .description = "channel 1 configuration"},
     {.name = "CNDTR1",
      .offset = 0x0C,
      .fields = Cndtr::kFields,
      .description = "channel 1 transfers left"},
     {.name = "CPAR1",
      .offset = 0x10,
      .fields = Cpar::kFields,
      .description = "channel 1 peripheral address"},
     {.name = "CMAR1",
      .offset = 0x14,
      .fields = Cmar::kFields,
      .description = "channel 1 memory address"}},
    {{.name = "CCR2",
      .offset = 0x1C,
      .fields = Ccr::kFields,
      .description = "channel 2 configuration"},
     {.name = "CNDTR2",
      .offset = 0x20,
      .fields = Cndtr::kFields,
      .description = "channel 2 transfers left"},
     {.name = "CPAR2",
      .offset = 0x24,
      .fields = Cpar::kFields,
      .description = "channel 2 peripheral address"},
     {.name = "CMAR2",
      .offset = 0x28,
      .fields = Cmar::kFields,
      .description = "channel 2 memory address"}},
    {{.name = "CCR3",
      .offset = 0x30,
      .fields = Ccr::kFields,
      .description = "channel 3 configuration"},
     {.name = "CNDTR3",
      .offset = 0x34,
      .fields = Cndtr::kFields,
      .description = "channel 3 transfers left"},
     {.name = "CPAR3",
      .offset = 0x38,
      .fields = Cpar::kFields,
      .description = "channel 3 peripheral address"},
     {.name = "CMAR3",
      .offset = 0x3C,
      .fields = Cmar::kFields,
      .description = "channel 3 memory address"}},
    {{.name = "CCR4",
      .offset = 0x44,
      .fields = Ccr::kFields,
      .description = "channel 4 configuration"},
     {.name = "CNDTR4",
      .offset = 0x48,
      .fields = Cndtr::kFields,
      .description = "channel 4 transfers left"},
     {.name = "CPAR4",
      .offset = 0x4C,
      .fields = Cpar::kFields,
      .description = "channel 4 peripheral address"},
     {.name = "CMAR4",
      .offset = 0x50,
      .fields = Cmar::kFields,
      .description = "channel 4 memory address"}},
    {{.name = "CCR5",
      .offset = 0x58,
      .fields = Ccr::kFields,
      .description = "channel 5 configuration"},
     {.name = "CNDTR5",
      .offset = 0x5C,
      .fields = Cndtr::kFields,
      .description = "channel 5 transfers left"},
     {.name = "CPAR5",
      .offset = 0x60,
      .fields = Cpar::kFields,
      .description = "channel 5 peripheral address"},
     {.name = "CMAR5",
      .offset = 0x64,
      .fields = Cmar::kFields,
      .description = "channel 5 memory address"}},
    {{.name = "CCR6",
      .offset = 0x6C,
      .fields = Ccr::kFields,
      .description = "channel 6 configuration"},
     {.name = "CNDTR6",
      .offset = 0x70,
      .fields = Cndtr::kFields,
      .description = "channel 6 transfers left"},
     {.name = "CPAR6",
      .offset = 0x74,
      .fields = Cpar::kFields,
      .description = "channel 6 peripheral address"},
     {.name = "CMAR6",
      .offset = 0x78,
      .fields = Cmar::kFields,
      .description = "channel 6 memory address"}},
    {{.name = "CCR7",
      .offset = 0x80,
      .fields = Ccr::kFields,
      .description = "channel 7 configuration"},
     {.name = "CNDTR7",
      .offset = 0x84,
      .fields = Cndtr::kFields,
      .description = "channel 7 transfers left"},
     {.name = "CPAR7",
      .offset = 0x88,
      .fields = Cpar::kFields,
      .description = "channel 7 peripheral address"},
     {.name = "CMAR7",
      .offset = 0x8C,
      .fields = Cmar::kFields,
      .description = "channel 7 memory address"}}};

// ISR, IFCR, then each channel's block in order.
inline constexpr RegisterMap<30> kRegisters = [] {
  std::array<Register, 30> r{Isr::kRegister, Ifcr::kRegister};
  for (std::size_t n = 0; n < 7; ++n) {
    for (std::size_t k = 0; k < 4; ++k) r[2 + 4 * n + k] = kChannelRegisters[n][k];
  }
  return r;
}();
inline constexpr std::size_t kChannelBlock = kRegisters.index(kChannelRegisters[0][kCcr].offset);

}  // namespace dma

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

// What DMA1 is beside its registers: each channel's progress.
struct DmaChannelState {
  std::uint32_t reload = 0;  // the count written last, reloaded in circular mode
  std::uint32_t pstep = 0;   // current offsets from the increments
  std::uint32_t mstep = 0;
  std::uint32_t pending = 0;  // requests waiting for their transfer
  Cycles last = kNever;
  std::uint64_t transfers = 0;
};
struct DmaState {
  std::array<DmaChannelState, 7> channels{};
};

class Dma final : public DeclaredModel<Dma, dma::kRegisters, DmaState> {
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

  // The requester wired to a channel (1..7), or nullptr.
  void connect(int channel, DmaRequester* requester);
  // Channel n's interrupt line: DMA1_Channeln, IRQ kFirstIrq + n - 1.
  static constexpr int kFirstIrq = 11;
  void connect_irq(int channel, IrqLine line);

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
  friend DeclaredModel;
  using Channel = DmaChannelState;
  // Registers are read as they are once the channels' requesters have
  // brought their copies up to now; IFCR and the channels' registers act.
  static const RegisterHooks<Dma, dma::kRegisters.registers().size()> kHooks;

  Channel& channel(int n) { return state_.channels[static_cast<std::size_t>(n - 1)]; }
  const Channel& channel(int n) const { return state_.channels[static_cast<std::size_t>(n - 1)]; }
  DmaRequester* requester(int n) const { return requesters_[static_cast<std::size_t>(n - 1)]; }
  // Channel n's register reg, in its block of the map.
  std::uint32_t& word(int n, dma::ChannelRegister reg) {
    return regs_[dma::kChannelBlock + static_cast<std::size_t>(4 * (n - 1) + reg)];
  }
  std::uint32_t word(int n, dma::ChannelRegister reg) const {
    return regs_[dma::kChannelBlock + static_cast<std::size_t>(4 * (n - 1) + reg)];
  }
  std::uint32_t flags(int n) const { return dma::channel_flags(n).get(regs_.word<dma::Isr>()); }
  void set_flags(int n, std::uint32_t f) {
    regs_.word<dma::Isr>() |= dma::channel_flags(n).place(f);
  }
  void update_irq(int n);  // the line from the flags and the enables
  void sync(int n);
  void sync_all();
  void changed(int n);
  std::uint32_t synced_isr(const Register& r);
  std::uint32_t synced_channel(const Register& r);
  void write_ifcr(const Register& r, std::uint32_t value);
  void write_channel(const Register& r, std::uint32_t value);
  void serve(int n);
  void transfer(int n);
  void count_one(int n);
  Scheduler& scheduler_;
  const ClockTree& clocks_;
  SystemBus& bus_;
  std::array<DmaRequester*, kChannels> requesters_{};
  std::array<std::unique_ptr<Event>, kChannels> copies_;
  std::array<IrqLine, kChannels> irqs_{};
};

}  // namespace board
