/*
 * Runs an I2C master transfer as a chain of phases, each timed one ended by a single scheduler
 * event. Register writes and bus callbacks request work; try_start(), begin_frame(), begin_stop()
 * and try_transmit() hand it to the bus, which returns the cycle the step is due, and on_step()
 * sets the status flags and picks the next phase. Software's flag clears feed back in through the
 * SR1, SR2 and DR hooks. The phase, the step's due time and the CR1 request bits are shared by all
 * these paths, so a request that cannot run yet stays in its register bit until a later phase
 * change looks at it.
 */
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

using i2c::kRegisters;

}  // namespace

// CCR and TRISE share one hook, which tells them apart by its Register argument. OAR1 and OAR2
// have no hook because nothing here acts on them.
constexpr RegisterHooks<I2c, kRegisters.registers().size()> I2c::kHooks =
    hooks<I2c>(kRegisters, {
                               {Cr1::kRegister, {.on_write = &I2c::write_cr1}},
                               {Cr2::kRegister, {.on_write = &I2c::write_cr2}},
                               {Dr::kRegister, {.on_write = &I2c::write_dr}},
                               {Sr1::kRegister, {.on_read = &I2c::read_sr1}},
                               {Sr2::kRegister, {.on_read = &I2c::read_sr2}},
                               {Ccr::kRegister, {.on_write = &I2c::write_timing}},
                               {Trise::kRegister, {.on_write = &I2c::write_timing}},
                           });

I2c::I2c(Scheduler& scheduler, const ClockTree& clocks, Diagnostics& diagnostics, I2cBus& bus,
         std::string name)
    : DeclaredModel(diagnostics),
      scheduler_(scheduler),
      clocks_(clocks),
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

void I2c::reset() {
  // Goes first because it reads the phase to decide whether the bus lines must be released.
  abort();
  reset_state();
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
  // TXE and RXNE need both enables: with TXE set and ITEVTEN alone the event line stays low, while
  // SB raises it with ITEVTEN alone.
  const bool event = itevt && ((sr1 & kEvents) || (Cr2::kItbufen.on(cr2) && (sr1 & kBuffer)));
  const bool error = Cr2::kIterren.on(cr2) && (sr1 & kErrors);
  event_irq_.set(event);
  error_irq_.set(error);
  // A remembered high level lets update_irq() come back here after both enables are cleared, so
  // the line is still lowered.
  irq_high_ = event || error;
}

bool I2c::in_reset() const {
  return regs_.word<Cr1>() & Cr1::kSwrst.mask();
}

// --- Timing ---

I2cBus::Timing I2c::compute_timing() {
  const ClockFrequencies f = clocks_.frequencies();
  // At least 1, since core() below divides by it.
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
  // Clamped only after the report above, so CCR 0 still yields a running clock.
  ccr = std::max(ccr, least);
  std::uint64_t lo = ccr, hi = ccr;
  if (fast) {
    const bool duty = regs_.word<Ccr>() & Ccr::kDuty.mask();
    lo = duty ? 16 * ccr : 2 * ccr;
    hi = duty ? 9 * ccr : ccr;
  }
  // Converts PCLK1 periods to HCLK cycles, rounding up; the product is taken in 128 bits so it
  // cannot overflow. With HCLK 72 MHz, PCLK1 36 MHz and CCR 180 in standard mode, low and high are
  // 360 cycles each, a 720-cycle clock or 100 kHz.
  auto core = [&](std::uint64_t n) {
    const unsigned __int128 num = static_cast<unsigned __int128>(n) * f.hclk;
    return static_cast<Cycles>((num + pclk1 - 1) / pclk1);
  };
  I2cBus::Timing t;
  // The floors keep the data delay shorter than the low time: at the smallest low time of 2, a
  // quarter rounds down to 0 and is raised to 1.
  t.lo = std::max<Cycles>(core(lo), 2);
  t.hi = std::max<Cycles>(core(hi), 1);
  t.d = std::max<Cycles>(t.lo / 4, 1);
  return t;
}

// --- State machine ---

void I2c::schedule_step(Cycles due) {
  // Recorded even while stalled: bus_event() needs it to schedule the step once SCL is released.
  // check_arbitration() compares against it too, so it must be set before that call.
  state_.step_due = due;
  if (!state_.stalled) scheduler_.schedule(step_event_, due);
  check_arbitration();
}

void I2c::try_start() {
  if (!(regs_.word<Cr1>() & Cr1::kStart.mask()) || in_reset() ||
      !(regs_.word<Cr1>() & Cr1::kPe.mask()))
    return;
  // In these phases the master already owns the bus, so BUSY, which it set itself, must not block
  // the START.
  if (state_.phase == Phase::kSbHold || state_.phase == Phase::kHold) {
    begin_start(true);  // repeated START
    return;
  }
  if (state_.phase != Phase::kIdle) return;  // after the step under way
  // Master mode waits for a free bus on alternate-function open-drain pins.
  if (!bus_.pins_ready() || busy() || !bus_.scl() || !bus_.sda()) return;
  begin_start(false);
}

