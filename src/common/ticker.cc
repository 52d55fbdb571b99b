#include "common/ticker.h"

namespace ombrix {

Ticker::Ticker(std::chrono::nanoseconds period, NowFunc now)
    : period_(period.count() > 0 ? period : std::chrono::nanoseconds(1)), now_(now), next_(now_() + period_) {}

bool Ticker::Wait(const Context& ctx) {
  if (ctx.Done()) return false;
  if (ctx.WaitUntil(next_)) return false;
  const auto now = now_();
  // Skip the tick times that passed while the consumer was busy.
  const auto behind = (now - next_) / period_;
  next_ += period_ * (behind + 1);
  return true;
}

}  // namespace ombrix
