// Per-endpoint circuit breakers.
//
// A Breaker counts the failures reported for one broker endpoint. The real
// breaker (NewCircuitBreaker) opens after FailureThreshold consecutive
// failures, refuses uses for OpenDuration, then lets up to
// HalfOpenMaxAttempts trial uses through and closes after SuccessThreshold
// successes (any failure while half-open reopens it). When breakers are
// disabled every endpoint shares NoopBreaker(), which never trips. All
// operations are safe from any thread; a breaker takes only its own lock and
// calls nothing but its clock, so callers may hold their own locks.
#pragma once

#include <cstdint>
#include <memory>

#include "common/mutex.h"
#include "common/time.h"
#include "config/config.h"
#include "natsstatus/status.h"

namespace ombrix::nats {

class Breaker {
 public:
  virtual ~Breaker() = default;
  // May the endpoint be used now. Moves an open breaker whose open period has
  // passed to half-open; that call is the first trial use.
  virtual bool Allow() = 0;
  virtual void OnFailure() = 0;
  virtual void OnSuccess() = 0;
  // The current state; never moves the breaker on by itself.
  virtual natsstatus::CircuitStatus Status() = 0;
};

class circuitBreaker final : public Breaker {
 public:
  // cfg is copied; the thresholds must be positive (configuration validation
  // guarantees it). now defaults to MonotonicNow, so clock steps change no
  // open period.
  circuitBreaker(const config::CircuitBreakerConfig& cfg, Clock now);

  bool Allow() override;
  void OnFailure() override;
  void OnSuccess() override;
  natsstatus::CircuitStatus Status() override;

 private:
  enum class State { kClosed, kOpen, kHalfOpen };
  void toOpenLocked() REQUIRES(mu_);
  void toHalfOpenLocked() REQUIRES(mu_);
  void toClosedLocked() REQUIRES(mu_);

  const config::CircuitBreakerConfig cfg_;
  const Clock now_;
  Mutex mu_;
  State state_ GUARDED_BY(mu_) = State::kClosed;
  int64_t consecutiveFail_ GUARDED_BY(mu_) = 0;
  int64_t halfOpenAttempt_ GUARDED_BY(mu_) = 0;
  int64_t halfOpenSuccess_ GUARDED_BY(mu_) = 0;
  Time openedAt_ GUARDED_BY(mu_);
};

// The breaker shared by every endpoint when breakers are disabled: Allow is
// always true, Status always "closed", reports are ignored.
std::shared_ptr<Breaker> NoopBreaker();

// A real breaker when cfg.Enabled, else NoopBreaker().
std::shared_ptr<Breaker> NewBreaker(const config::CircuitBreakerConfig& cfg, Clock now);

}  // namespace ombrix::nats