void I2c::begin_start(bool repeated) {
  const I2cBus::Timing timing = compute_timing();
  regs_.word<Sr1>() &= ~(Sr1::kBtf.mask() | Sr1::kTxe.mask());
  set_busy(true);
  state_.phase = Phase::kStarting;
  schedule_step(bus_.begin_start(timing, repeated));
}

void I2c::begin_frame(std::uint8_t byte, bool address) {
  state_.phase = Phase::kFrame;
  state_.address_frame = address;
  schedule_step(bus_.begin_frame(byte));
}

void I2c::begin_stop() {
  state_.phase = Phase::kStopping;
  schedule_step(bus_.begin_stop());
}

// Called again wherever a blocking condition ends: after a DR write, at the end of a frame and
// when ADDR is cleared. A byte written while ADDR is still set therefore waits in DR until
// read_sr2() gets here.
void I2c::try_transmit() {
  // EV8_1/EV8: a byte in DR goes to the shift register as soon as SCL is
  // free to run, and DR is empty again.
  if (state_.phase != Phase::kHold || !transmitter() || !state_.dr_full ||
      (regs_.word<Sr1>() & (Sr1::kAddr.mask() | Sr1::kAf.mask() | Sr1::kArlo.mask())))
    return;
  // DR is marked empty before the frame starts, so software can load the next byte while this one
  // is on the wire.
  state_.dr_full = false;
  regs_.word<Sr1>() |= Sr1::kTxe.mask();
  regs_.word<Sr1>() &= ~Sr1::kBtf.mask();
  begin_frame(static_cast<std::uint8_t>(regs_.word<Dr>()), false);
}

