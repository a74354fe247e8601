// GPIO ports A-E of the STM32F103 and the levels on their pins.
//
// Modelled: the CRL/CRH configuration of every pin (input analog, floating
// or pull-up/down; general-purpose or alternate-function output, push-pull or
// open-drain; the speed field), IDR as the level on the wire, ODR, BSRR, BRR
// and the LCKR key sequence with its lock. The level of a pin is resolved
// from what the chip drives (ODR, or the peripheral's output in an alternate
// mode) and what hangs on the pin outside the chip (a board resistor, a bus
// with its devices): strong low beats strong high beats the outside pull beats
// the inside pull; a pin nobody drives reads low. Every change of a level is
// traced as a PinChange, in time order over all ports.
// The ports take word accesses only: a byte or half-word write is reported
// and ignored.
// Not modelled: AFIO remapping and EXTI (peripherals use their default pins),
// output slew rates (the speed is stored), analog levels.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/core/diagnostics.h"
#include "board/core/peripheral.h"
#include "board/core/records.h"
#include "board/core/scheduler.h"

namespace board {

// A pin's configuration as its 4-bit CRL/CRH field gives it.
enum class PinKind : std::uint8_t {
  kAnalog,        // input, CNF 00
  kFloating,      // input, CNF 01 (the reset state)
  kPull,          // input, CNF 10: pull-up when the ODR bit is 1, else pull-down
  kReserved,      // input, CNF 11: reserved, behaves as floating
  kOutPushPull,   // general-purpose output, CNF 00
  kOutOpenDrain,  // general-purpose output, CNF 01
  kAltPushPull,   // alternate-function output, CNF 10
  kAltOpenDrain,  // alternate-function output, CNF 11
};

struct PinMode {
  PinKind kind = PinKind::kFloating;
  std::uint8_t speed = 0;  // MODE: 0 input, 1 10 MHz, 2 2 MHz, 3 50 MHz
  bool operator==(const PinMode&) const = default;
};

// What one driver does to a wire.
enum class Drive : std::uint8_t { kFloat, kPullDown, kPullUp, kLow, kHigh };

class Gpio;

// One port's registers, attached by the board at 0x40010800 + 0x400 * n.
class GpioPort final : public Peripheral {
 public:
  std::string_view name() const override { return name_; }
  void reset() override;
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void save_state(StateWriter& w) const override { fields(*this, w); }
  void load_state(StateReader& r) override { fields(*this, r); }

  // Register contents without side effects (tests, debugger views).
  std::uint32_t peek(std::uint32_t offset) const;
  bool locked() const { return locked_; }

 private:
  friend class Gpio;
  GpioPort(Gpio& bank, int index);

  std::uint32_t idr() const;
  void write_register(std::uint32_t reg, std::uint32_t value);
  void write_config(int half, std::uint32_t value);
  void write_lock(std::uint32_t value);
  void set_odr(std::uint32_t odr);
  template <class Self, class Archive>
  static void fields(Self& s, Archive& a) {
    a(s.cr_, s.odr_, s.lck_, s.lock_step_, s.locked_);
  }

  Gpio& bank_;
  int index_;
  std::string name_;
  std::uint32_t cr_[2] = {};  // CRL, CRH
  std::uint32_t odr_ = 0;
  // LCKR: the key sequence is write 1, write 0, write 1, read; the read that
  // follows the third write activates the lock and returns LCKK = 0.
  std::uint32_t lck_ = 0;
  int lock_step_ = 0;
  bool locked_ = false;
};

// The five ports and everything about pin levels.
class Gpio {
 public:
  static constexpr int kPorts = 5;  // A..E
  static constexpr int kPins = 16;

  Gpio(Scheduler& scheduler, Diagnostics& diagnostics);
  Gpio(const Gpio&) = delete;
  Gpio& operator=(const Gpio&) = delete;

  GpioPort& port(char port);
  const GpioPort& port(char port) const;
  // Every port to its reset state.
  void reset();

  PinMode mode(char port, int pin) const;
  bool odr(char port, int pin) const;
  // What the chip itself does to the pin (GPIO output or alternate output).
  Drive own_drive(char port, int pin) const;
  // The level on the wire now.
  bool level(char port, int pin) const;
  // The level the wire would have with the given alternate output and outside
  // drive, everything else as it is now (for levels computed ahead or behind).
  bool level_with(char port, int pin, bool alternate_output, Drive outside) const;
  // The chip drives the pin low (a GPIO or alternate output at 0).
  bool driven_low(char port, int pin) const;
  // LED n (1..3) on PC n, anode to the supply: lit while its pin drives low.
  bool led_lit(int n) const;

  // The outside circuit on a pin (a resistor, a bus), asked whenever the
  // level is needed. Without one the outside does nothing.
  void set_load(char port, int pin, std::function<Drive()> load);
  // The peripheral output routed to a pin in its alternate-function modes
  // (true = high or released).
  void set_alternate(char port, int pin, std::function<bool()> output);
  // Called after anything about the pin may have changed: its configuration,
  // its output, or (through refresh) what is outside.
  void watch(char port, int pin, std::function<void()> watcher);
  // A load or an alternate output changed: re-evaluate the pin now.
  void refresh(char port, int pin);

  // Tracing of level changes. A lazy source (a bus that computes its bit
  // edges instead of scheduling each) is flushed up to now before any other
  // change is emitted, so the trace stays in time order.
  void set_pin_change_sink(std::function<void(const PinChange&)> sink);
  bool tracing() const { return static_cast<bool>(sink_); }
  void add_trace_source(std::function<void(Cycles upto)> flush);
  // A lazy source's edge at time `at` (not after now); dropped when the level
  // is the one already traced.
  void trace_edge(char port, int pin, bool level, Cycles at);
  // Bring every lazy source up to now (end of a run, before reading a trace).
  void flush_trace();

 private:
  friend class GpioPort;
  struct Pin {
    std::function<Drive()> load;
    std::function<bool()> alternate;
    std::vector<std::function<void()>> watchers;
    bool traced = false;  // last level emitted to the sink
    mutable bool contention_logged = false;
    mutable bool alternate_logged = false;
  };
  static int index_of(char port);
  Pin& pin_at(int port, int pin) { return pins_[static_cast<std::size_t>(port * kPins + pin)]; }
  const Pin& pin_at(int port, int pin) const {
    return pins_[static_cast<std::size_t>(port * kPins + pin)];
  }
  PinMode mode_at(int port, int pin) const;
  Drive own_drive_at(int port, int pin, bool alternate_output) const;
  bool alternate_output(int port, int pin) const;
  bool resolve(int port, int pin, Drive own, Drive outside) const;
  bool level_at(int port, int pin) const;
  // After a register write of a port: trace and notify every pin of it.
  void port_changed(int port);
  void pin_changed(int port, int pin);
  void flush_sources();

  Scheduler& scheduler_;
  Diagnostics& diagnostics_;
  std::vector<std::unique_ptr<GpioPort>> ports_;
  std::array<Pin, kPorts * kPins> pins_{};
  std::function<void(const PinChange&)> sink_;
  std::vector<std::function<void(Cycles)>> sources_;
  bool flushing_ = false;
};

}  // namespace board
