#include "frontend/run/pace.h"

#include <algorithm>
#include <cstdio>

namespace run {

double Pace::factor() const {
  if (paused() || chasing() || step_ >= kUnpaced) return 0;
  return kFactors[static_cast<std::size_t>(step_)];
}

void Pace::faster() {
  step(std::min(step_ + 1, kUnpaced));
}

void Pace::slower() {
  step(std::max(step_ - 1, 0));
}

void Pace::step(int to) {
  step_ = to;
  // A chase ends and the run goes on at the new speed; a pause holds, the
  // new speed is the one it resumes at.
  if (chasing()) paused_ = false;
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
  std::string speed = "unpaced";
  if (step_ < kUnpaced) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%gx", kFactors[static_cast<std::size_t>(step_)]);
    speed = step_ == kRealTime ? std::string(buf) + " real time" : std::string(buf);
  }
  return paused() ? "paused (" + speed + ")" : speed;
}

}  // namespace run
