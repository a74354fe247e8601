#include "board/models/i2c.h"

#include <algorithm>
#include <cstdio>

#include "board/core/format.h"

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

}  // namespace

// ===========================================================================
// The bus

I2cBus::I2cBus(Scheduler& scheduler, Gpio& gpio, char port, int scl_pin, int sda_pin)
    : scheduler_(scheduler), gpio_(gpio), port_(port), scl_pin_(scl_pin), sda_pin_(sda_pin) {
  gpio_.add_trace_source([this](Cycles upto) { flush(upto); });
  gpio_.set_alternate(port_, scl_pin_, [this] { return master_at(scheduler_.now()).scl; });
  gpio_.set_alternate(port_, sda_pin_, [this] { return master_at(scheduler_.now()).sda; });
  gpio_.set_load(port_, scl_pin_, [this] { return load_scl(); });
  gpio_.set_load(port_, sda_pin_, [this] { return load_sda(scheduler_.now()); });
  gpio_.watch(port_, scl_pin_, [this] { observe(false); });
  gpio_.watch(port_, sda_pin_, [this] { observe(false); });
  traced_until_ = scheduler_.now();
  seen_scl_ = scl();
  seen_sda_ = sda();
}

void I2cBus::attach(I2cDevice& device) {
  devices_.push_back(&device);
}

bool I2cBus::scl() const {
  return gpio_.level(port_, scl_pin_);
}
bool I2cBus::sda() const {
  return gpio_.level(port_, sda_pin_);
}

bool I2cBus::pins_ready() const {
  return gpio_.mode(port_, scl_pin_).kind == PinKind::kAltOpenDrain &&
         gpio_.mode(port_, sda_pin_).kind == PinKind::kAltOpenDrain;
}

// --- What each driver does, at any time within the current step ---

I2cBus::Levels I2cBus::master_at(Cycles t) const {
  const Step& s = step_;
  const Timing& w = timing_;
  if (t < s.t0) t = s.t0;
  switch (s.kind) {
    case Kind::kIdle:
      return {true, true};
    case Kind::kStart: {
      // SDA falls while SCL is high (setup), SCL follows (hold).
      const Cycles a = s.t0 + w.hi;
      if (t < a) return {true, true};
      if (t < a + w.hi) return {true, false};
      return {false, false};
    }
    case Kind::kRestart: {
      if (t < s.t0 + w.d) return {false, s.sda_in};
      const Cycles a1 = s.t0 + w.lo;
      if (t < a1) return {false, true};
      const Cycles a2 = a1 + w.hi;
      if (t < a2) return {true, true};
      if (t < a2 + w.hi) return {true, false};
      return {false, false};
    }
    case Kind::kHold:
      return {false, t < s.t0 + w.d ? s.sda_in : s.sda};
    case Kind::kFrame: {
      const Cycles since = t - s.t0;
      const Cycles k = since / w.bit();
      if (k >= 9) return {false, true};
      const Cycles phase = since - k * w.bit();
      auto bit = [&](Cycles i) { return i >= 8 || ((s.byte >> (7 - i)) & 1); };  // 9th: released
      const bool sda = phase < w.d ? (k == 0 ? s.sda_in : bit(k - 1)) : bit(k);
      return {phase >= w.lo, sda};
    }
    case Kind::kStop: {
      if (t < s.t0 + w.d) return {false, s.sda_in};
      const Cycles a = s.t0 + w.lo;
      if (t < a) return {false, false};
      if (t < a + w.hi) return {true, false};
      return {true, true};
    }
  }
  return {true, true};
}

Drive I2cBus::load_scl() const {
  return scl_fault_ ? Drive::kLow : Drive::kPullUp;
}

Drive I2cBus::load_sda(Cycles t) {
  if (sda_fault_ || stuck_) return Drive::kLow;
  // The addressed device answers the eighth bit on the ninth clock.
  if (step_.kind == Kind::kFrame && !delivered_ && t >= step_.t0 + 8 * timing_.bit()) deliver();
  if (t >= ack_from_ && t < ack_until_) return Drive::kLow;
  return Drive::kPullUp;
}

