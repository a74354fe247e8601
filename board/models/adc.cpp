/*
 * Models the ADC without ticking it: a run is stored as a start time, a sequence of conversion
 * durations and a limit, and the register values are worked out from virtual time when asked for.
 * Flags and data from before the last split are kept latched, and view adds what the run has done
 * since. Code that changes the run or its DMA use goes through before_change, then the change,
 * then after_change, so the past is settled under the old settings and the DMA and interrupt
 * events are planned under the new ones. Copies of an unchanged value over DMA are left out and
 * credited to the channel later as repeats. Calibration runs on two events of its own.
 */
#include "board/models/adc.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "board/core/format.h"
#include "board/core/registers.h"

namespace board {

namespace {

using adc::Cr1;
using adc::Cr2;
using adc::Dr;
using adc::Htr;
using adc::Jsqr;
using adc::Ltr;
using adc::Smpr1;
using adc::Smpr2;
using adc::Sqr1;
using adc::Sqr2;
using adc::Sqr3;
using adc::Sr;

using adc::kRegisters;

// Registers that come as a row (SMPR1..2, SQR1..3), side by side in the map
// so that one of a row is an index.
constexpr std::size_t kSmpr1 = kRegisters.index(Smpr1::kRegister.offset);
constexpr std::size_t kSqr1 = kRegisters.index(Sqr1::kRegister.offset);
static_assert(kRegisters.index(Smpr2::kRegister.offset) == kSmpr1 + 1);
static_assert(kRegisters.index(Sqr3::kRegister.offset) == kSqr1 + 2);

// Sample times of the SMP codes in half ADC cycles: 1.5, 7.5, 13.5, 28.5,
// 41.5, 55.5, 71.5, 239.5.
constexpr unsigned kSampleHalves[8] = {3, 15, 27, 57, 83, 111, 143, 479};
// Each sample time is an odd number of halves and so is this, so their sum halves exactly: 3 + 25
// = 28 halves are 14 ADC cycles, 479 + 25 = 504 are 252.
constexpr unsigned kConversionHalves = 25;  // 12.5 cycles of successive approximation

}  // namespace

// The sample time and sequence registers share write_sequence, since a change to one of them has
// the same effect on a run under way: it starts over.
constexpr RegisterHooks<Adc, kRegisters.registers().size()> Adc::kHooks = hooks<Adc>(
    kRegisters,
    {
        {Sr::kRegister, {.value = &Adc::sr, .on_read = &Adc::read_sr, .on_write = &Adc::write_sr}},
        {Cr1::kRegister, {.on_write = &Adc::write_cr1}},
        {Cr2::kRegister, {.value = &Adc::cr2, .on_write = &Adc::write_cr2}},
        {Smpr1::kRegister, {.on_write = &Adc::write_sequence}},
        {Smpr2::kRegister, {.on_write = &Adc::write_sequence}},
        {Sqr1::kRegister, {.on_write = &Adc::write_sequence}},
        {Sqr2::kRegister, {.on_write = &Adc::write_sequence}},
        {Sqr3::kRegister, {.on_write = &Adc::write_sequence}},
        {Dr::kRegister, {.value = &Adc::dr, .on_read = &Adc::read_dr}},
    });

Adc::Adc(Scheduler& scheduler, const ClockTree& clocks, Diagnostics& diagnostics,
         AnalogInput& input)
    : DeclaredModel(diagnostics),
      scheduler_(scheduler),
      clocks_(clocks),
      input_(input),
      rstcal_event_([this] { finish_calibration(true); }),
      cal_event_([this] { finish_calibration(false); }),
      poll_event_([] {}),  // only a point in time for a poll of SR to land on
      dma_event_([this] { on_dma_event(); }),
      irq_event_([this] { update_irq(); }) {
  // The copies' event only writes RAM and counts transfers: no register poll
  // waits for it. Were it active, a bounded wait on another peripheral
  // would be fast-forwarded to the input's next change, minutes away, and
  // not run out after its count of polls.
  dma_event_.set_passive(true);
  // A plan to leave out DMA copies rests on when the input next changes. When the input reports a
  // change, this settles the copies already due and plans the rest again.
  input_.set_listener([this] {
    before_change();
    after_change();
  });
  reset();
}

void Adc::reset() {
  reset_state();
  // Pending events belong to the timeline just discarded; left scheduled, they would act on the
  // fresh state.
  for (Event* e : {&rstcal_event_, &cal_event_, &poll_event_, &dma_event_, &irq_event_})
    scheduler_.cancel(*e);
  irq_.set(false);
}

void Adc::connect_irq(IrqLine line) {
  irq_ = line;
  update_irq();
}

// Whether conversions raise requests depends on dma_ and the channel, so attaching them is
// bracketed like a register write. A run already under way then requests from its next conversion
// end.
void Adc::connect_dma(Dma& dma, int channel) {
  before_change();
  dma_ = &dma;
  dma_channel_ = channel;
  dma.connect(channel, this);
  after_change();
}

// ---------------------------------------------------------------------------
// Timeline of the current run

Cycles Adc::adc_cycles(std::uint64_t n) const {
  // ADCCLK = PCLK2 / 2..8 and PCLK2 = HCLK / 1..16, so this is exact.
  const ClockFrequencies f = clocks_.frequencies();
  // The product is formed in 128 bits so that a large n cannot overflow it. The quotient is
  // rounded up: 14 ADC cycles at HCLK 72 MHz and ADCCLK 12 MHz give 84 core cycles. A stopped ADC
  // clock counts as 1 Hz instead of dividing by zero.
  const unsigned __int128 num = static_cast<unsigned __int128>(n) * f.hclk;
  const std::uint64_t den = std::max<std::uint32_t>(f.adcclk, 1);
  return static_cast<Cycles>((num + den - 1) / den);
}

Cycles Adc::conversion_cycles(int channel) const {
  const std::uint32_t reg = regs_[kSmpr1 + (channel >= 10 ? 0 : 1)];
  const unsigned smp = adc::sample_time_field(channel).get(reg);
  return adc_cycles((kSampleHalves[smp] + kConversionHalves) / 2);
}

// Number of conversions of the current run that have ended by t, an end exactly at t included.
// Whole periods count n each, then the ranks that fit in the remainder. With durations 100 and 200
// and t 450 cycles after t0, one period gives 2 and the remaining 150 add the first rank, so 3.
// Time is held at halt and the count at limit.
std::uint64_t Adc::ends_by(Cycles t) const {
  if (!run().active) return 0;
  t = std::min(t, run().halt);
  if (t < run().t0) return 0;
  const Cycles since = t - run().t0;
  const std::uint64_t n = run().length;
  const Cycles rem = since % run().period;
  std::uint64_t count = since / run().period * n;
  for (std::size_t r = 0; r < n && run().prefix[r] + run().ranks[r].duration <= rem; ++r) ++count;
  return std::min(count, run().limit);
}

// Like ends_by, but a rank counts as soon as its start is reached, so the result is already 1 at
// t0. A run halted at t0 therefore shows STRT but gets no EOC.
std::uint64_t Adc::starts_by(Cycles t) const {
  if (!run().active) return 0;
  t = std::min(t, run().halt);
  if (t < run().t0) return 0;
  const Cycles since = t - run().t0;
  const std::uint64_t n = run().length;
  const Cycles rem = since % run().period;
  std::uint64_t count = since / run().period * n;
  for (std::size_t r = 0; r < n && run().prefix[r] <= rem; ++r) ++count;
  return std::min(count, run().limit);
}

// Conversions are numbered from 0 within the run and g may lie beyond the limit or the halt, so
// callers compare with those themselves. It divides by the run's length and so needs an active
// run.
Cycles Adc::start_of(std::uint64_t g) const {
  const std::uint64_t n = run().length;
  return run().t0 + g / n * run().period + run().prefix[g % n];
}

Cycles Adc::end_of(std::uint64_t g) const {
  return start_of(g) + run().ranks[g % run().length].duration;
}

Cycles Adc::sample_of(std::uint64_t g) const {
  return start_of(g) + run().ranks[g % run().length].sample;
}

// The code is worked out for the moment of sampling, not for now. CR2 is read as it stands at the
// call, so results from before a change of ALIGN must be latched by split first, or they would
// shift with it.
std::uint32_t Adc::dr_of(std::uint64_t g) const {
  const int channel = run().ranks[g % run().length].channel;
  const std::uint32_t code =
      channel < AnalogInput::kChannels ? input_.code(channel, sample_of(g)) : 0;
  return (regs_.word<Cr2>() & Cr2::kAlign.mask()) ? code << 4 : code;
}

bool Adc::running(Cycles t) const {
  // A halted run never finishes: its conversion under way never ends.
  return run().active && (run().limit == kForever || ends_by(t) < run().limit);
}

// Conversions of earlier runs are in completed_before, which start_run and stop_run top up before
// they discard a run; the current run is counted from time.
std::uint64_t Adc::completed() const {
  return state_.completed_before + ends_by(scheduler_.now());
}

// What EOC, STRT and DR show at t: the values latched at the split, overridden by conversions that
// started or ended after it. It changes nothing, so it may be called at will.
Adc::View Adc::view(Cycles t) const {
  View v{state_.eoc_latched, state_.strt_latched, state_.dr_latched};
  const std::uint64_t ends = ends_by(t);
  if (ends > state_.ends_split) v.dr = dr_of(ends - 1);
  if (starts_by(t) > state_.starts_split) v.strt = true;
  // Without a run the length is taken as 1 to keep the divisions valid. EOC belongs to whole
  // sequences: with n = 3, going from 2 ends at the split to 4 now completes group 1, whose last
  // conversion is number 2.
  const std::uint64_t n = run().active ? run().length : 1;
  const std::uint64_t groups = ends / n;
  if (groups > state_.ends_split / n) {
    // A sequence ended since the split: EOC until the DMA reads its result.
    const Cycles e = end_of(groups * n - 1);
    v.eoc = !(state_.dma_clears && t >= e + Dma::kLatency);
  } else if (v.eoc && state_.dma_clears && ends > 0) {
    // The first DMA read after the split clears the flag as well.
    const std::uint64_t g0 =
        state_.split_at >= Dma::kLatency ? ends_by(state_.split_at - Dma::kLatency) : 0;
    // g0 is the number of conversions whose DMA read was due by the split, hence the index of the
    // first one read after it. The latched EOC falls once that read is due.
    if (g0 < ends && end_of(g0) + Dma::kLatency <= t) v.eoc = false;
  }
  return v;
}

// Earliest later moment at which a conversion ends, one starts or the DMA reads the last result.
// The count so far is also the index of the next one, and an end or start beyond halt is left out
// because it will not happen.
Cycles Adc::next_sr_change(Cycles t) const {
  if (!run().active) return kNever;
  Cycles next = kNever;
  const std::uint64_t ends = ends_by(t);
  if (ends < run().limit) {
    const Cycles e = end_of(ends);
    if (e <= run().halt) next = e;
  }
  const std::uint64_t starts = starts_by(t);
  if (starts < run().limit) {
    const Cycles s = start_of(starts);
    if (s <= run().halt) next = std::min(next, s);
  }
  if (state_.dma_clears && ends > 0) {
    const Cycles read = end_of(ends - 1) + Dma::kLatency;
    if (read > t) next = std::min(next, read);
  }
  return next;
}

Cycles Adc::next_eoc_change(Cycles t) const {
  if (!run().active) return kNever;
  Cycles next = kNever;
  const std::uint64_t n = run().length;
  const std::uint64_t ends = ends_by(t);
  // EOC rises at the end of the sequence under way: its last conversion.
  const std::uint64_t last = (ends + n) / n * n - 1;
  // Rounding up to the sequence's end: with n = 3 and 4 conversions ended, (4 + 3) / 3 * 3 - 1 =
  // 5, the sixth conversion. With exactly 3 ended it is 5 as well, the end of the following
  // sequence.
  if (last < run().limit) {
    const Cycles e = end_of(last);
    if (e <= run().halt) next = e;
  }
  if (state_.dma_clears && ends > 0) {
    const Cycles read = end_of(ends - 1) + Dma::kLatency;
    if (read > t) next = std::min(next, read);
  }
  return next;
}

// Sets the line to its level now and schedules itself for the next change of EOC, so while EOCIE
// is on each event plans the one after it. It has to be called again after any change of flags,
// enables or run.
void Adc::update_irq() {
  const std::uint32_t cr1 = regs_.word<Cr1>();
  if (!(cr1 & (Cr1::kEocie.mask() | Cr1::kAwdie.mask() | Cr1::kJeocie.mask()))) {
    irq_.set(false);
    if (irq_event_.pending()) scheduler_.cancel(irq_event_);
    return;
  }
  const Cycles now = scheduler_.now();
  const std::uint32_t sr = sr_value();
  irq_.set((Cr1::kEocie.on(cr1) && Sr::kEoc.on(sr)) || (Cr1::kAwdie.on(cr1) && Sr::kAwd.on(sr)) ||
           (Cr1::kJeocie.on(cr1) && Sr::kJeoc.on(sr)));
  // EOC is the one flag here that moves with time alone; the other two come from the stored SR
  // word and need no event.
  const Cycles next = Cr1::kEocie.on(cr1) ? next_eoc_change(now) : kNever;
  if (next != kNever) {
    scheduler_.schedule(irq_event_, next);
  } else if (irq_event_.pending()) {
    scheduler_.cancel(irq_event_);
  }
}

// ---------------------------------------------------------------------------
// State changes

void Adc::split() {
  const Cycles now = scheduler_.now();
  // The view must be complete before a field is overwritten, because view reads the latched values
  // and the split counts itself.
  const View v = view(now);
  state_.eoc_latched = v.eoc;
  state_.strt_latched = v.strt;
  state_.dr_latched = v.dr;
  state_.split_at = now;
  state_.ends_split = ends_by(now);
  state_.starts_split = starts_by(now);
}

// Settles everything up to now under the old settings. It must run before a register, the run or
// the DMA connection changes, since counts and results are derived from those, and after_change
// must follow because the DMA event is cancelled here.
void Adc::before_change() {
  const Cycles now = scheduler_.now();
  // A decision that is due has to be taken before anything changes.
  if (dma_event_.pending() && dma_event_.when() <= now) {
    scheduler_.cancel(dma_event_);
    on_dma_event();
  }
  sync_elided(now);
  // Left-out copies whose request is raised but whose transfer is still to
  // come become real requests.
  if (dma_ != nullptr && state_.dma_elide_end > state_.dma_next) {
    // Conversions from dma_next up to dma_elide_end are the copies being left out. sync_elided has
    // credited those already transferred; the ones that ended less than the DMA latency ago are
    // requested with their true end times.
    const std::uint64_t ended = std::min(ends_by(now), state_.dma_elide_end);
    for (; state_.dma_next < ended; ++state_.dma_next)
      dma_->request(dma_channel_, end_of(state_.dma_next));
  }
  // The promise to leave out later copies is withdrawn, as the change may give them another value.
  state_.dma_elide_end = state_.dma_next;
  scheduler_.cancel(dma_event_);
  split();
  state_.restarted = false;
}

// Plans the DMA and interrupt events from the new state. A restarted run numbers its conversions
// from 0 again, so dma_next does too; otherwise it skips conversions that ended while requests
// were off, which are not made up for later.
void Adc::after_change() {
  const Cycles now = scheduler_.now();
  state_.dma_clears = requests_on();
  if (state_.restarted) {
    state_.dma_next = 0;
  } else {
    state_.dma_next = std::max(state_.dma_next, ends_by(now));
  }
  state_.dma_elide_end = state_.dma_next;
  if (requests_on() && state_.dma_next < run().limit) {
    const Cycles e = end_of(state_.dma_next);
    if (e <= run().halt) scheduler_.schedule(dma_event_, e);
  }
  state_.restarted = false;
  update_irq();
}

// Replaces the run with one built from the registers as they are now, with durations fixed at the
// present clock rates. Call it between before_change and after_change: the old results must be
// latched already, and the restarted flag set here tells after_change to number the DMA copies
// afresh.
void Adc::start_run(Cycles t0) {
  state_.completed_before += ends_by(scheduler_.now());
  run() = Run{};
  run().active = true;
  run().t0 = t0;
  const bool scan = regs_.word<Cr1>() & Cr1::kScan.mask();
  // Without SCAN only the first rank is converted, whatever length SQR1 holds.
  const unsigned length = scan ? Sqr1::kL.get(regs_.word<Sqr1>()) + 1 : 1;
  Cycles offset = 0;
  for (unsigned rank = 0; rank < length; ++rank) {
    // SQ1..SQ6 in SQR3, SQ7..SQ12 in SQR2, SQ13..SQ16 in SQR1.
    const std::uint32_t reg = regs_[kSqr1 + 2 - rank / 6];
    int channel = static_cast<int>(adc::rank_field(static_cast<int>(rank)).get(reg));
    if (channel >= AnalogInput::kChannels) {
      diagnostics_.guest_error(name(), "regular rank " + std::to_string(rank + 1) +
                                           " selects channel " + std::to_string(channel) +
                                           ", which does not exist (converts 0)");
    }
    // A channel that does not exist still takes time, that of the last existing channel, so the
    // sequence has a usable duration.
    const int smp_channel = std::min(channel, AnalogInput::kChannels - 1);
    const std::uint32_t smpr = regs_[kSmpr1 + (smp_channel >= 10 ? 0 : 1)];
    const unsigned halves = kSampleHalves[adc::sample_time_field(smp_channel).get(smpr)];
    Rank r;
    r.channel = channel;
    r.duration = adc_cycles((halves + kConversionHalves) / 2);
    // The input is sampled when the sample time ends. Halves are converted as if whole cycles and
    // then halved, which keeps the half cycle: 3 halves at 6 core cycles per ADC cycle give 18 / 2
    // = 9.
    r.sample = adc_cycles(halves) / 2;
    run().ranks[rank] = r;
    run().prefix[rank] = offset;
    offset += r.duration;
  }
  run().length = length;
  run().period = offset;
  run().limit = (regs_.word<Cr2>() & Cr2::kCont.mask()) ? kForever : length;
  // With conversions held stuck, the run starts but stands still at t0.
  run().halt = state_.outside.eoc_stuck ? t0 : kNever;
  // Everything of this run is new against the state latched at the split.
  state_.ends_split = state_.starts_split = 0;
  state_.restarted = true;
  const ClockFrequencies f = clocks_.frequencies();
  if (f.adcclk > 14'000'000) {
    diagnostics_.guest_error(
        name(), "ADC clock " + std::to_string(f.adcclk) + " Hz is above the 14 MHz maximum");
  }
}

void Adc::stop_run() {
  state_.completed_before += ends_by(scheduler_.now());
  run() = Run{};
  state_.ends_split = state_.starts_split = 0;
  state_.restarted = true;
}

// Starts a run unless the converter is off or one is under way; a run halted by the stuck setting
// counts as under way. Starting during calibration is reported but still goes ahead.
void Adc::trigger(bool software) {
  const Cycles now = scheduler_.now();
  if (!state_.powered) return;
  if (running(now)) return;  // a run is under way: the trigger is ignored
  if (state_.rstcal || state_.cal)
    diagnostics_.guest_error(name(), "conversion started during calibration");
  // A start during stabilization is put off until the converter is ready. SWSTART reads as 1 for
  // just that wait; if the converter is ready already, it is not seen set.
  const Cycles t0 = std::max(now, state_.ready_at);
  if (software) state_.swstart_until = t0;
  start_run(t0);
}

void Adc::power_up() {
  const Cycles now = scheduler_.now();
  state_.powered = true;
  state_.on_at = now;
  state_.ready_at = now + scheduler_.cycles_for_ns(kStabilizationNs);
  // Calibrations requested while the power was off begin here. They use on_at, so it has to be set
  // first.
  if (state_.rstcal) start_calibration(true);
  if (state_.cal) start_calibration(false);
}

// Drops the run and both calibrations. Flags and data latched by the caller's before_change stay
// readable.
void Adc::power_down() {
  state_.powered = false;
  stop_run();
  state_.rstcal = state_.cal = false;
  scheduler_.cancel(rstcal_event_);
  scheduler_.cancel(cal_event_);
  state_.swstart_until = 0;
}

void Adc::start_calibration(bool reset_only) {
  (reset_only ? state_.rstcal : state_.cal) = true;
  if (!state_.powered) {
    diagnostics_.guest_error(name(), std::string(reset_only ? "reset calibration" : "calibration") +
                                         " requested while powered down (starts at power-up)");
    return;
  }
  // Calibration begins no sooner than two ADC cycles after power-up, even if requested at once.
  // The flag is already set, so software sees it from the request on.
  const Cycles start = std::max(scheduler_.now(), state_.on_at + adc_cycles(2));
  if (reset_only) {
    // Stuck calibration affects only CAL: its event is not scheduled, so the bit stays set, while
    // a reset calibration still finishes.
    scheduler_.schedule(rstcal_event_, start + adc_cycles(kResetCalibrationCycles));
  } else if (!state_.outside.cal_stuck) {
    scheduler_.schedule(cal_event_, start + adc_cycles(kCalibrationCycles));
  }
}

void Adc::finish_calibration(bool reset_only) {
  if (reset_only) {
    state_.rstcal = false;
  } else if (!state_.outside.cal_stuck) {
    state_.cal = false;
  }
}

void Adc::set_calibration_stuck(bool on) {
  if (on == state_.outside.cal_stuck) return;
  state_.outside.cal_stuck = on;
  if (on) {
    scheduler_.cancel(cal_event_);
  } else if (state_.cal && state_.powered) {
    // On release, a calibration still requested takes its full time again from now, with no credit
    // for time spent before.
    scheduler_.schedule(cal_event_, scheduler_.now() + adc_cycles(kCalibrationCycles));
  }
}

// Holds the current run at this moment or lets it go. The flag is updated before start_run, which
// reads it to decide whether the new run is halted too.
void Adc::set_conversion_stuck(bool on) {
  if (on == state_.outside.eoc_stuck) return;
  before_change();
  const Cycles now = scheduler_.now();
  state_.outside.eoc_stuck = on;
  if (on) {
    if (run().active) run().halt = std::min(run().halt, now);
  } else if (run().active && run().halt != kNever) {
    // An unfinished run starts over on release, because lifting the halt alone would make the
    // conversions of the stuck period appear all at once. A finished one is held by its limit, so
    // its halt can simply go.
    const bool unfinished = run().limit == kForever || ends_by(run().halt) < run().limit;
    if (unfinished) {
      start_run(std::max(now, state_.ready_at));
    } else {
      run().halt = kNever;
    }
  }
  after_change();
}

// ---------------------------------------------------------------------------
// DMA copies

bool Adc::requests_on() const {
  return run().active && state_.powered && (regs_.word<Cr2>() & Cr2::kDma.mask()) &&
         dma_ != nullptr && dma_->active(dma_channel_);
}

// Credits left-out copies whose transfer time has passed by t and moves dma_next on, so none is
// counted twice. With dma_next 10, dma_elide_end 50 and 30 conversions ended a latency ago, it
// adds 20 repeats and leaves dma_next at 30.
void Adc::sync_elided(Cycles t) {
  if (dma_ == nullptr || state_.dma_elide_end <= state_.dma_next) return;
  // Left-out copies whose transfer time has come.
  const std::uint64_t done = t >= Dma::kLatency ? ends_by(t - Dma::kLatency) : 0;
  const std::uint64_t upto = std::min(done, state_.dma_elide_end);
  if (upto > state_.dma_next) {
    dma_->add_repeats(dma_channel_, upto - state_.dma_next);
    state_.dma_next = upto;
  }
}

void Adc::dma_sync() {
  sync_elided(scheduler_.now());
}

// The channel's state decides whether conversions raise requests, so a change there is settled and
// planned again like a change here.
void Adc::dma_changed() {
  before_change();
  after_change();
}

std::uint64_t Adc::next_decision(std::uint64_t j) const {
  // The first conversion after j that may sample another value.
  const int channel = run().ranks[0].channel;
  if (channel >= AnalogInput::kChannels) return kForever;
  const Cycles change = input_.next_change(channel, sample_of(j));
  if (change == kNever) return kForever;
  const Cycles first_sample = run().t0 + run().ranks[0].sample;
  std::uint64_t m = j + 1;
  if (change > first_sample) {
    // Rounds up to the first conversion sampled at or after the change. With the first sample at
    // 9, period 84 and a change at 1000, (991 + 83) / 84 = 12, sampled at 1017, while number 11
    // was sampled at 933. Starting from j + 1 ensures progress.
    m = std::max(m, (change - first_sample + run().period - 1) / run().period);
  }
  return m;
}

// Decides at the end of conversion j whether it needs a real DMA request. The event is then set to
// the next conversion that needs a decision, which may be far ahead when the input is steady.
void Adc::on_dma_event() {
  const Cycles now = scheduler_.now();
  sync_elided(now);
  if (!requests_on()) return;
  const std::uint64_t j = state_.dma_elide_end;
  if (j >= run().limit || end_of(j) > now) return;
  const std::uint32_t value = dr_of(j);
  // The channel's last transfer read this DR and got the same value: every
  // copy until the input may change writes it again.
  const bool same = run().length == 1 && dma_->repeats(dma_channel_) &&
                    dma_->last_transfer(dma_channel_) == state_.last_dr_read_at &&
                    state_.last_dr_read_value == value;
  std::uint64_t next;
  if (same) {
    // Conversions j to next - 1 are left out, but dma_next stays behind so that sync_elided can
    // credit them as their transfer times pass.
    next = std::min(next_decision(j), run().limit);
    state_.dma_elide_end = next;
  } else {
    // A real request leads to a read of DR by the channel, and read_dr records its time and value
    // for comparison at the next decision.
    dma_->request(dma_channel_);
    state_.dma_next = state_.dma_elide_end = next = j + 1;
  }
  if (next < run().limit) {
    const Cycles e = end_of(next);
    if (e <= run().halt) scheduler_.schedule(dma_event_, e);
  }
}

// ---------------------------------------------------------------------------
// Registers

std::uint32_t Adc::cr2_visible() const {
  // The calibration and start bits are kept outside the stored word, so they are merged in from
  // the state. write_cr2 compares against this same view, so writing back what was read counts as
  // no change.
  const Cycles now = scheduler_.now();
  return regs_.word<Cr2>() | (state_.rstcal ? Cr2::kRstcal.mask() : 0) |
         (state_.cal ? Cr2::kCal.mask() : 0) |
         (now < state_.swstart_until ? Cr2::kSwstart.mask() : 0);
}

std::uint32_t Adc::sr_value() const {
  const View v = view(scheduler_.now());
  return regs_.word<Sr>() | Sr::kEoc.place(v.eoc ? 1 : 0) | Sr::kStrt.place(v.strt ? 1 : 0);
}

std::uint32_t Adc::sr(const Register& /*sr*/) {
  return sr_value();
}

std::uint32_t Adc::cr2(const Register& /*cr2*/) {
  return cr2_visible();
}

std::uint32_t Adc::dr(const Register& /*dr*/) {
  return view(scheduler_.now()).dr;
}

void Adc::read_sr(const Register& /*sr*/) {
  // Someone may be polling: let time stop where SR next changes.
  const Cycles next = next_sr_change(scheduler_.now());
  if (next != kNever) {
    scheduler_.schedule(poll_event_, next);
  } else {
    scheduler_.cancel(poll_event_);
  }
}

void Adc::read_dr(const Register& /*dr*/) {
  // Reading DR clears EOC, whoever reads (the DMA's copy included). The
  // split latches DR as the read returned it.
  split();
  // This has to follow the split, which would otherwise latch EOC again from a sequence that has
  // ended.
  state_.eoc_latched = false;
  state_.last_dr_read_at = scheduler_.now();
  state_.last_dr_read_value = state_.dr_latched;
  update_irq();
}

void Adc::write_sr(const Register& /*sr*/, std::uint32_t value) {
  // rc_w0: a 0 clears the flag, a 1 leaves it.
  split();
  if (!(value & Sr::kEoc.mask())) state_.eoc_latched = false;
  if (!(value & Sr::kStrt.mask())) state_.strt_latched = false;
  // Only these three bits can be cleared by a 0, and writing a 1 cannot set one. EOC and STRT are
  // not in this word; they are handled through their latches above.
  regs_.word<Sr>() &= value | ~(Sr::kAwd.mask() | Sr::kJeoc.mask() | Sr::kJstrt.mask());
  update_irq();
}

void Adc::write_cr1(const Register& /*cr1*/, std::uint32_t value) {
  const Cycles now = scheduler_.now();
  // The comparison needs the old word, so it comes before the store. Changing SCAN changes the
  // length of the sequence, so a run under way starts over.
  const bool scan_changed = (value ^ regs_.word<Cr1>()) & Cr1::kScan.mask();
  before_change();
  regs_.word<Cr1>() = value;
  if (scan_changed && running(now)) start_run(std::max(now, state_.ready_at));
  after_change();
  report_unmodelled();
}

// A new sequence or sample time while conversions run starts them over.
void Adc::write_sequence(const Register& r, std::uint32_t value) {
  const Cycles now = scheduler_.now();
  std::uint32_t& word = regs_.of(r);
  const bool change = value != word;
  before_change();
  word = value;
  if (change && running(now)) start_run(std::max(now, state_.ready_at));
  after_change();
}

// Handles the bits in a fixed order: power, continuous mode, calibration, then SWSTART. One write
// can thus switch the converter on and start it, the run waiting until it is stable. The old
// values are taken first because the store replaces them.
void Adc::write_cr2(const Register& /*cr2*/, std::uint32_t next) {
  const Cycles now = scheduler_.now();
  const std::uint32_t before = cr2_visible();
  const bool was_on = regs_.word<Cr2>() & Cr2::kAdon.mask();
  const bool cont_changed = (next ^ regs_.word<Cr2>()) & Cr2::kCont.mask();
  before_change();
  regs_.word<Cr2>() = next & ~Cr2::kTriggers;
  if (was_on && !(next & Cr2::kAdon.mask())) {
    power_down();
  } else if (!was_on && (next & Cr2::kAdon.mask())) {
    // A write that also changes another bit does not start a conversion, so setting DMA on a
    // powered converter leaves it idle.
    power_up();  // the first ADON only wakes the converter
  } else if (was_on && ((next ^ before) & ~Cr2::kAdon.mask()) == 0) {
    trigger(false);  // ADON written again, nothing else changed: a start
  }
  if (cont_changed && running(now)) {
    if (regs_.word<Cr2>() & Cr2::kCont.mask()) {
      run().limit = kForever;
    } else {
      // The sequence under way is the last one.
      const std::uint64_t n = run().length;
      const std::uint64_t started = std::max<std::uint64_t>(starts_by(now), 1);
      // Rounds the conversions started up to whole sequences: with n = 3 and 7 started the limit
      // is 9. A run still waiting for its start counts as 1 started and so gets one full sequence.
      run().limit = (started + n - 1) / n * n;
    }
  }
  if ((next & Cr2::kRstcal.mask()) && !state_.rstcal) start_calibration(true);
  if ((next & Cr2::kCal.mask()) && !state_.cal) start_calibration(false);
  if (next & Cr2::kJswstart.mask()) diagnostics_.unmodelled(name(), "injected conversions");
  if (next & Cr2::kSwstart.mask()) {
    // SWSTART takes effect only with EXTTRIG set and all EXTSEL bits set; otherwise it is reported
    // and ignored.
    if ((next & Cr2::kExttrig.mask()) && (next & Cr2::kExtsel.mask()) == Cr2::kExtsel.mask()) {
      trigger(true);
    } else {
      diagnostics_.guest_error(name(), "SWSTART without EXTTRIG and EXTSEL = SWSTART (ignored)");
    }
  }
  after_change();
  report_unmodelled();
}

// Reads the stored registers, so callers run it after the new value is in place. It reports
// settings without effect on the conversions here and changes no state of the converter.
void Adc::report_unmodelled() {
  if (regs_.word<Cr1>() & (Cr1::kJawden.mask() | Cr1::kAwden.mask())) {
    diagnostics_.unmodelled(name(), "analog watchdog");
  }
  if (regs_.word<Cr1>() & (Cr1::kDiscen.mask() | Cr1::kJdiscen.mask())) {
    diagnostics_.unmodelled(name(), "discontinuous mode");
  }
  if (Cr1::kJauto.on(regs_.word<Cr1>()))
    diagnostics_.unmodelled(name(), "automatic injected conversion");
  if (Cr1::kDualmod.on(regs_.word<Cr1>())) diagnostics_.unmodelled(name(), "dual mode");
  if ((regs_.word<Cr2>() & Cr2::kExttrig.mask()) &&
      (regs_.word<Cr2>() & Cr2::kExtsel.mask()) != Cr2::kExtsel.mask()) {
    diagnostics_.unmodelled(name(), "external triggers other than SWSTART");
  }
  if (regs_.word<Cr2>() & Cr2::kJexttrig.mask())
    diagnostics_.unmodelled(name(), "injected conversions");
}

}  // namespace board
