// ADC1 of the STM32F103, regular conversions.
//
// Modelled: power-up from ADON (conversions wait tSTAB = 1 us), reset
// calibration and calibration with their durations, the start triggers
// (ADON written again with no other bit changed; SWSTART with EXTTRIG and
// EXTSEL = 111), single and continuous mode, the regular sequence (SQ1..SQ16,
// length L, with SCAN; rank 1 alone without it), per-channel sample times
// from SMPR1/SMPR2, conversion time = sample time + 12.5 ADC clock cycles at
// the ADC clock of the clock tree, DR with right or left alignment, EOC at the
// end of each conversion (each sequence with SCAN), STRT, EOC cleared by any
// read of DR (the DMA's included) or by writing 0, and a DMA request at the
// end of every conversion while CR2.DMA is set.
//
// Time: the conversions of a run follow one another without a gap, so the
// end of conversion k is known in closed form; SR, DR and the DMA copies are
// worked out from that timeline when they are looked at, not by an event per
// conversion. An event is scheduled only where something visible happens:
// the end of a calibration; the next change of SR after a read of SR (so a
// poll of EOC lands exactly on the end of a conversion and sees EOC until the
// DMA's copy Dma::kLatency cycles later); a DMA copy whose value differs from
// the value copied before. Copies that would write the same value again are
// reported to the DMA in bulk, so its counter and flags stay exact.
//
// Interrupt: ADC1_2 (IRQ 18) is held high while EOC with EOCIE (AWD with
// AWDIE, JEOC with JEOCIE: flags nothing sets here) is set; reading DR or
// writing 0 to EOC drops it. While EOCIE is set an event marks each change of
// EOC, so the line rises at the end of each conversion (each sequence with
// SCAN) and falls where the DMA reads DR.
//
// Choices where the manual says little: a change of SQRx, SMPRx or SCAN
// while conversions run restarts them at once from rank 1 (the manual states
// this for the sequence registers); a trigger while a run
// is under way is ignored; clearing CONT ends the run with the sequence under
// way; reset calibration takes 4 ADC clock cycles, calibration 83, both
// counted from two ADC cycles after power-up; powering down aborts both; a
// conversion may start during calibration (reported as a guest error).
// Not modelled (accepted, reported once): injected conversions, the analog
// watchdog (AWD is never set), discontinuous mode, dual mode, external
// triggers other than SWSTART, the temperature sensor enable (channels 16 and
// 17 read their analog input regardless).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "board/core/clock_tree.h"
#include "board/core/declared_model.h"
#include "board/core/diagnostics.h"
#include "board/core/irq_line.h"
#include "board/core/peripheral.h"
#include "board/core/registers.h"
#include "board/core/scheduler.h"
#include "board/models/analog_input.h"
#include "board/models/dma.h"

