// I2C1/I2C2 of the STM32F103 as bus master of an I2cBus (i2c_bus.h).
//
// Master transmitter as the reference manual describes it. CR1 (PE, START, STOP, ACK, POS, SWRST),
// CR2 (FREQ), OAR1, OAR2, DR, SR1 (SB, ADDR, BTF, TXE, ARLO, AF), SR2 (MSL, BUSY, TRA), CCR, TRISE,
// with their set and clear sequences: SB (EV5) cleared by reading SR1 and writing DR; ADDR (EV6) by
// reading SR1 then SR2; TXE set while DR is empty in transmitter mode (EV8_1/EV8); BTF (EV8_2) when
// a byte has gone with DR empty, cleared by the next DR write or the STOP; AF when a byte is not
// acknowledged, cleared by writing 0; a STOP ends master mode and BUSY clears when the STOP is on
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
#include <optional>
#include <string>

#include "board/core/clock_tree.h"
#include "board/core/diagnostics.h"
#include "board/core/peripheral.h"
#include "board/core/scheduler.h"
#include "board/models/i2c_bus.h"

namespace board {

class I2c final : public Peripheral, private I2cBusMaster {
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
  enum class Phase { kIdle, kStarting, kSbHold, kFrame, kHold, kStopping };

  // I2cBusMaster
  void bus_changed() override;
  void line_start() override;
  void line_stop() override;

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
