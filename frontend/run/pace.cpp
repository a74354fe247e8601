/*
 * Moves a step index along the ladder of speeds, with a pause flag and a chase goal laid over it.
 * A chase leaves both step and flag alone, so the earlier speed or pause returns once
 * reading_shown() clears the goal.
 */
#include "frontend/run/pace.h"

#include <algorithm>
#include <cstdio>

namespace run {

double Pace::factor() const {
  if (paused() || chasing() || step_ >= kUnpaced) return 0;
  return kFactors[static_cast<std::size_t>(step_)];
}

void Pace::faster() {
  // Stops at kUnpaced, one past the last factor, so kFactors must not be indexed with that step.
  step_ = std::min(step_ + 1, kUnpaced);
  paused_ = false;
  chase_pass_ = 0;
}

void Pace::slower() {
  step_ = std::max(step_ - 1, 0);
  paused_ = false;
  chase_pass_ = 0;
}

void Pace::real_time() {
  step_ = kRealTime;
  paused_ = false;
  chase_pass_ = 0;
}

void Pace::unpaced() {
  step_ = kUnpaced;
  paused_ = false;
  chase_pass_ = 0;
}

void Pace::toggle_pause() {
  // During a chase, the key stops it where it is.
  paused_ = chasing() || !paused_;
  chase_pass_ = 0;
}

void Pace::chase(int pass) {
  // Zero means no chase, so the goal is at least 1.
  chase_pass_ = std::max(pass, 1);
}

bool Pace::reading_shown(int pass) {
  if (chase_pass_ == 0 || pass < chase_pass_) return false;
  chase_pass_ = 0;
  return true;
}

std::string Pace::text() const {
  if (chasing()) return "to the next reading";
  if (paused()) return "paused";
  if (step_ >= kUnpaced) return "unpaced";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%gx", kFactors[static_cast<std::size_t>(step_)]);
  return step_ == kRealTime ? std::string(buf) + " real time" : std::string(buf);
}

}  // namespace run
