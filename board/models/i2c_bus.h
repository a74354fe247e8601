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

class I2cBus final : public Stateful {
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
  bool sda_stuck() const { return stuck_ && !sda_fault_; }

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
  // The transaction on the wire now, or nullptr.
  const I2cTransaction* in_progress() const { return open_ ? &record_ : nullptr; }

  void save_state(StateWriter& w) const override { fields(*this, w); }
  void load_state(StateReader& r) override { fields(*this, r); }

  // The master side, used by the peripheral that drives the bus. Each step
  // returns when it ends.
  struct Timing {
    Cycles lo = 2;  // SCL low, core cycles
    Cycles hi = 1;  // SCL high
    Cycles d = 1;   // data change after SCL falls
    Cycles bit() const { return lo + hi; }
  };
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
  enum class Kind { kIdle, kStart, kRestart, kHold, kFrame, kStop };
  // What the master does to the lines from t0 on.
  struct Step {
    Kind kind = Kind::kIdle;
    Cycles t0 = 0;
    bool sda_in = true;  // master SDA before t0 + d
    bool sda = true;     // hold: master SDA
    std::uint8_t byte = 0;
  };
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
  template <class Self, class Archive>
  static void fields(Self& s, Archive& a) {
    a(s.selected_, s.timing_, s.step_, s.delivered_, s.ack_, s.ack_from_, s.ack_until_,
      s.sda_fault_, s.scl_fault_, s.stuck_, s.stuck_clocks_, s.seen_scl_, s.seen_sda_,
      s.traced_until_, s.open_, s.open_at_);
    a(s.record_.start_ps, s.record_.stop_ps, s.record_.length_ps, s.record_.scl_low_ps,
      s.record_.scl_high_ps, s.record_.frames);
  }

  Scheduler& scheduler_;
  Gpio& gpio_;
  char port_;
  int scl_pin_;
  int sda_pin_;
  I2cBusMaster* master_ = nullptr;
  std::vector<I2cDevice*> devices_;
  std::vector<I2cDevice*> selected_;
  std::uint32_t watched_ = 0;  // pins of the port with this bus's watcher
  bool moving_ = false;

  Timing timing_;
  Step step_;
  bool delivered_ = false;
  bool ack_ = false;
  Cycles ack_from_ = kNever;  // the device's acknowledge holds SDA low
  Cycles ack_until_ = kNever;

  bool sda_fault_ = false;
  bool scl_fault_ = false;
  bool stuck_ = false;
  unsigned stuck_clocks_ = 0;
  bool seen_scl_ = true;
  bool seen_sda_ = true;
  Cycles traced_until_ = 0;

  bool open_ = false;
  Cycles open_at_ = 0;  // the open record's START
  I2cTransaction record_;
  std::deque<I2cTransaction> recent_;
  std::uint64_t total_ = 0;
  std::function<void(const I2cTransaction&)> sink_;
};

}  // namespace board
