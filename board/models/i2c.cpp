#include "board/models/i2c.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "board/core/format.h"
#include "board/core/registers.h"

namespace board {

namespace {

using i2c::Ccr;
using i2c::Cr1;
using i2c::Cr2;
using i2c::Dr;
using i2c::Oar1;
using i2c::Oar2;
using i2c::Sr1;
using i2c::Sr2;
using i2c::Trise;

// Each register is 16 bits wide, the low half of its word; the upper half
// is reserved (reported by the decoding).
constexpr std::uint32_t kRegisterBits = lane_mask(0, 2);

using i2c::kRegisters;
static_assert(
    [] {
      for (const Register& r : kRegisters.registers()) {
        if ((defined_bits(r) & ~kRegisterBits) != 0) return false;
      }
      return true;
    }(),
    "every field in the low half");

}  // namespace

Peripheral::RegisterBlock I2c::register_block() const {
  return {0, kRegisters.registers()};
}

I2c::I2c(Scheduler& scheduler, const ClockTree& clocks, Diagnostics& diagnostics, I2cBus& bus,
         std::string name)
    : scheduler_(scheduler),
      clocks_(clocks),
      diagnostics_(diagnostics),
      bus_(bus),
      name_(std::move(name)),
      step_event_([this] {
        on_step();
        update_irq();
      }),
      arbitration_event_([this] {
        on_arbitration_lost();
        update_irq();
      }) {
  bus_.set_master(this);
  reset();
}

void I2c::set_registers_to_reset() {
  regs_.reset();
  sr1_seen_ = 0;
  dr_full_ = false;
}

void I2c::reset() {
  abort();
  set_registers_to_reset();
  set_busy(!bus_.scl() || !bus_.sda());
  update_irq();
}

void I2c::connect_irq(IrqLine event, IrqLine error) {
  event_irq_ = event;
  error_irq_ = error;
  update_irq();
}

void I2c::set_irq_lines() {
  const std::uint32_t cr2 = regs_.word<Cr2>();
  const std::uint32_t sr1 = regs_.word<Sr1>();
  constexpr std::uint32_t kEvents = Sr1::kSb.mask() | Sr1::kAddr.mask() | Sr1::kAdd10.mask() |
                                    Sr1::kStopf.mask() | Sr1::kBtf.mask();
  constexpr std::uint32_t kBuffer = Sr1::kTxe.mask() | Sr1::kRxne.mask();
  constexpr std::uint32_t kErrors = Sr1::kBerr.mask() | Sr1::kArlo.mask() | Sr1::kAf.mask() |
                                    Sr1::kOvr.mask() | Sr1::kPecerr.mask() | Sr1::kTimeout.mask() |
                                    Sr1::kSmbalert.mask();
  const bool itevt = Cr2::kItevten.on(cr2);
  const bool event = itevt && ((sr1 & kEvents) || (Cr2::kItbufen.on(cr2) && (sr1 & kBuffer)));
  const bool error = Cr2::kIterren.on(cr2) && (sr1 & kErrors);
  event_irq_.set(event);
  error_irq_.set(error);
  irq_high_ = event || error;
}

bool I2c::in_reset() const {
  return regs_.word<Cr1>() & Cr1::kSwrst.mask();
}

// --- Timing ---

I2cBus::Timing I2c::compute_timing() {
  const ClockFrequencies f = clocks_.frequencies();
  const std::uint64_t pclk1 = std::max<std::uint32_t>(f.pclk1, 1);
  const bool fast = regs_.word<Ccr>() & Ccr::kFs.mask();
  std::uint64_t ccr = Ccr::kCcr.get(regs_.word<Ccr>());
  const std::uint64_t least = fast ? 1 : 4;
  const std::uint32_t freq = Cr2::kFreq.get(regs_.word<Cr2>());
  const std::uint32_t key = (freq << 16) ^ regs_.word<Ccr>() ^ f.pclk1;
  if (key != timing_logged_) {
    // Report a doubtful setting once per combination, not every START.
    timing_logged_ = key;
    if (ccr < least) {
      diagnostics_.guest_error(name_, "CCR " + std::to_string(ccr) + " below the minimum of " +
                                          std::to_string(least) + " for this mode");
    }
    if (freq < 2 || freq > 36) {
      diagnostics_.guest_error(name_, "FREQ " + std::to_string(freq) + " outside 2..36 MHz");
    } else if (freq != pclk1 / 1'000'000) {
      diagnostics_.guest_error(name_, "FREQ " + std::to_string(freq) +
                                          " MHz does not match PCLK1 of " + std::to_string(pclk1) +
                                          " Hz");
    }
  }
  ccr = std::max(ccr, least);
  std::uint64_t lo = ccr, hi = ccr;
  if (fast) {
    const bool duty = regs_.word<Ccr>() & Ccr::kDuty.mask();
    lo = duty ? 16 * ccr : 2 * ccr;
    hi = duty ? 9 * ccr : ccr;
  }
  auto core = [&](std::uint64_t n) {
    const unsigned __int128 num = static_cast<unsigned __int128>(n) * f.hclk;
    return static_cast<Cycles>((num + pclk1 - 1) / pclk1);
  };
  I2cBus::Timing t;
  t.lo = std::max<Cycles>(core(lo), 2);
  t.hi = std::max<Cycles>(core(hi), 1);
  t.d = std::max<Cycles>(t.lo / 4, 1);
  return t;
}

// --- State machine ---

void I2c::schedule_step(Cycles due) {
  step_due_ = due;
  if (!stalled_) scheduler_.schedule(step_event_, due);
  check_arbitration();
}

void I2c::try_start() {
  if (!(regs_.word<Cr1>() & Cr1::kStart.mask()) || in_reset() ||
      !(regs_.word<Cr1>() & Cr1::kPe.mask()))
    return;
  if (phase_ == Phase::kSbHold || phase_ == Phase::kHold) {
    begin_start(true);  // repeated START
    return;
  }
  if (phase_ != Phase::kIdle) return;  // after the step under way
  // Master mode waits for a free bus on alternate-function open-drain pins.
  if (!bus_.pins_ready() || busy() || !bus_.scl() || !bus_.sda()) return;
  begin_start(false);
}

void I2c::begin_start(bool repeated) {
  const I2cBus::Timing timing = compute_timing();
  regs_.word<Sr1>() &= ~(Sr1::kBtf.mask() | Sr1::kTxe.mask());
  set_busy(true);
  phase_ = Phase::kStarting;
  schedule_step(bus_.begin_start(timing, repeated));
}

void I2c::begin_frame(std::uint8_t byte, bool address) {
  phase_ = Phase::kFrame;
  address_frame_ = address;
  schedule_step(bus_.begin_frame(byte));
}

void I2c::begin_stop() {
  phase_ = Phase::kStopping;
  schedule_step(bus_.begin_stop());
}

void I2c::try_transmit() {
  // EV8_1/EV8: a byte in DR goes to the shift register as soon as SCL is
  // free to run, and DR is empty again.
  if (phase_ != Phase::kHold || !transmitter() || !dr_full_ ||
      (regs_.word<Sr1>() & (Sr1::kAddr.mask() | Sr1::kAf.mask() | Sr1::kArlo.mask())))
    return;
  dr_full_ = false;
  regs_.word<Sr1>() |= Sr1::kTxe.mask();
  regs_.word<Sr1>() &= ~Sr1::kBtf.mask();
  begin_frame(static_cast<std::uint8_t>(regs_.word<Dr>()), false);
}

void I2c::on_step() {
  switch (phase_) {
    case Phase::kStarting:
      // EV5
      bus_.start_done();
      regs_.word<Sr1>() |= Sr1::kSb.mask();
      regs_.word<Sr2>() |= Sr2::kMsl.mask();
      regs_.word<Cr1>() &= ~Cr1::kStart.mask();
      phase_ = Phase::kSbHold;
      bus_.begin_hold(false);
      if (regs_.word<Cr1>() & Cr1::kStop.mask()) begin_stop();
      break;
    case Phase::kFrame: {
      const bool ack = bus_.end_frame();
      phase_ = Phase::kHold;
      bus_.begin_hold(true);
      if (!ack) {
        regs_.word<Sr1>() |= Sr1::kAf.mask();
      } else if (address_frame_) {
        // EV6
        regs_.word<Sr1>() |= Sr1::kAddr.mask();
        regs_.word<Sr2>() = Sr2::kTra.with(regs_.word<Sr2>(), (address_ & 1) == 0 ? 1 : 0);
        if (transmitter() && !dr_full_) regs_.word<Sr1>() |= Sr1::kTxe.mask();
        if (!transmitter()) diagnostics_.unmodelled(name_, "master receiver (nothing is received)");
      } else if (!dr_full_) {
        regs_.word<Sr1>() |= Sr1::kBtf.mask();  // EV8_2
      }
      if (regs_.word<Cr1>() & Cr1::kStop.mask()) {
        begin_stop();
      } else if (regs_.word<Cr1>() & Cr1::kStart.mask()) {
        begin_start(true);
      } else {
        try_transmit();
      }
      break;
    }
    case Phase::kStopping:
      finish_stop();
      break;
    default:
      break;
  }
}

void I2c::finish_stop() {
  const bool stopped = bus_.end_stop();
  regs_.word<Sr2>() &= ~(Sr2::kMsl.mask() | Sr2::kTra.mask());
  regs_.word<Sr1>() &= ~(Sr1::kSb.mask() | Sr1::kAddr.mask() | Sr1::kBtf.mask() | Sr1::kTxe.mask());
  regs_.word<Cr1>() &= ~Cr1::kStop.mask();
  phase_ = Phase::kIdle;
  if (stopped) set_busy(false);
  try_start();
}

void I2c::check_arbitration() {
  scheduler_.cancel(arbitration_event_);
  if (stalled_ || (phase_ != Phase::kFrame && phase_ != Phase::kStarting)) return;
  if (!bus_.foreign_sda_low()) return;
  const Cycles lost = bus_.arbitration_loss(scheduler_.now());
  if (lost != kNever && lost < step_due_) scheduler_.schedule(arbitration_event_, lost);
}

void I2c::on_arbitration_lost() {
  regs_.word<Sr1>() |= Sr1::kArlo.mask();
  regs_.word<Sr1>() &= ~(Sr1::kSb.mask() | Sr1::kAddr.mask() | Sr1::kBtf.mask() | Sr1::kTxe.mask());
  regs_.word<Sr2>() &= ~(Sr2::kMsl.mask() | Sr2::kTra.mask());
  regs_.word<Cr1>() &= ~(Cr1::kStart.mask() | Cr1::kStop.mask());
  abort();  // the lines go to the other driver; BUSY stays with the bus
}

void I2c::abort() {
  scheduler_.cancel(step_event_);
  scheduler_.cancel(arbitration_event_);
  stalled_ = false;
  const bool active = phase_ != Phase::kIdle;
  phase_ = Phase::kIdle;
  if (active) bus_.release();
}

void I2c::bus_changed() {
  bus_event();
  update_irq();
}

void I2c::bus_event() {
  if (in_reset()) return;
  // BUSY: any line low means a transfer on the bus.
  if (!bus_.scl() || !bus_.sda()) set_busy(true);
  if (phase_ == Phase::kIdle) {
    try_start();
    return;
  }
  const bool timed =
      phase_ == Phase::kStarting || phase_ == Phase::kFrame || phase_ == Phase::kStopping;
  const bool held = bus_.foreign_scl_low();
  const Cycles now = scheduler_.now();
  if (held && !stalled_) {
    // Clock stretching: the master waits for SCL to rise.
    stalled_ = true;
    stall_from_ = now;
    scheduler_.cancel(step_event_);
    scheduler_.cancel(arbitration_event_);
  } else if (!held && stalled_) {
    stalled_ = false;
    if (timed) {
      const Cycles rise = bus_.next_scl_rise(stall_from_);
      const Cycles shift = (rise != kNever && now > rise) ? now - rise : 0;
      bus_.shift(shift);
      step_due_ += shift;
      scheduler_.schedule(step_event_, step_due_);
    }
  }
  check_arbitration();
}

void I2c::line_start() {
  if (!in_reset()) set_busy(true);
}

void I2c::line_stop() {
  if (!in_reset()) set_busy(false);
}

void I2c::enter_reset() {
  regs_.word<Cr1>() = Cr1::kSwrst.mask();
  abort();
  set_registers_to_reset();
  regs_.word<Cr1>() = Cr1::kSwrst.mask();
  set_busy(false);
}

void I2c::disable() {
  if (phase_ != Phase::kIdle) {
    diagnostics_.unmodelled(name_, "PE cleared during a transfer (the lines are released at once)");
    abort();
  }
  // PE = 0 clears the status flags and master mode; BUSY keeps following the bus.
  regs_.word<Sr1>() = 0;
  sr1_seen_ = 0;
  regs_.word<Sr2>() &= ~(Sr2::kMsl.mask() | Sr2::kTra.mask());
  dr_full_ = false;
  regs_.word<Cr1>() &=
      ~(Cr1::kStart.mask() | Cr1::kAck.mask() | Cr1::kPos.mask() | Cr1::kPec.mask());
}

// --- Decode ---

bool I2c::busy() const {
  return Sr2::kBusy.on(regs_.word<Sr2>());
}

void I2c::set_busy(bool on) {
  regs_.word<Sr2>() = Sr2::kBusy.with(regs_.word<Sr2>(), on ? 1 : 0);
}

bool I2c::transmitter() const {
  return Sr2::kTra.on(regs_.word<Sr2>());
}

// Every register is kept as it reads: SR2's MSL, BUSY and TRA are set and
// cleared where they change (all 0 while SWRST holds the peripheral).
std::uint32_t I2c::peek(std::uint32_t offset) {
  return regs_.stored(offset);
}

std::uint32_t I2c::read(std::uint32_t offset, unsigned size) {
  const Register* r = decode_access(kRegisters, diagnostics_, name_, offset, size, false);
  if (r == nullptr) return 0;
  const std::uint32_t v = read_lanes(read_register(*r), offset, size);
  if (r->offset == Sr2::kRegister.offset) update_irq();  // reading SR2 ends EV6
  return v;
}

std::optional<std::uint32_t> I2c::read_without_effects(std::uint32_t offset, unsigned size) {
  const Register* r = find_register(kRegisters, offset);
  if (r == nullptr) return std::nullopt;  // read() would report it
  return read_lanes(regs_.of(*r), offset, size);
}

std::uint32_t I2c::read_register(const Register& r) {
  const std::uint32_t v = regs_.of(r);
  const std::uint32_t reg = r.offset;
  if (reg == Sr1::kRegister.offset) {
    sr1_seen_ = regs_.word<Sr1>();
  } else if (reg == Sr2::kRegister.offset && (regs_.word<Sr1>() & Sr1::kAddr.mask()) &&
             (sr1_seen_ & Sr1::kAddr.mask())) {
    // EV6 ends: ADDR is cleared by reading SR1 then SR2.
    regs_.word<Sr1>() &= ~Sr1::kAddr.mask();
    sr1_seen_ &= ~Sr1::kAddr.mask();
    try_transmit();
  }
  return v;
}

void I2c::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const Register* r = decode_write(kRegisters, diagnostics_, name_, offset, size, value,
                                   [this](std::uint32_t o) { return peek(o); });
  if (r == nullptr) return;
  if ((lane_mask(offset, size) & kRegisterBits) == 0) return;
  write_register(r->offset, merge_write(*r, regs_.of(*r), offset, size, value) & kRegisterBits);
  update_irq();
}