void I2c::on_step() {
  switch (state_.phase) {
    case Phase::kStarting:
      // EV5
      bus_.start_done();
      regs_.word<Sr1>() |= Sr1::kSb.mask();
      regs_.word<Sr2>() |= Sr2::kMsl.mask();
      // Cleared once sent, so a START bit found set at the end of a later frame is a new request
      // for a repeated START.
      regs_.word<Cr1>() &= ~Cr1::kStart.mask();
      state_.phase = Phase::kSbHold;
      bus_.begin_hold(false);
      if (regs_.word<Cr1>() & Cr1::kStop.mask()) begin_stop();
      break;
    case Phase::kFrame: {
      const bool ack = bus_.end_frame();
      // Must be set before the calls below, as try_transmit() sends only from kHold.
      state_.phase = Phase::kHold;
      bus_.begin_hold(true);
      if (!ack) {
        // AF blocks try_transmit() while it is set, but a requested STOP or repeated START still
        // goes ahead.
        regs_.word<Sr1>() |= Sr1::kAf.mask();
      } else if (state_.address_frame) {
        // EV6
        regs_.word<Sr1>() |= Sr1::kAddr.mask();
        // Bit 0 of the address byte is the R/W bit: 0xA0 gives TRA 1, 0xA1 gives TRA 0.
        regs_.word<Sr2>() = Sr2::kTra.with(regs_.word<Sr2>(), (state_.address & 1) == 0 ? 1 : 0);
        if (transmitter() && !state_.dr_full) regs_.word<Sr1>() |= Sr1::kTxe.mask();
        if (!transmitter()) diagnostics_.unmodelled(name_, "master receiver (nothing is received)");
      } else if (!state_.dr_full) {
        // Only with DR empty; if the next byte is already loaded, try_transmit() below sends it
        // without a BTF.
        regs_.word<Sr1>() |= Sr1::kBtf.mask();  // EV8_2
      }
      // STOP comes before START, and both before data. With both bits set, START stays pending and
      // finish_stop() tries it after the STOP.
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
  state_.phase = Phase::kIdle;
  // Otherwise BUSY stays set until line_stop() or a reset clears it.
  if (stopped) set_busy(false);
  // Needs the idle phase set above; picks up a START requested during the STOP.
  try_start();
}

void I2c::check_arbitration() {
  // Any earlier prediction is dropped and worked out afresh, since the lines or the step's due
  // time may have changed.
  scheduler_.cancel(arbitration_event_);
  if (state_.stalled || (state_.phase != Phase::kFrame && state_.phase != Phase::kStarting)) return;
  if (!bus_.foreign_sda_low()) return;
  const Cycles lost = bus_.arbitration_loss(scheduler_.now());
  // A loss predicted at or after the end of the step is ignored here; the next step makes its own
  // check.
  if (lost != kNever && lost < state_.step_due) scheduler_.schedule(arbitration_event_, lost);
}

void I2c::on_arbitration_lost() {
  regs_.word<Sr1>() |= Sr1::kArlo.mask();
  regs_.word<Sr1>() &= ~(Sr1::kSb.mask() | Sr1::kAddr.mask() | Sr1::kBtf.mask() | Sr1::kTxe.mask());
  regs_.word<Sr2>() &= ~(Sr2::kMsl.mask() | Sr2::kTra.mask());
  // A START bit left set would let a later bus_changed() begin a transfer that software has not
  // asked for again.
  regs_.word<Cr1>() &= ~(Cr1::kStart.mask() | Cr1::kStop.mask());
  abort();  // the lines go to the other driver; BUSY stays with the bus
}

// Stops the events and frees the lines but leaves the status flags alone; each caller settles
// those itself.
void I2c::abort() {
  scheduler_.cancel(step_event_);
  scheduler_.cancel(arbitration_event_);
  state_.stalled = false;
  const bool active = state_.phase != Phase::kIdle;
  state_.phase = Phase::kIdle;
  if (active) bus_.release();
}

// Wraps bus_event() so that its early returns still reach the interrupt update.
void I2c::bus_changed() {
  bus_event();
  update_irq();
}

void I2c::bus_event() {
  if (in_reset()) return;
  // BUSY: any line low means a transfer on the bus.
  if (!bus_.scl() || !bus_.sda()) set_busy(true);
  // The change may have freed the bus for a START that is waiting.
  if (state_.phase == Phase::kIdle) {
    try_start();
    return;
  }
  // Taken from the phase at this call, so a frame begun while SCL was held in a hold phase is also
  // timed on release. The hold phases themselves have no step to move.
  const bool timed = state_.phase == Phase::kStarting || state_.phase == Phase::kFrame ||
                     state_.phase == Phase::kStopping;
  const bool held = bus_.foreign_scl_low();
  const Cycles now = scheduler_.now();
  if (held && !state_.stalled) {
    // Clock stretching: the master waits for SCL to rise.
    state_.stalled = true;
    state_.stall_from = now;
    scheduler_.cancel(step_event_);
    scheduler_.cancel(arbitration_event_);
  } else if (!held && state_.stalled) {
    state_.stalled = false;
    if (timed) {
      const Cycles rise = bus_.next_scl_rise(state_.stall_from);
      // Only the time past the expected rise counts. With the rise due at 1040 and SCL released at
      // 1100, the shift is 60 and a step due at 1500 moves to 1560; released at 1030, the shift is
      // 0.
      const Cycles shift = (rise != kNever && now > rise) ? now - rise : 0;
      bus_.shift(shift);
      state_.step_due += shift;
      // Needed even for a zero shift, because the stall cancelled the event.
      scheduler_.schedule(step_event_, state_.step_due);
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
  // Set before abort() so that in_reset() already holds while the lines are released, and again
  // below because reset_state() takes the registers back to their reset values.
  regs_.word<Cr1>() = Cr1::kSwrst.mask();
  abort();
  reset_state();
  regs_.word<Cr1>() = Cr1::kSwrst.mask();
  set_busy(false);
}

void I2c::disable() {
  if (state_.phase != Phase::kIdle) {
    diagnostics_.unmodelled(name_, "PE cleared during a transfer (the lines are released at once)");
    abort();
  }
  // PE = 0 clears the status flags and master mode; BUSY keeps following the bus.
  regs_.word<Sr1>() = 0;
  // Forgets the earlier SR1 read, so it cannot count towards clearing a flag raised after PE is
  // set again.
  state_.sr1_seen = 0;
  regs_.word<Sr2>() &= ~(Sr2::kMsl.mask() | Sr2::kTra.mask());
  state_.dr_full = false;
  // STOP is not in this list: write_cr1() drops it afterwards, as the phase is now idle.
  regs_.word<Cr1>() &=
      ~(Cr1::kStart.mask() | Cr1::kAck.mask() | Cr1::kPos.mask() | Cr1::kPec.mask());
}

// --- Registers ---

bool I2c::busy() const {
  return Sr2::kBusy.on(regs_.word<Sr2>());
}

void I2c::set_busy(bool on) {
  regs_.word<Sr2>() = Sr2::kBusy.with(regs_.word<Sr2>(), on ? 1 : 0);
}

bool I2c::transmitter() const {
  return Sr2::kTra.on(regs_.word<Sr2>());
}

void I2c::read_sr1(const Register& /*sr1*/) {
  state_.sr1_seen = regs_.word<Sr1>();
}

void I2c::read_sr2(const Register& /*sr2*/) {
  // ADDR must be set now and also have been set at the last SR1 read; an SR1 read made before ADDR
  // rose does not count.
  if ((regs_.word<Sr1>() & Sr1::kAddr.mask()) && (state_.sr1_seen & Sr1::kAddr.mask())) {
    // EV6 ends: ADDR is cleared by reading SR1 then SR2.
    regs_.word<Sr1>() &= ~Sr1::kAddr.mask();
    state_.sr1_seen &= ~Sr1::kAddr.mask();
    try_transmit();
  }
  update_irq();  // reading SR2 ends EV6
}

bool I2c::accepts_write(const Register& r) {
  // CR1 stays writable because clearing SWRST there is the only way out of this state by register
  // write.
  if (!in_reset() || r.offset == Cr1::kRegister.offset) return true;
  diagnostics_.guest_error(name_, "register written while SWRST holds the peripheral in reset");
  return false;
}

void I2c::write_cr2(const Register& /*cr2*/, std::uint32_t value) {
  regs_.word<Cr2>() = value;
  if (Cr2::kDmaen.on(regs_.word<Cr2>())) diagnostics_.unmodelled(name_, "DMA requests (DMAEN)");
}

// A write with PE set is reported but still stored. It takes effect at the next START, where
// compute_timing() is called.
void I2c::write_timing(const Register& r, std::uint32_t value) {
  if (regs_.word<Cr1>() & Cr1::kPe.mask()) {
    diagnostics_.guest_error(name_, std::string(r.name) + " written while PE is set");
  }
  regs_.of(r) = value;
}

void I2c::write_cr1(const Register& /*cr1*/, std::uint32_t value) {
  const std::uint32_t old = regs_.word<Cr1>();
  const std::uint32_t next = value;
  // While SWRST is written as 1 the other bits are dropped, and CR1 reads back as SWRST alone.
  if (next & Cr1::kSwrst.mask()) {
    if (!(old & Cr1::kSwrst.mask())) enter_reset();
    return;
  }
  if (old & Cr1::kSwrst.mask()) {
    // Out of reset: the bus detector starts from the lines as they are.
    reset_state();
    set_busy(!bus_.scl() || !bus_.sda());
  }
  // Stored before disable(), which clears bits in the new value.
  regs_.word<Cr1>() = next;
  if ((old & Cr1::kPe.mask()) && !(next & Cr1::kPe.mask())) disable();
  if (!(regs_.word<Cr1>() & Cr1::kPe.mask()))
    regs_.word<Cr1>() &= ~Cr1::kStart.mask();  // no START without the peripheral
  if (next & Cr1::kUnmodelled)
    diagnostics_.unmodelled(name_, "SMBus, PEC, general call, no-stretch");
  // In the timed phases the bit just stays set, and on_step() acts on it when the step ends.
  if (regs_.word<Cr1>() & Cr1::kStop.mask()) {
    if (state_.phase == Phase::kSbHold || state_.phase == Phase::kHold) {
      begin_stop();
    } else if (state_.phase == Phase::kIdle) {
      regs_.word<Cr1>() &= ~Cr1::kStop.mask();  // not master: nothing to stop
    }
  }
  try_start();
}

void I2c::write_dr(const Register& /*dr*/, std::uint32_t value) {
  regs_.word<Dr>() = value;
  if (state_.phase == Phase::kSbHold && (regs_.word<Sr1>() & Sr1::kSb.mask())) {
    // EV5 ends with the address in DR.
    if (!(state_.sr1_seen & Sr1::kSb.mask()))
      diagnostics_.guest_error(name_, "DR written after SB without reading SR1");
    // The flag is cleared even if SR1 was not read; the missing read is only reported.
    regs_.word<Sr1>() &= ~Sr1::kSb.mask();
    state_.sr1_seen &= ~Sr1::kSb.mask();
    state_.address = static_cast<std::uint8_t>(value);
    // The address goes straight to the wire without setting dr_full, so DR counts as empty for the
    // first data byte.
    begin_frame(state_.address, true);
    return;
  }
  if (!Sr2::kMsl.on(regs_.word<Sr2>())) return;  // held in DR, nothing to send it to
  if (regs_.word<Sr1>() & Sr1::kBtf.mask()) {
    if (!(state_.sr1_seen & Sr1::kBtf.mask()))
      diagnostics_.guest_error(name_, "DR written after BTF without reading SR1");
    regs_.word<Sr1>() &= ~Sr1::kBtf.mask();
    state_.sr1_seen &= ~Sr1::kBtf.mask();
  }
  if (state_.dr_full) diagnostics_.guest_error(name_, "DR overwritten before its byte was sent");
  state_.dr_full = true;
  // If the bus is in a hold ready for data, try_transmit() raises TXE again at once; during a
  // frame it stays 0 until that frame ends.
  regs_.word<Sr1>() &= ~Sr1::kTxe.mask();
  try_transmit();
}

}  // namespace board
