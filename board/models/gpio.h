// GPIO ports A-E of the STM32F103 and the levels on their pins.
//
// Modelled: the CRL/CRH configuration of every pin (input analog, floating
// or pull-up/down; general-purpose or alternate-function output, push-pull or
// open-drain; the speed field), IDR as the level on the wire, ODR, BSRR, BRR
// and the LCKR key sequence with its lock. The level of a pin is resolved
// from what the chip drives (ODR, or the peripheral's output in an alternate
// mode) and what hangs on the pin outside the chip (a board resistor, a bus
// with its devices): strong low beats strong high beats the outside pull beats
// the inside pull; a pin nobody drives reads low. Any pin may also be driven
// by hand from outside (a button, a probe): low, high or released (z); it
// counts as one more outside driver, and IDR reads the wire whatever the
// pin's mode (but analog). Two strong drivers against each other (the chip's
// push-pull output and the outside, or two outside drivers) are told once
// per pin, and the low wins. Every change of a level is traced as a
// PinChange, in time order over all ports.
// The ports take word accesses only: a byte or half-word write is reported
// and ignored.
// A pin's input level (what IDR reads) is told to one edge sink (EXTI)
// while it is armed, and only then: an unarmed pin costs one test.
// Not modelled: output slew rates (the speed is stored), analog levels.
// AFIO's remapping and EXTI are their own models (afio.*, exti.*).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/core/declared_model.h"
#include "board/core/diagnostics.h"
#include "board/core/peripheral.h"
#include "board/core/records.h"
#include "board/core/registers.h"
#include "board/core/scheduler.h"

