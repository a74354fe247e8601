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
// Interrupts: the event line (I2C1_EV = IRQ 31, I2C2_EV = 33) is high while
// SB, ADDR or BTF is set with ITEVTEN, or TxE with ITEVTEN and ITBUFEN; the
// error line (I2C1_ER = 32, I2C2_ER = 34) while ARLO or AF is set with
// ITERREN. Each follows its flags through their set and clear sequences.
// Not modelled (accepted, reported once): master receiver (so RxNE), slave
// mode (ADD10, STOPF), SMBus (TIMEOUT, SMBALERT), PEC (PECERR), 10-bit
// addressing, overrun (OVR), DMA requests, the rise time (TRISE is stored)
// and the analog noise filter; a bus error (BERR: misplaced START/STOP during
// a byte) is not detected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "board/core/clock_tree.h"
#include "board/core/declared_model.h"
#include "board/core/diagnostics.h"
#include "board/core/irq_line.h"
#include "board/core/peripheral.h"
#include "board/core/registers.h"
#include "board/core/scheduler.h"
#include "board/models/i2c_bus.h"

namespace board {

// The registers, at offsets from the peripheral's base (I2C1 0x40005400,
// I2C2 0x40005800): 16 bits each in a 32-bit word, the upper half reserved.
namespace i2c {

struct Cr1 {
  static constexpr Field kPe{.name = "PE", .bit = 0, .description = "peripheral enable"};
  static constexpr Field kSmbus{.name = "SMBUS", .bit = 1, .description = "SMBus mode"};
  static constexpr Field kSmbtype{.name = "SMBTYPE", .bit = 3, .description = "SMBus host"};
  static constexpr Field kEnarp{.name = "ENARP", .bit = 4, .description = "ARP enable"};
  static constexpr Field kEnpec{.name = "ENPEC", .bit = 5, .description = "PEC enable"};
  static constexpr Field kEngc{.name = "ENGC", .bit = 6, .description = "general call enable"};
  static constexpr Field kNostretch{
      .name = "NOSTRETCH", .bit = 7, .description = "clock stretching disabled (slave)"};
  static constexpr Field kStart{
      .name = "START", .bit = 8, .description = "START generation; cleared when it is sent"};
  static constexpr Field kStop{
      .name = "STOP", .bit = 9, .description = "STOP generation after the current byte"};
  static constexpr Field kAck{.name = "ACK", .bit = 10, .description = "acknowledge enable"};
  static constexpr Field kPos{.name = "POS", .bit = 11, .description = "ACK/PEC position"};
  static constexpr Field kPec{.name = "PEC", .bit = 12, .description = "packet error checking"};
  static constexpr Field kAlert{.name = "ALERT", .bit = 13, .description = "SMBus alert"};
  static constexpr Field kSwrst{
      .name = "SWRST", .bit = 15, .description = "software reset: the peripheral held in reset"};
  static constexpr Field kFields[] = {kPe,    kSmbus, kSmbtype, kEnarp, kEnpec, kEngc,  kNostretch,
                                      kStart, kStop,  kAck,     kPos,   kPec,   kAlert, kSwrst};
  static constexpr Register kRegister{
      .name = "CR1", .offset = 0x00, .fields = kFields, .description = "control register 1"};
  // Set, the model reports them as not modelled.
  static constexpr std::uint32_t kUnmodelled = kSmbus.mask() | kSmbtype.mask() | kEnarp.mask() |
                                               kEnpec.mask() | kEngc.mask() | kNostretch.mask() |
                                               kPec.mask() | kAlert.mask();
};

struct Cr2 {
  static constexpr Field kFreq{
      .name = "FREQ", .bit = 0, .width = 6, .description = "PCLK1 frequency in MHz, 2 to 36"};
  static constexpr Field kIterren{.name = "ITERREN", .bit = 8, .description = "error interrupt"};
  static constexpr Field kItevten{.name = "ITEVTEN", .bit = 9, .description = "event interrupt"};
  static constexpr Field kItbufen{.name = "ITBUFEN", .bit = 10, .description = "buffer interrupt"};
  static constexpr Field kDmaen{.name = "DMAEN", .bit = 11, .description = "DMA requests"};
  static constexpr Field kLast{.name = "LAST", .bit = 12, .description = "next DMA EOT is last"};
  static constexpr Field kFields[] = {kFreq, kIterren, kItevten, kItbufen, kDmaen, kLast};
  static constexpr Register kRegister{
      .name = "CR2", .offset = 0x04, .fields = kFields, .description = "control register 2"};
};

struct Oar1 {
  static constexpr Field kAdd{
      .name = "ADD", .bit = 0, .width = 10, .description = "own address (7-bit: bits 7:1)"};
  static constexpr Field kKeep{
      .name = "KEEP1", .bit = 14, .description = "to be kept at 1 by software"};
  static constexpr Field kAddmode{.name = "ADDMODE", .bit = 15, .description = "10-bit address"};
  static constexpr Field kFields[] = {kAdd, kKeep, kAddmode};
  static constexpr Register kRegister{
      .name = "OAR1", .offset = 0x08, .fields = kFields, .description = "own address 1"};
};

struct Oar2 {
  static constexpr Field kEndual{.name = "ENDUAL", .bit = 0, .description = "dual addressing"};
  static constexpr Field kAdd2{
      .name = "ADD2", .bit = 1, .width = 7, .description = "second own address"};
  static constexpr Field kFields[] = {kEndual, kAdd2};
  static constexpr Register kRegister{
      .name = "OAR2", .offset = 0x0C, .fields = kFields, .description = "own address 2"};
};

struct Dr {
  // A write sends its byte: the lanes a narrow write leaves out are 0.
  static constexpr Field kDr{.name = "DR",
                             .bit = 0,
                             .width = 8,
                             .access = Access::kActOnWrite,
                             .description = "the byte to send or received"};
  static constexpr Field kFields[] = {kDr};
  static constexpr Register kRegister{
      .name = "DR", .offset = 0x10, .fields = kFields, .description = "data register"};
};

struct Sr1 {
  static constexpr Field kSb{.name = "SB",
                             .bit = 0,
                             .access = Access::kReadOnly,
                             .description = "START sent; cleared by reading SR1, writing DR"};
  static constexpr Field kAddr{
      .name = "ADDR",
      .bit = 1,
      .access = Access::kReadOnly,
      .description = "address sent and acknowledged; cleared by reading SR1, then SR2"};
  static constexpr Field kBtf{.name = "BTF",
                              .bit = 2,
                              .access = Access::kReadOnly,
                              .description = "byte transfer finished with DR empty"};
  static constexpr Field kAdd10{
      .name = "ADD10", .bit = 3, .access = Access::kReadOnly, .description = "10-bit header sent"};
  static constexpr Field kStopf{
      .name = "STOPF", .bit = 4, .access = Access::kReadOnly, .description = "STOP detected"};
  static constexpr Field kRxne{
      .name = "RxNE", .bit = 6, .access = Access::kReadOnly, .description = "DR not empty"};
  static constexpr Field kTxe{.name = "TxE",
                              .bit = 7,
                              .access = Access::kReadOnly,
                              .description = "DR empty while transmitting"};
  static constexpr Field kBerr{
      .name = "BERR", .bit = 8, .access = Access::kClearOnZero, .description = "bus error"};
  static constexpr Field kArlo{
      .name = "ARLO", .bit = 9, .access = Access::kClearOnZero, .description = "arbitration lost"};
  static constexpr Field kAf{.name = "AF",
                             .bit = 10,
                             .access = Access::kClearOnZero,
                             .description = "acknowledge failure"};
  static constexpr Field kOvr{
      .name = "OVR", .bit = 11, .access = Access::kClearOnZero, .description = "overrun"};
  static constexpr Field kPecerr{
      .name = "PECERR", .bit = 12, .access = Access::kClearOnZero, .description = "PEC error"};
  static constexpr Field kTimeout{
      .name = "TIMEOUT", .bit = 14, .access = Access::kClearOnZero, .description = "SCL timeout"};
  static constexpr Field kSmbalert{
      .name = "SMBALERT", .bit = 15, .access = Access::kClearOnZero, .description = "SMBus alert"};
  static constexpr Field kFields[] = {kSb,   kAddr, kBtf, kAdd10, kStopf,  kRxne,    kTxe,
                                      kBerr, kArlo, kAf,  kOvr,   kPecerr, kTimeout, kSmbalert};
  static constexpr Register kRegister{
      .name = "SR1", .offset = 0x14, .fields = kFields, .description = "status register 1"};
};

struct Sr2 {
  static constexpr Field kMsl{
      .name = "MSL", .bit = 0, .access = Access::kReadOnly, .description = "master mode"};
  static constexpr Field kBusy{.name = "BUSY",
                               .bit = 1,
                               .access = Access::kReadOnly,
                               .description = "bus busy: a START seen, no STOP yet"};
  static constexpr Field kTra{.name = "TRA",
                              .bit = 2,
                              .access = Access::kReadOnly,
                              .description = "transmitter (the R/W bit sent was 0)"};
  static constexpr Field kGencall{.name = "GENCALL",
                                  .bit = 4,
                                  .access = Access::kReadOnly,
                                  .description = "general call address received"};
  static constexpr Field kSmbdefault{.name = "SMBDEFAULT",
                                     .bit = 5,
                                     .access = Access::kReadOnly,
                                     .description = "SMBus device default address"};
  static constexpr Field kSmbhost{
      .name = "SMBHOST", .bit = 6, .access = Access::kReadOnly, .description = "SMBus host header"};
  static constexpr Field kDualf{.name = "DUALF",
                                .bit = 7,
                                .access = Access::kReadOnly,
                                .description = "OAR2 address matched"};
  static constexpr Field kPec{.name = "PEC",
                              .bit = 8,
                              .width = 8,
                              .access = Access::kReadOnly,
                              .description = "packet error checking value"};
  static constexpr Field kFields[] = {kMsl,        kBusy,    kTra,   kGencall,
                                      kSmbdefault, kSmbhost, kDualf, kPec};
  static constexpr Register kRegister{
      .name = "SR2", .offset = 0x18, .fields = kFields, .description = "status register 2"};
};

struct Ccr {
  static constexpr Field kCcr{
      .name = "CCR", .bit = 0, .width = 12, .description = "clock control, in PCLK1 periods"};
  static constexpr Field kDuty{
      .name = "DUTY", .bit = 14, .description = "fast mode duty: 0 Tlow/Thigh 2, 1 16/9"};
  static constexpr Field kFs{.name = "F_S", .bit = 15, .description = "fast mode (F/S)"};
  static constexpr Field kFields[] = {kCcr, kDuty, kFs};
  static constexpr Register kRegister{
      .name = "CCR", .offset = 0x1C, .fields = kFields, .description = "clock control"};
};

struct Trise {
  static constexpr Field kTrise{.name = "TRISE",
                                .bit = 0,
                                .width = 6,
                                .reset = 2,
                                .description = "maximum rise time in PCLK1 periods, plus 1"};
  static constexpr Field kFields[] = {kTrise};
  static constexpr Register kRegister{
      .name = "TRISE", .offset = 0x20, .fields = kFields, .description = "rise time"};
};

// Every access size is taken.
inline constexpr RegisterMap<9> kRegisters = std::array<Register, 9>{{
    Cr1::kRegister,
    Cr2::kRegister,
    Oar1::kRegister,
    Oar2::kRegister,
    Dr::kRegister,
    Sr1::kRegister,
    Sr2::kRegister,
    Ccr::kRegister,
    Trise::kRegister,
}};

}  // namespace i2c

// What I2C1/I2C2 is beside its registers: where the master is in a
// transfer and what the two-step clears have seen.
struct I2cState {
  enum class Phase { kIdle, kStarting, kSbHold, kFrame, kHold, kStopping };
  std::uint32_t sr1_seen = 0;  // SR1 as last read, for the two-step clears
  bool dr_full = false;        // DR holds a byte not yet moved to the shift register
  Phase phase = Phase::kIdle;
  bool address_frame = false;
  std::uint8_t address = 0;
  Cycles step_due = 0;
  bool stalled = false;  // a device holds SCL low while this master wants it high
  Cycles stall_from = 0;
};

class I2c final : public DeclaredModel<I2c, i2c::kRegisters, I2cState>, private I2cBusMaster {
 public:
  // name: "I2C1" or "I2C2". The peripheral is the master of `bus`.
  I2c(Scheduler& scheduler, const ClockTree& clocks, Diagnostics& diagnostics, I2cBus& bus,
      std::string name);

