#include "nats/breaker.h"

namespace ombrix::nats {

circuitBreaker::circuitBreaker(const config::CircuitBreakerConfig& cfg, Clock now)
    : cfg_(cfg), now_(now ? std::move(now) : Clock(MonotonicNow)) {}

void circuitBreaker::toOpenLocked() {
  state_ = State::kOpen;
  openedAt_ = now_();
  consecutiveFail_ = 0;
  halfOpenAttempt_ = 0;
  halfOpenSuccess_ = 0;
}

void circuitBreaker::toHalfOpenLocked() {
  state_ = State::kHalfOpen;
  halfOpenAttempt_ = 0;
  halfOpenSuccess_ = 0;
}

void circuitBreaker::toClosedLocked() {
  state_ = State::kClosed;
  consecutiveFail_ = 0;
  halfOpenAttempt_ = 0;
  halfOpenSuccess_ = 0;
  openedAt_ = Time();
}

bool circuitBreaker::Allow() {
  MutexLock lock(mu_);
  switch (state_) {
    case State::kClosed:
      return true;
    case State::kOpen:
      if (now_() - openedAt_ < cfg_.OpenDuration) return false;
      toHalfOpenLocked();
      [[fallthrough]];
    case State::kHalfOpen:
      if (halfOpenAttempt_ >= cfg_.HalfOpenMaxAttempts) return false;
      ++halfOpenAttempt_;
      return true;
  }
  return false;
}

void circuitBreaker::OnFailure() {
  MutexLock lock(mu_);
  switch (state_) {
    case State::kClosed:
      if (++consecutiveFail_ >= cfg_.FailureThreshold) toOpenLocked();
      break;
    case State::kHalfOpen:
      toOpenLocked();
      break;
    case State::kOpen:
      break;  // the open period is not extended
  }
}

void circuitBreaker::OnSuccess() {
  MutexLock lock(mu_);
  switch (state_) {
    case State::kClosed:
      consecutiveFail_ = 0;
      break;
    case State::kHalfOpen:
      if (++halfOpenSuccess_ >= cfg_.SuccessThreshold) toClosedLocked();
      break;
    case State::kOpen:
      break;
  }
}

natsstatus::CircuitStatus circuitBreaker::Status() {
  MutexLock lock(mu_);
  switch (state_) {
    case State::kClosed: return natsstatus::CircuitStatus(natsstatus::kCircuitClosed);
    case State::kOpen: return natsstatus::CircuitStatus(natsstatus::kCircuitOpen);
    case State::kHalfOpen: return natsstatus::CircuitStatus(natsstatus::kCircuitHalfOpen);
  }
  return natsstatus::CircuitStatus(natsstatus::kCircuitClosed);
}

namespace {

class noopBreaker final : public Breaker {
 public:
  bool Allow() override { return true; }
  void OnFailure() override {}
  void OnSuccess() override {}
  natsstatus::CircuitStatus Status() override { return natsstatus::CircuitStatus(natsstatus::kCircuitClosed); }
};

}  // namespace

std::shared_ptr<Breaker> NoopBreaker() {
  static const std::shared_ptr<Breaker> shared = std::make_shared<noopBreaker>();
  return shared;
}

std::shared_ptr<Breaker> NewBreaker(const config::CircuitBreakerConfig& cfg, Clock now) {
  if (!cfg.Enabled) return NoopBreaker();
  return std::make_shared<circuitBreaker>(cfg, std::move(now));
}

}  // namespace ombrix::nats
