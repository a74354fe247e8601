// I2C1/I2C2 of the STM32F103 as bus master, and the two-wire bus they drive.
//
// The bus (I2cBus): SCL and SDA are the wired AND of every driver: the board's
// pull-ups, the peripheral's output while the pins are alternate-function,
// the pins' own GPIO outputs, the devices, and injected faults. The bus
// decodes START, address, bytes with their acknowledge and STOP for its
// devices, records every transaction (START to STOP) in a bounded window
// with a total count and a hook for streaming, and traces the bit edges as
// PinChange records when the GPIO trace is on (worked out from the timing,
// not by an event per edge). Faults: a device holding SDA low (while the
// fault lasts; afterwards it stays stuck until nine SCL clocks, as a slave
// stuck in a byte does) and a device holding SCL low.
//
// The peripheral (I2c): master transmitter as the reference manual describes
// it. CR1 (PE, START, STOP, ACK, POS, SWRST), CR2 (FREQ), OAR1, OAR2, DR, SR1
// (SB, ADDR, BTF, TXE, ARLO, AF), SR2 (MSL, BUSY, TRA), CCR, TRISE, with their
// set and clear sequences: SB (EV5) cleared by reading SR1 and writing DR;
// ADDR (EV6) by reading SR1 then SR2; TXE set while DR is empty in transmitter
// mode (EV8_1/EV8); BTF (EV8_2) when a byte has gone with DR empty, cleared by
// the next DR write or the STOP; AF when a byte is not acknowledged, cleared
// by writing 0; a STOP ends master mode and BUSY clears when the STOP is on
// the wire. A START is generated only while PE is set, both pins are
// alternate-function open-drain and the bus is free; until then it waits. BUSY
// is set as this master begins its START and clears when its STOP is on the
// wire; traffic of others sets it when a line goes low and a STOP condition
// clears it (even while PE is 0); SWRST resets the peripheral and takes BUSY
// from the lines. Timing from CCR (F/S, DUTY) and PCLK1: standard mode Tlow =
// Thigh = CCR; fast mode Tlow = 2 CCR, Thigh = CCR (DUTY 0) or Tlow = 16 CCR,
// Thigh = 9 CCR (DUTY 1) PCLK1 periods. A START takes Thigh of setup and Thigh
// of hold before SB; a byte takes nine clocks; a STOP takes Tlow then Thigh of
// setup. Data change a quarter of Tlow after SCL falls. A device holding SCL
// stretches the clock; SDA held low while the master sends a 1 loses the
// arbitration (ARLO, master mode ends).
// Not modelled (accepted, reported once): master receiver, slave mode,
// SMBus, PEC, 10-bit addressing, interrupts, DMA requests, the rise time
// (TRISE is stored) and the analog noise filter; a bus error (misplaced
// START/STOP during a byte) is not detected.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "board/core/clock_tree.h"
#include "board/core/diagnostics.h"
#include "board/models/gpio.h"
#include "board/models/i2c_device.h"
#include "board/core/peripheral.h"
#include "board/core/records.h"
#include "board/core/scheduler.h"

namespace board {

class I2c;

class I2cBus final : public Stateful {
 public:
  // The bus hangs on two pins of a GPIO port (I2C2: 'B', 10, 11).
  I2cBus(Scheduler& scheduler, Gpio& gpio, char port, int scl_pin, int sda_pin);
  I2cBus(const I2cBus&) = delete;
  I2cBus& operator=(const I2cBus&) = delete;

  void attach(I2cDevice& device);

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

 private:
  friend class I2c;
  struct Timing {
    Cycles lo = 2;  // SCL low, core cycles
    Cycles hi = 1;  // SCL high
    Cycles d = 1;   // data change after SCL falls
    Cycles bit() const { return lo + hi; }
  };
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

  // Master side, used by I2c. Each returns when its step ends.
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

