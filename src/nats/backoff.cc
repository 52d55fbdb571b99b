#include "nats/backoff.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ombrix::nats {
namespace {

constexpr unsigned __int128 Make128(uint64_t hi, uint64_t lo) {
  return (static_cast<unsigned __int128>(hi) << 64) | lo;
}
constexpr unsigned __int128 kMultiplier = Make128(0x2360ED051FC65DA4ULL, 0x4385DF649FCCF645ULL);
constexpr unsigned __int128 kIncrement = Make128(0x5851F42D4C957F2DULL, 0x14057B7EF767814FULL);

}  // namespace

uint64_t Pcg64::Next() {
  state_ = state_ * kMultiplier + kIncrement;
  uint64_t hi = static_cast<uint64_t>(state_ >> 64);
  const uint64_t lo = static_cast<uint64_t>(state_);
  constexpr uint64_t kCheapMultiplier = 0xda942042e4dd58b5ULL;
  hi ^= hi >> 32;
  hi *= kCheapMultiplier;
  hi ^= hi >> 48;
  hi *= lo | 1;
  return hi;
}

Duration reconnectDelay(int64_t attempt, Duration base, Duration cap, Pcg64* rng, double jitter) {
  if (attempt < 1) return base;
  int64_t d = base.count();
  const int64_t c = cap.count();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // A zero or negative base never grows; stop instead of looping on it.
  for (int64_t doublings = 0; doublings < attempt - 1 && d < c && d > 0; ++doublings) {
    if (d > kMax / 2) {
      d = c;
      break;
    }
    d *= 2;
  }
  d = std::min(d, c);
  if (rng == nullptr || jitter == 0) return Duration(d);
  const double u = static_cast<double>(rng->Next() & ((uint64_t{1} << 53) - 1)) * 0x1p-53;
  // The cast below truncates toward zero, as the range checks expect.
  const double v = static_cast<double>(d) * (1 + (2 * u - 1) * jitter);
  if (!(v > 0)) return Duration(0);
  if (v >= 0x1p63) return Duration(kMax);  // beyond the range; no UB on the cast
  return Duration(static_cast<int64_t>(v));
}

}  // namespace ombrix::nats
