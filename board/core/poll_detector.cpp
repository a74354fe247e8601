#include "board/core/poll_detector.h"

#include <algorithm>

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

}  // namespace board
