#include "frontend/cli/session.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "frontend/cli/panel_reading.h"
#include "frontend/outputs/input_csv.h"
#include "frontend/outputs/render.h"

namespace cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kPassSeconds = 206.05;        // 2 + 2 + 2 + 200 s and the reading
constexpr std::uint64_t kTickNs = 20'000'000;  // wall-clock pace and live view: 50 per second
// A pass that has not ended in twice its length, or start-up that has not
// reached the loop's first wait by then, will not: the run stops there
// instead of running on for ever.
constexpr std::uint64_t kPassDeadlinePs = 2 * 206'100'000'000'000ULL;
constexpr std::uint64_t kStartupDeadlinePs = 10 * board::kPsPerSecond;
// The same guard in host terms, in the host work a stretch has cost: an
// instruction counts 1 and a register access 12 (it costs the host about as
// much). A pass of the firmware costs about 760,000 (32 million instructions
// and 2.7 million accesses, 64 million, with a conversion that never ends,
// the slowest fault), so one that has cost this much without ending is not
// the main loop, whatever virtual time it took. The budget is looked at
// between runs of at most kWorkSlice instructions, more than any pass of the
// firmware runs, so the firmware's runs are never cut for it.
constexpr std::uint64_t kMaxWorkPerPass = 400'000'000;
constexpr std::uint64_t kAccessWork = 12;
constexpr std::uint64_t kWorkSlice = 50'000'000;
// The main loop waits four times a pass, and a pass lasts 206 s. An image
// that calls DelayS more often, or ends passes far sooner, would stop the
// run at every call and write a screen each time without end.
constexpr int kPhasesPerPass = 4;
constexpr std::uint64_t kShortestPassPs = 103 * board::kPsPerSecond;
constexpr const char* kTrapHandlers[] = {"HardFault_Handler", "MemManage_Handler",
                                         "BusFault_Handler", "UsageFault_Handler",
                                         "Default_Handler"};
constexpr std::size_t kFontBytes = 92 * 6;  // F6x8: codes 0x20-0x7B
constexpr int kReadingPage = 3;
constexpr int kReadingCells = 16;  // "VOL: dd.dddddd V"

// The command line and the input file hold times within the clock's reach.
std::uint64_t seconds_to_ps(double s) {
  return board::picoseconds_from_seconds(s).value_or(0);
}

using board::seconds_text;

std::string number_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

double code_to_volts(int code) {
  return code * 3.3 * 115.0 / 15.0 / 4096.0;
}

std::uint16_t code_of(double volts) {
  return board::AnalogInput::volts_to_code(volts);
}

}  // namespace

Session::Session(const Options& options, board::Voltmeter& voltmeter)
    : options_(options), vm_(voltmeter), board_(voltmeter.board()) {}

Session::~Session() {
  vm_.display_bus().set_transaction_sink({});
  if (vcd_) vm_.gpio().set_pin_change_sink({});
}

std::uint64_t Session::now_ps() const {
  return board_.scheduler().picoseconds(board_.scheduler().now());
}

Stretch& Session::stretch() {
  return pass_started_ ? report_.passes.back() : report_.startup;
}