bool I2cBus::foreign_scl_low() {
  // Nobody but this master drives an alternate-function pin without a fault.
  if (!scl_fault_ && gpio_.mode(port_, scl_pin_).kind == PinKind::kAltOpenDrain) return false;
  return !gpio_.level_with(port_, scl_pin_, true, load_scl());
}

bool I2cBus::foreign_sda_low() {
  if (!sda_fault_ && !stuck_ && gpio_.mode(port_, sda_pin_).kind == PinKind::kAltOpenDrain) {
    return false;  // the acknowledge of the addressed device is part of the transfer
  }
  const Cycles now = scheduler_.now();
  Drive load = load_sda(now);
  // The acknowledge of the addressed device is part of the transfer.
  if (now >= ack_from_ && now < ack_until_) load = Drive::kPullUp;
  return !gpio_.level_with(port_, sda_pin_, true, load);
}

void I2cBus::deliver() {
  if (delivered_) return;
  delivered_ = true;
  bool ack = false;
  if (record_.frames.size() == 1) {
    selected_.clear();
    for (I2cDevice* d : devices_) {
      if (d->address(step_.byte)) {
        selected_.push_back(d);
        ack = true;
      }
    }
  } else {
    for (I2cDevice* d : selected_) ack = d->write(step_.byte) || ack;
  }
  ack_ = ack;
  if (ack) {
    ack_from_ = step_.t0 + 8 * timing_.bit() + timing_.d;
    ack_until_ = step_.t0 + 9 * timing_.bit() + timing_.d;
  }
}

// --- Master steps ---

Cycles I2cBus::begin_start(const Timing& timing, bool repeated) {
  const Cycles now = scheduler_.now();
  flush(now);
  const bool sda_in = master_at(now).sda;
  timing_ = timing;
  step_ = Step{repeated ? Kind::kRestart : Kind::kStart, now, sda_in, false, 0};
  const Cycles sda_fall = repeated ? now + timing.lo + timing.hi : now + timing.hi;
  if (open_) close_record(0);  // a repeated START ends the transaction without a STOP
  open_record(sda_fall);
  return sda_fall + timing.hi;
}

void I2cBus::start_done() {
  selected_.clear();
  for (I2cDevice* d : devices_) d->start();
}

Cycles I2cBus::begin_frame(std::uint8_t byte) {
  const Cycles now = scheduler_.now();
  flush(now);
  step_ = Step{Kind::kFrame, now, master_at(now).sda, true, byte};
  delivered_ = false;
  ack_ = false;
  record_.frames.push_back(I2cTransaction::Frame{ps(now), byte, false});
  return now + 9 * timing_.bit();
}

bool I2cBus::end_frame() {
  flush(scheduler_.now());
  deliver();
  // The master reads the wire on the ninth clock: low is an acknowledge.
  const bool ack = ack_ || foreign_sda_low();
  record_.frames.back().ack = ack;
  return ack;
}

void I2cBus::begin_hold(bool sda) {
  const Cycles now = scheduler_.now();
  flush(now);
  step_ = Step{Kind::kHold, now, master_at(now).sda, sda, 0};
}

Cycles I2cBus::begin_stop() {
  const Cycles now = scheduler_.now();
  flush(now);
  step_ = Step{Kind::kStop, now, master_at(now).sda, true, 0};
  return now + timing_.lo + timing_.hi;
}

bool I2cBus::end_stop() {
  const Cycles now = scheduler_.now();
  flush(now);
  // SDA rises while SCL is high, unless somebody else holds it.
  const bool stopped = !foreign_sda_low() && !foreign_scl_low();
  if (stopped) {
    selected_.clear();
    for (I2cDevice* d : devices_) d->stop();
  }
  close_record(stopped ? ps(now) : 0);
  step_ = Step{};
  observe(true);
  return stopped;
}

void I2cBus::release() {
  const Cycles now = scheduler_.now();
  flush(now);
  observe(true);
  if (open_) close_record(0);
  step_ = Step{};
  ack_from_ = ack_until_ = kNever;
  gpio_.refresh(port_, scl_pin_);  // the lines go back to the pull-ups
  gpio_.refresh(port_, sda_pin_);
}