  std::string_view name() const override { return name_; }
  void reset() override;

  // The event and error interrupt lines (I2C1: IRQ 31 and 32; I2C2: 33, 34).
  static constexpr int kI2c1EventIrq = 31, kI2c1ErrorIrq = 32, kI2c2EventIrq = 33,
                       kI2c2ErrorIrq = 34;
  void connect_irq(IrqLine event, IrqLine error);

 private:
  friend DeclaredModel;
  using Phase = I2cState::Phase;
  // SR1 and SR2 reads step the flag sequences; CR1, CR2, DR, CCR and TRISE
  // act when written. Every register is kept as it reads: SR2's MSL, BUSY
  // and TRA are set and cleared where they change (all 0 while SWRST holds
  // the peripheral).
  static const RegisterHooks<I2c, i2c::kRegisters.registers().size()> kHooks;
  // The poll fast-forward may look at the registers: they read as kept.
  static constexpr bool kReadsWithoutEffects = true;
  // Each register is 16 bits wide, the low half of its word; the upper half
  // is reserved (reported by the decoding) and a write to it alone does
  // nothing.
  static constexpr std::uint32_t kRegisterBits = 0xFFFF;
  static_assert(
      [] {
        for (const Register& r : i2c::kRegisters.registers()) {
          if ((defined_bits(r) & ~kRegisterBits) != 0) return false;
        }
        return true;
      }(),
      "every field in the low half");