bool Session::prepare(std::string& error) {
  // The input.
  switch (options_.input) {
    case InputKind::kVolts:
      vm_.input().set_volts(options_.volts);
      volts_ = options_.volts;
      volts_given_ = true;
      break;
    case InputKind::kDefault:
    case InputKind::kRaw:
      vm_.input().set_code(options_.raw);
      volts_ = code_to_volts(options_.raw);
      break;
    case InputKind::kFile: {
      board::InputFile f = board::read_input_csv(options_.input_file);
      if (!f.ok()) {
        error = f.error;
        return false;
      }
      series_ = std::move(f.points);
      vm_.input().set_series(series_, board::InputUnit::kVolts);
      volts_ = series_.front().value;
      break;
    }
  }

  // The symbols the phases hang on.
  const board::ElfSymbol* delay = board_.symbol("DelayS");
  if (delay == nullptr) {
    error = options_.elf + ": no symbol DelayS: not a larkspur image, or stripped";
    return false;
  }
  delay_s_ = delay->address();
  board_.add_breakpoint(delay_s_);
  if (const board::ElfSymbol* main = board_.symbol("main")) {
    main_ = main->address();
    main_size_ = main->size;
  }
  if (const board::ElfSymbol* avg = board_.symbol("Get_Adc_Average")) {
    first_pass_ = avg->address();
    board_.add_breakpoint(first_pass_);
  } else {
    start_pass();  // no way to tell start-up apart
  }
  for (const char* name : kTrapHandlers) {
    if (const board::ElfSymbol* h = board_.symbol(name)) {
      traps_.emplace_back(h->address(), name);
      board_.add_breakpoint(h->address());
    }
  }
  if (const board::ElfSymbol* font = board_.symbol("F6x8");
      font != nullptr && font->size >= kFontBytes) {
    font_.resize(kFontBytes);
    if (!board_.read_memory(font->address(), font_.data(), font_.size())) font_.clear();
  }

  // Outputs.
  if (!options_.png_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(options_.png_dir, ec);
    if (ec || !std::filesystem::is_directory(options_.png_dir)) {
      error = options_.png_dir + ": cannot create the PNG directory" +
              (ec ? ": " + ec.message() : std::string());
      return false;
    }
  }
  if (!options_.vcd_file.empty()) {
    vcd_ = std::make_unique<board::VcdWriter>(options_.vcd_file);
    if (!vcd_->ok()) {
      error = vcd_->error();
      return false;
    }
  }
  if (!options_.log_file.empty()) {
    log_ = std::make_unique<board::TransactionLog>(options_.log_file);
    if (!log_->ok()) {
      error = log_->error();
      return false;
    }
  }
  vm_.display_bus().set_transaction_sink(
      [this](const board::I2cTransaction& t) { on_transaction(t); });
  if (vcd_) {
    vm_.gpio().set_pin_change_sink([this](const board::PinChange& c) { vcd_->pin(c); });
    if (options_.input == InputKind::kFile) {
      for (const auto& p : series_) vcd_->adc_code(seconds_to_ps(p.seconds), code_of(p.value));
    } else {
      vcd_->adc_code(0, options_.input == InputKind::kVolts
                            ? code_of(options_.volts)
                            : static_cast<std::uint16_t>(options_.raw));
    }
  }
  if (options_.verbose) {
    board_.diagnostics().set_sink([](const board::Diagnostic& d) {
      const char* kind = d.severity == board::Severity::kGuestError   ? "guest error"
                         : d.severity == board::Severity::kUnmodelled ? "not modelled"
                                                                      : "note";
      std::fprintf(stderr, "larkspur-board: %s: %s: %s\n", d.source.c_str(), kind, d.text.c_str());
    });
  }

  // Faults: the board switches them at their times; one from 0 s is there
  // before the first instruction.
  for (const auto& f : options_.faults) {
    board::Fault fault;
    if (!board::parse_fault(f.kind, fault)) {
      error = "the board cannot inject the fault " + f.kind;
      return false;
    }
    vm_.schedule_fault(fault, f.start, f.end);
  }

  // The debugger's port is taken now, so a port in use is an error before
  // anything runs.
  if (options_.gdb_port >= 0) {
    server_ = std::make_unique<board::GdbServer>();
    if (!server_->listen(static_cast<std::uint16_t>(options_.gdb_port), error)) return false;
  }

  if (options_.until > 0) {
    // 0 would mean no limit at all: a run that never ends.
    until_ps_ = seconds_to_ps(options_.until);
    if (until_ps_ == 0) {
      error = "--until: rounds to no time";
      return false;
    }
  }
  if (options_.realtime || options_.live) {
    tick_ = std::make_unique<board::Event>([this] { on_tick(); });
  }
  progress_ = !options_.live && ::isatty(STDERR_FILENO) != 0 &&
              (options_.until > 3 * kPassSeconds || (options_.until == 0 && options_.passes > 3));
  return true;
}

void Session::on_transaction(const board::I2cTransaction& t) {
  Stretch& s = stretch();
  ++s.transactions;
  if (t.stop_ps > t.start_ps) s.bus_ps += t.stop_ps - t.start_ps;
  if (std::any_of(t.frames.begin(), t.frames.end(), [](const auto& f) { return !f.ack; })) {
    ++s.nacks;
  }
  if (log_) log_->transaction(t);
  if (vcd_) vcd_->transaction(t);
}

void Session::start_pass() {
  pass_started_ = true;
  report_.passes.emplace_back();
  phase_ = 0;
  pass_start_ps_ = now_ps();
  stretch_instructions_ = board_.counters().instructions;
  stretch_accesses_ = board_.counters().mmio_accesses;
}

void Session::end_pass() {
  const std::uint64_t took = now_ps() - pass_start_ps_;
  // A debugger may move the firmware on (a jump past the hold): its user
  // decides how long a pass lasts.
  if (took < kShortestPassPs && server_ == nullptr) {
    failure_ = "pass " + std::to_string(report_.passes.size()) + " ended " + seconds_text(took, 6) +
               " after it began; a pass of the main loop lasts " +
               seconds_text(static_cast<std::uint64_t>(kPassSeconds * board::kPsPerSecond), 0) +
               ": the image does not run it";
    return;
  }
  report_.passes.back().complete = true;
  ++passes_done_;
  drop_internal(pass_end_);
  pass_end_ = 0;
  const bool counted = options_.until == 0 && (!options_.live || options_.passes_given);
  if (counted && passes_done_ >= options_.passes) {
    end("");
    return;
  }
  start_pass();
  update_progress();
}

