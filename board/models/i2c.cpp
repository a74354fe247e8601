#include "board/models/i2c.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "board/core/format.h"
#include "board/core/registers.h"

namespace board {

namespace {

// Register map (offsets from 0x40005400 / 0x40005800), 16 bits each.
constexpr std::uint32_t kCr1 = 0x00;    // PE 0, SMBUS 1, SMBTYPE 3, ENARP 4, ENPEC 5, ENGC 6,
                                        // NOSTRETCH 7, START 8, STOP 9, ACK 10, POS 11,
                                        // PEC 12, ALERT 13, SWRST 15
constexpr std::uint32_t kCr2 = 0x04;    // FREQ 5:0, ITERREN 8, ITEVTEN 9, ITBUFEN 10,
                                        // DMAEN 11, LAST 12
constexpr std::uint32_t kOar1 = 0x08;   // ADD 9:0, ADDMODE 15
constexpr std::uint32_t kOar2 = 0x0C;   // ENDUAL 0, ADD2 7:1
constexpr std::uint32_t kDr = 0x10;     // 7:0
constexpr std::uint32_t kSr1 = 0x14;    // see the SR1 bits below
constexpr std::uint32_t kSr2 = 0x18;    // MSL 0, BUSY 1, TRA 2, GENCALL 4, ..., PEC 15:8
constexpr std::uint32_t kCcr = 0x1C;    // CCR 11:0, DUTY 14, F/S 15
constexpr std::uint32_t kTrise = 0x20;  // 5:0, reset 2

constexpr std::uint32_t kPe = 1u << 0;
constexpr std::uint32_t kStart = 1u << 8;
constexpr std::uint32_t kStop = 1u << 9;
constexpr std::uint32_t kAck = 1u << 10;
constexpr std::uint32_t kPos = 1u << 11;
constexpr std::uint32_t kPec = 1u << 12;
constexpr std::uint32_t kSwrst = 1u << 15;
constexpr std::uint32_t kCr1Mask = 0xBFFB;
constexpr std::uint32_t kCr1Unmodelled = 0x30FA;  // SMBUS, SMBTYPE, ENARP, ENPEC, ENGC,
                                                  // NOSTRETCH, PEC, ALERT
constexpr std::uint32_t kCr2Mask = 0x1F3F;

constexpr std::uint32_t kSb = 1u << 0;
constexpr std::uint32_t kAddr = 1u << 1;
constexpr std::uint32_t kBtf = 1u << 2;
constexpr std::uint32_t kTxe = 1u << 7;
constexpr std::uint32_t kArlo = 1u << 9;
constexpr std::uint32_t kAf = 1u << 10;
constexpr std::uint32_t kSr1ClearByZero = 0xDF00;  // BERR, ARLO, AF, OVR, PECERR, TIMEOUT, SMBALERT

constexpr std::uint32_t kMsl = 1u << 0;
constexpr std::uint32_t kBusy = 1u << 1;
constexpr std::uint32_t kTra = 1u << 2;

constexpr std::uint32_t kFs = 1u << 15;
constexpr std::uint32_t kDuty = 1u << 14;

// 16-bit registers in 32-bit words; every access size is taken.
constexpr RegisterMap<9> kRegisters = std::array<Register, 9>{{
    {.name = "CR1", .offset = kCr1},
    {.name = "CR2", .offset = kCr2},
    {.name = "OAR1", .offset = kOar1},
    {.name = "OAR2", .offset = kOar2},
    // A write sends its byte: the lanes a narrow write leaves out are 0.
    {.name = "DR", .offset = kDr, .acts_on_one = 0xFF},
    {.name = "SR1", .offset = kSr1, .rc_w0 = kSr1ClearByZero},
    {.name = "SR2", .offset = kSr2},
    {.name = "CCR", .offset = kCcr},
    {.name = "TRISE", .offset = kTrise, .reset = 2},
}};

}  // namespace

I2c::I2c(Scheduler& scheduler, const ClockTree& clocks, Diagnostics& diagnostics, I2cBus& bus,
         std::string name)
    : scheduler_(scheduler),
      clocks_(clocks),
      diagnostics_(diagnostics),
      bus_(bus),
      name_(std::move(name)),
      step_event_([this] { on_step(); }),
      arbitration_event_([this] { on_arbitration_lost(); }) {
  bus_.set_master(this);
  reset();
}

void I2c::set_registers_to_reset() {
  cr1_ = cr2_ = oar1_ = oar2_ = dr_ = sr1_ = ccr_ = 0;
  trise_ = 2;
  msl_ = tra_ = false;
  sr1_seen_ = 0;
  dr_full_ = false;
}

void I2c::reset() {
  abort();
  set_registers_to_reset();
  busy_ = !bus_.scl() || !bus_.sda();
}

bool I2c::in_reset() const {
  return cr1_ & kSwrst;
}

// --- Timing ---

I2cBus::Timing I2c::compute_timing() {
  const ClockFrequencies f = clocks_.frequencies();
  const std::uint64_t pclk1 = std::max<std::uint32_t>(f.pclk1, 1);
  const bool fast = ccr_ & kFs;
  std::uint64_t ccr = ccr_ & 0xFFF;
  const std::uint64_t least = fast ? 1 : 4;
  const std::uint32_t freq = cr2_ & 0x3F;
  const std::uint32_t key = (freq << 16) ^ ccr_ ^ f.pclk1;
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
    const bool duty = ccr_ & kDuty;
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
  if (!(cr1_ & kStart) || in_reset() || !(cr1_ & kPe)) return;
  if (phase_ == Phase::kSbHold || phase_ == Phase::kHold) {
    begin_start(true);  // repeated START
    return;
  }
  if (phase_ != Phase::kIdle) return;  // after the step under way
  // Master mode waits for a free bus on alternate-function open-drain pins.
  if (!bus_.pins_ready() || busy_ || !bus_.scl() || !bus_.sda()) return;
  begin_start(false);
}

void I2c::begin_start(bool repeated) {
  const I2cBus::Timing timing = compute_timing();
  sr1_ &= ~(kBtf | kTxe);
  busy_ = true;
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
  if (phase_ != Phase::kHold || !tra_ || !dr_full_ || (sr1_ & (kAddr | kAf | kArlo))) return;
  dr_full_ = false;
  sr1_ |= kTxe;
  sr1_ &= ~kBtf;
  begin_frame(static_cast<std::uint8_t>(dr_), false);
}

void I2c::on_step() {
  switch (phase_) {
    case Phase::kStarting:
      // EV5
      bus_.start_done();
      sr1_ |= kSb;
      msl_ = true;
      cr1_ &= ~kStart;
      phase_ = Phase::kSbHold;
      bus_.begin_hold(false);
      if (cr1_ & kStop) begin_stop();
      break;
    case Phase::kFrame: {
      const bool ack = bus_.end_frame();
      phase_ = Phase::kHold;
      bus_.begin_hold(true);
      if (!ack) {
        sr1_ |= kAf;
      } else if (address_frame_) {
        // EV6
        sr1_ |= kAddr;
        tra_ = !(address_ & 1);
        if (tra_ && !dr_full_) sr1_ |= kTxe;
        if (!tra_) diagnostics_.unmodelled(name_, "master receiver (nothing is received)");
      } else if (!dr_full_) {
        sr1_ |= kBtf;  // EV8_2
      }
      if (cr1_ & kStop) {
        begin_stop();
      } else if (cr1_ & kStart) {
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
  msl_ = tra_ = false;
  sr1_ &= ~(kSb | kAddr | kBtf | kTxe);
  cr1_ &= ~kStop;
  phase_ = Phase::kIdle;
  if (stopped) busy_ = false;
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
  sr1_ |= kArlo;
  sr1_ &= ~(kSb | kAddr | kBtf | kTxe);
  msl_ = tra_ = false;
  cr1_ &= ~(kStart | kStop);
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
  if (in_reset()) return;
  // BUSY: any line low means a transfer on the bus.
  if (!bus_.scl() || !bus_.sda()) busy_ = true;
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
  if (!in_reset()) busy_ = true;
}

void I2c::line_stop() {
  if (!in_reset()) busy_ = false;
}

void I2c::enter_reset() {
  cr1_ = kSwrst;
  abort();
  set_registers_to_reset();
  cr1_ = kSwrst;
  busy_ = false;
}

void I2c::disable() {
  if (phase_ != Phase::kIdle) {
    diagnostics_.unmodelled(name_, "PE cleared during a transfer (the lines are released at once)");
    abort();
  }
  // PE = 0 clears the status flags and master mode; BUSY keeps following the bus.
  sr1_ = 0;
  sr1_seen_ = 0;
  msl_ = tra_ = false;
  dr_full_ = false;
  cr1_ &= ~(kStart | kAck | kPos | kPec);
}

// --- Decode ---

std::uint32_t I2c::sr2() const {
  if (in_reset()) return 0;
  return (msl_ ? kMsl : 0) | (busy_ ? kBusy : 0) | (tra_ ? kTra : 0);
}

std::uint32_t I2c::peek(std::uint32_t offset) const {
  switch (offset) {
    case kCr1:
      return cr1_;
    case kCr2:
      return cr2_;
    case kOar1:
      return oar1_;
    case kOar2:
      return oar2_;
    case kDr:
      return dr_;
    case kSr1:
      return sr1_;
    case kSr2:
      return sr2();
    case kCcr:
      return ccr_;
    case kTrise:
      return trise_;
    default:
      return 0;
  }
}

std::uint32_t I2c::read(std::uint32_t offset, unsigned size) {
  const Register* r = decode_access(kRegisters, diagnostics_, name_, offset, size, false);
  return r == nullptr ? 0 : read_lanes(read_register(r->offset), offset, size);
}

std::optional<std::uint32_t> I2c::read_without_effects(std::uint32_t offset, unsigned size) {
  const Register* r = find_register(kRegisters, offset);
  if (r == nullptr) return std::nullopt;  // read() would report it
  return read_lanes(peek(r->offset), offset, size);
}

std::uint32_t I2c::read_register(std::uint32_t reg) {
  const std::uint32_t v = peek(reg);
  if (reg == kSr1) {
    sr1_seen_ = sr1_;
  } else if (reg == kSr2 && (sr1_ & kAddr) && (sr1_seen_ & kAddr)) {
    // EV6 ends: ADDR is cleared by reading SR1 then SR2.
    sr1_ &= ~kAddr;
    sr1_seen_ &= ~kAddr;
    try_transmit();
  }
  return v;
}

void I2c::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const Register* r = decode_access(kRegisters, diagnostics_, name_, offset, size, true, value);
  if (r == nullptr) return;
  // Each register is 16 bits wide; the upper half of its word is reserved.
  const std::uint32_t mask = lane_mask(offset, size);
  if (((value << (8 * (offset & 3u))) & mask & 0xFFFF0000u) != 0) {
    diagnostics_.guest_error(name_, "reserved upper half written at " + hex_short(offset));
  }
  if ((mask & 0xFFFF) == 0) return;
  write_register(r->offset, merge_write(*r, peek(r->offset), offset, size, value) & 0xFFFF);
}

void I2c::write_register(std::uint32_t reg, std::uint32_t value) {
  if (in_reset() && reg != kCr1) {
    diagnostics_.guest_error(name_, "register written while SWRST holds the peripheral in reset");
    return;
  }
  switch (reg) {
    case kCr1:
      write_cr1(value);
      break;
    case kCr2:
      cr2_ = value & kCr2Mask;
      if (cr2_ & 0x0700) diagnostics_.unmodelled(name_, "interrupts (ITERREN, ITEVTEN, ITBUFEN)");
      if (cr2_ & 0x0800) diagnostics_.unmodelled(name_, "DMA requests (DMAEN)");
      break;
    case kOar1:
      oar1_ = value & 0xC3FF;
      break;
    case kOar2:
      oar2_ = value & 0xFF;
      break;
    case kDr:
      write_dr(value & 0xFF);
      break;
    case kSr1:
      sr1_ &= value | ~kSr1ClearByZero;
      break;
    case kSr2:
      diagnostics_.guest_error(name_, "write to the read-only SR2");
      break;
    case kCcr:
    case kTrise:
      if (cr1_ & kPe) {
        diagnostics_.guest_error(
            name_, std::string(reg == kCcr ? "CCR" : "TRISE") + " written while PE is set");
      }
      (reg == kCcr ? ccr_ : trise_) = value & (reg == kCcr ? 0xCFFFu : 0x3Fu);
      break;
  }
}

void I2c::write_cr1(std::uint32_t value) {
  const std::uint32_t old = cr1_;
  const std::uint32_t next = value & kCr1Mask;
  if (next & kSwrst) {
    if (!(old & kSwrst)) enter_reset();
    return;
  }
  if (old & kSwrst) {
    // Out of reset: the bus detector starts from the lines as they are.
    set_registers_to_reset();
    busy_ = !bus_.scl() || !bus_.sda();
  }
  cr1_ = next;
  if ((old & kPe) && !(next & kPe)) disable();
  if (!(cr1_ & kPe)) cr1_ &= ~kStart;  // no START without the peripheral
  if (next & kCr1Unmodelled) diagnostics_.unmodelled(name_, "SMBus, PEC, general call, no-stretch");
  if (cr1_ & kStop) {
    if (phase_ == Phase::kSbHold || phase_ == Phase::kHold) {
      begin_stop();
    } else if (phase_ == Phase::kIdle) {
      cr1_ &= ~kStop;  // not master: nothing to stop
    }
  }
  try_start();
}

void I2c::write_dr(std::uint32_t value) {
  dr_ = value;
  if (phase_ == Phase::kSbHold && (sr1_ & kSb)) {
    // EV5 ends with the address in DR.
    if (!(sr1_seen_ & kSb))
      diagnostics_.guest_error(name_, "DR written after SB without reading SR1");
    sr1_ &= ~kSb;
    sr1_seen_ &= ~kSb;
    address_ = static_cast<std::uint8_t>(value);
    begin_frame(address_, true);
    return;
  }
  if (!msl_) return;  // held in DR, nothing to send it to
  if (sr1_ & kBtf) {
    if (!(sr1_seen_ & kBtf))
      diagnostics_.guest_error(name_, "DR written after BTF without reading SR1");
    sr1_ &= ~kBtf;
    sr1_seen_ &= ~kBtf;
  }
  if (dr_full_) diagnostics_.guest_error(name_, "DR overwritten before its byte was sent");
  dr_full_ = true;
  sr1_ &= ~kTxe;
  try_transmit();
}

}  // namespace board
