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
// Choices where the manual says little: a change of SQRx, SMPRx or SCAN
// while conversions run restarts them at once from rank 1 (the manual states
// this for the sequence registers); a trigger while a run
// is under way is ignored; clearing CONT ends the run with the sequence under
// way; reset calibration takes 4 ADC clock cycles, calibration 83, both
// counted from two ADC cycles after power-up; powering down aborts both; a
// conversion may start during calibration (reported as a guest error).
// Not modelled (accepted, reported once): injected conversions, the analog
// watchdog, discontinuous mode, dual mode, external triggers other than
// SWSTART, interrupts, the temperature sensor enable (channels 16 and 17 read
// their analog input regardless).
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "board/core/clock_tree.h"
#include "board/core/diagnostics.h"
#include "board/core/peripheral.h"
#include "board/core/scheduler.h"
#include "board/models/analog_input.h"
#include "board/models/dma.h"

namespace board {

class Adc final : public Peripheral, public DmaRequester {
 public:
  static constexpr unsigned kResetCalibrationCycles = 4;   // ADC clock cycles
  static constexpr unsigned kCalibrationCycles = 83;       // ADC clock cycles
  static constexpr std::uint64_t kStabilizationNs = 1000;  // tSTAB

  // Takes the analog input's change listener.
  Adc(Scheduler& scheduler, const ClockTree& clocks, Diagnostics& diagnostics, AnalogInput& input);

  std::string_view name() const override { return "ADC1"; }
  void reset() override;
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void save_state(StateWriter& w) const override { fields(*this, w); }
  void load_state(StateReader& r) override { fields(*this, r); }

  // ADC1's requests go to DMA1 channel 1.
  void connect_dma(Dma& dma, int channel = 1);

  // Fault switches. Calibration stuck: CAL never clears while on (a
  // calibration still pending completes a full calibration time after the
  // fault ends). Conversion stuck: no conversion ends while on; a run under
  // way starts over when the fault ends.
  void set_calibration_stuck(bool on);
  void set_conversion_stuck(bool on);

  // Views for tests and front ends (no side effects on the registers).
  std::uint32_t peek(std::uint32_t offset);
  bool powered() const { return powered_; }
  // Core cycles of one conversion of a channel at its current sample time.
  Cycles conversion_cycles(int channel) const;
  // Conversions completed since reset.
  std::uint64_t completed() const;

  // DmaRequester
  void dma_sync() override;
  void dma_changed() override;

 private:
  static constexpr std::uint64_t kForever = std::numeric_limits<std::uint64_t>::max();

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
    std::vector<Rank> ranks;
    std::vector<Cycles> prefix;
    Cycles period = 0;
    std::uint64_t limit = kForever;  // conversions in the run
    Cycles halt = kNever;            // no conversion ends after this
  };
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

  std::uint32_t read_register(std::uint32_t reg);
  void write_register(std::uint32_t reg, std::uint32_t value);
  void write_cr2(std::uint32_t value);
  std::uint32_t cr2_visible() const;
  void report_unmodelled();
  template <class Self, class Archive>
  static void fields(Self& s, Archive& a) {
    a(s.sr_, s.cr1_, s.cr2_, s.smpr_, s.jofr_, s.htr_, s.ltr_, s.sqr_, s.jsqr_, s.powered_,
      s.on_at_, s.ready_at_, s.rstcal_, s.cal_, s.cal_stuck_, s.eoc_stuck_, s.swstart_until_);
    a(s.run_.active, s.run_.t0, s.run_.ranks, s.run_.prefix, s.run_.period, s.run_.limit,
      s.run_.halt);
    a(s.restarted_, s.completed_before_, s.split_at_, s.ends_split_, s.starts_split_,
      s.eoc_latched_, s.strt_latched_, s.dr_latched_, s.dma_clears_, s.last_dr_read_at_,
      s.last_dr_read_value_, s.dma_next_, s.dma_elide_end_);
  }

  Scheduler& scheduler_;
  const ClockTree& clocks_;
  Diagnostics& diagnostics_;
  AnalogInput& input_;
  Dma* dma_ = nullptr;
  int dma_channel_ = 1;

  // Registers kept as written (EOC, STRT, DR, CAL, RSTCAL, SWSTART are state).
  std::uint32_t sr_ = 0;  // AWD, JEOC, JSTRT
  std::uint32_t cr1_ = 0;
  std::uint32_t cr2_ = 0;
  std::uint32_t smpr_[2] = {};
  std::uint32_t jofr_[4] = {};
  std::uint32_t htr_ = 0;
  std::uint32_t ltr_ = 0;
  std::uint32_t sqr_[3] = {};
  std::uint32_t jsqr_ = 0;

  bool powered_ = false;
  Cycles on_at_ = 0;     // ADON set
  Cycles ready_at_ = 0;  // tSTAB over
  bool rstcal_ = false;
  bool cal_ = false;
  bool cal_stuck_ = false;
  bool eoc_stuck_ = false;
  Cycles swstart_until_ = 0;

  Run run_;
  bool restarted_ = false;
  std::uint64_t completed_before_ = 0;  // conversions of finished runs
  // Lazy state as of split_at_; conversions ending later are worked out.
  Cycles split_at_ = 0;
  std::uint64_t ends_split_ = 0;
  std::uint64_t starts_split_ = 0;
  bool eoc_latched_ = false;
  bool strt_latched_ = false;
  std::uint32_t dr_latched_ = 0;
  bool dma_clears_ = false;  // the DMA reads DR after every conversion
  Cycles last_dr_read_at_ = kNever;
  std::uint32_t last_dr_read_value_ = 0;

  // DMA plan: conversions before dma_next_ have had their request; those in
  // [dma_next_, dma_elide_end_) copy the value copied before and are reported
  // in bulk; the event decides about conversion dma_elide_end_.
  std::uint64_t dma_next_ = 0;
  std::uint64_t dma_elide_end_ = 0;

  Event rstcal_event_;
  Event cal_event_;
  Event poll_event_;
  Event dma_event_;
};

}  // namespace board