void Session::end(const std::string& why) {
  ended_ = true;
  if (ended_why_.empty()) ended_why_ = why;
}

bool Session::is_internal(std::uint32_t addr) const {
  return addr != 0 &&
         (addr == delay_s_ || addr == first_pass_ || addr == pass_end_ || !trap_name(addr).empty());
}

std::string Session::trap_name(std::uint32_t addr) const {
  for (const auto& [a, name] : traps_) {
    if (a == addr) return name;
  }
  return {};
}

std::uint64_t Session::stretch_work() const {
  return (board_.counters().instructions - stretch_instructions_) +
         kAccessWork * (board_.counters().mmio_accesses - stretch_accesses_);
}

std::uint64_t Session::deadline_ps() const {
  const bool waiting_for_loop = !pass_started_ || (report_.passes.size() == 1 && phase_ == 0);
  return waiting_for_loop ? startup_from_ps_ + kStartupDeadlinePs
                          : pass_start_ps_ + kPassDeadlinePs;
}

void Session::drop_internal(std::uint32_t addr) {
  if (addr != 0 && user_breakpoints_.count(addr) == 0 && addr != delay_s_) {
    board_.remove_breakpoint(addr);
  }
}

void Session::on_internal_breakpoint(std::uint32_t pc) {
  if (pc == first_pass_ && !pass_started_) {
    drop_internal(first_pass_);
    first_pass_ = 0;
    start_pass();
    return;
  }
  if (pc == delay_s_) {
    // A phase is a wait of the main loop: a DelayS that a debugger calls is
    // none.
    const std::uint32_t from = board_.reg(board::Reg::kLr) & ~1u;
    if (main_size_ != 0 && (from < main_ || from - main_ >= main_size_)) return;
    if (!pass_started_) start_pass();
    on_phase();
    return;
  }
  if (pc == pass_end_) end_pass();
}

void Session::on_phase() {
  if (phase_ == kPhasesPerPass) {
    failure_ = "pass " + std::to_string(report_.passes.size()) +
               " entered DelayS a fifth time before its fourth wait returned; the main loop "
               "waits four times a pass: the image does not run it";
    return;
  }
  ++phase_;
  const board::Picture picture = vm_.picture();
  const std::string name = phase_ <= 4 ? kPhaseNames[phase_ - 1] : "phase" + std::to_string(phase_);
  if (phase_ == 4) {
    Stretch& s = report_.passes.back();
    // The firmware positions every character at an even column and its
    // position command lands one column further right (the low nibble goes
    // out with bit 0 set), so the line starts at column 1; column 0 is
    // tried too, for firmware that positions exactly.
    for (int x : {1, 0}) {
      if (font_.empty() || !s.reading.empty()) break;
      s.reading =
          reading_of_line(read_text_line(picture, kReadingPage, x, kReadingCells, font_, ' '));
    }
    if (s.reading.empty()) s.reading = "(none readable)";
    // The pass ends when this wait, the 200 s hold, returns.
    pass_end_ = board_.reg(board::Reg::kLr) & ~1u;
    board_.add_breakpoint(pass_end_);
  }
  last_phase_picture_ = picture;
  show_phase(phase_, name, picture);
  update_progress();
}

void Session::show_phase(int index, const std::string& name, const board::Picture& picture) {
  const int pass = static_cast<int>(report_.passes.size());
  if (!options_.png_dir.empty() && output_error_.empty()) {
    const std::string file =
        "pass" + std::to_string(pass) + "-" + std::to_string(index) + "-" + name + ".png";
    const std::uint16_t code =
        vm_.input().code(board::AnalogInput::kBoardInput, board_.scheduler().now());
    std::string input = "code " + std::to_string(code);
    if (volts_given_) {
      input = number_text(volts_) + " V at the input (" + input + ")";
    } else if (options_.input == InputKind::kFile) {
      input += " from the input file";
    }
    const std::vector<board::PngText> text = {
        {"Software", "larkspur-board"},
        {"Pass", std::to_string(pass)},
        {"Phase", name},
        {"Virtual time", seconds_text(now_ps(), 6)},
        {"Input", input},
    };
    std::string error;
    board::PngStyle style;
    style.scale = options_.png_scale;
    if (!board::write_png(picture, (std::filesystem::path(options_.png_dir) / file).string(), style,
                          &error, text)) {
      output_error_ = error;
    }
  }
  if (options_.live) return;
  if (options_.screen == ScreenMode::kTerm || options_.screen == ScreenMode::kBlocks) {
    // A phase that looks as it did when last shown is not shown again (a
    // long run at one input would repeat four screens per pass); --verbose
    // shows every one.
    if (static_cast<std::size_t>(index) > shown_.size()) shown_.resize(index);
    std::optional<board::Picture>& shown = shown_[static_cast<std::size_t>(index - 1)];
    if (!options_.verbose && shown && *shown == picture) return;
    shown = picture;
    clear_progress();
    const std::string caption =
        "pass " + std::to_string(pass) + " \u00B7 " + name + " \u00B7 " + seconds_text(now_ps(), 6);
    const std::string frame =
        board::render_framed(picture,
                             options_.screen == ScreenMode::kTerm ? board::TermGlyphs::kBraille
                                                                  : board::TermGlyphs::kHalfBlock,
                             caption);
    std::fwrite(frame.data(), 1, frame.size(), stdout);
    std::fflush(stdout);
  }
}

