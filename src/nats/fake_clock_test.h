// A clock that tests move by hand.
#pragma once

#include <memory>

#include "common/mutex.h"
#include "common/time.h"

namespace ombrix::nats {

class FakeClock {
 public:
  explicit FakeClock(Time start = Time::FromUnix(1767225600, 0)) : state_(std::make_shared<State>(start)) {}
  Clock fn() const {
    return [s = state_] {
      MutexLock lock(s->mu);
      return s->now;
    };
  }
  Time now() const {
    MutexLock lock(state_->mu);
    return state_->now;
  }
  void Advance(Duration d) {
    MutexLock lock(state_->mu);
    state_->now = state_->now.Add(d);
  }

 private:
  struct State {
    explicit State(Time t) : now(t) {}
    Mutex mu;
    Time now GUARDED_BY(mu);
  };
  std::shared_ptr<State> state_;
};

}  // namespace ombrix::nats
