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
constexpr unsigned kConversionHalves = 25;  // 12.5 cycles of successive approximation

}  // namespace

Peripheral::RegisterBlock Adc::register_block() const {
  return {0, kRegisters.registers()};
}

Adc::Adc(Scheduler& scheduler, const ClockTree& clocks, Diagnostics& diagnostics,
         AnalogInput& input)
    : scheduler_(scheduler),
      clocks_(clocks),
      diagnostics_(diagnostics),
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
  input_.set_listener([this] {
    before_change();
    after_change();
  });
  reset();
}

void Adc::reset() {
  for (Event* e : {&rstcal_event_, &cal_event_, &poll_event_, &dma_event_, &irq_event_})
    scheduler_.cancel(*e);
  regs_.reset();
  powered_ = false;
  on_at_ = ready_at_ = 0;
  rstcal_ = cal_ = false;
  swstart_until_ = 0;
  run_ = Run{};
  restarted_ = false;
  completed_before_ = 0;
  split_at_ = scheduler_.now();
  ends_split_ = starts_split_ = 0;
  eoc_latched_ = strt_latched_ = false;
  dr_latched_ = 0;
  dma_clears_ = false;
  last_dr_read_at_ = kNever;
  last_dr_read_value_ = 0;
  dma_next_ = dma_elide_end_ = 0;
  irq_.set(false);
}

void Adc::connect_irq(IrqLine line) {
  irq_ = line;
  update_irq();
}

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
  const unsigned __int128 num = static_cast<unsigned __int128>(n) * f.hclk;
  const std::uint64_t den = std::max<std::uint32_t>(f.adcclk, 1);
  return static_cast<Cycles>((num + den - 1) / den);
}

Cycles Adc::conversion_cycles(int channel) const {
  const std::uint32_t reg = regs_[kSmpr1 + (channel >= 10 ? 0 : 1)];
  const unsigned smp = adc::sample_time_field(channel).get(reg);
  return adc_cycles((kSampleHalves[smp] + kConversionHalves) / 2);
}

std::uint64_t Adc::ends_by(Cycles t) const {
  if (!run_.active) return 0;
  t = std::min(t, run_.halt);
  if (t < run_.t0) return 0;
  const Cycles since = t - run_.t0;
  const std::uint64_t n = run_.ranks.size();
  const Cycles rem = since % run_.period;
  std::uint64_t count = since / run_.period * n;
  for (std::size_t r = 0; r < n && run_.prefix[r] + run_.ranks[r].duration <= rem; ++r) ++count;
  return std::min(count, run_.limit);
}

std::uint64_t Adc::starts_by(Cycles t) const {
  if (!run_.active) return 0;
  t = std::min(t, run_.halt);
  if (t < run_.t0) return 0;
  const Cycles since = t - run_.t0;
  const std::uint64_t n = run_.ranks.size();
  const Cycles rem = since % run_.period;
  std::uint64_t count = since / run_.period * n;
  for (std::size_t r = 0; r < n && run_.prefix[r] <= rem; ++r) ++count;
  return std::min(count, run_.limit);
}

Cycles Adc::start_of(std::uint64_t g) const {
  const std::uint64_t n = run_.ranks.size();
  return run_.t0 + g / n * run_.period + run_.prefix[g % n];
}

Cycles Adc::end_of(std::uint64_t g) const {
  return start_of(g) + run_.ranks[g % run_.ranks.size()].duration;
}

Cycles Adc::sample_of(std::uint64_t g) const {
  return start_of(g) + run_.ranks[g % run_.ranks.size()].sample;
}

std::uint32_t Adc::dr_of(std::uint64_t g) const {
  const int channel = run_.ranks[g % run_.ranks.size()].channel;
  const std::uint32_t code =
      channel < AnalogInput::kChannels ? input_.code(channel, sample_of(g)) : 0;
  return (regs_.word<Cr2>() & Cr2::kAlign.mask()) ? code << 4 : code;
}

bool Adc::running(Cycles t) const {
  // A halted run never finishes: its conversion under way never ends.
  return run_.active && (run_.limit == kForever || ends_by(t) < run_.limit);
}

std::uint64_t Adc::completed() const {
  return completed_before_ + ends_by(scheduler_.now());
}