bool Session::add_user_breakpoint(std::uint32_t addr) {
  if ((addr & 1u) != 0) return false;
  user_breakpoints_.insert(addr);
  if (!board_.has_breakpoint(addr)) board_.add_breakpoint(addr);
  return true;
}

bool Session::remove_user_breakpoint(std::uint32_t addr) {
  if (user_breakpoints_.erase(addr) == 0) return false;
  if (!is_internal(addr)) board_.remove_breakpoint(addr);
  return true;
}

void Session::clear_user_breakpoints() {
  const auto all = user_breakpoints_;
  for (std::uint32_t a : all) remove_user_breakpoint(a);
  board_.clear_watchpoints();
}

bool Session::add_user_watchpoint(std::uint32_t addr, std::uint32_t len, board::WatchKind kind) {
  return board_.add_watchpoint(addr, len, kind);
}

bool Session::remove_user_watchpoint(std::uint32_t addr, std::uint32_t len, board::WatchKind kind) {
  return board_.remove_watchpoint(addr, len, kind);
}

void Session::interrupt_for_debugger() {
  debugger_stop_ = true;
  board_.request_stop();
}

board::RunControl::Outcome Session::advance_for_debugger(bool single_step) {
  switch (advance(single_step)) {
    case Advance::kRunning:
      return Outcome::kRunning;
    case Advance::kUserBreak:
      return board_.last_watch() ? Outcome::kWatch : Outcome::kBreak;
    case Advance::kHalted:
      return Outcome::kHalted;
    case Advance::kDone:
    case Advance::kInterrupted:
      return Outcome::kExited;
    case Advance::kFailed:
      break;
  }
  return Outcome::kFailed;
}

namespace {

// The words of a monitor command.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> w;
  std::istringstream in(text);
  for (std::string word; in >> word;) w.push_back(word);
  return w;
}

// A whole number or decimal from the debugger, nothing after it.
bool number(const std::string& text, double& v) {
  if (text.empty()) return false;
  char* end = nullptr;
  v = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && std::isfinite(v);
}

// The fault status registers' bits by their names (ARMv7-M B3.2.15-16).
std::string fault_bits(std::uint32_t v, std::initializer_list<std::pair<int, const char*>> names) {
  std::string s;
  for (const auto& [bit, name] : names) {
    if ((v >> bit) & 1u) s += std::string(s.empty() ? "" : " ") + name;
  }
  return s.empty() ? "none" : s;
}

std::string hex32(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

}  // namespace