namespace board {

// The registers, at offsets from ADC1's base 0x40012400; every access size
// is taken.
namespace adc {

struct Sr {
  static constexpr Field kAwd{.name = "AWD",
                              .bit = 0,
                              .access = Access::kClearOnZero,
                              .description = "analog watchdog event"};
  static constexpr Field kEoc{.name = "EOC",
                              .bit = 1,
                              .access = Access::kClearOnZero,
                              .description = "end of conversion; cleared by reading DR"};
  static constexpr Field kJeoc{.name = "JEOC",
                               .bit = 2,
                               .access = Access::kClearOnZero,
                               .description = "end of the injected conversions"};
  static constexpr Field kJstrt{.name = "JSTRT",
                                .bit = 3,
                                .access = Access::kClearOnZero,
                                .description = "injected conversions started"};
  static constexpr Field kStrt{.name = "STRT",
                               .bit = 4,
                               .access = Access::kClearOnZero,
                               .description = "regular conversions started"};
  static constexpr Field kFields[] = {kAwd, kEoc, kJeoc, kJstrt, kStrt};
  static constexpr Register kRegister{
      .name = "SR", .offset = 0x00, .fields = kFields, .description = "status"};
};

struct Cr1 {
  static constexpr Field kAwdch{
      .name = "AWDCH", .bit = 0, .width = 5, .description = "channel the watchdog guards"};
  static constexpr Field kEocie{.name = "EOCIE", .bit = 5, .description = "EOC interrupt"};
  static constexpr Field kAwdie{.name = "AWDIE", .bit = 6, .description = "watchdog interrupt"};
  static constexpr Field kJeocie{.name = "JEOCIE", .bit = 7, .description = "JEOC interrupt"};
  static constexpr Field kScan{
      .name = "SCAN", .bit = 8, .description = "scan mode: the whole regular sequence"};
  static constexpr Field kAwdsgl{
      .name = "AWDSGL", .bit = 9, .description = "watchdog on one channel"};
  static constexpr Field kJauto{
      .name = "JAUTO", .bit = 10, .description = "injected conversions after the regular"};
  static constexpr Field kDiscen{
      .name = "DISCEN", .bit = 11, .description = "discontinuous regular conversions"};
  static constexpr Field kJdiscen{
      .name = "JDISCEN", .bit = 12, .description = "discontinuous injected conversions"};
  static constexpr Field kDiscnum{
      .name = "DISCNUM", .bit = 13, .width = 3, .description = "channels per discontinuous run"};
  static constexpr Field kDualmod{
      .name = "DUALMOD", .bit = 16, .width = 4, .description = "dual mode (ADC1 only)"};
  static constexpr Field kJawden{
      .name = "JAWDEN", .bit = 22, .description = "watchdog on injected channels"};
  static constexpr Field kAwden{
      .name = "AWDEN", .bit = 23, .description = "watchdog on regular channels"};
  static constexpr Field kFields[] = {kAwdch,   kEocie,  kAwdie,  kJeocie,  kScan,
                                      kAwdsgl,  kJauto,  kDiscen, kJdiscen, kDiscnum,
                                      kDualmod, kJawden, kAwden};
  static constexpr Register kRegister{
      .name = "CR1", .offset = 0x04, .fields = kFields, .description = "control register 1"};
};

struct Cr2 {
  static constexpr Field kAdon{
      .name = "ADON", .bit = 0, .description = "on; written 1 again when on, a conversion"};
  static constexpr Field kCont{.name = "CONT", .bit = 1, .description = "continuous conversion"};
  static constexpr Field kCal{.name = "CAL",
                              .bit = 2,
                              .access = Access::kActOnOne,
                              .description = "calibration; cleared when done"};
  static constexpr Field kRstcal{.name = "RSTCAL",
                                 .bit = 3,
                                 .access = Access::kActOnOne,
                                 .description = "reset calibration; cleared when done"};
  static constexpr Field kDma{.name = "DMA", .bit = 8, .description = "DMA request per conversion"};
  static constexpr Field kAlign{.name = "ALIGN", .bit = 11, .description = "left-aligned data"};
  static constexpr Field kJextsel{
      .name = "JEXTSEL", .bit = 12, .width = 3, .description = "injected trigger"};
  static constexpr Field kJexttrig{
      .name = "JEXTTRIG", .bit = 15, .description = "injected external trigger"};
  static constexpr Field kExtsel{
      .name = "EXTSEL", .bit = 17, .width = 3, .description = "regular trigger: 7 SWSTART"};
  static constexpr Field kExttrig{
      .name = "EXTTRIG", .bit = 20, .description = "regular external trigger"};
  static constexpr Field kJswstart{.name = "JSWSTART",
                                   .bit = 21,
                                   .access = Access::kActOnOne,
                                   .description = "starts the injected conversions"};
  static constexpr Field kSwstart{.name = "SWSTART",
                                  .bit = 22,
                                  .access = Access::kActOnOne,
                                  .description = "starts the regular conversions"};
  static constexpr Field kTsvrefe{
      .name = "TSVREFE", .bit = 23, .description = "temperature sensor and VREFINT"};
  static constexpr Field kFields[] = {kAdon,     kCont,    kCal,      kRstcal, kDma,
                                      kAlign,    kJextsel, kJexttrig, kExtsel, kExttrig,
                                      kJswstart, kSwstart, kTsvrefe};
  static constexpr Register kRegister{
      .name = "CR2", .offset = 0x08, .fields = kFields, .description = "control register 2"};
  // Bits that start something and do not stay as written.
  static constexpr std::uint32_t kTriggers =
      kCal.mask() | kRstcal.mask() | kSwstart.mask() | kJswstart.mask();
};

inline constexpr Field kSampleTime{
    .description = "sample time: 1.5, 7.5, 13.5, 28.5, 41.5, 55.5, 71.5, 239.5 cycles"};

struct Smpr1 {
  static constexpr std::string_view kNames[] = {"SMP10", "SMP11", "SMP12", "SMP13",
                                                "SMP14", "SMP15", "SMP16", "SMP17"};
  static constexpr std::array<Field, 8> kFields = field_run(kNames, 0, 3, kSampleTime);
  static constexpr Register kRegister{.name = "SMPR1",
                                      .offset = 0x0C,
                                      .fields = kFields,
                                      .description = "sample times of channels 10-17"};
};

struct Smpr2 {
  static constexpr std::string_view kNames[] = {"SMP0", "SMP1", "SMP2", "SMP3", "SMP4",
                                                "SMP5", "SMP6", "SMP7", "SMP8", "SMP9"};
  static constexpr std::array<Field, 10> kFields = field_run(kNames, 0, 3, kSampleTime);
  static constexpr Register kRegister{.name = "SMPR2",
                                      .offset = 0x10,
                                      .fields = kFields,
                                      .description = "sample times of channels 0-9"};
};

// The sample time field of a channel, 0 to 17.
constexpr const Field& sample_time_field(int channel) {
  return channel >= 10 ? Smpr1::kFields[static_cast<std::size_t>(channel - 10)]
                       : Smpr2::kFields[static_cast<std::size_t>(channel)];
}

inline constexpr Field kJoffset[] = {
    {.name = "JOFFSET", .width = 12, .description = "subtracted from the injected data"}};
inline constexpr Register kJofr[] = {
    {.name = "JOFR1", .offset = 0x14, .fields = kJoffset, .description = "injected offset 1"},
    {.name = "JOFR2", .offset = 0x18, .fields = kJoffset, .description = "injected offset 2"},
    {.name = "JOFR3", .offset = 0x1C, .fields = kJoffset, .description = "injected offset 3"},
    {.name = "JOFR4", .offset = 0x20, .fields = kJoffset, .description = "injected offset 4"}};

struct Htr {
  static constexpr Field kHt{
      .name = "HT", .width = 12, .reset = 0xFFF, .description = "analog watchdog high threshold"};
  static constexpr Field kFields[] = {kHt};
  static constexpr Register kRegister{
      .name = "HTR", .offset = 0x24, .fields = kFields, .description = "watchdog high threshold"};
};

struct Ltr {
  static constexpr Field kLt{
      .name = "LT", .width = 12, .description = "analog watchdog low threshold"};
  static constexpr Field kFields[] = {kLt};
  static constexpr Register kRegister{
      .name = "LTR", .offset = 0x28, .fields = kFields, .description = "watchdog low threshold"};
};

inline constexpr Field kRank{.description = "channel converted at this rank"};

struct Sqr1 {
  static constexpr std::string_view kNames[] = {"SQ13", "SQ14", "SQ15", "SQ16"};
  static constexpr std::array<Field, 4> kRanks = field_run(kNames, 0, 5, kRank);
  static constexpr Field kL{
      .name = "L", .bit = 20, .width = 4, .description = "regular sequence length, minus 1"};
  static constexpr Field kFields[] = {kRanks[0], kRanks[1], kRanks[2], kRanks[3], kL};
  static constexpr Register kRegister{.name = "SQR1",
                                      .offset = 0x2C,
                                      .fields = kFields,
                                      .description = "regular sequence 1: ranks 13-16, length"};
};

struct Sqr2 {
  static constexpr std::string_view kNames[] = {"SQ7", "SQ8", "SQ9", "SQ10", "SQ11", "SQ12"};
  static constexpr std::array<Field, 6> kFields = field_run(kNames, 0, 5, kRank);
  static constexpr Register kRegister{.name = "SQR2",
                                      .offset = 0x30,
                                      .fields = kFields,
                                      .description = "regular sequence 2: ranks 7-12"};
};

struct Sqr3 {
  static constexpr std::string_view kNames[] = {"SQ1", "SQ2", "SQ3", "SQ4", "SQ5", "SQ6"};
  static constexpr std::array<Field, 6> kFields = field_run(kNames, 0, 5, kRank);
  static constexpr Register kRegister{.name = "SQR3",
                                      .offset = 0x34,
                                      .fields = kFields,
                                      .description = "regular sequence 3: ranks 1-6"};
};

// The field of the regular sequence's rank, 0 (SQ1) to 15 (SQ16).
constexpr const Field& rank_field(int rank) {
  return rank < 6    ? Sqr3::kFields[static_cast<std::size_t>(rank)]
         : rank < 12 ? Sqr2::kFields[static_cast<std::size_t>(rank - 6)]
                     : Sqr1::kFields[static_cast<std::size_t>(rank - 12)];
}

struct Jsqr {
  static constexpr std::string_view kNames[] = {"JSQ1", "JSQ2", "JSQ3", "JSQ4"};
  static constexpr std::array<Field, 4> kRanks = field_run(kNames, 0, 5, kRank);
  static constexpr Field kJl{
      .name = "JL", .bit = 20, .width = 2, .description = "injected sequence length, minus 1"};
  static constexpr Field kFields[] = {kRanks[0], kRanks[1], kRanks[2], kRanks[3], kJl};
  static constexpr Register kRegister{
      .name = "JSQR", .offset = 0x38, .fields = kFields, .description = "injected sequence"};
};

inline constexpr Field kJdata[] = {{.name = "JDATA",
                                    .width = 16,
                                    .access = Access::kReadOnly,
                                    .description = "injected conversion result"}};
inline constexpr Register kJdr[] = {
    {.name = "JDR1", .offset = 0x3C, .fields = kJdata, .description = "injected data 1"},
    {.name = "JDR2", .offset = 0x40, .fields = kJdata, .description = "injected data 2"},
    {.name = "JDR3", .offset = 0x44, .fields = kJdata, .description = "injected data 3"},
    {.name = "JDR4", .offset = 0x48, .fields = kJdata, .description = "injected data 4"}};

struct Dr {
  static constexpr Field kData{.name = "DATA",
                               .width = 16,
                               .access = Access::kReadOnly,
                               .description = "the last regular conversion; reading clears EOC"};
  static constexpr Field kAdc2data{.name = "ADC2DATA",
                                   .bit = 16,
                                   .width = 16,
                                   .access = Access::kReadOnly,
                                   .description = "ADC2's data in dual mode"};
  static constexpr Field kFields[] = {kData, kAdc2data};
  static constexpr Register kRegister{
      .name = "DR", .offset = 0x4C, .fields = kFields, .description = "regular data"};
};

inline constexpr RegisterMap<20> kRegisters = std::array<Register, 20>{{
    Sr::kRegister,  Cr1::kRegister,  Cr2::kRegister,  Smpr1::kRegister, Smpr2::kRegister,
    kJofr[0],       kJofr[1],        kJofr[2],        kJofr[3],         Htr::kRegister,
    Ltr::kRegister, Sqr1::kRegister, Sqr2::kRegister, Sqr3::kRegister,  Jsqr::kRegister,
    kJdr[0],        kJdr[1],         kJdr[2],         kJdr[3],          Dr::kRegister,
}};

}  // namespace adc

// What ADC1 is beside its registers (EOC, STRT, DR, CAL, RSTCAL and SWSTART
// are worked out from it).
struct AdcState {
  static constexpr std::uint64_t kForever = std::numeric_limits<std::uint64_t>::max();
  static constexpr std::size_t kMaxRanks = 16;  // SQ1..SQ16