void I2c::write_register(std::uint32_t reg, std::uint32_t value) {
  if (in_reset() && reg != Cr1::kRegister.offset) {
    diagnostics_.guest_error(name_, "register written while SWRST holds the peripheral in reset");
    return;
  }
  switch (reg) {
    case Cr1::kRegister.offset:
      write_cr1(value);
      break;
    case Cr2::kRegister.offset:
      regs_.word<Cr2>() = value & defined_bits(Cr2::kRegister);
      if (Cr2::kDmaen.on(regs_.word<Cr2>())) diagnostics_.unmodelled(name_, "DMA requests (DMAEN)");
      break;
    case Oar1::kRegister.offset:
      regs_.word<Oar1>() = value & defined_bits(Oar1::kRegister);
      break;
    case Oar2::kRegister.offset:
      regs_.word<Oar2>() = value & defined_bits(Oar2::kRegister);
      break;
    case Dr::kRegister.offset:
      write_dr(Dr::kDr.get(value));
      break;
    case Sr1::kRegister.offset:
      regs_.word<Sr1>() &= value | ~clear_on_zero_bits(Sr1::kRegister);
      break;
    case Sr2::kRegister.offset:  // read-only: reported by the decoding
      break;
    case Ccr::kRegister.offset:
    case Trise::kRegister.offset:
      if (regs_.word<Cr1>() & Cr1::kPe.mask()) {
        diagnostics_.guest_error(name_,
                                 std::string(reg == Ccr::kRegister.offset ? Ccr::kRegister.name
                                                                          : Trise::kRegister.name) +
                                     " written while PE is set");
      }
      if (reg == Ccr::kRegister.offset) {
        regs_.word<Ccr>() = value & defined_bits(Ccr::kRegister);
      } else {
        regs_.word<Trise>() = value & defined_bits(Trise::kRegister);
      }
      break;
  }
}