Adc::View Adc::view(Cycles t) const {
  View v{eoc_latched_, strt_latched_, dr_latched_};
  const std::uint64_t ends = ends_by(t);
  if (ends > ends_split_) v.dr = dr_of(ends - 1);
  if (starts_by(t) > starts_split_) v.strt = true;
  const std::uint64_t n = run_.active ? run_.ranks.size() : 1;
  const std::uint64_t groups = ends / n;
  if (groups > ends_split_ / n) {
    // A sequence ended since the split: EOC until the DMA reads its result.
    const Cycles e = end_of(groups * n - 1);
    v.eoc = !(dma_clears_ && t >= e + Dma::kLatency);
  } else if (v.eoc && dma_clears_ && ends > 0) {
    // The first DMA read after the split clears the flag as well.
    const std::uint64_t g0 = split_at_ >= Dma::kLatency ? ends_by(split_at_ - Dma::kLatency) : 0;
    if (g0 < ends && end_of(g0) + Dma::kLatency <= t) v.eoc = false;
  }
  return v;
}

Cycles Adc::next_sr_change(Cycles t) const {
  if (!run_.active) return kNever;
  Cycles next = kNever;
  const std::uint64_t ends = ends_by(t);
  if (ends < run_.limit) {
    const Cycles e = end_of(ends);
    if (e <= run_.halt) next = e;
  }
  const std::uint64_t starts = starts_by(t);
  if (starts < run_.limit) {
    const Cycles s = start_of(starts);
    if (s <= run_.halt) next = std::min(next, s);
  }
  if (dma_clears_ && ends > 0) {
    const Cycles read = end_of(ends - 1) + Dma::kLatency;
    if (read > t) next = std::min(next, read);
  }
  return next;
}

Cycles Adc::next_eoc_change(Cycles t) const {
  if (!run_.active) return kNever;
  Cycles next = kNever;
  const std::uint64_t n = run_.ranks.size();
  const std::uint64_t ends = ends_by(t);
  // EOC rises at the end of the sequence under way: its last conversion.
  const std::uint64_t last = (ends + n) / n * n - 1;
  if (last < run_.limit) {
    const Cycles e = end_of(last);
    if (e <= run_.halt) next = e;
  }
  if (dma_clears_ && ends > 0) {
    const Cycles read = end_of(ends - 1) + Dma::kLatency;
    if (read > t) next = std::min(next, read);
  }
  return next;
}

void Adc::update_irq() {
  const std::uint32_t cr1 = regs_.word<Cr1>();
  if (!(cr1 & (Cr1::kEocie.mask() | Cr1::kAwdie.mask() | Cr1::kJeocie.mask()))) {
    irq_.set(false);
    if (irq_event_.pending()) scheduler_.cancel(irq_event_);
    return;
  }
  const Cycles now = scheduler_.now();
  const std::uint32_t sr = peek(Sr::kRegister.offset);
  irq_.set((Cr1::kEocie.on(cr1) && Sr::kEoc.on(sr)) || (Cr1::kAwdie.on(cr1) && Sr::kAwd.on(sr)) ||
           (Cr1::kJeocie.on(cr1) && Sr::kJeoc.on(sr)));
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
  const View v = view(now);
  eoc_latched_ = v.eoc;
  strt_latched_ = v.strt;
  dr_latched_ = v.dr;
  split_at_ = now;
  ends_split_ = ends_by(now);
  starts_split_ = starts_by(now);
}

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
  if (dma_ != nullptr && dma_elide_end_ > dma_next_) {
    const std::uint64_t ended = std::min(ends_by(now), dma_elide_end_);
    for (; dma_next_ < ended; ++dma_next_) dma_->request(dma_channel_, end_of(dma_next_));
  }
  dma_elide_end_ = dma_next_;
  scheduler_.cancel(dma_event_);
  split();
  restarted_ = false;
}

void Adc::after_change() {
  const Cycles now = scheduler_.now();
  dma_clears_ = requests_on();
  if (restarted_) {
    dma_next_ = 0;
  } else {
    dma_next_ = std::max(dma_next_, ends_by(now));
  }
  dma_elide_end_ = dma_next_;
  if (requests_on() && dma_next_ < run_.limit) {
    const Cycles e = end_of(dma_next_);
    if (e <= run_.halt) scheduler_.schedule(dma_event_, e);
  }
  restarted_ = false;
  update_irq();
}

