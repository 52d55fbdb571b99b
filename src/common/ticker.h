// A periodic ticker that never piles up ticks.
//
// Ticks fall at start + k * period. A consumer that was busy past one or more
// tick times gets one tick at once and then waits for the next tick time
// after now: at most one tick is ever pending. No thread is used.
#pragma once

#include <chrono>

#include "common/context.h"

namespace ombrix {

class Ticker {
 public:
  using NowFunc = SteadyTime (*)();
  // now reads the clock the tick times are computed on (tests pass their own).
  explicit Ticker(std::chrono::nanoseconds period, NowFunc now = &std::chrono::steady_clock::now);
  // Blocks until the next tick (true) or until ctx ends (false).
  bool Wait(const Context& ctx);
  // When the next tick falls.
  SteadyTime next() const { return next_; }

 private:
  std::chrono::nanoseconds period_;
  NowFunc now_;
  SteadyTime next_;
};

}  // namespace ombrix
