/*
 * Turns register accesses and scheduled events into serial frames in both directions. A byte
 * written to DR waits in tdr, moves to the shift register when that is free, and reaches the sink
 * when tx_event_ fires at the frame's end. Incoming bytes queue in input_, spend one frame time on
 * the wire under rx_event_, then land in rdr with their flags. Both paths meet in the SR flags,
 * from which update() derives the interrupt level and the DMA requests, so code that changes a
 * flag has to be followed by update().
 */
#include "board/models/usart.h"

#include <string>
#include <utility>

#include "board/core/format.h"

namespace board {

namespace {

using usart::Cr1;
using usart::Cr2;
using usart::Cr3;
using usart::Sr;

constexpr std::uint16_t bits_mask(unsigned n) {
  return static_cast<std::uint16_t>((1u << n) - 1u);
}

// Each step clears the lowest set bit, so the loop runs once per one: 0b1011, 0b1010, 0b1000, 0
// gives 3.
unsigned ones(std::uint32_t v) {
  unsigned n = 0;
  for (; v != 0; v &= v - 1) ++n;
  return n;
}

}  // namespace

constexpr RegisterHooks<Usart, usart::kRegisters.registers().size()> Usart::kHooks = hooks<Usart>(
    usart::kRegisters,
    {
        {Sr::kRegister, {.on_read = &Usart::read_sr}},
        {usart::Dr::kRegister,
         {.value = &Usart::dr_value, .on_read = &Usart::read_dr, .on_write = &Usart::write_dr}},
        {Cr1::kRegister, {.on_write = &Usart::write_cr1}},
    });

Usart::Usart(Scheduler& scheduler, const ClockTree& clocks, Diagnostics& diagnostics,
             std::string name, Bus bus)
    : DeclaredModel(diagnostics),
      scheduler_(scheduler),
      clocks_(clocks),
      name_(std::move(name)),
      bus_(bus),
      tx_event_([this] { tx_done(); }),
      rx_event_([this] { rx_done(); }),
      idle_event_([this] { idle_done(); }) {
  reset();
}

void Usart::reset() {
  reset_state();
  // A pending event belongs to a frame from before the reset; left scheduled, it would end a frame
  // that is no longer under way.
  scheduler_.cancel(tx_event_);
  scheduler_.cancel(rx_event_);
  scheduler_.cancel(idle_event_);
  update();
}

void Usart::connect_irq(IrqLine line) {
  irq_ = line;
  // The new line takes the present level at once instead of waiting for the next flag change.
  update();
}

void Usart::connect_dma(Dma& dma, int tx_channel, int rx_channel) {
  dma_ = &dma;
  tx_channel_ = tx_channel;
  rx_channel_ = rx_channel;
  if (tx_channel > 0) dma.connect(tx_channel, this);
  if (rx_channel > 0) dma.connect(rx_channel, this);
  update();
}

// ---------------------------------------------------------------------------
// Frames

unsigned Usart::frame_half_bits() const {
  // Indexed by the STOP field, in half bits. With 8 data bits and STOP 0 a frame is 2 + 16 + 2 =
  // 20 half bits; with STOP 3 it is 21.
  static constexpr unsigned kStopHalfBits[] = {2, 1, 4, 3};
  const unsigned data = Cr1::kM.on(cr1()) ? 9 : 8;
  return 2 + 2 * data + kStopHalfBits[Cr2::kStop.get(regs_.word<Cr2>())];
}

Cycles Usart::frame_cycles() const {
  const std::uint64_t brr = regs_.word<usart::Brr>();
  // USARTDIV below 1 makes no bit.
  if (brr < 16) return 0;
  const ClockFrequencies f = clocks_.frequencies();
  const std::uint64_t pclk = bus_ == Bus::kApb2 ? f.pclk2 : f.pclk1;
  if (pclk == 0) return 0;
  // A bit lasts BRR cycles of the bus clock; half bits, rounded up to a core
  // cycle.
  const std::uint64_t num = frame_half_bits() * brr * scheduler_.hz();
  const std::uint64_t den = 2 * pclk;
  // Adding den - 1 rounds up. With the bus at the core clock, BRR 625 and 21 half bits, 6562.5
  // becomes 6563 cycles.
  return (num + den - 1) / den;
}

bool Usart::enabled() const {
  return Cr1::kUe.on(cr1());
}

void Usart::start_frame() {
  // While a frame is on the wire this does nothing: the byte stays in tdr and tx_done() starts it.
  if (state_.shifting || !enabled() || !Cr1::kTe.on(cr1())) return;
  const Cycles frame = frame_cycles();
  if (frame == 0) {
    diagnostics_.guest_error_once(
        name_, "BRR",
        "BRR " + hex_short(regs_.word<usart::Brr>()) + " makes no bit time: nothing is sent");
    return;
  }
  if (!state_.tdr_full && !state_.shifting_idle) return;
  if (state_.tdr_full) {
    state_.shift = state_.tdr;
    state_.tdr_full = false;
    sr() |= Sr::kTxe.mask();
    // TXE has just risen anew, so update() may ask the DMA channel for the next byte.
    state_.tx_requested = false;
  }
  state_.shifting = true;
  state_.tx_end = scheduler_.now() + frame;
  scheduler_.schedule(tx_event_, state_.tx_end);
}

void Usart::tx_done() {
  // Must be cleared before start_frame() below, which returns at once while shifting is set.
  state_.shifting = false;
  if (state_.shifting_idle) {
    state_.shifting_idle = false;
  } else if (sink_) {
    const unsigned n = Cr1::kM.on(cr1()) ? 9 : 8;
    std::uint16_t wire = state_.shift & bits_mask(n);
    if (Cr1::kPce.on(cr1())) {
      // The parity bit takes the last data bit's place: even parity (PS 0)
      // makes the ones even, odd parity odd.
      const std::uint16_t data = wire & bits_mask(n - 1);
      // With 8-bit words, data 0x43 has three ones: even parity sets bit 7 and sends 0xC3, odd
      // parity leaves 0x43.
      const unsigned parity = (ones(data) + (Cr1::kPs.on(cr1()) ? 1 : 0)) & 1u;
      wire = static_cast<std::uint16_t>(data | (parity << (n - 1)));
    }
    sink_({wire, scheduler_.now()});
  }
  if (state_.tdr_full && enabled() && Cr1::kTe.on(cr1())) {
    start_frame();
  } else {
    sr() |= Sr::kTc.mask();
  }
  update();
}

void Usart::receive(std::uint16_t data, bool framing_error, bool parity_error) {
  input_.push_back({data, framing_error, parity_error});
  start_reception();
}

void Usart::start_reception() {
  // A byte leaves input_ only after these checks and the frame time below. With the receiver off
  // or no bit time it stays at the front until another receive() or a CR1 write tries again.
  if (state_.rx_busy || input_.empty() || !enabled() || !Cr1::kRe.on(cr1())) return;
  const Cycles frame = frame_cycles();
  if (frame == 0) return;
  const Input in = input_.front();
  input_.pop_front();
  state_.rx_busy = true;
  state_.rx_frame = in.data;
  state_.rx_frame_fe = in.fe;
  state_.rx_frame_pe = in.pe;
  // A new frame ends the silence; otherwise IDLE could be set while it is still arriving.
  scheduler_.cancel(idle_event_);
  scheduler_.schedule_in(rx_event_, frame);
}

void Usart::rx_done() {
  state_.rx_busy = false;
  // A frame that ends with the receiver off is dropped without setting a flag.
  if (enabled() && Cr1::kRe.on(cr1())) {
    if (Sr::kRxne.on(sr())) {
      // The byte in DR is kept; the new one is lost.
      sr() |= Sr::kOre.mask();
    } else {
      state_.rdr = state_.rx_frame & bits_mask(Cr1::kM.on(cr1()) ? 9 : 8);
      sr() |= Sr::kRxne.mask();
      // The errors are those passed to receive(); the parity of the data is not computed here.
      // After an overrun they are lost with the byte.
      if (state_.rx_frame_fe) sr() |= Sr::kFe.mask();
      if (state_.rx_frame_pe) sr() |= Sr::kPe.mask();
    }
    state_.idle_armed = true;
  }
  // IDLE needs a full frame time of silence, so its event is scheduled only when no further byte
  // is queued.
  if (input_.empty()) {
    if (state_.idle_armed) {
      const Cycles frame = frame_cycles();
      if (frame > 0) scheduler_.schedule_in(idle_event_, frame);
    }
  } else {
    start_reception();
  }
  update();
}

void Usart::idle_done() {
  // IDLE comes once after a reception, not again before the next one.
  if (!state_.idle_armed || !enabled() || !Cr1::kRe.on(cr1())) return;
  state_.idle_armed = false;
  sr() |= Sr::kIdle.mask();
  update();
}

// ---------------------------------------------------------------------------
// Registers

void Usart::read_sr(const Register& /*sr*/) {
  // Remembers which flags the guest saw; the DR accesses clear by this copy, so a flag raised
  // later survives.
  state_.sr_seen = sr();
}

// Reads give rdr while writes go to tdr: two registers behind one offset.
std::uint32_t Usart::dr_value(const Register& /*dr*/) {
  return state_.rdr;
}

void Usart::read_dr(const Register& /*dr*/) {
  // Reading DR takes the byte; after a read of SR it also clears the error
  // and idle flags that read saw.
  std::uint32_t clear = Sr::kRxne.mask();
  // If SR was read as 0x30 (RXNE, IDLE) and ORE rose afterwards, SR goes from 0x38 to 0x08, and
  // ORE stays.
  clear |= state_.sr_seen & (Sr::kErrors | Sr::kIdle.mask());
  state_.sr_seen = 0;
  sr() &= ~clear;
  state_.rx_requested = false;
  update();
}

void Usart::write_dr(const Register& /*dr*/, std::uint32_t value) {
  // TC clears by a read of SR that saw it, then this write.
  if (Sr::kTc.on(state_.sr_seen)) sr() &= ~Sr::kTc.mask();
  // The SR read is used up: clearing TC again takes a new one.
  state_.sr_seen = 0;
  if (state_.tdr_full) {
    diagnostics_.guest_error(name_, "DR written while TXE is 0: the byte before it is lost");
  }
  state_.tdr = static_cast<std::uint16_t>(value & bits_mask(Cr1::kM.on(cr1()) ? 9 : 8));
  state_.tdr_full = true;
  state_.tx_requested = false;
  // TXE must drop before start_frame(), which raises it again if the shift register takes the byte
  // at once. In the other order TXE would stay 0 with tdr empty.
  sr() &= ~Sr::kTxe.mask();
  start_frame();
}

void Usart::write_cr1(const Register& r, std::uint32_t value) {
  const std::uint32_t old = regs_.of(r);
  // Stored first, because start_frame() and start_reception() read the enable bits back from CR1.
  regs_.of(r) = value;
  const bool was_sending = Cr1::kUe.on(old) && Cr1::kTe.on(old);
  const bool sending = Cr1::kUe.on(value) && Cr1::kTe.on(value);
  if (sending && !was_sending && !state_.shifting) {
    // A transmitter switched on sends an idle frame before its first data.
    state_.shifting_idle = true;
    start_frame();
    // If no frame could start, the idle mark is withdrawn, or the next data frame would be taken
    // for the preamble and not reach the sink.
    if (!state_.shifting) state_.shifting_idle = false;
  } else if (sending) {
    start_frame();
  }
  if (!Cr1::kUe.on(value)) scheduler_.cancel(idle_event_);
  // Bytes that queued while the receiver was off start arriving here.
  start_reception();
}

void Usart::after_write() {
  check_unmodelled();
  // Interrupt and DMA enable bits change the outcome even when no flag moves.
  update();
}

void Usart::check_unmodelled() {
  const std::uint32_t c1 = cr1();
  const std::uint32_t c2 = regs_.word<Cr2>();
  const std::uint32_t c3 = regs_.word<Cr3>();
  if ((c1 & (Cr1::kRwu.mask() | Cr1::kWake.mask())) != 0) {
    diagnostics_.unmodelled(name_, "mute mode and wake-up (RWU, WAKE)");
  }
  if (Cr1::kSbk.on(c1)) diagnostics_.unmodelled(name_, "sending a break (SBK)");
  if (Cr2::kClken.on(c2)) diagnostics_.unmodelled(name_, "synchronous mode (CLKEN)");
  if (Cr2::kLinen.on(c2)) diagnostics_.unmodelled(name_, "LIN mode (LINEN)");
  if ((c3 & (Cr3::kIren.mask() | Cr3::kScen.mask() | Cr3::kHdsel.mask())) != 0) {
    diagnostics_.unmodelled(name_, "IrDA, smartcard and half-duplex modes");
  }
  if ((c3 & (Cr3::kRtse.mask() | Cr3::kCtse.mask() | Cr3::kCtsie.mask())) != 0) {
    diagnostics_.unmodelled(name_, "hardware flow control (RTS, CTS)");
  }
}

void Usart::dma_changed() {
  // A channel switched off forgets the request it held.
  if (dma_ != nullptr) {
    // Without this, a channel switched on again while TXE is still set would not be asked.
    if (tx_channel_ > 0 && !dma_->active(tx_channel_)) state_.tx_requested = false;
    if (rx_channel_ > 0 && !dma_->active(rx_channel_)) state_.rx_requested = false;
  }
  update();
}

void Usart::update() {
  const std::uint32_t s = sr();
  const std::uint32_t c1 = cr1();
  const std::uint32_t c3 = regs_.word<Cr3>();
  // Computed afresh from flags and enables on each call, so clearing the last cause lowers the
  // line.
  const bool level =
      (Cr1::kTxeie.on(c1) && Sr::kTxe.on(s)) || (Cr1::kTcie.on(c1) && Sr::kTc.on(s)) ||
      (Cr1::kRxneie.on(c1) && (s & (Sr::kRxne.mask() | Sr::kOre.mask())) != 0) ||
      (Cr1::kIdleie.on(c1) && Sr::kIdle.on(s)) || (Cr1::kPeie.on(c1) && Sr::kPe.on(s)) ||
      (Cr3::kEie.on(c3) && Cr3::kDmar.on(c3) &&
       (s & (Sr::kFe.mask() | Sr::kNe.mask() | Sr::kOre.mask())) != 0);
  irq_.set(level);
  if (dma_ == nullptr) return;
  if (!Sr::kRxne.on(s)) state_.rx_requested = false;
  if (Cr3::kDmat.on(c3) && Sr::kTxe.on(s) && !state_.tx_requested && tx_channel_ > 0 &&
      dma_->active(tx_channel_)) {
    // Marked before the call, so if the channel writes DR within request(), the clearing in
    // write_dr() is not overwritten.
    state_.tx_requested = true;
    dma_->request(tx_channel_);
  }
  if (Cr3::kDmar.on(c3) && Sr::kRxne.on(s) && !state_.rx_requested && rx_channel_ > 0 &&
      dma_->active(rx_channel_)) {
    state_.rx_requested = true;
    dma_->request(rx_channel_);
  }
}

}  // namespace board