bool Session::monitor(const std::string& command, std::string& output) {
  const std::vector<std::string> w = words(command);
  if (w.empty()) return false;
  const std::string& what = w[0];
  const auto usage = [&](const std::string& text) {
    output = "monitor " + what + ": " + text + "\n";
    return true;
  };
  if (what == "reading") {
    if (w.size() != 1) return usage("takes nothing");
    const std::string r = last_reading();
    output = r.empty() ? "no reading shown yet\n" : "reading " + r + "\n";
    return true;
  }
  if (what == "reset") {
    if (w.size() != 1) return usage("takes nothing");
    // The reset line: core and peripherals, and the panel, which hangs on
    // the same line, starts over.
    board_.reset();
    restart_tracking();
    output = "reset: the firmware starts over at " +
             board_.describe_address(board_.reg(board::Reg::kPc)) + "\n";
    return true;
  }
  if (what == "volts") {
    double v = 0;
    if (w.size() != 2 || !number(w[1], v) || v < 0 || v > kMaxVolts) {
      return usage("give a voltage from 0 to 25.3 (V at the board's input)");
    }
    set_input_volts(v);
    output = "input " + number_text(volts_) + " V (code " + std::to_string(code_of(volts_)) + ")\n";
    return true;
  }
  if (what == "raw") {
    double v = 0;
    if (w.size() != 2 || !number(w[1], v) || v < 0 || v > 4095 || v != std::floor(v)) {
      return usage("give a converter code, a whole number from 0 to 4095");
    }
    const int code = static_cast<int>(v);
    vm_.input().set_code(code);
    volts_ = code_to_volts(code);
    volts_given_ = false;
    if (vcd_) vcd_->adc_code(now_ps(), static_cast<std::uint16_t>(code));
    output = "input code " + std::to_string(code) + "\n";
    return true;
  }
  if (what == "fault") {
    board::Fault f{};
    if (w.size() != 3 || !board::parse_fault(w[1], f) || (w[2] != "on" && w[2] != "off")) {
      std::string kinds;
      for (board::Fault k : board::kAllFaults) {
        kinds += std::string(kinds.empty() ? "" : ", ") + std::string(board::to_string(k));
      }
      return usage("give a kind (" + kinds + ") and on or off");
    }
    vm_.set_fault(f, w[2] == "on");
    output = std::string(board::to_string(f)) + " " + w[2] + "\n";
    return true;
  }
  if (what == "faults") {
    if (w.size() != 1) return usage("takes nothing");
    // The firmware's own record (Platform/include/larkspur.h fixes its
    // layout), then what the core recorded of the faults it took.
    static constexpr const char* kFields[] = {
        "i2c_busy_timeouts", "i2c_start_timeouts", "i2c_addr_timeouts", "i2c_byte_timeouts",
        "i2c_bus_resets",    "i2c_bus_clears",     "panel_reinits",     "adc_cal_timeouts",
        "adc_eoc_timeouts",  "hse_failures"};
    output.clear();
    const board::ElfSymbol* record = board_.symbol("larkspur_faults");
    std::uint32_t counts[std::size(kFields)] = {};
    if (record != nullptr && record->size >= sizeof counts &&
        board_.read_memory(record->address(), counts, sizeof counts)) {
      output += "larkspur_faults\n";
      for (std::size_t i = 0; i < std::size(kFields); ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "  %-20s %u\n", kFields[i], counts[i]);
        output += line;
      }
    } else {
      output += "no larkspur_faults in this image\n";
    }
    const board::Scb& scb = board_.scb();
    const std::uint32_t cfsr = scb.cfsr(), hfsr = scb.hfsr();
    output += "CFSR " + hex32(cfsr) + "  " +
              fault_bits(cfsr, {{0, "IACCVIOL"},
                                {1, "DACCVIOL"},
                                {3, "MUNSTKERR"},
                                {4, "MSTKERR"},
                                {7, "MMARVALID"},
                                {8, "IBUSERR"},
                                {9, "PRECISERR"},
                                {10, "IMPRECISERR"},
                                {11, "UNSTKERR"},
                                {12, "STKERR"},
                                {15, "BFARVALID"},
                                {16, "UNDEFINSTR"},
                                {17, "INVSTATE"},
                                {18, "INVPC"},
                                {19, "NOCP"},
                                {24, "UNALIGNED"},
                                {25, "DIVBYZERO"}}) +
              "\nHFSR " + hex32(hfsr) + "  " +
              fault_bits(hfsr, {{1, "VECTTBL"}, {30, "FORCED"}, {31, "DEBUGEVT"}}) + "\n";
    if (cfsr & (1u << 7)) output += "MMFAR " + hex32(scb.mmfar()) + "\n";
    if (cfsr & (1u << 15)) output += "BFAR " + hex32(scb.bfar()) + "\n";
    const int exception = board_.current_exception();
    output += exception == 0 ? "thread mode\n" : "in exception " + std::to_string(exception) + "\n";
    return true;
  }
  if (what == "snapshot") {
    if (w.size() != 1) return usage("takes nothing");
    try {
      saved_ = std::make_unique<Saved>(Saved{board_.snapshot(), report_.passes, pass_started_,
                                             phase_, passes_done_, pass_start_ps_, pass_end_,
                                             first_pass_, startup_from_ps_});
    } catch (const std::logic_error& e) {
      return usage(e.what());
    }
    output = "snapshot taken at " + seconds_text(now_ps(), 9) + "\n";
    return true;
  }
  if (what == "restore") {
    if (w.size() != 1) return usage("takes nothing");
    if (!saved_) return usage("no snapshot taken yet (monitor snapshot)");
    try {
      board_.restore(*saved_->board);
    } catch (const std::logic_error& e) {
      return usage(e.what());  // a new image was loaded since
    }
    drop_internal(pass_end_);
    drop_internal(first_pass_);
    report_.passes = saved_->passes;
    pass_started_ = saved_->pass_started;
    phase_ = saved_->phase;
    passes_done_ = saved_->passes_done;
    pass_start_ps_ = saved_->pass_start_ps;
    pass_end_ = saved_->pass_end;
    first_pass_ = saved_->first_pass;
    startup_from_ps_ = saved_->startup_from_ps;
    if (pass_end_ != 0) board_.add_breakpoint(pass_end_);
    if (first_pass_ != 0) board_.add_breakpoint(first_pass_);
    output = "restored the snapshot of " + seconds_text(now_ps(), 9) + "\n";
    return true;
  }
  return false;
}

