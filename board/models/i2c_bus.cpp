/*
 * Keeps the bus as one step with a start time and works out the master's SCL and SDA from it for
 * any moment asked. The GPIO model fetches these levels, and the load from faults and devices,
 * through the callbacks set in wire(). A transfer runs begin_start(), start_done(), begin_frame()
 * and end_frame() per byte, begin_stop() and end_stop(), with the caller waiting for the returned
 * times. Methods that replace the step call flush() first, because trace edges are worked out from
 * the step still stored. While no step runs, observe() decodes START and STOP from the pins.
 */
#include "board/models/i2c_bus.h"

#include <algorithm>

namespace board {

I2cBus::I2cBus(Scheduler& scheduler, Gpio& gpio, char port, int scl_pin, int sda_pin)
    : scheduler_(scheduler), gpio_(gpio), port_(port), scl_pin_(scl_pin), sda_pin_(sda_pin) {
  // The callbacks here and in wire() capture this, so the bus has to exist for as long as the GPIO
  // model can call them.
  gpio_.add_trace_source([this](Cycles upto) { flush(upto); });
  wire(scl_pin_);
  wire(sda_pin_);
  state_.traced_until = scheduler_.now();
  state_.seen_scl = scl();
  state_.seen_sda = sda();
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
  // Both old pins are cleared before the new ones are wired: if SCL moves onto the former SDA pin,
  // the reverse order would wipe its new callbacks.
  for (int pin : {old_scl, old_sda}) {
    gpio_.set_alternate(port_, pin, nullptr);
    gpio_.set_load(port_, pin, nullptr);
  }
  wire(scl_pin_);
  wire(sda_pin_);
  moving_ = false;
  state_.seen_scl = scl();
  state_.seen_sda = sda();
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
  const Step& s = state_.step;
  const Timing& w = state_.timing;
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
      // sda_in is the level the previous step left on SDA. It is kept for d cycles, so that the
      // change falls while SCL is low.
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
      // Example with lo 2, hi 1, d 1, t0 100 and byte 0xA0 (1010 0000): at 103, k is 1 and phase
      // 0, so SCL is low and SDA still shows the first bit, a one; at 104 SDA takes the second
      // bit, a zero; at 105 SCL rises.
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
  return state_.scl_fault ? Drive::kLow : Drive::kPullUp;
}

Drive I2cBus::load_sda(Cycles t) {
  // A held line hides the acknowledge, so this returns before the byte is delivered; end_frame()
  // then sees to the delivery.
  if (state_.sda_fault || state_.stuck) return Drive::kLow;
  // The addressed device answers the eighth bit on the ninth clock.
  const Step& s = state_.step;
  // Asking for the load after the eighth bit has a side effect: the byte goes to the devices now,
  // because their answer decides this very level. That is why load_sda() is not const.
  if (s.kind == Kind::kFrame && !state_.delivered && t >= s.t0 + 8 * state_.timing.bit()) {
    deliver();
  }
  if (t >= state_.ack_from && t < state_.ack_until) return Drive::kLow;
  return Drive::kPullUp;
}

bool I2cBus::foreign_scl_low() {
  // Nobody but this master drives an alternate-function pin without a fault.
  if (!state_.scl_fault && gpio_.mode(port_, scl_pin_).kind == PinKind::kAltOpenDrain) return false;
  return !gpio_.level_with(port_, scl_pin_, true, load_scl());
}

bool I2cBus::foreign_sda_low() {
  if (!state_.sda_fault && !state_.stuck &&
      gpio_.mode(port_, sda_pin_).kind == PinKind::kAltOpenDrain) {
    return false;  // the acknowledge of the addressed device is part of the transfer
  }
  const Cycles now = scheduler_.now();
  // Comes before the window test, because load_sda() may deliver the byte and so set ack_from and
  // ack_until.
  Drive load = load_sda(now);
  // The acknowledge of the addressed device is part of the transfer.
  if (now >= state_.ack_from && now < state_.ack_until) load = Drive::kPullUp;
  return !gpio_.level_with(port_, sda_pin_, true, load);
}

void I2cBus::deliver() {
  if (state_.delivered) return;
  state_.delivered = true;
  bool ack = false;
  // begin_frame() has already added the current frame, so a size of 1 means the address byte.
  if (frames().size() == 1) {
    selected().clear();
    for (I2cDevice* d : devices_) {
      if (d->address(state_.step.byte)) {
        selected().push_back(d);
        ack = true;
      }
    }
  } else {
    // write() stands before the || so that every selected device gets the byte; with ack first,
    // one acknowledge would short-circuit the calls to the rest.
    for (I2cDevice* d : selected()) ack = d->write(state_.step.byte) || ack;
  }
  state_.ack = ack;
  if (ack) {
    // The window is the ninth bit moved by d, as data changes d cycles after SCL falls. With t0
    // 100, lo 2, hi 1 and d 1 it runs from 125 up to 128, one cycle past the frame's end at 127.
    state_.ack_from = state_.step.t0 + 8 * state_.timing.bit() + state_.timing.d;
    state_.ack_until = state_.step.t0 + 9 * state_.timing.bit() + state_.timing.d;
  }
}

// --- Master steps ---

Cycles I2cBus::begin_start(const Timing& timing, bool repeated) {
  const Cycles now = scheduler_.now();
  flush(now);
  const bool sda_in = master_at(now).sda;
  state_.timing = timing;
  state_.step = Step{repeated ? Kind::kRestart : Kind::kStart, now, sda_in, false, 0};
  const Cycles sda_fall = repeated ? now + timing.lo + timing.hi : now + timing.hi;
  // A repeated START ends the transaction without a STOP.
  if (state_.open) close_record(std::nullopt);
  // Has to follow close_record(), since it clears the frames the old record still needs, and the
  // new timing, since it stores lo and hi as durations.
  open_record(sda_fall);
  return sda_fall + timing.hi;
}

void I2cBus::start_done() {
  selected().clear();
  for (I2cDevice* d : devices_) d->start();
}

Cycles I2cBus::begin_frame(std::uint8_t byte) {
  const Cycles now = scheduler_.now();
  flush(now);
  // The right side is evaluated before the assignment, so master_at() still sees the previous step
  // and gives the SDA level it ended with.
  state_.step = Step{Kind::kFrame, now, master_at(now).sda, true, byte};
  state_.delivered = false;
  state_.ack = false;
  frames().push_back(I2cTransaction::Frame{ps(now), byte, false});
  return now + 9 * state_.timing.bit();
}

bool I2cBus::end_frame() {
  flush(scheduler_.now());
  deliver();
  // The master reads the wire on the ninth clock: low is an acknowledge.
  const bool ack = state_.ack || foreign_sda_low();
  // An SDA line held low by a fault reads as an acknowledge even when no device answered.
  frames().back().ack = ack;
  return ack;
}

void I2cBus::begin_hold(bool sda) {
  const Cycles now = scheduler_.now();
  flush(now);
  state_.step = Step{Kind::kHold, now, master_at(now).sda, sda, 0};
}

Cycles I2cBus::begin_stop() {
  const Cycles now = scheduler_.now();
  flush(now);
  state_.step = Step{Kind::kStop, now, master_at(now).sda, true, 0};
  return now + state_.timing.lo + state_.timing.hi;
}

bool I2cBus::end_stop() {
  const Cycles now = scheduler_.now();
  flush(now);
  // SDA rises while SCL is high, unless somebody else holds it.
  const bool stopped = !foreign_sda_low() && !foreign_scl_low();
  // If a line is still held, the devices get no stop() and the record closes without a stop time.
  if (stopped) {
    selected().clear();
    for (I2cDevice* d : devices_) d->stop();
  }
  close_record(stopped ? std::optional<Cycles>(now) : std::nullopt);
  state_.step = Step{};
  // Takes over the present levels silently, so that the master's own edges are not decoded later
  // as somebody else's START or STOP.
  observe(true);
  return stopped;
}

void I2cBus::release() {
  const Cycles now = scheduler_.now();
  flush(now);
  observe(true);
  if (state_.open) close_record(std::nullopt);
  state_.step = Step{};
  // Ends an acknowledge in mid-bit; otherwise load_sda() would go on pulling SDA low after the
  // master let go.
  state_.ack_from = state_.ack_until = kNever;
  gpio_.refresh(port_, scl_pin_);  // the lines go back to the pull-ups
  gpio_.refresh(port_, sda_pin_);
}

Cycles I2cBus::next_scl_rise(Cycles from) const {
  const Step& s = state_.step;
  const Timing& w = state_.timing;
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
  const Step& s = state_.step;
  const Timing& w = state_.timing;
  if (s.kind == Kind::kFrame) {
    for (Cycles k = 0; k < 8; ++k) {
      if (!((s.byte >> (7 - k)) & 1)) continue;
      const Cycles high = s.t0 + k * w.bit() + w.lo;
      // For byte 0x50 with t0 100, lo 2 and hi 1, the first one is the second bit: from 100 gives
      // 105, its SCL rise. From 106 that bit is over and the fourth gives 111. The ninth clock is
      // left out, as a low SDA there is the acknowledge.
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
  state_.step.t0 += by;
  // A window that has already begun stays where it is.
  if (state_.ack_from != kNever && state_.ack_from > scheduler_.now()) {
    state_.ack_from += by;
    state_.ack_until += by;
  }
}

// --- Faults and what the lines do outside this master's steps ---

void I2cBus::hold_sda_low(bool on) {
  if (on == state_.sda_fault) return;
  flush(scheduler_.now());
  state_.sda_fault = on;
  // Switching the fault off leaves stuck set, so load_sda() keeps SDA low until observe() has
  // counted the clocks.
  if (on) {
    state_.stuck = true;
    state_.stuck_clocks = 0;
  }
  gpio_.refresh(port_, sda_pin_);
}

void I2cBus::hold_scl_low(bool on) {
  if (on == state_.scl_fault) return;
  flush(scheduler_.now());
  state_.scl_fault = on;
  gpio_.refresh(port_, scl_pin_);
}

void I2cBus::observe(bool engine) {
  if (moving_) return;
  const bool scl_now = scl();
  const bool sda_now = sda();
  const bool scl_was = state_.seen_scl;
  const bool sda_was = state_.seen_sda;
  // Stored before the callbacks below, so a nested call compares with the new levels and does not
  // report the same edge twice.
  state_.seen_scl = scl_now;
  state_.seen_sda = sda_now;
  if (engine) return;
  // During a step the conditions are the master's own, and start_done() and end_stop() tell the
  // devices about them.
  if (state_.step.kind == Kind::kIdle) {
    // Changes seen at once are taken SCL first, then SDA.
    const bool rise = !scl_was && scl_now;
    const bool fall = scl_was && !scl_now;
    const bool start = sda_was && !sda_now && scl_now;
    const bool stop = !sda_was && sda_now && scl_now;
    if (rise && state_.stuck && !state_.sda_fault) ++state_.stuck_clocks;
    if (start) {
      selected().clear();
      for (I2cDevice* d : devices_) d->start();
      if (master_ != nullptr) master_->line_start();
    }
    if (stop) {
      selected().clear();
      for (I2cDevice* d : devices_) d->stop();
      if (master_ != nullptr) master_->line_stop();
    }
    // Clocks are counted on rising edges, but the release waits for the falling edge after the
    // ninth. SDA then rises while SCL is low, which is no STOP.
    if (fall && state_.stuck && !state_.sda_fault && state_.stuck_clocks >= 9) {
      // The stuck device has clocked out its byte and lets SDA go.
      state_.stuck = false;
      gpio_.refresh(port_, sda_pin_);
    }
  }
  if (master_ != nullptr) master_->bus_changed();
}

// --- Trace ---

void I2cBus::flush(Cycles upto) {
  if (upto <= state_.traced_until) return;
  if (gpio_.tracing() && state_.step.kind != Kind::kIdle) {
    const Step& s = state_.step;
    const Timing& w = state_.timing;
    auto at = [&](Cycles c) {
      // Leaving out traced_until itself lets flush() run again at any time without tracing an edge
      // twice.
      if (c > state_.traced_until && c <= upto) emit(c);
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
  // Moves on even with tracing off, so switching it on later does not bring back old edges.
  state_.traced_until = upto;
}

void I2cBus::emit(Cycles at) {
  const Levels m = master_at(at);
  gpio_.trace_edge(port_, scl_pin_, gpio_.level_with(port_, scl_pin_, m.scl, load_scl()), at);
  gpio_.trace_edge(port_, sda_pin_, gpio_.level_with(port_, sda_pin_, m.sda, load_sda(at)), at);
}

// --- Records ---

void I2cBus::open_record(Cycles sda_fall) {
  state_.open = true;
  frames().clear();
  state_.open_at = sda_fall;
  state_.start_ps = ps(sda_fall);
  // Durations at the current clock, rounded down.
  const std::uint64_t hz = scheduler_.hz();
  state_.scl_low_ps = static_cast<std::uint32_t>(state_.timing.lo * kPsPerSecond / hz);
  state_.scl_high_ps = static_cast<std::uint32_t>(state_.timing.hi * kPsPerSecond / hz);
}

std::optional<I2cTransaction> I2cBus::in_progress() const {
  if (!state_.open) return std::nullopt;
  I2cTransaction t;
  t.start_ps = state_.start_ps;
  t.scl_low_ps = state_.scl_low_ps;
  t.scl_high_ps = state_.scl_high_ps;
  t.frames = frames();
  return t;
}

void I2cBus::close_record(std::optional<Cycles> stop) {
  // Cleared before the sink runs, so in_progress() called from there returns nothing.
  state_.open = false;
  I2cTransaction& t = closed_;
  t.start_ps = state_.start_ps;
  t.stop_ps = stop ? ps(*stop) : 0;
  // From the span while the clock has held since the START; a clock change
  // in between leaves only the difference of the two times.
  if (!stop) {
    t.length_ps = 0;
  } else if (state_.open_at >= scheduler_.clock_since()) {
    t.length_ps = scheduler_.span_ps(*stop - state_.open_at);
  } else {
    t.length_ps = t.stop_ps - t.start_ps;
  }
  t.scl_low_ps = state_.scl_low_ps;
  t.scl_high_ps = state_.scl_high_ps;
  // The sink sees these frames through a reference that holds them just for the call; one that
  // needs them later has to copy them.
  t.frames.swap(frames());  // lent to the record, and taken back below
  ++total_;
  if (sink_) sink_(t);
  if (recent_.size() >= kKeep) {
    // Reuse the oldest record's storage.
    I2cTransaction old = std::move(recent_.front());
    recent_.pop_front();
    old.frames.assign(t.frames.begin(), t.frames.end());
    old.start_ps = t.start_ps;
    old.stop_ps = t.stop_ps;
    old.length_ps = t.length_ps;
    old.scl_low_ps = t.scl_low_ps;
    old.scl_high_ps = t.scl_high_ps;
    recent_.push_back(std::move(old));
  } else {
    recent_.push_back(t);
  }
  // The window has its own copy by now. The frames swapped back stay until open_record() clears
  // them, and state_.open tells whether they count.
  t.frames.swap(frames());
}

}  // namespace board
