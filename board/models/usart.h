// USART1-3 and UART4/5 of the STM32F103 in asynchronous mode.
//
// Modelled: BRR as the bit time (BRR cycles of the peripheral's bus clock a
// bit, from the clock tree when a frame starts), word length M (8 or 9 data
// bits), parity PCE/PS (the parity bit takes the place of the last data bit),
// stop bits (1, 0.5, 2, 1.5); a frame takes start + data + stop bits. TX: TE
// sends an idle frame first; DR goes to the shift register when it is free,
// TXE is set again then, TC when a frame ends with nothing left to send. RX:
// bytes given from outside arrive one frame each, back to back, at the
// receiver's rate; RXNE, ORE (the new byte lost while RXNE is set), IDLE (a
// frame's time of idle line after a reception), PE and FE for a byte given
// with those errors. SR's flags clear as the manual says: RXNE by reading DR
// or writing 0; TC by reading SR then writing DR, or writing 0; PE, FE, NE,
// ORE and IDLE by reading SR then DR. The interrupt (one line per USART) is
// high while TXE with TXEIE, TC with TCIE, RXNE or ORE with RXNEIE, IDLE
// with IDLEIE or PE with PEIE is set, and FE, NE or ORE with EIE while DMAR
// is set. DMA: with DMAT the channel is asked for a transfer while TXE is
// set, with DMAR while RXNE is set, once each time. Bytes given before the
// receiver is on wait for it (the host holds them, as a terminal would).
// UART4 and UART5 take the same map; the bits they lack (the clock pin,
// smartcard, flow control) are told as not modelled like the others'.
// Not modelled (accepted, told once): synchronous mode (CLKEN), LIN, IrDA,
// smartcard, half-duplex, hardware flow control (RTS/CTS), mute mode and
// wake-up, sending a break (SBK); noise (NE is never set).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "board/core/clock_tree.h"
#include "board/core/declared_model.h"
#include "board/core/diagnostics.h"
#include "board/core/irq_line.h"
#include "board/core/registers.h"
#include "board/core/scheduler.h"
#include "board/models/dma.h"

