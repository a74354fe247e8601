/*
 * Follows the firmware's main loop through breakpoint stops. The constructor resolves the symbols,
 * checks that main has the expected shape and arms DelayS; from then on on_breakpoint() is the one
 * place where a stop moves the phase and pass counts. Return addresses get short-lived
 * breakpoints, each held in a field where zero means not armed. A DelayS entry counts a phase, the
 * fourth also arms the hold's return, and that return closes the pass and opens the next.
 */
#include "board/pass_tracker.h"

#include <vector>

#include "board/core/thumb.h"

namespace board {

namespace {

// BL instructions in [from, from + size) that call `target`, the code read
// instruction by instruction (a literal pool after the last one may be read
// as code too; it would have to encode exactly such a call to count).
int calls_to(Board& board, std::uint32_t from, std::uint32_t size, std::uint32_t target) {
  std::vector<std::uint8_t> code(size);
  // Unreadable memory counts as no calls, so the constructor refuses the image just as it would a
  // main with another loop.
  if (!board.read_memory(from, code.data(), code.size())) return 0;
  const auto half = [&](std::size_t at) {
    return static_cast<std::uint16_t>(code[at] | (code[at + 1] << 8));
  };
  int calls = 0;
  for (std::size_t at = 0; at + 1 < code.size();) {
    const std::uint16_t first = half(at);
    // A 32-bit prefix in the last halfword has no second half to read; it is stepped over like a
    // 16-bit instruction, which ends the loop.
    if (!thumb::is_32bit(first) || at + 3 >= code.size()) {
      at += 2;
      continue;
    }
    const std::uint16_t second = half(at + 2);
    // BL: 11110 S imm10, 11 J1 1 J2 imm11; I = NOT(J XOR S).
    if ((first & 0xF800) == 0xF000 && (second & 0xD000) == 0xD000) {
      // Example: F7FF FFFE has S, J1 and J2 all 1, so i1 and i2 are 1 and the offset is 0x1FFFFFC,
      // sign-extended to 0xFFFFFFFC, or -4. Added to the instruction's address plus 4, that is a
      // branch to itself. The unsigned sum wraps, which makes backward calls work.
      const std::uint32_t s = (first >> 10) & 1;
      const std::uint32_t i1 = ~((second >> 13) ^ s) & 1;
      const std::uint32_t i2 = ~((second >> 11) ^ s) & 1;
      std::uint32_t offset = (s << 24) | (i1 << 23) | (i2 << 22) |
                             (static_cast<std::uint32_t>(first & 0x3FF) << 12) |
                             (static_cast<std::uint32_t>(second & 0x7FF) << 1);
      if (s != 0) offset |= 0xFE000000;  // sign-extend from bit 24
      if (from + static_cast<std::uint32_t>(at) + 4 + offset == target) ++calls;
    }
    at += 4;
  }
  return calls;
}

}  // namespace

PassTracker::PassTracker(Board& board) : board_(board) {
  const ElfSymbol* delay = board_.symbol("DelayS");
  if (delay == nullptr) {
    throw CannotFollow(board_.image().symbols.empty()
                           ? "the image has no symbols: stripped, Intel HEX or raw binary"
                           : "no symbol DelayS: not the voltmeter's firmware");
  }
  delay_s_ = delay->address();
  if (const ElfSymbol* main = board_.symbol("main")) {
    main_ = main->address();
    main_size_ = main->size;
    // A main symbol of size zero gives no range to scan, so the count is not checked and
    // on_breakpoint() accepts DelayS from any caller.
    if (main_size_ != 0) {
      const int waits = calls_to(board_, main_, main_size_, delay_s_);
      if (waits != kPhasesPerPass) {
        throw CannotFollow("main calls DelayS " + std::to_string(waits) +
                           " times: not the voltmeter's main loop, which waits four");
      }
    }
  }
  if (const ElfSymbol* avg = board_.symbol("Get_Adc_Average")) get_average_ = avg->address();
  // Comes last because it sets the first breakpoints: a constructor that throws above leaves none
  // behind on the board.
  restart();
}

// get_adc_ is left armed, so sample recording stays on across a restart.
void PassTracker::restart() {
  drop(first_pass_);
  drop(hold_return_);
  drop(adc_return_);
  samples_.clear();
  if (!board_.has_breakpoint(delay_s_)) board_.add_breakpoint(delay_s_);
  pass_started_ = false;
  phase_ = 0;
  passes_done_ = 0;
  last_pass_ps_ = 0;
  if (get_average_ != 0) {
    first_pass_ = get_average_;
    if (!board_.has_breakpoint(first_pass_)) board_.add_breakpoint(first_pass_);
  } else {
    begin_pass();
  }
}

void PassTracker::release() {
  drop(first_pass_);
  drop(hold_return_);
  drop(adc_return_);
  drop(get_adc_);
  // drop() refuses to remove the DelayS breakpoint, so it is removed here by hand, and delay_s_ is
  // cleared only after the drops that compare against it.
  if (delay_s_ != 0 && !(keep_ && keep_(delay_s_))) board_.remove_breakpoint(delay_s_);
  delay_s_ = 0;
}

PassTracker::State PassTracker::state() const {
  // Positional initialisation: the order must match the fields of State. Whether samples are being
  // recorded is not part of it.
  State st{pass_started_,
           phase_,
           passes_done_,
           pass_start_ps_,
           last_pass_ps_,
           adc_called_ps_,
           hold_start_ps_,
           hold_seconds_,
           first_pass_,
           hold_return_,
           adc_return_,
           {},
           {}};
  for (const Sample& smp : samples_) {
    st.sample_ps.push_back(smp.ps);
    st.sample_codes.push_back(smp.code);
  }
  return st;
}

void PassTracker::restore(const State& st) {
  // The old addresses must be dropped before they are overwritten, or their breakpoints would stay
  // set with no field left to find them by.
  drop(first_pass_);
  drop(hold_return_);
  drop(adc_return_);
  pass_started_ = st.pass_started;
  phase_ = st.phase;
  passes_done_ = st.passes_done;
  pass_start_ps_ = st.pass_start_ps;
  last_pass_ps_ = st.last_pass_ps;
  adc_called_ps_ = st.adc_called_ps;
  hold_start_ps_ = st.hold_start_ps;
  hold_seconds_ = st.hold_seconds;
  first_pass_ = st.first_pass;
  hold_return_ = st.hold_return;
  adc_return_ = st.adc_return;
  for (std::uint32_t a : {first_pass_, hold_return_, adc_return_}) {
    if (a != 0 && !board_.has_breakpoint(a)) board_.add_breakpoint(a);
  }
  samples_.clear();
  for (std::size_t i = 0; i < st.sample_ps.size() && i < st.sample_codes.size(); ++i) {
    samples_.push_back({st.sample_ps[i], st.sample_codes[i]});
  }
}

bool PassTracker::watches(std::uint32_t pc) const {
  return pc != 0 && (pc == delay_s_ || pc == first_pass_ || pc == hold_return_ || pc == get_adc_ ||
                     pc == adc_return_);
}

void PassTracker::record_samples(bool on) {
  if (!on) {
    drop(get_adc_);
    drop(adc_return_);
    return;
  }
  const ElfSymbol* get_adc = board_.symbol("Get_Adc");
  if (get_adc == nullptr)
    throw CannotFollow("no symbol Get_Adc: not a larkspur image, or stripped");
  get_adc_ = get_adc->address();
  if (!board_.has_breakpoint(get_adc_)) board_.add_breakpoint(get_adc_);
}

std::string PassTracker::phase_name() const {
  return phase_ >= 1 && phase_ <= kPhasesPerPass ? kPhaseNames[phase_ - 1] : "";
}

void PassTracker::drop(std::uint32_t& addr) {
  // The field is zeroed even when the breakpoint stays, because the owner keeps it or it is
  // DelayS's own; the tracker then no longer reacts to that address through this field.
  if (addr != 0 && addr != delay_s_ && !(keep_ && keep_(addr))) board_.remove_breakpoint(addr);
  addr = 0;
}

void PassTracker::begin_pass() {
  pass_started_ = true;
  phase_ = 0;
  samples_.clear();
  pass_start_ps_ = board_.scheduler().picoseconds(board_.scheduler().now());
}

PassTracker::Events PassTracker::on_breakpoint(std::uint32_t pc) {
  Events e;
  if (pc == 0) return e;
  if (pc == first_pass_ && !pass_started_) {
    drop(first_pass_);
    begin_pass();
    e.pass_started = true;
    return e;
  }
  if (pc == delay_s_) {
    // A wait of the main loop: a DelayS that a debugger calls is none.
    const std::uint32_t from = board_.reg(Reg::kLr) & ~1u;
    if (main_size_ != 0 && (from < main_ || from - main_ >= main_size_)) return e;
    // DelayS reached before Get_Adc_Average also opens the first pass, so one stop can report both
    // pass_started and phase.
    if (!pass_started_) {
      drop(first_pass_);
      begin_pass();
      e.pass_started = true;
    }
    if (phase_ == kPhasesPerPass) {
      e.extra_phase = true;
      return e;
    }
    ++phase_;
    e.phase = true;
    if (phase_ == kPhasesPerPass) {
      // The pass ends when this wait, the hold, returns.
      drop(hold_return_);
      hold_return_ = from;
      if (!board_.has_breakpoint(hold_return_)) board_.add_breakpoint(hold_return_);
      hold_start_ps_ = board_.scheduler().picoseconds(board_.scheduler().now());
      // Valid only at the entry stop, before DelayS has run and reused R0.
      hold_seconds_ = board_.reg(Reg::kR0);  // DelayS's argument
    }
    return e;
  }
  if (pc == get_adc_) {
    drop(adc_return_);
    adc_return_ = board_.reg(Reg::kLr) & ~1u;
    adc_called_ps_ = board_.scheduler().picoseconds(board_.scheduler().now());
    if (!board_.has_breakpoint(adc_return_)) board_.add_breakpoint(adc_return_);
    return e;
  }
  if (pc == adc_return_) {
    drop(adc_return_);
    // R0 holds the result at the return, while the time stored is that of the call, kept since the
    // entry stop.
    samples_.push_back({adc_called_ps_, static_cast<std::uint16_t>(board_.reg(Reg::kR0) & 0xFFFF)});
    e.sample = true;
    return e;
  }
  if (pc == hold_return_ && pass_started_ && phase_ == kPhasesPerPass) {
    drop(hold_return_);
    const std::uint64_t now = board_.scheduler().picoseconds(board_.scheduler().now());
    // Must be computed before begin_pass() overwrites pass_start_ps_. begin_pass() also empties
    // samples_, so the ended pass's samples are gone once pass_ended is reported.
    last_pass_ps_ = now - pass_start_ps_;
    ++passes_done_;
    begin_pass();
    e.pass_ended = true;
  }
  return e;
}

}  // namespace board
