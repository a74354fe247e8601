// The two-wire bus that I2C1/I2C2 drive as master. SCL and SDA are the wired AND of every
// driver: the board's pull-ups, the peripheral's output while the pins are alternate-function, the
// pins' own GPIO outputs, the devices, and injected faults. The bus decodes START, address, bytes
// with their acknowledge and STOP for its devices, records every transaction (START to STOP) in a
// bounded window with a total count and a hook for streaming, and traces the bit edges as PinChange
// records when the GPIO trace is on (worked out from the timing, not by an event per edge). Faults:
// a device holding SDA low (while the fault lasts; afterwards it stays stuck until nine SCL clocks,
// as a slave stuck in a byte does) and a device holding SCL low.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "board/core/records.h"
#include "board/core/scheduler.h"
#include "board/core/state.h"
#include "board/models/gpio.h"
#include "board/models/i2c_device.h"

namespace board {

// The peripheral that drives the bus as master hears what others do on it.
class I2cBusMaster {
 public:
  // Something other than this master changed the lines.
  virtual void bus_changed() = 0;
  // A START or a STOP condition on the wire.
  virtual void line_start() = 0;
  virtual void line_stop() = 0;

 protected:
  ~I2cBusMaster() = default;
};

// What the bus is now: the master's step on the wire, the addressed devices'
// answer, the fault switches and the stuck device, the levels last seen and
// how far the trace has come, and the transaction open on the wire.
struct I2cBusState {
  // The master side's step, from t0 on.
  enum class Kind { kIdle, kStart, kRestart, kHold, kFrame, kStop };
  struct Timing {
    Cycles lo = 2;  // SCL low, core cycles
    Cycles hi = 1;  // SCL high
    Cycles d = 1;   // data change after SCL falls
    Cycles bit() const { return lo + hi; }
  };
  struct Step {
    Kind kind = Kind::kIdle;
    Cycles t0 = 0;
    bool sda_in = true;  // master SDA before t0 + d
    bool sda = true;     // hold: master SDA
    std::uint8_t byte = 0;
  };
  Timing timing;
  Step step;
  bool delivered = false;
  bool ack = false;
  Cycles ack_from = kNever;  // the device's acknowledge holds SDA low
  Cycles ack_until = kNever;

  bool sda_fault = false;
  bool scl_fault = false;
  bool stuck = false;
  unsigned stuck_clocks = 0;
  bool seen_scl = true;
  bool seen_sda = true;
  Cycles traced_until = 0;

  // The transaction open on the wire (its frames are kept beside).
  bool open = false;
  Cycles open_at = 0;  // its START
  std::uint64_t start_ps = 0;
  std::uint32_t scl_low_ps = 0;
  std::uint32_t scl_high_ps = 0;
};

// The devices that acknowledged the address, and the frames of the open
// transaction: lists of any length, kept beside the plain state.
using I2cSelected = std::vector<I2cDevice*>;
using I2cFrames = std::vector<I2cTransaction::Frame>;

class I2cBus final : public KeepsState<I2cBusState, I2cSelected, I2cFrames> {
 public:
  // The bus hangs on two pins of a GPIO port (I2C2: 'B', 10, 11).
  I2cBus(Scheduler& scheduler, Gpio& gpio, char port, int scl_pin, int sda_pin);
  I2cBus(const I2cBus&) = delete;
  I2cBus& operator=(const I2cBus&) = delete;

  void attach(I2cDevice& device);
  // The bus moves to two other pins of its port (I2C1 remapped by AFIO to
  // PB8/PB9): the old pins are left to their GPIO configuration.
  void move_pins(int scl_pin, int sda_pin);
  int scl_pin() const { return scl_pin_; }
  int sda_pin() const { return sda_pin_; }

  // Fault switches: a device holds the line low.
  void hold_sda_low(bool on);
  void hold_scl_low(bool on);
  // A device still holds SDA after the sda fault ended (until nine clocks).
  bool sda_stuck() const { return state_.stuck && !state_.sda_fault; }

  // The wire now.
  bool scl() const;
  bool sda() const;

  // Transactions, oldest first: the last kKeep complete ones.
  static constexpr std::size_t kKeep = 4096;
  const std::deque<I2cTransaction>& transactions() const { return recent_; }
  std::uint64_t transaction_count() const { return total_; }
  void clear_transactions() { recent_.clear(); }
  // Called with every transaction when it ends (STOP, or abandoned).
  void set_transaction_sink(std::function<void(const I2cTransaction&)> sink) {
    sink_ = std::move(sink);
  }
  // The transaction on the wire now, if one is.
  std::optional<I2cTransaction> in_progress() const;

  // The master side, used by the peripheral that drives the bus. Each step
  // returns when it ends.
  using Timing = I2cBusState::Timing;
  void set_master(I2cBusMaster* master) { master_ = master; }
  Cycles begin_start(const Timing& timing, bool repeated);
  void start_done();
  Cycles begin_frame(std::uint8_t byte);
  bool end_frame();
  void begin_hold(bool sda);
  Cycles begin_stop();
  bool end_stop();
  void release();
  Cycles next_scl_rise(Cycles from) const;
  Cycles arbitration_loss(Cycles from) const;
  void shift(Cycles by);
  bool foreign_scl_low();
  bool foreign_sda_low();
  bool pins_ready() const;

 private:
  using Kind = I2cBusState::Kind;
  // What the master does to the lines from t0 on.
  using Step = I2cBusState::Step;
  struct Levels {
    bool scl;
    bool sda;
  };

  void wire(int pin);
  Levels master_at(Cycles t) const;
  Drive load_scl() const;
  Drive load_sda(Cycles t);
  void deliver();
  void observe(bool engine);
  void flush(Cycles upto);
  void emit(Cycles at);
  void open_record(Cycles sda_fall);
  void close_record(std::optional<Cycles> stop);
  std::uint64_t ps(Cycles c) const { return scheduler_.picoseconds(c); }
  I2cSelected& selected() { return held<I2cSelected>(); }
  I2cFrames& frames() { return held<I2cFrames>(); }
  const I2cFrames& frames() const { return held<I2cFrames>(); }

  Scheduler& scheduler_;
  Gpio& gpio_;
  char port_;
  int scl_pin_;
  int sda_pin_;
  I2cBusMaster* master_ = nullptr;
  std::vector<I2cDevice*> devices_;
  // Which pins of the port have this bus's watcher, and a move of its pins
  // under way: wiring, not state.
  std::uint32_t watched_ = 0;
  bool moving_ = false;

  // Host-side records, which keep growing across a restore: the transaction
  // that ended last, as the stream is given it, the window of them and their
  // count.
  I2cTransaction closed_;
  std::deque<I2cTransaction> recent_;
  std::uint64_t total_ = 0;
  std::function<void(const I2cTransaction&)> sink_;
};

}  // namespace board
