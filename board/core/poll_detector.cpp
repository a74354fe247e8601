#include "board/core/poll_detector.h"

#include <algorithm>
#include <bit>

namespace board {

void PollDetector::make_room() {
  if (len_ == kWindow) {
    // Keep the newer half: a loop longer than that is not a poll.
    std::copy(window_.begin() + kWindow / 2, window_.end(), window_.begin());
    len_ = kWindow / 2;
  }
}

void PollDetector::push(const Read& r) {
  make_room();
  window_[static_cast<std::size_t>(len_++)] = r;
}

// The latest read in window_[0..upto) of r's register from r's block; -1 if none.
int PollDetector::previous_read(int upto, const Read& r) const {
  int i = upto - 1;
  while (i >= 0 && (at(i).addr != r.addr || at(i).block != r.block)) --i;
  return i;
}

// The path of window_(after..upto) and then `last`: for each read its
// register, its block and the blocks run before it.
std::uint64_t PollDetector::iteration_path(int after, int upto, const Read& last) const {
  std::uint64_t h = 0;
  auto add = [&h](const Read& r) { h = mix(mix(mix(h, r.addr), r.block), r.path); };
  for (int i = after + 1; i < upto; ++i) add(at(i));
  add(last);
  return h;
}

// Whether the code from window_[k] to `read` is a loop: the path it took is
// one already seen repeating, or the iteration before took the same path.
bool PollDetector::loop_proven(int k, const Read& read) {
  const std::uint64_t path = iteration_path(k, len_, read);
  held_path_ = path;
  if (std::find(proven_loops_.begin(), proven_loops_.end(), path) != proven_loops_.end()) {
    return true;
  }
  const int before = previous_read(k, read);
  if (before < 0 || iteration_path(before, k, at(k)) != path) return false;
  if (proven_loops_.size() == kMaxProvenLoops) proven_loops_.clear();
  proven_loops_.push_back(path);
  return true;
}

bool PollDetector::observe(Read read, RepeatCheck repeats, void* context) {
  make_room();  // before the search, as push() would: the older half goes first
  read.path = path_;
  path_ = 0;
  // The latest read of this register from this block.
  const int k = previous_read(len_, read);
  if (k < 0) {
    push(read);
    return false;
  }
  const Read& last = at(k);
  const std::uint64_t period = read.icount - last.icount;
  if (period == 0) {  // the same block again without a branch back: not a loop
    push(read);
    return false;
  }
  if (last.value != read.value || period > kMaxPeriod) {
    len_ = 0;
    idle_ = 0;
    push(read);
    return false;
  }
  if (!loop_proven(k, read)) {
    push(read);
    return false;
  }
  // window_[k..len) is one iteration; this read starts the next. Each other
  // read of the iteration must repeat too: it saw what the read of its
  // register before it saw (in the previous iteration, or in the peeled first
  // one that compiled loops often have), or its model says that reading it now
  // would return the same. Nothing was written and no event fired since.
  for (int i = k + 1; i < len_; ++i) {
    const Read& r = at(i);
    int j = i - 1;
    while (j >= 0 && at(j).addr != r.addr) --j;
    if ((j < 0 || at(j).value != r.value) && !repeats(context, r)) {
      push(read);
      return false;
    }
  }
  // Keep only the last iteration.
  std::copy(window_.begin() + k, window_.begin() + len_, window_.begin());
  len_ -= k;
  held_ = read;
  return true;
}

void PollDetector::jumped(std::uint32_t fresh) {
  if (fresh != held_.value) len_ = 0;  // the loop sees something new
  held_.value = fresh;
  push(held_);
}

namespace {
// Bit i set for each register that moves (xPSR never counts: a stride that
// moves it is not jumped).
std::uint32_t moving_of(const LoopStride::Regs& delta) {
  std::uint32_t m = 0;
  for (std::size_t i = 0; i < LoopStride::kXpsr; ++i) {
    if (delta[i] != 0) m |= 1u << i;
  }
  return m;
}
}  // namespace

void LoopStride::remember(std::uint64_t path) {
  std::size_t i = index_of(path);
  if (i == kNone) {
    const std::size_t set = set_of(path);
    i = set * kWays + oldest_[set];
    oldest_[set] = static_cast<std::uint8_t>((oldest_[set] + 1) % kWays);
  }
  seen_[i] = {path, period_, delta_, moving_};
}

bool LoopStride::observe(std::uint64_t path, std::uint64_t at, const Regs& regs) {
  const Seen* seen = find(path);
  if (known_ && path == path_ && at > at_) {
    Regs delta;
    for (std::size_t i = 0; i < kRegs; ++i) delta[i] = regs[i] - regs_[i];
    const std::uint64_t period = at - at_;
    if (strides_ > 0 && period == period_ && delta == delta_) {
      strides_ = 2;
      remember(path);
    } else {
      period_ = period;
      delta_ = delta;
      moving_ = moving_of(delta);
      strides_ = 1;
    }
  } else {
    strides_ = 0;
  }
  known_ = true;
  path_ = path;
  at_ = at;
  regs_ = regs;
  // The same iteration path run before: the same instructions move time
  // and registers the same way.
  if (strides_ < 2 && seen != nullptr) {
    period_ = seen->period;
    delta_ = seen->delta;
    moving_ = seen->moving;
    strides_ = 2;
  }
  return strides_ == 2 && delta_[kXpsr] == 0;
}

bool LoopStride::observe_known(std::uint64_t path, std::uint64_t at, const Regs& regs) {
  const Seen& s = *find(path);
  period_ = s.period;
  moving_ = s.moving;
  for (std::uint32_t m = moving_; m != 0; m &= m - 1) {
    const auto i = static_cast<std::size_t>(std::countr_zero(m));
    delta_[i] = s.delta[i];
    regs_[i] = regs[i];
  }
  strides_ = 2;
  // Only the moving registers are held: no stride is measured from here.
  known_ = false;
  path_ = path;
  at_ = at;
  return true;
}

std::uint64_t LoopStride::iterations_to(std::uint64_t target) const {
  if (strides_ < 2 || period_ == 0 || target <= at_) return 0;
  std::uint64_t n = (target - at_ + period_ - 1) / period_;
  for (std::uint32_t m = moving_; m != 0; m &= m - 1) {
    const auto i = static_cast<std::size_t>(std::countr_zero(m));
    const auto step = static_cast<std::int32_t>(delta_[i]);
    if (step > 0) return 0;
    const std::uint64_t down = static_cast<std::uint64_t>(-static_cast<std::int64_t>(step));
    const std::uint64_t left = regs_[i] / down;  // iterations before it reaches zero
    if (left <= 2) return 0;
    n = std::min(n, left - 2);
  }
  return n;
}

LoopStride::Regs LoopStride::moved(std::uint64_t n) const {
  Regs m{};
  for (std::uint32_t b = moving_; b != 0; b &= b - 1) {
    const auto i = static_cast<std::size_t>(std::countr_zero(b));
    m[i] = static_cast<std::uint32_t>(delta_[i] * n);
  }
  return m;
}

void LoopStride::jumped(std::uint64_t n) {
  for (std::uint32_t b = moving_; b != 0; b &= b - 1) {
    const auto i = static_cast<std::size_t>(std::countr_zero(b));
    regs_[i] += static_cast<std::uint32_t>(delta_[i] * n);
  }
  at_ += n * period_;
}

}  // namespace board
