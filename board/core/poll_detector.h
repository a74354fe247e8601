// Recognises a firmware loop that polls registers and can see nothing new
// until the next scheduled event, so the board may jump time to that event.
//
// The board reports every register read (observe) and every block it runs
// (on_block); a write or a fired event ends any loop (reset). A read proves
// an idle iteration when:
// - it repeats a read of the same register from the same block, with the
//   same value, at most kMaxPeriod instructions later;
// - the code between is a loop: the blocks run from one read to the next
//   repeat those of the iteration before, or form a path already seen
//   repeating (kept until code is written: two calls of one routine that
//   reads a register are not taken for a poll);
// - every other read of the iteration saw what the read of its register
//   before it saw, or its model says a read now would return that again.
// What to do then (jump, or count towards a hang report) is the board's.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace board {

class PollDetector {
 public:
  struct Read {
    std::uint32_t block = 0;  // the block it was made from: it stands for the instruction
    std::uint32_t addr = 0;
    std::uint32_t value = 0;
    unsigned size = 0;
    const void* source = nullptr;  // what answered (the board's; opaque here)
    std::uint64_t icount = 0;      // instructions executed before the read
    std::uint64_t path = 0;        // the blocks run since the register access before it
  };
  // Whether reading r's register again now would return r.value, asked
  // without making the read (false when the model cannot tell).
  using RepeatCheck = bool (*)(void* context, const Read& r);

  static constexpr int kWindow = 16;                // reads kept since the last write
  static constexpr std::uint64_t kMaxPeriod = 512;  // instructions per loop iteration
  static constexpr std::size_t kMaxProvenLoops = 256;

  // A write, or an event fired: what the loop saw so far proves nothing.
  void reset() {
    len_ = 0;
    idle_ = 0;
    path_ = 0;
  }
  // Code changed: the paths known to loop may name other code now.
  void forget_loops() { proven_loops_.clear(); }
  // The core starts a block at addr (the hot path: a hash step).
  void on_block(std::uint32_t addr) { path_ = (path_ ^ addr) * kPathPrime; }

  // A register read (its path is filled in here). True when it completes an
  // idle iteration: the read is then held back; the caller answers with
  // keep() or jumped().
  bool observe(Read read, RepeatCheck repeats, void* context);
  // Keep the read that observe() proved idle (no jump was made).
  void keep() { push(held_); }
  // Time jumped past the read that observe() proved idle, and its register
  // read `fresh` then: a new value starts the proof over.
  void jumped(std::uint32_t fresh);
  // Idle iterations with nothing scheduled that could end them, in a row.
  std::uint64_t count_idle() { return ++idle_; }
  void clear_idle() { idle_ = 0; }

  // The path of the iteration that observe() proved idle: the blocks run
  // and the reads made, which tell one loop from another around one read.
  std::uint64_t held_path() const { return held_path_; }

  // The reads kept, oldest first (tests and diagnostics).
  int size() const { return len_; }
  const Read& at(int i) const { return window_[static_cast<std::size_t>(i)]; }

 private:
  static constexpr std::uint64_t kPathPrime = 0x100'0000'01B3;  // FNV-1a
  static std::uint64_t mix(std::uint64_t h, std::uint64_t v) { return (h ^ v) * kPathPrime; }

  void make_room();
  void push(const Read& r);
  int previous_read(int upto, const Read& r) const;
  std::uint64_t iteration_path(int after, int upto, const Read& last) const;
  bool loop_proven(int k, const Read& read);

  Read held_;  // the read observe() proved idle
  std::uint64_t held_path_ = 0;
  std::array<Read, kWindow> window_{};  // reads since the last write, oldest first
  int len_ = 0;
  std::uint64_t idle_ = 0;
  std::uint64_t path_ = 0;
  std::vector<std::uint64_t> proven_loops_;  // iteration paths seen repeating
};