namespace board {

// One port's registers, at offsets from its base (GPIOA 0x40010800, each
// next port 0x400 on); they take words only.
namespace gpio {

inline constexpr std::string_view kModeNames[] = {
    "MODE0", "MODE1", "MODE2",  "MODE3",  "MODE4",  "MODE5",  "MODE6",  "MODE7",
    "MODE8", "MODE9", "MODE10", "MODE11", "MODE12", "MODE13", "MODE14", "MODE15"};
inline constexpr std::string_view kCnfNames[] = {
    "CNF0", "CNF1", "CNF2",  "CNF3",  "CNF4",  "CNF5",  "CNF6",  "CNF7",
    "CNF8", "CNF9", "CNF10", "CNF11", "CNF12", "CNF13", "CNF14", "CNF15"};

// CRL holds pins 0-7 and CRH pins 8-15, four bits each: MODE, then CNF.
// Every pin starts a floating input (MODE 0, CNF 1).
constexpr std::array<Field, 16> config_fields(int first_pin) {
  std::array<Field, 16> f{};
  for (int i = 0; i < 8; ++i) {
    const auto at = static_cast<std::uint8_t>(4 * i);
    f[static_cast<std::size_t>(2 * i)] = {
        .name = kModeNames[first_pin + i],
        .bit = at,
        .width = 2,
        .description = "0 input; output at 1 10 MHz, 2 2 MHz, 3 50 MHz"};
    f[static_cast<std::size_t>(2 * i + 1)] = {
        .name = kCnfNames[first_pin + i],
        .bit = static_cast<std::uint8_t>(at + 2),
        .width = 2,
        .reset = 1,
        .description =
            "input: 0 analog, 1 floating, 2 pull-up/down; output: 0 push-pull, "
            "1 open-drain, 2 and 3 the same for the alternate function"};
  }
  return f;
}

struct Crl {
  static constexpr std::array<Field, 16> kFields = config_fields(0);
  static constexpr Register kRegister{.name = "CRL",
                                      .offset = 0x00,
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "configuration of pins 0-7"};
};
struct Crh {
  static constexpr std::array<Field, 16> kFields = config_fields(8);
  static constexpr Register kRegister{.name = "CRH",
                                      .offset = 0x04,
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "configuration of pins 8-15"};
};
// One bit per pin, 0 to 15, in the registers below.
inline constexpr std::string_view kIdrNames[] = {
    "IDR0", "IDR1", "IDR2",  "IDR3",  "IDR4",  "IDR5",  "IDR6",  "IDR7",
    "IDR8", "IDR9", "IDR10", "IDR11", "IDR12", "IDR13", "IDR14", "IDR15"};
inline constexpr std::string_view kOdrNames[] = {
    "ODR0", "ODR1", "ODR2",  "ODR3",  "ODR4",  "ODR5",  "ODR6",  "ODR7",
    "ODR8", "ODR9", "ODR10", "ODR11", "ODR12", "ODR13", "ODR14", "ODR15"};
inline constexpr std::string_view kBsNames[] = {"BS0",  "BS1",  "BS2",  "BS3", "BS4",  "BS5",
                                                "BS6",  "BS7",  "BS8",  "BS9", "BS10", "BS11",
                                                "BS12", "BS13", "BS14", "BS15"};
inline constexpr std::string_view kBrNames[] = {"BR0",  "BR1",  "BR2",  "BR3", "BR4",  "BR5",
                                                "BR6",  "BR7",  "BR8",  "BR9", "BR10", "BR11",
                                                "BR12", "BR13", "BR14", "BR15"};
inline constexpr std::string_view kLckNames[] = {
    "LCK0", "LCK1", "LCK2",  "LCK3",  "LCK4",  "LCK5",  "LCK6",  "LCK7",
    "LCK8", "LCK9", "LCK10", "LCK11", "LCK12", "LCK13", "LCK14", "LCK15"};

struct Idr {
  static constexpr std::array<Field, 16> kFields =
      field_run(kIdrNames, 0, 1,
                {.access = Access::kReadOnly,
                 .description = "the level on the pin's wire (0 in analog mode)"});
  static constexpr Field kPins = run_span(kFields);
  static constexpr Register kRegister{.name = "IDR",
                                      .offset = 0x08,
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "input data"};
};
struct Odr {
  static constexpr std::array<Field, 16> kFields =
      field_run(kOdrNames, 0, 1, {.description = "output level, or pull-up when 1"});
  static constexpr Field kPins = run_span(kFields);
  static constexpr Register kRegister{.name = "ODR",
                                      .offset = 0x0C,
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "output data"};
};
struct Bsrr {
  static constexpr std::array<Field, 16> kBs = field_run(
      kBsNames, 0, 1,
      {.access = Access::kWriteOnly, .description = "written 1: sets the ODR bit (wins over BR)"});
  static constexpr std::array<Field, 16> kBr =
      field_run(kBrNames, 16, 1,
                {.access = Access::kWriteOnly, .description = "written 1: resets the ODR bit"});
  static constexpr Field kSets = run_span(kBs);
  static constexpr Field kResets = run_span(kBr);
  static constexpr std::array<Field, 32> kFields = join(kBs, kBr);
  static constexpr Register kRegister{.name = "BSRR",
                                      .offset = 0x10,
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "bit set/reset"};
};
struct Brr {
  static constexpr std::array<Field, 16> kFields =
      field_run(kBrNames, 0, 1,
                {.access = Access::kWriteOnly, .description = "written 1: resets the ODR bit"});
  static constexpr Field kResets = run_span(kFields);
  static constexpr Register kRegister{.name = "BRR",
                                      .offset = 0x14,
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "bit reset"};
};
struct Lckr {
  static constexpr std::array<Field, 16> kLck =
      field_run(kLckNames, 0, 1, {.description = "1: the pin's configuration locks"});
  static constexpr Field kPins = run_span(kLck);
  static constexpr Field kLckk{.name = "LCKK",
                               .bit = 16,
                               .description =
                                   "lock key: written 1, 0, 1, then read; reads 1 "
                                   "while locked"};
  static constexpr std::array<Field, 17> kFields = join(kLck, std::array<Field, 1>{kLckk});
  static constexpr Register kRegister{.name = "LCKR",
                                      .offset = 0x18,
                                      .sizes = kWords,
                                      .fields = kFields,
                                      .description = "configuration lock"};
};

inline constexpr RegisterMap<7> kRegisters = std::array<Register, 7>{{
    Crl::kRegister,
    Crh::kRegister,
    Idr::kRegister,
    Odr::kRegister,
    Bsrr::kRegister,
    Brr::kRegister,
    Lckr::kRegister,
}};

// The MODE and CNF fields of a pin, 0 to 15.
constexpr const Field& mode_field(int pin) {
  return (pin < 8 ? Crl::kFields : Crh::kFields)[static_cast<std::size_t>(2 * (pin % 8))];
}
constexpr const Field& cnf_field(int pin) {
  return (pin < 8 ? Crl::kFields : Crh::kFields)[static_cast<std::size_t>(2 * (pin % 8) + 1)];
}

}  // namespace gpio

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

// What one port is beside its registers.
struct GpioPortState {
  // LCKR: the key sequence is write 1, write 0, write 1, read; the read that
  // follows the third write activates the lock and returns LCKK = 0.
  int lock_step = 0;
  // What is driven onto each pin by hand from outside (kFloat: released):
  // a reset leaves it; a snapshot brings back the button as it was held then.
  struct Outside {
    std::array<Drive, 16> by_hand{};
  } outside;
};

// One port's registers, attached by the board at 0x40010800 + 0x400 * n.
class GpioPort final : public DeclaredModel<GpioPort, gpio::kRegisters, GpioPortState> {
 public:
  std::string_view name() const override { return name_; }
  void reset() override;