void Session::restart_tracking() {
  // Start-up again: the pass under way is left incomplete.
  drop_internal(pass_end_);
  pass_end_ = 0;
  if (const board::ElfSymbol* avg = board_.symbol("Get_Adc_Average")) {
    first_pass_ = avg->address();
    board_.add_breakpoint(first_pass_);
  }
  pass_started_ = false;
  phase_ = 0;
  startup_from_ps_ = now_ps();
  stretch_instructions_ = board_.counters().instructions;
  stretch_accesses_ = board_.counters().mmio_accesses;
}

std::string Session::monitor_help() const {
  return "monitor reading      the last reading the panel showed\n"
         "monitor reset        reset the board (core, peripherals, panel): the firmware starts "
         "over\n"
         "                     (gdb keeps the old registers until maint flush register-cache)\n"
         "monitor volts V      the voltage at the input, 0 to 25.3 V\n"
         "monitor raw CODE     the converter code at the input, 0 to 4095\n"
         "monitor fault KIND on|off   inject a fault, or take it away\n"
         "monitor faults       the firmware's fault record by name, and the core's (CFSR, HFSR)\n"
         "monitor snapshot     keep the board's state; monitor restore goes back to it\n";
}

std::string Session::last_reading() const {
  for (auto it = report_.passes.rbegin(); it != report_.passes.rend(); ++it) {
    if (!it->reading.empty()) return it->reading;
  }
  return {};
}

void Session::arrive(std::uint32_t pc) {
  // The same arrival seen twice (a stop at a breakpoint, then the run that
  // starts there) is handled once.
  const std::uint64_t done = board_.counters().instructions;
  if (pc == arrival_pc_ && done == arrival_instructions_) return;
  arrival_pc_ = pc;
  arrival_instructions_ = done;
  if (is_internal(pc)) on_internal_breakpoint(pc);
}

Session::Advance Session::advance(bool single_step) {
  if (ended_) return Advance::kDone;
  if (tick_) {
    // Pace from here: time stood still while the run was stopped.
    host_start_ = Clock::now();
    virtual_start_ps_ = now_ps();
    if (!tick_->pending()) board_.scheduler().schedule_in(*tick_, 0);
  }

  // A debugger may have put the core on one of the session's own addresses
  // (a return from the hold lands where the pass ends): a run starting there
  // would go past it unseen.
  arrive(board_.reg(board::Reg::kPc));
  if (!failure_.empty()) return Advance::kFailed;
  if (ended_) return Advance::kDone;

  board::RunResult r;
  if (single_step) {
    r = board_.step();
  } else {
    std::uint64_t stop = deadline_ps();
    if (until_ps_ != 0) stop = std::min(stop, until_ps_);
    const std::uint64_t now = now_ps();
    const std::uint64_t ns = stop > now ? (stop - now + 999) / 1000 : 0;
    const std::uint64_t work = stretch_work();
    const std::uint64_t left = work < kMaxWorkPerPass ? kMaxWorkPerPass - work : 0;
    r = board_.run(board::RunLimits{ns, std::min(left, kWorkSlice)});
  }

  switch (r.reason) {
    case board::StopReason::kBudget:
    case board::StopReason::kInstructionLimit:
      // A step always ends in a stop the debugger is told of.
      if (single_step) return Advance::kUserBreak;
      break;
    case board::StopReason::kStep:
    case board::StopReason::kBreakpoint:
      if (const std::string trap = trap_name(r.pc); !trap.empty()) {
        // The exception frame on the main stack holds where it came from.
        std::uint32_t from = 0;
        board_.read_memory(board_.reg(board::Reg::kSp) + 24, &from, sizeof from);
        failure_ = "the firmware entered " + trap + " (from " + board_.describe_address(from) +
                   ") and stays there";
        return Advance::kFailed;
      }
      arrive(r.pc);
      if (!failure_.empty()) return Advance::kFailed;
      if (single_step || user_breakpoints_.count(r.pc) != 0) return Advance::kUserBreak;
      break;
    case board::StopReason::kWatchpoint:
      return Advance::kUserBreak;
    case board::StopReason::kHang:
      failure_ = "the firmware waits for something that never comes: " + r.message;
      return Advance::kFailed;
    case board::StopReason::kLockup:
      failure_ = "the core locked up: " + r.message;
      return Advance::kFailed;
    case board::StopReason::kStopRequested:
      // A signal that came with the debugger's interrupt is not taken for it.
      if (!stop_signalled() && debugger_stop_.exchange(false)) return Advance::kHalted;
      if (quit_) {
        end("quit");
        return Advance::kDone;
      }
      interrupted_ = true;
      end("interrupted");
      return Advance::kInterrupted;
    case board::StopReason::kReturned:
    case board::StopReason::kError:
      failure_ = "the board stopped: " + r.message;
      return Advance::kFailed;
  }
  if (until_ps_ != 0 && now_ps() >= until_ps_) {
    end("");
  } else if (!ended_ && stretch_work() >= kMaxWorkPerPass) {
    const bool waiting_for_loop = !pass_started_ || (report_.passes.size() == 1 && phase_ == 0);
    const std::string ran = std::to_string(board_.counters().instructions - stretch_instructions_) +
                            " instructions and " +
                            std::to_string(board_.counters().mmio_accesses - stretch_accesses_) +
                            " register accesses";
    failure_ = (waiting_for_loop ? "start-up ran " + ran +
                                       " without reaching the main loop's "
                                       "first DelayS"
                                 : "pass " + std::to_string(report_.passes.size()) + " ran " + ran +
                                       " without ending") +
               " (a pass of the firmware: about 320000 and 37000); the core is at " +
               board_.describe_address(board_.reg(board::Reg::kPc));
    return Advance::kFailed;
  } else if (!ended_ && now_ps() >= deadline_ps()) {
    const std::string where = board_.describe_address(board_.reg(board::Reg::kPc));
    failure_ = pass_started_ && phase_ > 0
                   ? "pass " + std::to_string(report_.passes.size()) + " did not end in " +
                         seconds_text(kPassDeadlinePs, 0) + "; the core is at " + where
                   : "the firmware did not reach its main loop's first DelayS in " +
                         seconds_text(kStartupDeadlinePs, 0) + "; the core is at " + where;
    return Advance::kFailed;
  }
  return ended_ ? Advance::kDone : Advance::kRunning;
}

