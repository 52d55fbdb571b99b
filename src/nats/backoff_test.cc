#include "nats/backoff.h"

#include <gtest/gtest.h>

#include <limits>

namespace ombrix::nats {
namespace {

TEST(ReconnectDelayTest, WithoutJitter) {
  const struct {
    int64_t attempt;
    Duration base, cap, want;
  } cases[] = {
      {0, 2s, 0s, 2s},  // attempt below 1: the base wait, even over a cap of 0
      {-3, 2s, 30s, 2s},
      {1, 2s, 30s, 2s},
      {2, 2s, 30s, 4s},
      {4, 2s, 30s, 16s},
      {5, 2s, 30s, 30s},
      {64, 2s, 30s, 30s},
      {63, 1ns, Duration(std::numeric_limits<int64_t>::max()), Duration(int64_t{1} << 62)},
      {64, 1ns, Duration(std::numeric_limits<int64_t>::max()), Duration(std::numeric_limits<int64_t>::max())},
      {1000000, 2s, 30s, 30s},
      {1, 2s, 0s, 0s},  // a cap of 0 makes every delay 0
      {7, 2s, 0s, 0s},
      {1000000, 0s, 30s, 0s},  // a zero base stays zero (and ends quickly)
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reconnectDelay(c.attempt, c.base, c.cap, nullptr, 0.2), c.want) << c.attempt;
    Pcg64 rng(1, 2);
    EXPECT_EQ(reconnectDelay(c.attempt, c.base, c.cap, &rng, 0), c.want) << c.attempt;
  }
}

TEST(ReconnectDelayTest, DoublingOverflowStopsAtCap) {
  const Duration max(std::numeric_limits<int64_t>::max());
  const Duration base(int64_t{1} << 62);
  EXPECT_EQ(reconnectDelay(3, base, max, nullptr, 0), max);
}

TEST(ReconnectDelayTest, JitterStaysInBounds) {
  Pcg64 rng(static_cast<uint64_t>(SystemNow().UnixNanos()), 0xDEADBEEF);
  Duration lo = Duration::max(), hi = Duration::min();
  for (int i = 0; i < 20000; ++i) {
    const Duration d = reconnectDelay(3, 2s, 30s, &rng, 0.2);
    ASSERT_GE(d, 6400ms);
    ASSERT_LT(d, 9600ms);
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  // The spread covers most of the interval.
  EXPECT_LT(lo, 6500ms);
  EXPECT_GT(hi, 9500ms);
  Pcg64 full(7, 7);
  for (int i = 0; i < 1000; ++i) EXPECT_GE(reconnectDelay(1, 1s, 1s, &full, 1.0), 0s);
}

TEST(Pcg64Test, DeterministicForASeedAndSpread) {
  Pcg64 a(42, 0xDEADBEEF), b(42, 0xDEADBEEF), c(43, 0xDEADBEEF);
  int differ = 0;
  for (int i = 0; i < 100; ++i) {
    const uint64_t x = a.Next();
    EXPECT_EQ(x, b.Next());
    if (x != c.Next()) ++differ;
  }
  EXPECT_EQ(differ, 100);
  // Every bit position is set in some of a few draws.
  uint64_t orAll = 0, andAll = ~uint64_t{0};
  for (int i = 0; i < 64; ++i) {
    const uint64_t x = a.Next();
    orAll |= x;
    andAll &= x;
  }
  EXPECT_EQ(orAll, ~uint64_t{0});
  EXPECT_EQ(andAll, 0u);
}

}  // namespace
}  // namespace ombrix::nats