  struct Rank {
    int channel = 0;
    Cycles duration = 0;  // sample time + 12.5 ADC cycles, in core cycles
    Cycles sample = 0;    // from the start to the end of sampling
  };
  // Conversions from one trigger (or restart): conversion g of the run
  // converts rank g mod n and starts at t0 + (g / n) * period + prefix[g mod n].
  struct Run {
    bool active = false;
    Cycles t0 = 0;
    std::size_t length = 0;  // n: the ranks of the sequence
    std::array<Rank, kMaxRanks> ranks{};
    std::array<Cycles, kMaxRanks> prefix{};
    Cycles period = 0;
    std::uint64_t limit = kForever;  // conversions in the run
    Cycles halt = kNever;            // no conversion ends after this
  };

  bool powered = false;
  Cycles on_at = 0;     // ADON set
  Cycles ready_at = 0;  // tSTAB over
  bool rstcal = false;
  bool cal = false;
  Cycles swstart_until = 0;

  Run run;
  bool restarted = false;
  std::uint64_t completed_before = 0;  // conversions of finished runs
  // Lazy state as of split_at; conversions ending later are worked out.
  Cycles split_at = 0;
  std::uint64_t ends_split = 0;
  std::uint64_t starts_split = 0;
  bool eoc_latched = false;
  bool strt_latched = false;
  std::uint32_t dr_latched = 0;
  bool dma_clears = false;  // the DMA reads DR after every conversion
  Cycles last_dr_read_at = kNever;
  std::uint32_t last_dr_read_value = 0;