  bool locked() const;

 private:
  friend class Gpio;
  friend DeclaredModel;
  // IDR is the pins as they are; the other registers act when written, and
  // LCKR when read at the end of its key sequence.
  static const RegisterHooks<GpioPort, gpio::kRegisters.registers().size()> kHooks;

  GpioPort(Gpio& bank, int index);

  std::uint32_t idr() const;
  std::uint32_t& cr(int half);  // CRL (0) or CRH (1)
  std::uint32_t cr(int half) const;
  std::uint32_t odr() const;
  bool odr_bit(int pin) const;
  Drive by_hand(int pin) const { return state_.outside.by_hand[static_cast<std::size_t>(pin)]; }
  std::uint32_t pins(const Register& idr);
  void write_config(const Register& cr, std::uint32_t value);
  void write_odr(const Register& odr, std::uint32_t value);
  void write_bsrr(const Register& bsrr, std::uint32_t value);
  void write_brr(const Register& brr, std::uint32_t value);
  void read_lock(const Register& lckr);
  void write_lock(const Register& lckr, std::uint32_t value);
  void set_odr(std::uint32_t odr);

  Gpio& bank_;
  int index_;
  std::string name_;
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
  // What IDR reads of the pin: the level on the wire, 0 in analog mode.
  bool input(char port, int pin) const;
  // The edge sink (EXTI) is called after anything about an armed pin may
  // have changed, as a watcher is; it works out the level itself.
  void set_edge_sink(std::function<void(char port, int pin)> sink) { edge_sink_ = std::move(sink); }
  void arm_edge(char port, int pin, bool on);
  // Drives a pin by hand from outside, from now on: kLow, kHigh, or kFloat
  // to release it to the pulls (a pull given is taken as the board's
  // resistor). Throws std::out_of_range for a port or pin the bank lacks.
  void drive(char port, int pin, Drive level);
  Drive driven(char port, int pin) const;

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
    bool traced = false;      // last level emitted to the sink
    bool edge_armed = false;  // the edge sink is told of the pin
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
  // The load and the drive by hand as one outside driver (inline: nearly
  // every pin is not driven by hand, and levels are asked at every bus edge).
  Drive outside_at(int port, int pin, Drive load) const {
    const Drive hand = ports_[static_cast<std::size_t>(port)]->by_hand(pin);
    return hand == Drive::kFloat ? load : both_outside(port, pin, hand, load);
  }
  Drive both_outside(int port, int pin, Drive hand, Drive load) const;
  static int checked_pin(int pin);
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
  std::function<void(char, int)> edge_sink_;
  std::vector<std::function<void(Cycles)>> sources_;
  bool flushing_ = false;
};

}  // namespace board