  // I2cBusMaster
  void bus_changed() override;
  void bus_event();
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

  // The registers' hooks.
  void read_sr1(const Register& r);
  void read_sr2(const Register& r);
  bool accepts_write(const Register& r);
  void after_write() { update_irq(); }
  void after_load() { irq_high_ = true; }  // the lines are the sink's: set them at the next change
  void write_cr1(const Register& r, std::uint32_t value);
  void write_cr2(const Register& r, std::uint32_t value);
  void write_dr(const Register& r, std::uint32_t value);
  void write_timing(const Register& r, std::uint32_t value);

  bool busy() const;
  void set_busy(bool on);
  bool transmitter() const;
  // Sets the lines from the flags and enables; inline, as it runs after
  // every status read and step, where with both interrupts off and the lines
  // low nothing can change.
  void update_irq() {
    constexpr std::uint32_t kEnables = i2c::Cr2::kItevten.mask() | i2c::Cr2::kIterren.mask();
    if ((regs_.word<i2c::Cr2>() & kEnables) != 0 || irq_high_) {
      set_irq_lines();
    }
  }
  void set_irq_lines();  // the lines from SR1 and CR2's enables

  // Wiring, and records kept across a reset and a restore: which doubtful
  // timing was reported last, and the lines' level as this model set them.
  Scheduler& scheduler_;
  const ClockTree& clocks_;
  I2cBus& bus_;
  std::string name_;
  std::uint32_t timing_logged_ = 0;

  Event step_event_;
  Event arbitration_event_;
  IrqLine event_irq_;
  IrqLine error_irq_;
  // Either line high as last set (only this model drives them); true after
  // a restore until the lines are set again.
  bool irq_high_ = true;
};

}  // namespace board
