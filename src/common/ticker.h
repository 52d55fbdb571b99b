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
  explicit Ticker(std::chrono::nanoseconds period);
  // Blocks until the next tick (true) or until ctx ends (false).
  bool Wait(const Context& ctx);

 private:
  std::chrono::nanoseconds period_;
  SteadyTime next_;
};

}  // namespace ombrix