  Levels master_at(Cycles t) const;
  Drive load_scl() const;
  Drive load_sda(Cycles t);
  void deliver();
  void observe(bool engine);
  void flush(Cycles upto);
  void emit(Cycles at);
  void open_record(Cycles sda_fall);
  void close_record(std::uint64_t stop_ps);
  std::uint64_t ps(Cycles c) const { return scheduler_.picoseconds(c); }
  template <class Self, class Archive>
  static void fields(Self& s, Archive& a) {
    a(s.selected_, s.timing_, s.step_, s.delivered_, s.ack_, s.ack_from_, s.ack_until_,
      s.sda_fault_, s.scl_fault_, s.stuck_, s.stuck_clocks_, s.seen_scl_, s.seen_sda_,
      s.traced_until_, s.open_);
    a(s.record_.start_ps, s.record_.stop_ps, s.record_.scl_low_ps, s.record_.scl_high_ps,
      s.record_.frames);
  }

  Scheduler& scheduler_;
  Gpio& gpio_;
  char port_;
  int scl_pin_;
  int sda_pin_;
  I2c* master_ = nullptr;
  std::vector<I2cDevice*> devices_;
  std::vector<I2cDevice*> selected_;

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
  bool decoding_logged_ = false;
  Cycles traced_until_ = 0;

  bool open_ = false;
  I2cTransaction record_;
  std::deque<I2cTransaction> recent_;
  std::uint64_t total_ = 0;
  std::function<void(const I2cTransaction&)> sink_;
};

class I2c final : public Peripheral {
 public:
  // name: "I2C1" or "I2C2". The peripheral is the master of `bus`.
  I2c(Scheduler& scheduler, const ClockTree& clocks, Diagnostics& diagnostics, I2cBus& bus,
      std::string name);

  std::string_view name() const override { return name_; }
  void reset() override;
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void save_state(StateWriter& w) const override { fields(*this, w); }
  void load_state(StateReader& r) override { fields(*this, r); }
  std::optional<std::uint32_t> read_without_effects(std::uint32_t offset, unsigned size) override;

  // Register contents without side effects (tests, debugger views).
  std::uint32_t peek(std::uint32_t offset) const;

 private:
  friend class I2cBus;
  enum class Phase { kIdle, kStarting, kSbHold, kFrame, kHold, kStopping };

  // From the bus: something other than this master changed the lines.
  void bus_changed();
  void line_start();
  void line_stop();

  bool in_reset() const;
  I2cBus::Timing compute_timing();
  void try_start();
  void begin_start(bool repeated);
  void begin_frame(std::uint8_t byte, bool address);
  void begin_stop();
  void try_transmit();
  void on_step();
  void on_arbitration_lost();
  void finish_stop();
  void abort();
  void schedule_step(Cycles due);
  void check_arbitration();
  void enter_reset();
  void disable();
  void write_cr1(std::uint32_t value);
  void write_dr(std::uint32_t value);
  void write_register(std::uint32_t reg, std::uint32_t value);
  std::uint32_t read_register(std::uint32_t reg);
  std::uint32_t sr2() const;
  void set_registers_to_reset();
  template <class Self, class Archive>
  static void fields(Self& s, Archive& a) {
    a(s.cr1_, s.cr2_, s.oar1_, s.oar2_, s.dr_, s.sr1_, s.ccr_, s.trise_, s.msl_, s.busy_, s.tra_,
      s.sr1_seen_, s.dr_full_, s.phase_, s.address_frame_, s.address_, s.step_due_, s.stalled_,
      s.stall_from_);
  }

  Scheduler& scheduler_;
  const ClockTree& clocks_;
  Diagnostics& diagnostics_;
  I2cBus& bus_;
  std::string name_;

  std::uint32_t cr1_ = 0;
  std::uint32_t cr2_ = 0;
  std::uint32_t oar1_ = 0;
  std::uint32_t oar2_ = 0;
  std::uint32_t dr_ = 0;
  std::uint32_t sr1_ = 0;
  std::uint32_t ccr_ = 0;
  std::uint32_t trise_ = 2;
  bool msl_ = false;
  bool busy_ = false;
  bool tra_ = false;
  std::uint32_t sr1_seen_ = 0;  // SR1 as last read, for the two-step clears
  bool dr_full_ = false;        // DR holds a byte not yet moved to the shift register

  Phase phase_ = Phase::kIdle;
  bool address_frame_ = false;
  std::uint8_t address_ = 0;
  Cycles step_due_ = 0;
  bool stalled_ = false;  // a device holds SCL low while this master wants it high
  Cycles stall_from_ = 0;
  std::uint32_t timing_logged_ = 0;

  Event step_event_;
  Event arbitration_event_;
};

}  // namespace board