void I2c::write_cr1(std::uint32_t value) {
  const std::uint32_t old = regs_.word<Cr1>();
  const std::uint32_t next = value & defined_bits(Cr1::kRegister);
  if (next & Cr1::kSwrst.mask()) {
    if (!(old & Cr1::kSwrst.mask())) enter_reset();
    return;
  }
  if (old & Cr1::kSwrst.mask()) {
    // Out of reset: the bus detector starts from the lines as they are.
    set_registers_to_reset();
    set_busy(!bus_.scl() || !bus_.sda());
  }
  regs_.word<Cr1>() = next;
  if ((old & Cr1::kPe.mask()) && !(next & Cr1::kPe.mask())) disable();
  if (!(regs_.word<Cr1>() & Cr1::kPe.mask()))
    regs_.word<Cr1>() &= ~Cr1::kStart.mask();  // no START without the peripheral
  if (next & Cr1::kUnmodelled)
    diagnostics_.unmodelled(name_, "SMBus, PEC, general call, no-stretch");
  if (regs_.word<Cr1>() & Cr1::kStop.mask()) {
    if (phase_ == Phase::kSbHold || phase_ == Phase::kHold) {
      begin_stop();
    } else if (phase_ == Phase::kIdle) {
      regs_.word<Cr1>() &= ~Cr1::kStop.mask();  // not master: nothing to stop
    }
  }
  try_start();
}