void Adc::start_run(Cycles t0) {
  completed_before_ += ends_by(scheduler_.now());
  run_ = Run{};
  run_.active = true;
  run_.t0 = t0;
  const bool scan = regs_.word<Cr1>() & Cr1::kScan.mask();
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
    const int smp_channel = std::min(channel, AnalogInput::kChannels - 1);
    const std::uint32_t smpr = regs_[kSmpr1 + (smp_channel >= 10 ? 0 : 1)];
    const unsigned halves = kSampleHalves[adc::sample_time_field(smp_channel).get(smpr)];
    Rank r;
    r.channel = channel;
    r.duration = adc_cycles((halves + kConversionHalves) / 2);
    r.sample = adc_cycles(halves) / 2;
    run_.ranks.push_back(r);
    run_.prefix.push_back(offset);
    offset += r.duration;
  }
  run_.period = offset;
  run_.limit = (regs_.word<Cr2>() & Cr2::kCont.mask()) ? kForever : length;
  run_.halt = eoc_stuck_ ? t0 : kNever;
  // Everything of this run is new against the state latched at the split.
  ends_split_ = starts_split_ = 0;
  restarted_ = true;
  const ClockFrequencies f = clocks_.frequencies();
  if (f.adcclk > 14'000'000) {
    diagnostics_.guest_error(
        name(), "ADC clock " + std::to_string(f.adcclk) + " Hz is above the 14 MHz maximum");
  }
}

void Adc::stop_run() {
  completed_before_ += ends_by(scheduler_.now());
  run_ = Run{};
  ends_split_ = starts_split_ = 0;
  restarted_ = true;
}

void Adc::trigger(bool software) {
  const Cycles now = scheduler_.now();
  if (!powered_) return;
  if (running(now)) return;  // a run is under way: the trigger is ignored
  if (rstcal_ || cal_) diagnostics_.guest_error(name(), "conversion started during calibration");
  const Cycles t0 = std::max(now, ready_at_);
  if (software) swstart_until_ = t0;
  start_run(t0);
}

void Adc::power_up() {
  const Cycles now = scheduler_.now();
  powered_ = true;
  on_at_ = now;
  ready_at_ = now + scheduler_.cycles_for_ns(kStabilizationNs);
  if (rstcal_) start_calibration(true);
  if (cal_) start_calibration(false);
}

void Adc::power_down() {
  powered_ = false;
  stop_run();
  rstcal_ = cal_ = false;
  scheduler_.cancel(rstcal_event_);
  scheduler_.cancel(cal_event_);
  swstart_until_ = 0;
}

void Adc::start_calibration(bool reset_only) {
  (reset_only ? rstcal_ : cal_) = true;
  if (!powered_) {
    diagnostics_.guest_error(name(), std::string(reset_only ? "reset calibration" : "calibration") +
                                         " requested while powered down (starts at power-up)");
    return;
  }
  const Cycles start = std::max(scheduler_.now(), on_at_ + adc_cycles(2));
  if (reset_only) {
    scheduler_.schedule(rstcal_event_, start + adc_cycles(kResetCalibrationCycles));
  } else if (!cal_stuck_) {
    scheduler_.schedule(cal_event_, start + adc_cycles(kCalibrationCycles));
  }
}

void Adc::finish_calibration(bool reset_only) {
  if (reset_only) {
    rstcal_ = false;
  } else if (!cal_stuck_) {
    cal_ = false;
  }
}

void Adc::set_calibration_stuck(bool on) {
  if (on == cal_stuck_) return;
  cal_stuck_ = on;
  if (on) {
    scheduler_.cancel(cal_event_);
  } else if (cal_ && powered_) {
    scheduler_.schedule(cal_event_, scheduler_.now() + adc_cycles(kCalibrationCycles));
  }
}

void Adc::set_conversion_stuck(bool on) {
  if (on == eoc_stuck_) return;
  before_change();
  const Cycles now = scheduler_.now();
  eoc_stuck_ = on;
  if (on) {
    if (run_.active) run_.halt = std::min(run_.halt, now);
  } else if (run_.active && run_.halt != kNever) {
    const bool unfinished = run_.limit == kForever || ends_by(run_.halt) < run_.limit;
    if (unfinished) {
      start_run(std::max(now, ready_at_));
    } else {
      run_.halt = kNever;
    }
  }
  after_change();
}

// ---------------------------------------------------------------------------
// DMA copies

