#include "board/voltmeter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

namespace board {

namespace {

constexpr std::array<std::string_view, 8> kFaultNames = {
    "panel-absent", "panel-nack-data", "panel-power-loss", "sda-low",
    "scl-low",      "adc-cal-stuck",   "adc-eoc-stuck",    "hse-dead"};

// The chip with every row's model built, attached and its lines connected,
// in the rows' order; the GPIO bank and the input first, which rows use.
WiringParts wire(Board& board) {
  WiringParts parts{board, board.own<Gpio>(board.scheduler(), board.diagnostics()),
                    board.own<AnalogInput>(board.scheduler())};
  for (const PeripheralRow& row : voltmeter_wiring()) {
    if (row.chips_own()) continue;  // the Board attached it
    parts.lines_made = 0;
    board.attach(row.build(parts, row), row.base, row.size, row.gate);
    if (parts.lines_made != row.lines().size()) {
      throw std::logic_error("wiring: " + std::string(row.name) + " connects " +
                             std::to_string(parts.lines_made) + " of its " +
                             std::to_string(row.lines().size()) + " interrupt lines");
    }
  }
  return parts;
}

}  // namespace

std::string_view to_string(Fault f) {
  return kFaultNames[static_cast<std::size_t>(f)];
}

bool parse_fault(std::string_view name, Fault& out) {
  for (Fault f : kAllFaults) {
    if (to_string(f) == name) {
      out = f;
      return true;
    }
  }
  return false;
}

// One switch of a scheduled fault: on or off at a time in picoseconds.
struct Voltmeter::FaultEdge {
  FaultEdge(Voltmeter& owner, Fault f, bool switch_on, std::uint64_t at_ps)
      : fault(f), on(switch_on), ps(at_ps), event([&owner, this] { owner.on_fault_edge(*this); }) {
    // The firmware does not wait for a fault to come or go: its waits
    // count polls and give up. So a poll is never jumped to a fault's
    // switch; the switch still happens at its time, and a poll running then
    // sees the change (a released line frees the bus at once).
    event.set_passive(true);
  }
  Fault fault;
  bool on;
  std::uint64_t ps;
  Event event;
};

// One drive by hand scheduled on a pin.
struct Voltmeter::PinEdge {
  PinEdge(Voltmeter& owner, char p, int n, Drive d, std::uint64_t at_ps)
      : port(p), pin(n), level(d), ps(at_ps), event([&owner, this] { owner.on_pin_edge(*this); }) {
    // As a fault's switch: a poll is never jumped to it (a loop that counts
    // its polls must run out in its own time), yet a poll running then sees
    // the new level at once.
    event.set_passive(true);
  }
  char port;
  int pin;
  Drive level;
  std::uint64_t ps;
  Event event;
};

Voltmeter::Voltmeter() : parts_(wire(board_)), panel_(board_.own<Ssd1306>(board_.diagnostics())) {
  parts_.bus2->attach(panel_);
  board_.keep_state(*parts_.bus1);
  board_.keep_state(*parts_.bus2);
  board_.keep_state(panel_);
  board_.keep_state(*this);
  board_.on_snapshot([this] {
    kept_for_snapshot_ = fault_edges_.size();
    pins_kept_for_snapshot_ = pin_edges_.size();
  });
  // The panel shares the board's supply: a power-on resets it too.
  board_.on_power_on([this] { panel_.reset(); });
  // Events count core cycles: a change of the core clock moves the time at
  // which a pending fault switch would fire, so work it out again.
  board_.rcc().on_clock_change([this] {
    for (auto& edge : fault_edges_) {
      if (edge->event.pending()) arm(*edge);
    }
    for (auto& edge : pin_edges_) {
      if (edge->event.pending()) arm(*edge);
    }
  });
}

Voltmeter::~Voltmeter() = default;

Peripheral* Voltmeter::model(std::string_view name) const {
  const PeripheralRow* row = wiring_row(name);
  return row == nullptr ? nullptr : board_.model(row->name);
}

void Voltmeter::set_fault(Fault f, bool on) {
  switch (f) {
    case Fault::kPanelAbsent:
      panel_.set_absent(on);
      break;
    case Fault::kPanelNackData:
      panel_.set_nack_data(on);
      break;
    case Fault::kPanelPowerLoss:
      panel_.set_powered(!on);
      break;
    case Fault::kSdaLow:
      parts_.bus2->hold_sda_low(on);
      break;
    case Fault::kSclLow:
      parts_.bus2->hold_scl_low(on);
      break;
    case Fault::kAdcCalStuck:
      parts_.adc1->set_calibration_stuck(on);
      break;
    case Fault::kAdcEocStuck:
      parts_.adc1->set_conversion_stuck(on);
      break;
    case Fault::kHseDead:
      board_.rcc().set_hse_dead(on);
      break;
  }
  if (fault_sink_) fault_sink_(f, on);
}

void Voltmeter::schedule_fault(Fault f, double start_s, double end_s) {
  if (!(start_s >= 0.0) || std::isinf(start_s) || !(end_s >= start_s)) {
    throw std::invalid_argument(
        "fault " + std::string(to_string(f)) +
        ": a window starts at or after 0 s and ends no earlier than it starts");
  }
  if (!picoseconds_from_seconds(start_s) ||
      (!std::isinf(end_s) && !picoseconds_from_seconds(end_s))) {
    throw std::invalid_argument("fault " + std::string(to_string(f)) +
                                ": a window beyond what the board's clock holds");
  }
  if (fault_edges_.size() >= let_go_at_) {
    // Switches that have fired are done with: what they hold goes, so that
    // windows coming and going for ever do not pile up.
    const auto done = std::remove_if(
        fault_edges_.begin() + static_cast<std::ptrdiff_t>(kept_for_snapshot_), fault_edges_.end(),
        [](const std::unique_ptr<FaultEdge>& e) { return !e->event.pending(); });
    fault_edges_.erase(done, fault_edges_.end());
    let_go_at_ = std::max<std::size_t>(64, 2 * fault_edges_.size());
  }
  const auto to_ps = [](double s) { return *picoseconds_from_seconds(s); };
  const std::uint64_t now_ps = board_.scheduler().picoseconds(board_.scheduler().now());
  // Switches are armed in the order they are listed, and of two due at the
  // same time the one armed first fires first: on before off.
  auto on = std::make_unique<FaultEdge>(*this, f, true, to_ps(start_s));
  if (on->ps <= now_ps) {
    apply(*on);  // before the next instruction: a fault from reset is there from the start
  } else {
    fault_edges_.push_back(std::move(on));
    arm(*fault_edges_.back());
  }
  if (!std::isinf(end_s)) {
    fault_edges_.push_back(std::make_unique<FaultEdge>(*this, f, false, to_ps(end_s)));
    arm(*fault_edges_.back());
  } else {
    ++to_the_end_;
  }
}

std::size_t Voltmeter::fault_windows() const {
  // A window with an end stands while its switch off waits.
  return to_the_end_ +
         static_cast<std::size_t>(std::count_if(
             fault_edges_.begin(), fault_edges_.end(),
             [](const std::unique_ptr<FaultEdge>& e) { return !e->on && e->event.pending(); }));
}

void Voltmeter::arm(FaultEdge& edge) {
  Scheduler& s = board_.scheduler();
  s.schedule(edge.event, s.first_cycle_at(edge.ps));
}

void Voltmeter::schedule_pin(char port, int pin, Drive level, double at_s) {
  const std::string name = "pin P" + std::string(1, port) + std::to_string(pin);
  (void)parts_.gpio.driven(port, pin);  // throws for a pin the board lacks
  if (!(at_s >= 0.0) || std::isinf(at_s)) {
    throw std::invalid_argument(name + ": a time at or after 0 s");
  }
  const std::optional<std::uint64_t> ps = picoseconds_from_seconds(at_s);
  if (!ps) throw std::invalid_argument(name + ": a time beyond what the board's clock holds");
  const Scheduler& s = board_.scheduler();
  if (*ps <= s.picoseconds(s.now())) {
    parts_.gpio.drive(port, pin, level);
    return;
  }
  if (pin_edges_.size() >= pins_let_go_at_) {
    // Those fired since the last snapshot are done with; a restore brings
    // back only what was to come at a snapshot.
    const auto done = std::remove_if(
        pin_edges_.begin() + static_cast<std::ptrdiff_t>(pins_kept_for_snapshot_), pin_edges_.end(),
        [](const std::unique_ptr<PinEdge>& e) { return !e->event.pending(); });
    pin_edges_.erase(done, pin_edges_.end());
    pins_let_go_at_ = std::max<std::size_t>(64, 2 * pin_edges_.size());
  }
  pin_edges_.push_back(std::make_unique<PinEdge>(*this, port, pin, level, *ps));
  arm(*pin_edges_.back());
}

std::size_t Voltmeter::pin_changes_to_come() const {
  return static_cast<std::size_t>(
      std::count_if(pin_edges_.begin(), pin_edges_.end(),
                    [](const std::unique_ptr<PinEdge>& e) { return e->event.pending(); }));
}

void Voltmeter::arm(PinEdge& edge) {
  Scheduler& s = board_.scheduler();
  s.schedule(edge.event, s.first_cycle_at(edge.ps));
}

void Voltmeter::on_pin_edge(PinEdge& edge) {
  Scheduler& s = board_.scheduler();
  if (s.picoseconds(s.now()) < edge.ps) {
    arm(edge);  // the clock changed under it; not due yet
    return;
  }
  parts_.gpio.drive(edge.port, edge.pin, edge.level);
}

void Voltmeter::on_fault_edge(FaultEdge& edge) {
  Scheduler& s = board_.scheduler();
  if (s.picoseconds(s.now()) < edge.ps) {
    arm(edge);  // the clock changed under it; not due yet
    return;
  }
  apply(edge);
}

void Voltmeter::apply(const FaultEdge& edge) {
  int& depth = state_.fault_depth[static_cast<std::size_t>(edge.fault)];
  const bool was_on = depth > 0;
  depth += edge.on ? 1 : -1;
  if ((depth > 0) != was_on) set_fault(edge.fault, depth > 0);
}

}  // namespace board
