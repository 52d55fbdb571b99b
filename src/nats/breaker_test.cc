#include "nats/breaker.h"

#include <gtest/gtest.h>

#include "nats/fake_clock_test.h"

namespace ombrix::nats {
namespace {

config::CircuitBreakerConfig Defaults() {
  return config::CircuitBreakerConfig{.Enabled = true,
                                      .FailureThreshold = 5,
                                      .SuccessThreshold = 2,
                                      .OpenDuration = 30s,
                                      .HalfOpenMaxAttempts = 3};
}

void Fail(Breaker& b, int n) {
  for (int i = 0; i < n; ++i) b.OnFailure();
}

TEST(CircuitBreakerTest, OpensOnlyAfterConsecutiveFailures) {
  FakeClock clock;
  circuitBreaker b(Defaults(), clock.fn());
  Fail(b, 4);
  b.OnSuccess();
  Fail(b, 4);
  EXPECT_EQ(b.Status(), "closed");
  EXPECT_TRUE(b.Allow());
  b.OnFailure();
  EXPECT_EQ(b.Status(), "open");
  EXPECT_FALSE(b.Allow());
}

TEST(CircuitBreakerTest, OpenPeriodIsExactAndNotExtendedWhileOpen) {
  FakeClock clock;
  circuitBreaker b(Defaults(), clock.fn());
  Fail(b, 5);
  clock.Advance(10s);
  b.OnFailure();  // ignored while open: the period still ends at 30s
  b.OnSuccess();
  EXPECT_EQ(b.Status(), "open");
  clock.Advance(20s - 1ns);
  EXPECT_FALSE(b.Allow());
  EXPECT_EQ(b.Status(), "open");
  clock.Advance(1ns);
  EXPECT_TRUE(b.Allow());  // the first trial use
  EXPECT_EQ(b.Status(), "half-open");
  EXPECT_TRUE(b.Allow());
  EXPECT_TRUE(b.Allow());
  EXPECT_FALSE(b.Allow()) << "only three trial uses";
  EXPECT_EQ(b.Status(), "half-open");
}

TEST(CircuitBreakerTest, StatusNeverLeavesOpenByItself) {
  FakeClock clock;
  circuitBreaker b(Defaults(), clock.fn());
  Fail(b, 5);
  clock.Advance(24h);
  EXPECT_EQ(b.Status(), "open");
}

TEST(CircuitBreakerTest, HalfOpenClosesOnSuccessesAndReopensOnFailure) {
  FakeClock clock;
  circuitBreaker b(Defaults(), clock.fn());
  Fail(b, 5);
  clock.Advance(30s);
  ASSERT_TRUE(b.Allow());
  ASSERT_TRUE(b.Allow());
  b.OnSuccess();
  EXPECT_EQ(b.Status(), "half-open");
  b.OnSuccess();
  EXPECT_EQ(b.Status(), "closed");
  Fail(b, 4);  // a fresh count from zero
  EXPECT_EQ(b.Status(), "closed");
  b.OnFailure();
  EXPECT_EQ(b.Status(), "open");

  // Reopening from half-open restarts the open period from that moment.
  clock.Advance(30s);
  ASSERT_TRUE(b.Allow());
  clock.Advance(5s);
  b.OnFailure();
  EXPECT_EQ(b.Status(), "open");
  clock.Advance(30s - 1ns);
  EXPECT_FALSE(b.Allow());
  clock.Advance(1ns);
  EXPECT_TRUE(b.Allow());
}

TEST(CircuitBreakerTest, DisabledBreakerNeverTrips) {
  config::CircuitBreakerConfig cfg = Defaults();
  cfg.Enabled = false;
  std::shared_ptr<Breaker> b = NewBreaker(cfg, nullptr);
  EXPECT_EQ(b, NoopBreaker());
  Fail(*b, 100);
  EXPECT_TRUE(b->Allow());
  EXPECT_EQ(b->Status(), "closed");
  EXPECT_NE(NewBreaker(Defaults(), nullptr), NoopBreaker());
}

}  // namespace
}  // namespace ombrix::nats