bool Adc::requests_on() const {
  return run_.active && powered_ && (regs_.word<Cr2>() & Cr2::kDma.mask()) && dma_ != nullptr &&
         dma_->active(dma_channel_);
}

void Adc::sync_elided(Cycles t) {
  if (dma_ == nullptr || dma_elide_end_ <= dma_next_) return;
  // Left-out copies whose transfer time has come.
  const std::uint64_t done = t >= Dma::kLatency ? ends_by(t - Dma::kLatency) : 0;
  const std::uint64_t upto = std::min(done, dma_elide_end_);
  if (upto > dma_next_) {
    dma_->add_repeats(dma_channel_, upto - dma_next_);
    dma_next_ = upto;
  }
}

void Adc::dma_sync() {
  sync_elided(scheduler_.now());
}

void Adc::dma_changed() {
  before_change();
  after_change();
}

std::uint64_t Adc::next_decision(std::uint64_t j) const {
  // The first conversion after j that may sample another value.
  const int channel = run_.ranks[0].channel;
  if (channel >= AnalogInput::kChannels) return kForever;
  const Cycles change = input_.next_change(channel, sample_of(j));
  if (change == kNever) return kForever;
  const Cycles first_sample = run_.t0 + run_.ranks[0].sample;
  std::uint64_t m = j + 1;
  if (change > first_sample) {
    m = std::max(m, (change - first_sample + run_.period - 1) / run_.period);
  }
  return m;
}

void Adc::on_dma_event() {
  const Cycles now = scheduler_.now();
  sync_elided(now);
  if (!requests_on()) return;
  const std::uint64_t j = dma_elide_end_;
  if (j >= run_.limit || end_of(j) > now) return;
  const std::uint32_t value = dr_of(j);
  // The channel's last transfer read this DR and got the same value: every
  // copy until the input may change writes it again.
  const bool same = run_.ranks.size() == 1 && dma_->repeats(dma_channel_) &&
                    dma_->last_transfer(dma_channel_) == last_dr_read_at_ &&
                    last_dr_read_value_ == value;
  std::uint64_t next;
  if (same) {
    next = std::min(next_decision(j), run_.limit);
    dma_elide_end_ = next;
  } else {
    dma_->request(dma_channel_);
    dma_next_ = dma_elide_end_ = next = j + 1;
  }
  if (next < run_.limit) {
    const Cycles e = end_of(next);
    if (e <= run_.halt) scheduler_.schedule(dma_event_, e);
  }
}

// ---------------------------------------------------------------------------
// Decode

std::uint32_t Adc::cr2_visible() const {
  const Cycles now = scheduler_.now();
  return regs_.word<Cr2>() | (rstcal_ ? Cr2::kRstcal.mask() : 0) | (cal_ ? Cr2::kCal.mask() : 0) |
         (now < swstart_until_ ? Cr2::kSwstart.mask() : 0);
}

// SR's EOC and STRT and DR come from the timeline, CR2's RSTCAL, CAL and
// SWSTART from the calibration and the trigger; the rest is kept as it reads.
std::uint32_t Adc::peek(std::uint32_t offset) {
  switch (offset) {
    case Sr::kRegister.offset: {
      const View v = view(scheduler_.now());
      return regs_.word<Sr>() | Sr::kEoc.place(v.eoc ? 1 : 0) | Sr::kStrt.place(v.strt ? 1 : 0);
    }
    case Cr2::kRegister.offset:
      return cr2_visible();
    case Dr::kRegister.offset:
      return view(scheduler_.now()).dr;
    default:
      return regs_.stored(offset);
  }
}

std::uint32_t Adc::read(std::uint32_t offset, unsigned size) {
  const Register* r = decode_access(kRegisters, diagnostics_, name(), offset, size, false);
  return r == nullptr ? 0 : read_lanes(read_register(r->offset), offset, size);
}

std::uint32_t Adc::read_register(std::uint32_t reg) {
  const std::uint32_t v = peek(reg);
  if (reg == Sr::kRegister.offset) {
    // Someone may be polling: let time stop where SR next changes.
    const Cycles next = next_sr_change(scheduler_.now());
    if (next != kNever) {
      scheduler_.schedule(poll_event_, next);
    } else {
      scheduler_.cancel(poll_event_);
    }
  } else if (reg == Dr::kRegister.offset) {
    // Reading DR clears EOC, whoever reads (the DMA's copy included).
    split();
    eoc_latched_ = false;
    last_dr_read_at_ = scheduler_.now();
    last_dr_read_value_ = v;
    update_irq();
  }
  return v;
}