  // DMA plan: conversions before dma_next have had their request; those in
  // [dma_next, dma_elide_end) copy the value copied before and are reported
  // in bulk; the event decides about conversion dma_elide_end.
  std::uint64_t dma_next = 0;
  std::uint64_t dma_elide_end = 0;

  // The fault switches, set from outside: a reset leaves them.
  struct Outside {
    bool cal_stuck = false;
    bool eoc_stuck = false;
  } outside;
};

class Adc final : public DeclaredModel<Adc, adc::kRegisters, AdcState>, public DmaRequester {
 public:
  static constexpr unsigned kResetCalibrationCycles = 4;   // ADC clock cycles
  static constexpr unsigned kCalibrationCycles = 83;       // ADC clock cycles
  static constexpr std::uint64_t kStabilizationNs = 1000;  // tSTAB

  // Takes the analog input's change listener.
  Adc(Scheduler& scheduler, const ClockTree& clocks, Diagnostics& diagnostics, AnalogInput& input);

  std::string_view name() const override { return "ADC1"; }
  void reset() override;

  // ADC1's requests go to DMA1 channel 1.
  void connect_dma(Dma& dma, int channel = 1);
  // ADC1_2, the line of ADC1 and ADC2.
  static constexpr int kIrq = 18;
  void connect_irq(IrqLine line);