Cycles I2cBus::next_scl_rise(Cycles from) const {
  const Step& s = step_;
  const Timing& w = timing_;
  switch (s.kind) {
    case Kind::kRestart:
    case Kind::kStop:
      return s.t0 + w.lo >= from ? s.t0 + w.lo : kNever;
    case Kind::kFrame:
      for (Cycles k = 0; k < 9; ++k) {
        const Cycles rise = s.t0 + k * w.bit() + w.lo;
        if (rise >= from) return rise;
      }
      return kNever;
    default:
      return kNever;
  }
}

Cycles I2cBus::arbitration_loss(Cycles from) const {
  // The first time the master lets SDA go high while SCL is high.
  const Step& s = step_;
  const Timing& w = timing_;
  if (s.kind == Kind::kFrame) {
    for (Cycles k = 0; k < 8; ++k) {
      if (!((s.byte >> (7 - k)) & 1)) continue;
      const Cycles high = s.t0 + k * w.bit() + w.lo;
      if (s.t0 + (k + 1) * w.bit() > from) return std::max(from, high);
    }
  } else if (s.kind == Kind::kRestart) {
    const Cycles a1 = s.t0 + w.lo;
    if (a1 + w.hi > from) return std::max(from, a1);
  }
  return kNever;
}

void I2cBus::shift(Cycles by) {
  if (by == 0) return;
  step_.t0 += by;
  if (ack_from_ != kNever && ack_from_ > scheduler_.now()) {
    ack_from_ += by;
    ack_until_ += by;
  }
}

// --- Faults and what the lines do outside this master's steps ---

void I2cBus::hold_sda_low(bool on) {
  if (on == sda_fault_) return;
  flush(scheduler_.now());
  sda_fault_ = on;
  if (on) {
    stuck_ = true;
    stuck_clocks_ = 0;
  }
  gpio_.refresh(port_, sda_pin_);
}

void I2cBus::hold_scl_low(bool on) {
  if (on == scl_fault_) return;
  flush(scheduler_.now());
  scl_fault_ = on;
  gpio_.refresh(port_, scl_pin_);
}

void I2cBus::observe(bool engine) {
  const bool scl_now = scl();
  const bool sda_now = sda();
  const bool scl_was = seen_scl_;
  const bool sda_was = seen_sda_;
  seen_scl_ = scl_now;
  seen_sda_ = sda_now;
  if (engine) return;
  if (step_.kind == Kind::kIdle) {
    // Changes seen at once are taken SCL first, then SDA.
    const bool rise = !scl_was && scl_now;
    const bool fall = scl_was && !scl_now;
    const bool start = sda_was && !sda_now && scl_now;
    const bool stop = !sda_was && sda_now && scl_now;
    if (rise && stuck_ && !sda_fault_) ++stuck_clocks_;
    if (start) {
      selected_.clear();
      for (I2cDevice* d : devices_) d->start();
      if (master_ != nullptr) master_->line_start();
    }
    if (stop) {
      selected_.clear();
      for (I2cDevice* d : devices_) d->stop();
      if (master_ != nullptr) master_->line_stop();
    }
    if (fall && stuck_ && !sda_fault_ && stuck_clocks_ >= 9) {
      // The stuck device has clocked out its byte and lets SDA go.
      stuck_ = false;
      gpio_.refresh(port_, sda_pin_);
    }
  }
  if (master_ != nullptr) master_->bus_changed();
}

// --- Trace ---

void I2cBus::flush(Cycles upto) {
  if (upto <= traced_until_) return;
  if (gpio_.tracing() && step_.kind != Kind::kIdle) {
    const Step& s = step_;
    const Timing& w = timing_;
    auto at = [&](Cycles c) {
      if (c > traced_until_ && c <= upto) emit(c);
    };
    switch (s.kind) {
      case Kind::kStart:
        at(s.t0 + w.hi);
        at(s.t0 + 2 * w.hi);
        break;
      case Kind::kRestart:
        at(s.t0 + w.d);
        at(s.t0 + w.lo);
        at(s.t0 + w.lo + w.hi);
        at(s.t0 + w.lo + 2 * w.hi);
        break;
      case Kind::kHold:
        at(s.t0 + w.d);
        break;
      case Kind::kFrame:
        for (Cycles k = 0; k < 9; ++k) {
          const Cycles b = s.t0 + k * w.bit();
          if (b > upto) break;
          at(b + w.d);
          at(b + w.lo);
          at(b + w.bit());
        }
        break;
      case Kind::kStop:
        at(s.t0 + w.d);
        at(s.t0 + w.lo);
        at(s.t0 + w.lo + w.hi);
        break;
      case Kind::kIdle:
        break;
    }
  }
  traced_until_ = upto;
}

