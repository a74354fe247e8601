#include "board/models/i2c_bus.h"

#include <algorithm>

namespace board {

I2cBus::I2cBus(Scheduler& scheduler, Gpio& gpio, char port, int scl_pin, int sda_pin)
    : scheduler_(scheduler), gpio_(gpio), port_(port), scl_pin_(scl_pin), sda_pin_(sda_pin) {
  gpio_.add_trace_source([this](Cycles upto) { flush(upto); });
  wire(scl_pin_);
  wire(sda_pin_);
  traced_until_ = scheduler_.now();
  seen_scl_ = scl();
  seen_sda_ = sda();
}

// The bus's output, load and watcher on one of its pins.
void I2cBus::wire(int pin) {
  if (pin == scl_pin_) {
    gpio_.set_alternate(port_, pin, [this] { return master_at(scheduler_.now()).scl; });
    gpio_.set_load(port_, pin, [this] { return load_scl(); });
  } else {
    gpio_.set_alternate(port_, pin, [this] { return master_at(scheduler_.now()).sda; });
    gpio_.set_load(port_, pin, [this] { return load_sda(scheduler_.now()); });
  }
  if ((watched_ >> pin) & 1u) return;
  watched_ |= 1u << pin;
  // A pin the bus has left keeps the watcher, which then looks away.
  gpio_.watch(port_, pin, [this, pin] {
    if (pin == scl_pin_ || pin == sda_pin_) observe(false);
  });
}

void I2cBus::move_pins(int scl_pin, int sda_pin) {
  if (scl_pin == scl_pin_ && sda_pin == sda_pin_) return;
  flush(scheduler_.now());
  // The lines change under the bus at once, which is no START or STOP of
  // anyone on the wire.
  moving_ = true;
  const int old_scl = scl_pin_;
  const int old_sda = sda_pin_;
  scl_pin_ = scl_pin;
  sda_pin_ = sda_pin;
  for (int pin : {old_scl, old_sda}) {
    gpio_.set_alternate(port_, pin, nullptr);
    gpio_.set_load(port_, pin, nullptr);
  }
  wire(scl_pin_);
  wire(sda_pin_);
  moving_ = false;
  seen_scl_ = scl();
  seen_sda_ = sda();
  if (master_ != nullptr) master_->bus_changed();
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
  if (open_) close_record(std::nullopt);  // a repeated START ends the transaction without a STOP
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
  close_record(stopped ? std::optional<Cycles>(now) : std::nullopt);
  step_ = Step{};
  observe(true);
  return stopped;
}

void I2cBus::release() {
  const Cycles now = scheduler_.now();
  flush(now);
  observe(true);
  if (open_) close_record(std::nullopt);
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
  if (moving_) return;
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
  open_at_ = sda_fall;
  record_.start_ps = ps(sda_fall);
  // Durations at the current clock, rounded down.
  const std::uint64_t hz = scheduler_.hz();
  record_.scl_low_ps = static_cast<std::uint32_t>(timing_.lo * kPsPerSecond / hz);
  record_.scl_high_ps = static_cast<std::uint32_t>(timing_.hi * kPsPerSecond / hz);
}

void I2cBus::close_record(std::optional<Cycles> stop) {
  open_ = false;
  record_.stop_ps = stop ? ps(*stop) : 0;
  // From the span while the clock has held since the START; a clock change
  // in between leaves only the difference of the two times.
  if (!stop) {
    record_.length_ps = 0;
  } else if (open_at_ >= scheduler_.clock_since()) {
    record_.length_ps = scheduler_.span_ps(*stop - open_at_);
  } else {
    record_.length_ps = record_.stop_ps - record_.start_ps;
  }
  ++total_;
  if (sink_) sink_(record_);
  if (recent_.size() >= kKeep) {
    // Reuse the oldest record's storage.
    I2cTransaction old = std::move(recent_.front());
    recent_.pop_front();
    old.frames.assign(record_.frames.begin(), record_.frames.end());
    old.start_ps = record_.start_ps;
    old.stop_ps = record_.stop_ps;
    old.length_ps = record_.length_ps;
    old.scl_low_ps = record_.scl_low_ps;
    old.scl_high_ps = record_.scl_high_ps;
    recent_.push_back(std::move(old));
  } else {
    recent_.push_back(record_);
  }
}

}  // namespace board