namespace board {

// The registers, at offsets from each USART's base (USART1 0x40013800,
// USART2 0x40004400, USART3 0x40004800, UART4 0x40004C00, UART5 0x40005000).
namespace usart {

struct Sr {
  static constexpr Field kPe{
      .name = "PE", .bit = 0, .access = Access::kReadOnly, .description = "parity error"};
  static constexpr Field kFe{
      .name = "FE", .bit = 1, .access = Access::kReadOnly, .description = "framing error"};
  static constexpr Field kNe{
      .name = "NE", .bit = 2, .access = Access::kReadOnly, .description = "noise error"};
  static constexpr Field kOre{
      .name = "ORE", .bit = 3, .access = Access::kReadOnly, .description = "overrun error"};
  static constexpr Field kIdle{
      .name = "IDLE", .bit = 4, .access = Access::kReadOnly, .description = "idle line detected"};
  static constexpr Field kRxne{.name = "RXNE",
                               .bit = 5,
                               .access = Access::kClearOnZero,
                               .description = "received data ready"};
  static constexpr Field kTc{.name = "TC",
                             .bit = 6,
                             .access = Access::kClearOnZero,
                             .reset = 1,
                             .description = "transmission complete"};
  static constexpr Field kTxe{.name = "TXE",
                              .bit = 7,
                              .access = Access::kReadOnly,
                              .reset = 1,
                              .description = "transmit data register empty"};
  static constexpr Field kLbd{
      .name = "LBD", .bit = 8, .access = Access::kClearOnZero, .description = "LIN break detected"};
  static constexpr Field kCts{
      .name = "CTS", .bit = 9, .access = Access::kClearOnZero, .description = "CTS changed"};
  static constexpr Field kFields[] = {kPe, kFe, kNe, kOre, kIdle, kRxne, kTc, kTxe, kLbd, kCts};
  static constexpr std::uint32_t kErrors = kPe.mask() | kFe.mask() | kNe.mask() | kOre.mask();
  static constexpr Register kRegister{
      .name = "SR", .offset = 0x00, .fields = kFields, .description = "status"};
};

struct Dr {
  static constexpr Field kDr{.name = "DR",
                             .width = 9,
                             .access = Access::kActOnWrite,
                             .description = "written: sent; read: the byte received"};
  static constexpr Field kFields[] = {kDr};
  static constexpr Register kRegister{
      .name = "DR", .offset = 0x04, .fields = kFields, .description = "data"};
};

struct Brr {
  static constexpr Field kFraction{
      .name = "DIV_Fraction", .width = 4, .description = "USARTDIV's sixteenths"};
  static constexpr Field kMantissa{
      .name = "DIV_Mantissa", .bit = 4, .width = 12, .description = "USARTDIV's whole part"};
  static constexpr Field kFields[] = {kFraction, kMantissa};
  static constexpr Register kRegister{
      .name = "BRR", .offset = 0x08, .fields = kFields, .description = "baud rate"};
};

struct Cr1 {
  static constexpr Field kSbk{.name = "SBK", .bit = 0, .description = "send break"};
  static constexpr Field kRwu{.name = "RWU", .bit = 1, .description = "receiver in mute mode"};
  static constexpr Field kRe{.name = "RE", .bit = 2, .description = "receiver enable"};
  static constexpr Field kTe{.name = "TE", .bit = 3, .description = "transmitter enable"};
  static constexpr Field kIdleie{.name = "IDLEIE", .bit = 4, .description = "IDLE interrupt"};
  static constexpr Field kRxneie{.name = "RXNEIE", .bit = 5, .description = "RXNE/ORE interrupt"};
  static constexpr Field kTcie{.name = "TCIE", .bit = 6, .description = "TC interrupt"};
  static constexpr Field kTxeie{.name = "TXEIE", .bit = 7, .description = "TXE interrupt"};
  static constexpr Field kPeie{.name = "PEIE", .bit = 8, .description = "PE interrupt"};
  static constexpr Field kPs{.name = "PS", .bit = 9, .description = "parity: 0 even, 1 odd"};
  static constexpr Field kPce{.name = "PCE", .bit = 10, .description = "parity control"};
  static constexpr Field kWake{.name = "WAKE", .bit = 11, .description = "wake-up method"};
  static constexpr Field kM{.name = "M", .bit = 12, .description = "word length: 0 8, 1 9 bits"};
  static constexpr Field kUe{.name = "UE", .bit = 13, .description = "USART enable"};
  static constexpr Field kFields[] = {kSbk,   kRwu,  kRe, kTe,  kIdleie, kRxneie, kTcie,
                                      kTxeie, kPeie, kPs, kPce, kWake,   kM,      kUe};
  static constexpr Register kRegister{
      .name = "CR1", .offset = 0x0C, .fields = kFields, .description = "control 1"};
};

struct Cr2 {
  static constexpr Field kAdd{.name = "ADD", .width = 4, .description = "node address"};
  static constexpr Field kLbdl{.name = "LBDL", .bit = 5, .description = "LIN break length"};
  static constexpr Field kLbdie{.name = "LBDIE", .bit = 6, .description = "LIN break interrupt"};
  static constexpr Field kLbcl{.name = "LBCL", .bit = 8, .description = "last bit clock pulse"};
  static constexpr Field kCpha{.name = "CPHA", .bit = 9, .description = "clock phase"};
  static constexpr Field kCpol{.name = "CPOL", .bit = 10, .description = "clock polarity"};
  static constexpr Field kClken{.name = "CLKEN", .bit = 11, .description = "CK pin enable"};
  static constexpr Field kStop{
      .name = "STOP", .bit = 12, .width = 2, .description = "stop bits: 0 1, 1 0.5, 2 2, 3 1.5"};
  static constexpr Field kLinen{.name = "LINEN", .bit = 14, .description = "LIN mode"};
  static constexpr Field kFields[] = {kAdd,  kLbdl,  kLbdie, kLbcl, kCpha,
                                      kCpol, kClken, kStop,  kLinen};
  static constexpr Register kRegister{
      .name = "CR2", .offset = 0x10, .fields = kFields, .description = "control 2"};
};

struct Cr3 {
  static constexpr Field kEie{.name = "EIE", .bit = 0, .description = "error interrupt (DMAR)"};
  static constexpr Field kIren{.name = "IREN", .bit = 1, .description = "IrDA mode"};
  static constexpr Field kIrlp{.name = "IRLP", .bit = 2, .description = "IrDA low power"};
  static constexpr Field kHdsel{.name = "HDSEL", .bit = 3, .description = "half-duplex"};
  static constexpr Field kNack{.name = "NACK", .bit = 4, .description = "smartcard NACK"};
  static constexpr Field kScen{.name = "SCEN", .bit = 5, .description = "smartcard mode"};
  static constexpr Field kDmar{.name = "DMAR", .bit = 6, .description = "DMA on reception"};
  static constexpr Field kDmat{.name = "DMAT", .bit = 7, .description = "DMA on transmission"};
  static constexpr Field kRtse{.name = "RTSE", .bit = 8, .description = "RTS flow control"};
  static constexpr Field kCtse{.name = "CTSE", .bit = 9, .description = "CTS flow control"};
  static constexpr Field kCtsie{.name = "CTSIE", .bit = 10, .description = "CTS interrupt"};
  static constexpr Field kFields[] = {kEie,  kIren, kIrlp, kHdsel, kNack, kScen,
                                      kDmar, kDmat, kRtse, kCtse,  kCtsie};
  static constexpr Register kRegister{
      .name = "CR3", .offset = 0x14, .fields = kFields, .description = "control 3"};
};

struct Gtpr {
  static constexpr Field kPsc{.name = "PSC", .width = 8, .description = "prescaler"};
  static constexpr Field kGt{.name = "GT", .bit = 8, .width = 8, .description = "guard time"};
  static constexpr Field kFields[] = {kPsc, kGt};
  static constexpr Register kRegister{
      .name = "GTPR", .offset = 0x18, .fields = kFields, .description = "guard time and prescaler"};
};

inline constexpr RegisterMap<7> kRegisters{
    std::array<Register, 7>{Sr::kRegister, Dr::kRegister, Brr::kRegister, Cr1::kRegister,
                            Cr2::kRegister, Cr3::kRegister, Gtpr::kRegister}};

}  // namespace usart

// A frame on the wire: its data bits (8 or 9, parity included) and when it
// ended.
struct SerialFrame {
  std::uint16_t data = 0;
  Cycles at = 0;
};

// What a USART is beside its registers.
struct UsartState {
  std::uint16_t tdr = 0;       // written, not yet in the shift register
  bool tdr_full = false;       // TXE is its inverse
  bool shifting = false;       // a frame (or the idle frame) is on the TX wire
  bool shifting_idle = false;  // that frame is TE's idle preamble
  std::uint16_t shift = 0;     // the frame being sent
  Cycles tx_end = kNever;      // when it ends
  std::uint16_t rdr = 0;       // received
  bool rx_busy = false;        // a frame is coming in
  std::uint16_t rx_frame = 0;  // it, with its errors
  bool rx_frame_fe = false;
  bool rx_frame_pe = false;
  bool idle_armed = false;    // a reception since IDLE was last set
  std::uint32_t sr_seen = 0;  // SR as last read, for the clearing sequences
  bool tx_requested = false;  // a DMA transfer asked for the current TXE
  bool rx_requested = false;  // and for the current RXNE
};

class Usart final : public DeclaredModel<Usart, usart::kRegisters, UsartState>,
                    private DmaRequester {
 public:
  // The bus clock it counts bit times in.
  enum class Bus : std::uint8_t { kApb1, kApb2 };

  Usart(Scheduler& scheduler, const ClockTree& clocks, Diagnostics& diagnostics, std::string name,
        Bus bus);

  std::string_view name() const override { return name_; }
  void reset() override;

  void connect_irq(IrqLine line);
  // The DMA channels of its requests (0: none).
  void connect_dma(Dma& dma, int tx_channel, int rx_channel);

  // Every frame the transmitter sends, when its stop bits end.
  void on_transmit(std::function<void(const SerialFrame&)> sink) { sink_ = std::move(sink); }
  // A byte from outside, in frames at the receiver's rate after those
  // before it; with a framing or parity error if asked.
  void receive(std::uint16_t data, bool framing_error = false, bool parity_error = false);
  // Bytes given and not yet received.
  std::size_t receive_queue() const { return input_.size(); }

  // Core cycles one frame takes now (0 when BRR cannot make a bit).
  Cycles frame_cycles() const;
  // The bits of one frame, in half bits (a 0.5 or 1.5 stop bit).
  unsigned frame_half_bits() const;

 private:
  friend DeclaredModel;
  static const RegisterHooks<Usart, usart::kRegisters.registers().size()> kHooks;

  std::uint32_t sr_value(const Register& r);
  void read_sr(const Register& r);
  std::uint32_t dr_value(const Register& r);
  void read_dr(const Register& r);
  void write_dr(const Register& r, std::uint32_t value);
  void write_cr1(const Register& r, std::uint32_t value);
  void after_write();

  std::uint32_t& sr() { return regs_.word<usart::Sr>(); }
  std::uint32_t cr1() const { return regs_.word<usart::Cr1>(); }
  bool enabled() const;
  void start_frame();
  void tx_done();
  void start_reception();
  void rx_done();
  void idle_done();
  void update();  // the interrupt line and the DMA requests
  void check_unmodelled();
  void dma_sync() override {}
  void dma_changed() override;

  Scheduler& scheduler_;
  const ClockTree& clocks_;
  std::string name_;
  Bus bus_;
  IrqLine irq_;
  Dma* dma_ = nullptr;
  int tx_channel_ = 0;
  int rx_channel_ = 0;
  std::function<void(const SerialFrame&)> sink_;
  // Input not yet on the wire is the host's, as a terminal's buffer is: it
  // is not kept by a snapshot.
  struct Input {
    std::uint16_t data;
    bool fe;
    bool pe;
  };
  std::deque<Input> input_;
  Event tx_event_;
  Event rx_event_;
  Event idle_event_;
};

}  // namespace board