void I2cBus::emit(Cycles at) {
  const Levels m = master_at(at);
  gpio_.trace_edge(port_, scl_pin_, gpio_.level_with(port_, scl_pin_, m.scl, load_scl()), at);
  gpio_.trace_edge(port_, sda_pin_, gpio_.level_with(port_, sda_pin_, m.sda, load_sda(at)), at);
}

// --- Records ---

void I2cBus::open_record(Cycles sda_fall) {
  open_ = true;
  std::vector<I2cTransaction::Frame> frames = std::move(record_.frames);
  frames.clear();
  record_ = I2cTransaction{};
  record_.frames = std::move(frames);
  record_.start_ps = ps(sda_fall);
  // Durations at the current clock, rounded down.
  const std::uint64_t hz = scheduler_.hz();
  record_.scl_low_ps = static_cast<std::uint32_t>(timing_.lo * 1'000'000'000'000ULL / hz);
  record_.scl_high_ps = static_cast<std::uint32_t>(timing_.hi * 1'000'000'000'000ULL / hz);
}

void I2cBus::close_record(std::uint64_t stop_ps) {
  open_ = false;
  record_.stop_ps = stop_ps;
  ++total_;
  if (sink_) sink_(record_);
  if (recent_.size() >= kKeep) {
    // Reuse the oldest record's storage.
    I2cTransaction old = std::move(recent_.front());
    recent_.pop_front();
    old.frames.assign(record_.frames.begin(), record_.frames.end());
    old.start_ps = record_.start_ps;
    old.stop_ps = record_.stop_ps;
    old.scl_low_ps = record_.scl_low_ps;
    old.scl_high_ps = record_.scl_high_ps;
    recent_.push_back(std::move(old));
  } else {
    recent_.push_back(record_);
  }
}

// ===========================================================================
// The peripheral

I2c::I2c(Scheduler& scheduler, const ClockTree& clocks, Diagnostics& diagnostics, I2cBus& bus,
         std::string name)
    : scheduler_(scheduler),
      clocks_(clocks),
      diagnostics_(diagnostics),
      bus_(bus),
      name_(std::move(name)),
      step_event_([this] { on_step(); }),
      arbitration_event_([this] { on_arbitration_lost(); }) {
  bus_.master_ = this;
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
  const std::uint32_t v = read_register(offset & ~3u);
  return (v & lane_mask(offset, size)) >> (8 * (offset & 3u));
}

std::optional<std::uint32_t> I2c::read_without_effects(std::uint32_t offset, unsigned size) {
  if ((offset & ~3u) > kTrise) return std::nullopt;  // read() would report it
  return (peek(offset & ~3u) & lane_mask(offset, size)) >> (8 * (offset & 3u));
}

std::uint32_t I2c::read_register(std::uint32_t reg) {
  if (reg > kTrise) {
    diagnostics_.guest_error(name_, "read of unknown offset " + hex_short(reg));
    return 0;
  }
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
  // Each register is 16 bits wide; the upper half of its word is reserved.
  const std::uint32_t reg = offset & ~3u;
  const std::uint32_t mask = lane_mask(offset, size);
  std::uint32_t v = (value << (8 * (offset & 3u))) & mask;
  if (v & 0xFFFF0000u)
    diagnostics_.guest_error(name_, "reserved upper half written at " + hex_short(offset));
  if (!(mask & 0xFFFF)) return;
  if ((mask & 0xFFFF) != 0xFFFF && reg != kDr) {
    // A byte write keeps the register's other byte; flags cleared by
    // writing 0 stay as they are there.
    std::uint32_t current = peek(reg);
    if (reg == kSr1) current |= kSr1ClearByZero;
    v = (current & ~mask) | v;
  }
  write_register(reg, v & 0xFFFF);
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
    default:
      diagnostics_.guest_error(
          name_, "write of " + hex_short(value) + " to unknown offset " + hex_short(reg));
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