void I2c::write_dr(std::uint32_t value) {
  regs_.word<Dr>() = value;
  if (phase_ == Phase::kSbHold && (regs_.word<Sr1>() & Sr1::kSb.mask())) {
    // EV5 ends with the address in DR.
    if (!(sr1_seen_ & Sr1::kSb.mask()))
      diagnostics_.guest_error(name_, "DR written after SB without reading SR1");
    regs_.word<Sr1>() &= ~Sr1::kSb.mask();
    sr1_seen_ &= ~Sr1::kSb.mask();
    address_ = static_cast<std::uint8_t>(value);
    begin_frame(address_, true);
    return;
  }
  if (!Sr2::kMsl.on(regs_.word<Sr2>())) return;  // held in DR, nothing to send it to
  if (regs_.word<Sr1>() & Sr1::kBtf.mask()) {
    if (!(sr1_seen_ & Sr1::kBtf.mask()))
      diagnostics_.guest_error(name_, "DR written after BTF without reading SR1");
    regs_.word<Sr1>() &= ~Sr1::kBtf.mask();
    sr1_seen_ &= ~Sr1::kBtf.mask();
  }
  if (dr_full_) diagnostics_.guest_error(name_, "DR overwritten before its byte was sent");
  dr_full_ = true;
  regs_.word<Sr1>() &= ~Sr1::kTxe.mask();
  try_transmit();
}

}  // namespace board