// The stride of a proven poll loop: from one idle read to the next, the
// virtual time it takes and what it adds to the core's registers. A jump
// over whole iterations then lands where the loop itself would have read
// next, with its registers (a counter of polls among them) where they would
// have been: the fast-forward changes host time only. A stride proven once
// is trusted in later runs of the same path from their first read: its
// instructions add the same to the registers as long as the step is a
// constant of the code (a poll loop that steps by a register it does not
// move, set otherwise in another run, would need its stride proven anew).
class LoopStride {
 public:
  static constexpr std::size_t kRegs = 16;  // r0-r12, sp, lr, xPSR
  static constexpr std::size_t kXpsr = 15;
  using Regs = std::array<std::uint32_t, kRegs>;

  // An idle read of a proven loop: its iteration path (PollDetector::
  // held_path), the time the block began and the core's registers. True when
  // the stride is known: the two strides before this read were the same, or
  // the same path showed its stride in an earlier run of the loop (the same
  // instructions move time and registers the same way); the flags the same
  // each time.
  bool observe(std::uint64_t path, std::uint64_t at, const Regs& regs);
  // The same for a path whose stride is known (moving() not null): regs
  // need hold only the registers the stride moves. Always true.
  bool observe_known(std::uint64_t path, std::uint64_t at, const Regs& regs);
  // The registers a known path's stride moves (a mask, bit i for regs[i]);
  // null when the path is not known.
  const std::uint32_t* moving(std::uint64_t path) const {
    const Seen* s = find(path);
    return s != nullptr && s->delta[kXpsr] == 0 ? &s->moving : nullptr;
  }
  // How many whole iterations to jump so that the loop reads at or after
  // `target`; fewer if a register counting down would come within two
  // iterations of zero (the loop's own bound, which it must reach itself),
  // none while one counts up (where it stops is not known here).
  std::uint64_t iterations_to(std::uint64_t target) const;
  // The loop was jumped n iterations on: the last read stands there now.
  void jumped(std::uint64_t n);
  void forget() { strides_ = 0, known_ = false; }
  // Code changed: the loops known may be other code now.
  void forget_loops() {
    forget();
    seen_.fill({});
    oldest_.fill(0);
  }

  std::uint64_t period() const { return period_; }
  // What n iterations add to each register (xPSR: nothing), and which
  // registers that touches.
  Regs moved(std::uint64_t n) const;
  std::uint32_t moving() const { return moving_; }

 private:
  bool known_ = false;  // a read is kept
  std::uint64_t path_ = 0;
  std::uint64_t at_ = 0;
  Regs regs_{};
  int strides_ = 0;  // equal strides seen in a row, up to 2
  std::uint64_t period_ = 0;
  Regs delta_{};
  std::uint32_t moving_ = 0;  // the registers delta_ moves, bit i for regs[i]

  // Strides proven before, by loop: a small table of sets of four, the
  // oldest of a set replaced first (a loop that loses its place proves its
  // stride again). Four ways: the few loops of one routine must not take
  // each other's place, as they would in a table of one entry per slot.
  struct Seen {
    std::uint64_t path = 0;
    std::uint64_t period = 0;
    Regs delta{};
    std::uint32_t moving = 0;
  };
  static constexpr std::size_t kWays = 4;
  static constexpr std::size_t kSets = 16;
  // The path's top bits after a multiply by 2^64/phi.
  static std::size_t set_of(std::uint64_t path) {
    static_assert(kSets == 16);
    return static_cast<std::size_t>((path * 0x9E37'79B9'7F4A'7C15ull) >> 60);
  }
  static constexpr std::size_t kNone = kSets * kWays;
  std::size_t index_of(std::uint64_t path) const {
    const std::size_t first = set_of(path) * kWays;
    for (std::size_t i = first; i < first + kWays; ++i) {
      if (seen_[i].period != 0 && seen_[i].path == path) return i;
    }
    return kNone;
  }
  const Seen* find(std::uint64_t path) const {
    const std::size_t i = index_of(path);
    return i == kNone ? nullptr : &seen_[i];
  }
  void remember(std::uint64_t path);
  std::array<Seen, kSets * kWays> seen_{};
  std::array<std::uint8_t, kSets> oldest_{};  // the way of each set replaced next
};

}  // namespace board