  // Fault switches. Calibration stuck: CAL never clears while on (a
  // calibration still pending completes a full calibration time after the
  // fault ends). Conversion stuck: no conversion ends while on; a run under
  // way starts over when the fault ends.
  void set_calibration_stuck(bool on);
  void set_conversion_stuck(bool on);

  // Views for tests and front ends (no side effects on the registers).
  bool powered() const { return state_.powered; }
  // Core cycles of one conversion of a channel at its current sample time.
  Cycles conversion_cycles(int channel) const;
  // Conversions completed since reset.
  std::uint64_t completed() const;

  // DmaRequester
  void dma_sync() override;
  void dma_changed() override;

 private:
  friend DeclaredModel;
  // SR's EOC and STRT and DR come from the timeline, CR2's RSTCAL, CAL and
  // SWSTART from the calibration and the trigger; reading SR lets a poll stop
  // where it next changes, reading DR clears EOC; SR, CR1, CR2 and the
  // sequence and sample time registers act when written.
  static const RegisterHooks<Adc, adc::kRegisters.registers().size()> kHooks;

  static constexpr std::uint64_t kForever = AdcState::kForever;
  using Rank = AdcState::Rank;
  using Run = AdcState::Run;
  Run& run() { return state_.run; }
  const Run& run() const { return state_.run; }

  struct View {
    bool eoc = false;
    bool strt = false;
    std::uint32_t dr = 0;
  };

  // Timeline
  std::uint64_t ends_by(Cycles t) const;
  std::uint64_t starts_by(Cycles t) const;
  Cycles start_of(std::uint64_t g) const;
  Cycles end_of(std::uint64_t g) const;
  Cycles sample_of(std::uint64_t g) const;
  std::uint32_t dr_of(std::uint64_t g) const;
  bool running(Cycles t) const;
  View view(Cycles t) const;
  Cycles next_sr_change(Cycles t) const;
  Cycles next_eoc_change(Cycles t) const;
  void update_irq();  // the line from SR and CR1's enables
  Cycles adc_cycles(std::uint64_t n) const;

  // State changes: before_change() brings the lazy state and the DMA up to
  // now, after_change() plans the next events.
  void before_change();
  void after_change();
  void split();
  void start_run(Cycles t0);
  void stop_run();
  void trigger(bool software);
  void power_up();
  void power_down();
  void start_calibration(bool reset_only);
  void finish_calibration(bool reset_only);

  // DMA copies
  bool requests_on() const;
  void sync_elided(Cycles t);
  void on_dma_event();
  std::uint64_t next_decision(std::uint64_t j) const;

  // Registers
  std::uint32_t sr_value() const;
  std::uint32_t sr(const Register& sr);
  std::uint32_t cr2(const Register& cr2);
  std::uint32_t dr(const Register& dr);
  void read_sr(const Register& sr);
  void read_dr(const Register& dr);
  void write_sr(const Register& sr, std::uint32_t value);
  void write_cr1(const Register& cr1, std::uint32_t value);
  void write_cr2(const Register& cr2, std::uint32_t value);
  void write_sequence(const Register& r, std::uint32_t value);
  std::uint32_t cr2_visible() const;
  void report_unmodelled();

  Scheduler& scheduler_;
  const ClockTree& clocks_;
  AnalogInput& input_;
  Dma* dma_ = nullptr;
  int dma_channel_ = 1;

  Event rstcal_event_;
  Event cal_event_;
  Event poll_event_;
  Event dma_event_;
  Event irq_event_;
  IrqLine irq_;
};

}  // namespace board