// Every 20 ms of virtual time: wait for the wall clock, then (live view)
// take the keys and redraw.
void Session::on_tick() {
  const std::uint64_t virtual_ps = now_ps() - virtual_start_ps_;
  const auto due = host_start_ + std::chrono::nanoseconds(virtual_ps / 1000);
  if (due > Clock::now()) std::this_thread::sleep_until(due);
  if (options_.live && terminal_.active()) {
    keys_ += terminal_.read_available();
    for (Key k : take_keys(keys_)) {
      switch (k) {
        case Key::kUp:
          set_input_volts(volts_ + 0.1);
          break;
        case Key::kDown:
          set_input_volts(volts_ - 0.1);
          break;
        case Key::kRight:
          set_input_volts(volts_ + 1.0);
          break;
        case Key::kLeft:
          set_input_volts(volts_ - 1.0);
          break;
        case Key::kQuit:
          quit_ = true;
          board_.request_stop();
          break;
      }
    }
    draw_live();
  }
  board_.scheduler().schedule_in(*tick_, board_.scheduler().cycles_for_ns(kTickNs));
}

void Session::draw_live() {
  const board::Picture picture = vm_.picture();
  const auto now = Clock::now();
  if (drawn_ && *drawn_ == picture && now - drawn_at_ < std::chrono::milliseconds(100)) return;
  drawn_ = picture;
  drawn_at_ = now;
  int columns = 80, rows = 24;
  RawTerminal::size(columns, rows);
  const bool big = columns >= 130 && rows >= 38;
  char head[256];
  std::snprintf(head, sizeof head,
                "larkspur-board live   %s   pass %zu %s   input %.2f V (code %d)\x1b[K\r\n",
                seconds_text(now_ps(), 3).c_str(), report_.passes.size(),
                phase_ >= 1 && phase_ <= 4 ? kPhaseNames[phase_ - 1] : "", volts_, code_of(volts_));
  std::string screen = "\x1b[H";
  screen += head;
  for (int n = 1; n <= 3; ++n) {
    screen += "LED" + std::to_string(n) + (vm_.led_lit(n) ? " \u25CF  " : " \u25CB  ");
  }
  screen += "  Up/Down \u00B10.1 V   Right/Left \u00B11 V   q quit\x1b[K\r\n";
  const std::string reading = last_reading();
  const std::string frame = board::render_framed(
      picture, big ? board::TermGlyphs::kHalfBlock : board::TermGlyphs::kBraille,
      reading.empty() ? "" : "last reading " + reading);
  // Raw mode: the terminal does not turn '\n' into a new line by itself.
  for (char c : frame) {
    if (c == '\n') screen += "\x1b[K\r";
    screen += c;
  }
  screen += "\x1b[J";
  [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, screen.data(), screen.size());
}

