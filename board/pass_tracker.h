// The firmware's main loop as the board sees it. A pass reads the input
// (Get_Adc_Average), then draws a screen and waits in DelayS four times
// (dark, title, label, reading; the last wait is the 200 s hold), and ends
// when the hold returns, where the next pass begins. Breakpoints mark those
// moments: on DelayS, on Get_Adc_Average until the first pass begins, and on
// the hold's return address while it runs. The owner of the run hands every
// breakpoint stop to on_breakpoint(); the command line, the bench and the
// tests all count passes and phases this one way.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/core/board.h"

namespace board {

class PassTracker {
 public:
  static constexpr int kPhasesPerPass = 4;
  static constexpr std::array<const char*, kPhasesPerPass> kPhaseNames = {"dark", "title", "label",
                                                                          "reading"};
  static constexpr std::uint32_t kHoldSeconds = 200;  // DelayS's argument in the fourth wait
  // A pass, about: its four waits (2 + 2 + 2 + 200 s), ten conversions with
  // their pauses and the drawing. For progress and deadlines, not a measure.
  static constexpr double kPassSeconds = 206.25;

  // What a breakpoint stop meant, in this order.
  struct Events {
    bool pass_ended = false;    // the hold returned; the next pass began with it
    bool pass_started = false;  // the first pass began
    bool phase = false;         // a wait of the main loop began: phase() is its number
    bool extra_phase = false;   // a fifth wait before the hold returned (not the main loop)
    bool sample = false;        // a conversion read returned: samples() has it
    bool any() const { return pass_ended || pass_started || phase || extra_phase || sample; }
  };

  // The image is not one the tracker can follow; what() says why.
  struct CannotFollow : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  // Sets the breakpoints it needs on board. Throws CannotFollow when the
  // image has no DelayS, or a main whose code calls it other than four
  // times (another loop: the run goes by time instead). Without
  // Get_Adc_Average start-up cannot be told apart, and the first pass
  // begins at once.
  explicit PassTracker(Board& board);
  PassTracker(const PassTracker&) = delete;
  PassTracker& operator=(const PassTracker&) = delete;

  // Addresses whose breakpoint the owner wants kept when the tracker is done
  // with it (a debugger's own breakpoints).
  void keep_breakpoints_at(std::function<bool(std::uint32_t)> keep) { keep_ = std::move(keep); }

  // A stop at pc: what it meant; nothing for an address the tracker does not
  // watch, and for a DelayS called from outside main (a debugger's call).
  Events on_breakpoint(std::uint32_t pc);
  // True when pc is one of the tracker's breakpoints now.
  bool watches(std::uint32_t pc) const;

  // Back to the state after reset: the image runs start-up again.
  void restart();
  // Takes away every breakpoint it set (but those kept): the image it
  // follows is no longer the one in flash.
  void release();

  // Where the tracker is, to go back to with a snapshot of the board.
  struct State {
    bool pass_started = false;
    int phase = 0, passes_done = 0;
    std::uint64_t pass_start_ps = 0, last_pass_ps = 0, adc_called_ps = 0;
    std::uint64_t hold_start_ps = 0;
    std::uint32_t hold_seconds = 0;
    std::uint32_t first_pass = 0, hold_return = 0, adc_return = 0;
    std::vector<std::uint64_t> sample_ps;
    std::vector<std::uint16_t> sample_codes;
  };
  State state() const;
  void restore(const State& state);

  // The codes the firmware reads in this pass, each a return of Get_Adc (the
  // averaging reads ten). Off by default: two more stops per read.
  struct Sample {
    std::uint64_t ps = 0;  // when the read was called
    std::uint16_t code = 0;
  };
  void record_samples(bool on);
  const std::vector<Sample>& samples() const { return samples_; }

  bool pass_started() const { return pass_started_; }
  int phase() const { return phase_; }              // waits begun in this pass, 0-4
  std::string phase_name() const;                   // "" before the first wait
  int passes_done() const { return passes_done_; }  // passes whose hold returned
  int pass_number() const { return passes_done_ + 1; }
  std::uint64_t pass_start_ps() const { return pass_start_ps_; }
  std::uint64_t last_pass_ps() const { return last_pass_ps_; }  // length of the last pass ended
  // The hold of this pass (its fourth wait): when it began and the seconds
  // it asked DelayS for; meaningful once phase() is 4.
  std::uint64_t hold_start_ps() const { return hold_start_ps_; }
  std::uint32_t hold_seconds() const { return hold_seconds_; }
  std::uint32_t delay_s() const { return delay_s_; }

 private:
  void drop(std::uint32_t& addr);
  void begin_pass();

  Board& board_;
  std::function<bool(std::uint32_t)> keep_;
  std::uint32_t delay_s_ = 0;
  std::uint32_t get_average_ = 0;  // the first pass's start
  std::uint32_t main_ = 0, main_size_ = 0;
  std::uint32_t first_pass_ = 0;   // armed until the first pass begins
  std::uint32_t hold_return_ = 0;  // armed while the hold runs
  bool pass_started_ = false;
  int phase_ = 0;
  int passes_done_ = 0;
  std::uint64_t pass_start_ps_ = 0;
  std::uint64_t last_pass_ps_ = 0;
  std::uint64_t hold_start_ps_ = 0;
  std::uint32_t hold_seconds_ = 0;

  std::uint32_t get_adc_ = 0;     // armed while samples are recorded
  std::uint32_t adc_return_ = 0;  // armed while a read runs
  std::uint64_t adc_called_ps_ = 0;
  std::vector<Sample> samples_;
};

}  // namespace board
