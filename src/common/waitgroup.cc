#include "common/waitgroup.h"

#include <cstdlib>

namespace ombrix {

void WaitGroup::Add(int n) {
  MutexLock lock(mu_);
  count_ += n;
  if (count_ < 0) std::abort();  // more Done than Add: a bug that must not go unnoticed
  if (count_ == 0) cv_.NotifyAll();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  MutexLock lock(mu_);
  while (count_ > 0) cv_.Wait(lock);
}

bool WaitGroup::WaitFor(const Context& ctx) {
  // The callback only flags the end: ctx.Done() must not be called under mu_,
  // since noticing a deadline runs the callbacks on this thread.
  bool ended = false;
  CancelRegistration reg = ctx.OnCancel([this, &ended] {
    MutexLock lock(mu_);
    ended = true;
    cv_.NotifyAll();
  });
  const auto deadline = ctx.Deadline();
  MutexLock lock(mu_);
  while (count_ > 0) {
    if (ended || (deadline && std::chrono::steady_clock::now() >= *deadline)) return false;
    if (deadline) {
      cv_.WaitUntil(lock, *deadline);
    } else {
      cv_.Wait(lock);
    }
  }
  return true;
}

}  // namespace ombrix