void Session::set_input_volts(double volts) {
  volts_ = std::clamp(volts, 0.0, kMaxVolts);
  volts_given_ = true;
  vm_.input().set_volts(volts_);
  if (vcd_) vcd_->adc_code(now_ps(), code_of(volts_));
}

void Session::update_progress() {
  if (!progress_) return;
  double fraction = 0;
  std::string label;
  const std::uint64_t t = now_ps();
  if (until_ps_ != 0) {
    fraction = static_cast<double>(t) / static_cast<double>(until_ps_);
    label = seconds_text(t, 0) + " of " + seconds_text(until_ps_, 0);
  } else {
    const double in_pass =
        std::min(0.99, static_cast<double>(t - pass_start_ps_) * 1e-12 / kPassSeconds);
    fraction = (passes_done_ + (pass_started_ ? in_pass : 0.0)) / options_.passes;
    label = "pass " + std::to_string(std::min(passes_done_ + 1, options_.passes)) + " of " +
            std::to_string(options_.passes);
  }
  std::string line = "\r";
  line.append(progress_line(fraction, 40, label)).append("\x1b[K");
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  progress_shown_ = true;
}

void Session::clear_progress() {
  if (!progress_shown_) return;
  std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
  progress_shown_ = false;
}

void Session::serve_debugger() {
  // A stop signal ends the wait for a debugger as it ends a run.
  server_->set_give_up([this] { return stop_signalled(); });
  std::string error;
  if (!server_->accept(error)) {
    if (stop_signalled()) {
      interrupted_ = true;
      end("interrupted");
    } else {
      failure_ = error;
      end("");
    }
    return;
  }
  board::BoardTarget target(board_, *this);
  const board::GdbServer::End how = server_->serve(target);
  clear_user_breakpoints();
  debugger_stop_ = false;
  if (how == board::GdbServer::End::kKilled) end("ended by gdb");
  // Detached or gone: the board runs on to the end of its run by itself,
  // and the port stays open for a debugger that comes back.
}

int Session::run() {
  host_start_ = Clock::now();
  virtual_start_ps_ = now_ps();
  const auto started = host_start_;
  if (server_) {
    std::fprintf(stderr,
                 "larkspur-board: waiting for gdb on 127.0.0.1:%u  "
                 "(gdb-multiarch %s -ex 'target remote :%u')\n",
                 server_->port(), options_.elf.c_str(), server_->port());
    std::fflush(stderr);
    serve_debugger();
  }
  if (options_.live && !ended_) {
    std::string error;
    if (!terminal_.enter(error)) {
      failure_ = error;
      end("");
    } else {
      draw_live();
    }
  }
  while (!ended_) {
    if (server_ && server_->connection_waiting()) {
      serve_debugger();
      if (ended_) break;
    }
    const Advance a = advance(false);
    if (a == Advance::kFailed || a == Advance::kInterrupted) break;
  }
  terminal_.leave();
  clear_progress();
  if (tick_) board_.scheduler().cancel(*tick_);
  finish_outputs();
  report_.host_seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return report();
}

void Session::finish_outputs() {
  if (vcd_) {
    vcd_->finish(now_ps());
    if (!vcd_->ok() && output_error_.empty()) output_error_ = options_.vcd_file + ": write failed";
  }
  if (log_) {
    log_->flush();
    if (!log_->ok() && output_error_.empty()) output_error_ = options_.log_file + ": write failed";
  }
}

int Session::report() {
  report_.virtual_seconds = static_cast<double>(now_ps()) * 1e-12;
  if (interrupted_) {
    report_.ended = "interrupted";
  } else if (!failure_.empty()) {
    report_.ended = failure_;
  } else if (!ended_why_.empty()) {
    report_.ended = ended_why_;
  }

  FILE* summary_out = stdout;
  if (options_.screen == ScreenMode::kText && !options_.live) {
    const std::string text =
        board::render_text(last_phase_picture_ ? *last_phase_picture_ : vm_.picture());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    summary_out = stderr;
  }
  const std::string summary = format_summary(report_, options_.verbose);
  std::fwrite(summary.data(), 1, summary.size(), summary_out);
  std::fflush(summary_out);

  if (!failure_.empty()) {
    std::fprintf(stderr, "larkspur-board: %s\n", failure_.c_str());
    return 1;
  }
  if (!output_error_.empty()) {
    std::fprintf(stderr, "larkspur-board: %s\n", output_error_.c_str());
    return 1;
  }
  return interrupted_ ? 130 : 0;
}

}  // namespace cli
