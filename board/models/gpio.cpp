/*
 * Turns register writes on the five ports into levels on their pins and tells tracers, watchers
 * and the edge sink about them. A port's write hooks work out the new register value, then flush
 * the lazy sources, store the value and call the bank's port_changed. The bank reads those
 * registers back to find what the chip drives, merges it with the load and the drive by hand, and
 * resolves one level. No level is cached for reading: each query works it out afresh, and only the
 * last traced level is kept. Flushing has to come before the store, because lazy sources compute
 * their past edges from the state as it was.
 */
#include "board/models/gpio.h"

#include <array>
#include <cstdio>
#include <stdexcept>

#include "board/core/format.h"
#include "board/core/registers.h"

namespace board {

namespace {

using gpio::Brr;
using gpio::Bsrr;
using gpio::Crh;
using gpio::Crl;
using gpio::Idr;
using gpio::Lckr;
using gpio::Odr;

using gpio::kRegisters;

// CRL and CRH side by side, so a pin's half is an index.
constexpr std::size_t kCrl = kRegisters.index(Crl::kRegister.offset);
// cr(half) reaches CRH by adding 1 to CRL's index, so the two must stay neighbours in the register
// map.
static_assert(kRegisters.index(Crh::kRegister.offset) == kCrl + 1);

}  // namespace

constexpr RegisterHooks<GpioPort, kRegisters.registers().size()> GpioPort::kHooks = hooks<GpioPort>(
    kRegisters,
    {
        {Crl::kRegister, {.on_write = &GpioPort::write_config}},
        {Crh::kRegister, {.on_write = &GpioPort::write_config}},
        {Idr::kRegister, {.value = &GpioPort::pins}},
        {Odr::kRegister, {.on_write = &GpioPort::write_odr}},
        {Bsrr::kRegister, {.on_write = &GpioPort::write_bsrr}},
        {Brr::kRegister, {.on_write = &GpioPort::write_brr}},
        {Lckr::kRegister, {.on_read = &GpioPort::read_lock, .on_write = &GpioPort::write_lock}},
    });

// ---------------------------------------------------------------------------
// One port: registers

GpioPort::GpioPort(Gpio& bank, int index)
    : DeclaredModel(bank.diagnostics_),
      bank_(bank),
      index_(index),
      name_(std::string("GPIO") + static_cast<char>('A' + index)) {}

// The flush runs while the old configuration still stands, and the notification comes after the
// registers are back at their reset values, so a watcher that asks for a level sees the reset
// state.
void GpioPort::reset() {
  bank_.flush_sources();
  reset_state();
  bank_.port_changed(index_);
}

// LCKK itself is the lock flag. read_lock sets it and write_lock stores only the LCK bits, so a
// written key bit does not lock anything by itself.
bool GpioPort::locked() const {
  return Lckr::kLckk.on(regs_.word<Lckr>());
}

std::uint32_t& GpioPort::cr(int half) {
  return regs_[kCrl + static_cast<std::size_t>(half)];
}

std::uint32_t GpioPort::cr(int half) const {
  return regs_[kCrl + static_cast<std::size_t>(half)];
}

std::uint32_t GpioPort::odr() const {
  return regs_.word<Odr>();
}

// ODR's fields are a bit per pin, at the pin's number.
static_assert([] {
  for (std::size_t pin = 0; pin < Odr::kFields.size(); ++pin) {
    if (Odr::kFields[pin].bit != pin || Odr::kFields[pin].width != 1) return false;
  }
  return true;
}());
bool GpioPort::odr_bit(int pin) const {
  // The plain shift relies on the assertion above: pin n is bit n.
  return ((odr() >> pin) & 1u) != 0;
}

// Bits 16 to 31 stay 0. Every pin that is not analog has its level resolved here, which asks its
// load and any alternate output in use.
std::uint32_t GpioPort::idr() const {
  std::uint32_t v = 0;
  for (int pin = 0; pin < Gpio::kPins; ++pin) {
    // In analog mode the Schmitt trigger is off and the input reads 0.
    if (bank_.mode_at(index_, pin).kind == PinKind::kAnalog) continue;
    if (bank_.level_at(index_, pin)) v |= 1u << pin;
  }
  return v;
}

std::uint32_t GpioPort::pins(const Register& /*idr*/) {
  return idr();
}

void GpioPort::read_lock(const Register& /*lckr*/) {
  // Reads at any other step change nothing, so reading LCKR between the key writes does not break
  // the sequence.
  if (state_.lock_step != 3) return;
  // The read after the third write of the key activates the lock; it still
  // returns LCKK = 0, every later read returns 1.
  regs_.word<Lckr>() |= Lckr::kLckk.mask();
  state_.lock_step = 0;
}

void GpioPort::write_odr(const Register& /*odr*/, std::uint32_t value) {
  set_odr(Odr::kPins.get(value));
}

void GpioPort::write_bsrr(const Register& /*bsrr*/, std::uint32_t value) {
  // Resets are taken out before sets are put in, so a pin named in both halves ends at 1. With ODR
  // 0x0005, writing 0x00050001 gives (0x0005 & ~0x0005) | 0x0001 = 0x0001.
  set_odr((odr() & ~Bsrr::kResets.get(value)) | Bsrr::kSets.get(value));
}

void GpioPort::write_brr(const Register& /*brr*/, std::uint32_t value) {
  set_odr(odr() & ~Brr::kResets.get(value));
}

// Builds the word to store pin by pin: a locked pin keeps its old four bits while the other pins
// in the same write still take effect. For pin 9, half is 1 and i is 1, so its fields cover bits 4
// to 7 of CRH, mask 0xF0.
void GpioPort::write_config(const Register& r, std::uint32_t value) {
  const int half = r.offset == Crl::kRegister.offset ? 0 : 1;
  std::uint32_t next = value;
  for (int i = 0; i < 8; ++i) {
    const int pin = half * 8 + i;
    const Field& mode = gpio::mode_field(pin);
    const Field& cnf = gpio::cnf_field(pin);
    const std::uint32_t field_mask = mode.mask() | cnf.mask();
    if (locked() && Lckr::kLck[static_cast<std::size_t>(pin)].on(regs_.word<Lckr>())) {
      // Writing a locked pin's present bits back is silent; only an attempt to change them is
      // reported. This lets a read-modify-write of its neighbours pass.
      if ((value ^ cr(half)) & field_mask) {
        diagnostics_.guest_error(name_,
                                 "configuration of locked pin " + std::to_string(pin) + " written");
      }
      next = (next & ~field_mask) | (cr(half) & field_mask);
    } else if (mode.get(value) == 0 && cnf.get(value) == 3) {
      // Only reported: the value is stored all the same, and own_drive_at lets the pin float.
      diagnostics_.guest_error(
          name_, "reserved input configuration (CNF 11) on pin " + std::to_string(pin));
    }
  }
  // Compared after the locked pins are restored, so a write that touched only those notifies
  // nobody.
  if (next == cr(half)) return;
  bank_.flush_sources();
  cr(half) = next;
  bank_.port_changed(index_);
}

void GpioPort::write_lock(const Register& /*lckr*/, std::uint32_t value) {
  if (locked()) {
    diagnostics_.guest_error(name_, "LCKR written while the port is locked");
    return;
  }
  const bool key = Lckr::kLckk.on(value);
  const std::uint32_t bits = Lckr::kPins.get(value);
  // Write 1, write 0, write 1, each with the same LCK bits; anything else
  // starts the sequence over.
  const bool same = bits == Lckr::kPins.get(regs_.word<Lckr>());
  // Counts the key writes matched so far. Writing 0x10001, 0x00001, 0x10001 takes it through 1, 2
  // and 3, and the next read locks. A write that breaks the sequence but has the key set counts as
  // a new first write, so the step becomes 1 and not 0.
  int& step = state_.lock_step;
  switch (step) {
    case 1:
      step = (!key && same) ? 2 : (key ? 1 : 0);
      break;
    case 2:
      step = (key && same) ? 3 : (key ? 1 : 0);
      break;
    default:
      step = key ? 1 : 0;
      break;
  }
  // Stored even when the sequence broke, as these bits are what the next write is compared with.
  // LCKK is left out, so locked() stays false until the read.
  regs_.word<Lckr>() = Lckr::kPins.place(bits);
}

// ODR, BSRR and BRR writes all end here, so the flush, store, notify order is kept in one place.
// An unchanged value causes no notification.
void GpioPort::set_odr(std::uint32_t odr) {
  if (odr == regs_.word<Odr>()) return;
  bank_.flush_sources();
  regs_.word<Odr>() = odr;
  bank_.port_changed(index_);
}

// ---------------------------------------------------------------------------
// The bank: levels, loads, watchers, trace

Gpio::Gpio(Scheduler& scheduler, Diagnostics& diagnostics)
    : scheduler_(scheduler), diagnostics_(diagnostics) {
  for (int i = 0; i < kPorts; ++i)
    ports_.push_back(std::unique_ptr<GpioPort>(new GpioPort(*this, i)));
  // Must follow the loop, because a port's reset calls back into the bank, which looks ports up by
  // index.
  reset();
}

// Maps 'A' to 0 up to 'E' to 4 and throws for anything else, lower-case letters included.
int Gpio::index_of(char port) {
  if (port < 'A' || port >= 'A' + kPorts)
    throw std::out_of_range("no GPIO port " + std::string(1, port));
  return port - 'A';
}

GpioPort& Gpio::port(char port) {
  return *ports_[static_cast<std::size_t>(index_of(port))];
}
const GpioPort& Gpio::port(char port) const {
  return *ports_[static_cast<std::size_t>(index_of(port))];
}

void Gpio::reset() {
  // Ports reset one after another, each notifying its pins at once, so a watcher on port A may
  // still see the old registers of port B.
  for (auto& p : ports_) p->reset();
}

// Any nonzero MODE makes the pin an output, and CNF then picks from the matching table. Four bits
// of 0xB are MODE 3 and CNF 2, giving kAltPushPull at speed 3; 0x4 is MODE 0 and CNF 1, a floating
// input.
PinMode Gpio::mode_at(int port, int pin) const {
  const GpioPort& p = *ports_[static_cast<std::size_t>(port)];
  const std::uint32_t cr = p.cr(pin / 8);
  const auto speed = static_cast<std::uint8_t>(gpio::mode_field(pin).get(cr));
  const std::uint32_t cnf = gpio::cnf_field(pin).get(cr);
  static constexpr PinKind kInput[] = {PinKind::kAnalog, PinKind::kFloating, PinKind::kPull,
                                       PinKind::kReserved};
  static constexpr PinKind kOutput[] = {PinKind::kOutPushPull, PinKind::kOutOpenDrain,
                                        PinKind::kAltPushPull, PinKind::kAltOpenDrain};
  return PinMode{speed == 0 ? kInput[cnf] : kOutput[cnf], speed};
}

PinMode Gpio::mode(char port, int pin) const {
  return mode_at(index_of(port), pin);
}

bool Gpio::odr(char port, int pin) const {
  return this->port(port).odr_bit(pin);
}

// With no output routed the answer is true, reported once per pin. The flag is mutable because
// const level queries end up here.
bool Gpio::alternate_output(int port, int pin) const {
  const Pin& p = pin_at(port, pin);
  if (p.alternate) return p.alternate();
  if (!p.alternate_logged) {
    p.alternate_logged = true;
    diagnostics_.unmodelled(ports_[static_cast<std::size_t>(port)]->name_,
                            "alternate output on pin " + std::to_string(pin) +
                                ": no peripheral modelled there, the pin is released");
  }
  return true;
}

// The alternate level is passed in instead of asked for, so level_with can work out a level for
// another moment. It matters only in the two alternate modes; callers pass true for the rest.
Drive Gpio::own_drive_at(int port, int pin, bool alternate) const {
  const bool out = ports_[static_cast<std::size_t>(port)]->odr_bit(pin);
  switch (mode_at(port, pin).kind) {
    case PinKind::kAnalog:
    case PinKind::kFloating:
    case PinKind::kReserved:
      return Drive::kFloat;
    case PinKind::kPull:
      return out ? Drive::kPullUp : Drive::kPullDown;
    case PinKind::kOutPushPull:
      return out ? Drive::kHigh : Drive::kLow;
    case PinKind::kOutOpenDrain:
      return out ? Drive::kFloat : Drive::kLow;
    case PinKind::kAltPushPull:
      return alternate ? Drive::kHigh : Drive::kLow;
    case PinKind::kAltOpenDrain:
      return alternate ? Drive::kFloat : Drive::kLow;
  }
  return Drive::kFloat;
}

Drive Gpio::own_drive(char port, int pin) const {
  const int p = index_of(port);
  // The alternate output is asked only in an alternate mode, otherwise an ordinary pin would be
  // logged as lacking a peripheral.
  const PinKind kind = mode_at(p, pin).kind;
  const bool alt = (kind == PinKind::kAltPushPull || kind == PinKind::kAltOpenDrain)
                       ? alternate_output(p, pin)
                       : true;
  return own_drive_at(p, pin, alt);
}

// Checks drivers from strongest to weakest, so the order of the tests is the priority. An inside
// pull-up against an outside pull-down gives low, as the outside pulls are tested first.
bool Gpio::resolve(int port, int pin, Drive own, Drive outside) const {
  if (own == Drive::kLow || outside == Drive::kLow) {
    const Pin& p = pin_at(port, pin);
    // Only strong high against strong low is contention; a pull losing to a low is normal. The
    // flag is shared with both_outside, so a pin gets one report between the two.
    if ((own == Drive::kHigh || outside == Drive::kHigh) && !p.contention_logged) {
      p.contention_logged = true;
      diagnostics_.guest_error(
          ports_[static_cast<std::size_t>(port)]->name_,
          "pin " + std::to_string(pin) +
              (own == Drive::kHigh ? " drives high against a low from outside"
                                   : " drives low against a high from outside") +
              " (taken as low)");
    }
    return false;
  }
  if (own == Drive::kHigh || outside == Drive::kHigh) return true;
  // The board's resistor is far stronger than the 30-50 kOhm inside.
  if (outside == Drive::kPullUp) return true;
  if (outside == Drive::kPullDown) return false;
  if (own == Drive::kPullUp) return true;
  return false;  // pulled down, or nobody drives it: reads low
}

// Reached through outside_at only when the pin is driven by hand. When both sides are pulls the
// load wins: a pull-up by hand on a load that pulls down gives kPullDown.
Drive Gpio::both_outside(int port, int pin, Drive hand, Drive load) const {
  if (load == Drive::kFloat) return hand;
  if (hand == Drive::kLow || load == Drive::kLow) {
    const Pin& p = pin_at(port, pin);
    if ((hand == Drive::kHigh || load == Drive::kHigh) && !p.contention_logged) {
      p.contention_logged = true;
      diagnostics_.guest_error(
          ports_[static_cast<std::size_t>(port)]->name_,
          "pin " + std::to_string(pin) + " is driven high and low from outside (taken as low)");
    }
    return Drive::kLow;
  }
  if (hand == Drive::kHigh || load == Drive::kHigh) return Drive::kHigh;
  return load;  // two pulls: the board's resistor stands
}

bool Gpio::level_at(int port, int pin) const {
  const Pin& p = pin_at(port, pin);
  const PinKind kind = mode_at(port, pin).kind;
  const bool alt = (kind == PinKind::kAltPushPull || kind == PinKind::kAltOpenDrain)
                       ? alternate_output(port, pin)
                       : true;
  return resolve(port, pin, own_drive_at(port, pin, alt),
                 outside_at(port, pin, p.load ? p.load() : Drive::kFloat));
}

bool Gpio::level(char port, int pin) const {
  return level_at(index_of(port), pin);
}

// Neither the load nor the routed output is called here; the caller's values replace them. A drive
// by hand still counts, since outside_at adds it.
bool Gpio::level_with(char port, int pin, bool alternate, Drive outside) const {
  const int p = index_of(port);
  return resolve(p, pin, own_drive_at(p, pin, alternate), outside_at(p, pin, outside));
}

bool Gpio::driven_low(char port, int pin) const {
  // Looks at what the chip drives, not at the wire: a low from outside or an inside pull-down does
  // not count.
  return own_drive(port, pin) == Drive::kLow;
}

bool Gpio::led_lit(int n) const {
  // A number outside 1 to 3 reads as unlit and does not throw.
  return n >= 1 && n <= 3 && driven_low('C', n);
}

void Gpio::set_load(char port, int pin, std::function<Drive()> load) {
  pin_at(index_of(port), pin).load = std::move(load);
  refresh(port, pin);
}

void Gpio::set_alternate(char port, int pin, std::function<bool()> output) {
  pin_at(index_of(port), pin).alternate = std::move(output);
  refresh(port, pin);
}

// The watcher is not called on being added, and there is no way to remove it, so what it captures
// must live as long as the bank can notify.
void Gpio::watch(char port, int pin, std::function<void()> watcher) {
  pin_at(index_of(port), pin).watchers.push_back(std::move(watcher));
}

void Gpio::refresh(char port, int pin) {
  flush_sources();
  pin_changed(index_of(port), pin);
}

bool Gpio::input(char port, int pin) const {
  const int p = index_of(port);
  // checked_pin runs before level_at, which does no range check of its own.
  return mode_at(p, checked_pin(pin)).kind != PinKind::kAnalog && level_at(p, pin);
}

void Gpio::arm_edge(char port, int pin, bool on) {
  // Arming calls nothing by itself. The edge sink must be set before an armed pin is next
  // notified, because pin_changed calls it without testing it.
  pin_at(index_of(port), checked_pin(pin)).edge_armed = on;
}

// pin_at indexes by port * 16 + pin, so pin 16 of port A would land on pin 0 of port B; entries
// that take this check throw instead.
int Gpio::checked_pin(int pin) {
  if (pin < 0 || pin >= kPins) throw std::out_of_range("no GPIO pin " + std::to_string(pin));
  return pin;
}

void Gpio::drive(char port, int pin, Drive level) {
  const int p = index_of(port);
  Drive& held = ports_[static_cast<std::size_t>(p)]
                    ->state_.outside.by_hand[static_cast<std::size_t>(checked_pin(pin))];
  if (held == level) return;
  // A lazy source works out its past edges with the drive as it was.
  flush_sources();
  held = level;
  pin_changed(p, pin);
}

Drive Gpio::driven(char port, int pin) const {
  return ports_[static_cast<std::size_t>(index_of(port))]->by_hand(checked_pin(pin));
}

void Gpio::port_changed(int port) {
  // All 16 pins are notified whichever bits changed, so watchers must expect calls with no change
  // of level.
  for (int pin = 0; pin < kPins; ++pin) pin_changed(port, pin);
}

// The trace goes out first, then the watchers, then the edge sink. Watchers and edge sink are
// called even when the level is the same; only the trace is filtered.
void Gpio::pin_changed(int port, int pin) {
  Pin& p = pin_at(port, pin);
  if (sink_) {
    const bool now = level_at(port, pin);
    if (now != p.traced) {
      // Recorded before the sink is called, so the comparison is already up to date if the sink
      // leads back here.
      p.traced = now;
      sink_(PinChange{scheduler_.picoseconds(scheduler_.now()), static_cast<char>('A' + port),
                      static_cast<std::uint8_t>(pin), now});
    }
  }
  // By index: a watcher may add watchers or refresh again.
  for (std::size_t i = 0; i < p.watchers.size(); ++i) p.watchers[i]();
  if (p.edge_armed) [[unlikely]] {
    edge_sink_(static_cast<char>('A' + port), pin);
  }
}

void Gpio::set_pin_change_sink(std::function<void(const PinChange&)> sink) {
  flush_sources();  // lazy sources catch up untraced
  sink_ = std::move(sink);
  // Takes the present levels as the baseline without emitting them, so the first PinChange a new
  // sink gets is a real change.
  for (int port = 0; port < kPorts; ++port) {
    for (int pin = 0; pin < kPins; ++pin) pin_at(port, pin).traced = level_at(port, pin);
  }
}

void Gpio::add_trace_source(std::function<void(Cycles)> flush) {
  sources_.push_back(std::move(flush));
}

// Shares the traced level with pin_changed, so an edge emitted here is not emitted again when the
// pin is next notified at that level. The time is the edge's own, not the current one.
void Gpio::trace_edge(char port, int pin, bool level, Cycles at) {
  if (!sink_) return;
  Pin& p = pin_at(index_of(port), pin);
  if (p.traced == level) return;
  p.traced = level;
  sink_(PinChange{scheduler_.picoseconds(at), port, static_cast<std::uint8_t>(pin), level});
}

void Gpio::flush_sources() {
  // A source may call refresh or drive while it catches up, which would flush again; the flag
  // makes that inner call return at once instead of recursing.
  if (flushing_) return;
  flushing_ = true;
  for (const auto& s : sources_) s(scheduler_.now());
  flushing_ = false;
}

void Gpio::flush_trace() {
  flush_sources();
}

}  // namespace board