void Adc::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const Register* r = decode_write(kRegisters, diagnostics_, name(), offset, size, value,
                                   [this](std::uint32_t o) { return peek(o); });
  if (r == nullptr) return;
  if (size != 4) value = merge_write(*r, peek(r->offset), offset, size, value);
  write_register(*r, value);
}

void Adc::write_register(const Register& r, std::uint32_t value) {
  const Cycles now = scheduler_.now();
  // A new sequence or sample time while conversions run starts them over.
  auto restart_if_changed = [&](std::uint32_t& field, std::uint32_t next) {
    const bool change = next != field;
    before_change();
    field = next;
    if (change && running(now)) start_run(std::max(now, ready_at_));
    after_change();
  };
  switch (r.offset) {
    case Sr::kRegister.offset:
      // rc_w0: a 0 clears the flag, a 1 leaves it.
      split();
      if (!(value & Sr::kEoc.mask())) eoc_latched_ = false;
      if (!(value & Sr::kStrt.mask())) strt_latched_ = false;
      regs_.word<Sr>() &= value | ~(Sr::kAwd.mask() | Sr::kJeoc.mask() | Sr::kJstrt.mask());
      update_irq();
      break;
    case Cr1::kRegister.offset: {
      const std::uint32_t next = value & defined_bits(Cr1::kRegister);
      const bool scan_changed = (next ^ regs_.word<Cr1>()) & Cr1::kScan.mask();
      before_change();
      regs_.word<Cr1>() = next;
      if (scan_changed && running(now)) start_run(std::max(now, ready_at_));
      after_change();
      report_unmodelled();
      break;
    }
    case Cr2::kRegister.offset:
      write_cr2(value);
      break;
    case Smpr1::kRegister.offset:
    case Smpr2::kRegister.offset:
    case Sqr1::kRegister.offset:
    case Sqr2::kRegister.offset:
    case Sqr3::kRegister.offset:
      restart_if_changed(regs_.of(r), value & writable_bits(r));
      break;
    default:
      // The thresholds, the injected sequence and offsets are kept as
      // written; JDR1..JDR4 and DR are read-only (reported by the decoding).
      regs_.of(r) = value & writable_bits(r);
      break;
  }
}

void Adc::write_cr2(std::uint32_t value) {
  const Cycles now = scheduler_.now();
  const std::uint32_t next = value & defined_bits(Cr2::kRegister);
  const std::uint32_t before = cr2_visible();
  const bool was_on = regs_.word<Cr2>() & Cr2::kAdon.mask();
  const bool cont_changed = (next ^ regs_.word<Cr2>()) & Cr2::kCont.mask();
  before_change();
  regs_.word<Cr2>() = next & ~Cr2::kTriggers;
  if (was_on && !(next & Cr2::kAdon.mask())) {
    power_down();
  } else if (!was_on && (next & Cr2::kAdon.mask())) {
    power_up();  // the first ADON only wakes the converter
  } else if (was_on && ((next ^ before) & ~Cr2::kAdon.mask()) == 0) {
    trigger(false);  // ADON written again, nothing else changed: a start
  }
  if (cont_changed && running(now)) {
    if (regs_.word<Cr2>() & Cr2::kCont.mask()) {
      run_.limit = kForever;
    } else {
      // The sequence under way is the last one.
      const std::uint64_t n = run_.ranks.size();
      const std::uint64_t started = std::max<std::uint64_t>(starts_by(now), 1);
      run_.limit = (started + n - 1) / n * n;
    }
  }
  if ((next & Cr2::kRstcal.mask()) && !rstcal_) start_calibration(true);
  if ((next & Cr2::kCal.mask()) && !cal_) start_calibration(false);
  if (next & Cr2::kJswstart.mask()) diagnostics_.unmodelled(name(), "injected conversions");
  if (next & Cr2::kSwstart.mask()) {
    if ((next & Cr2::kExttrig.mask()) && (next & Cr2::kExtsel.mask()) == Cr2::kExtsel.mask()) {
      trigger(true);
    } else {
      diagnostics_.guest_error(name(), "SWSTART without EXTTRIG and EXTSEL = SWSTART (ignored)");
    }
  }
  after_change();
  report_unmodelled();
}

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
