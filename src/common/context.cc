#include "common/context.h"

#include <thread>


namespace ombrix {

const Error& ErrCanceled() {
  static const Error err = Error::New("context canceled");
  return err;
}

const Error& ErrDeadlineExceeded() {
  static const Error err = Error::New("context deadline exceeded");
  return err;
}

struct CancelRegistration::State {
  // Fixed at creation.
  bool cancellable = false;
  std::optional<SteadyTime> deadline;  // the earliest of this and every ancestor's
  std::string correlation_id;
  std::shared_ptr<State> value_parent;  // for WithCorrelationID: cancellation is the parent's

  Mutex mu;
  CondVar cv;
  Error err GUARDED_BY(mu);
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  uint64_t next_id GUARDED_BY(mu) = 1;
  bool invoking GUARDED_BY(mu) = false;
  std::thread::id invoker GUARDED_BY(mu);
  CancelRegistration parent_reg;  // set once during construction

  // The state that owns the cancellation of this context.
  State* Owner() { return value_parent ? value_parent->Owner() : this; }

  void Cancel(const Error& reason) {
    std::map<uint64_t, std::function<void()>> to_run;
    {
      MutexLock lock(mu);
      if (!err.ok()) return;
      err = reason;
      to_run.swap(callbacks);
      invoking = true;
      invoker = std::this_thread::get_id();
    }
    cv.NotifyAll();
    for (auto& [id, fn] : to_run) fn();
    {
      MutexLock lock(mu);
      invoking = false;
    }
    cv.NotifyAll();
  }

  // Notices a passed deadline; returns the error (success while live).
  Error Check() {
    {
      MutexLock lock(mu);
      if (!err.ok()) return err;
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      Cancel(ErrDeadlineExceeded());
      MutexLock lock(mu);
      return err;
    }
    return Error();
  }

  Error CurrentErr() {
    MutexLock lock(mu);
    return err;
  }
};

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CancelRegistration::Reset() {
  if (id_ == 0) return;
  if (auto state = state_.lock()) {
    MutexLock lock(state->mu);
    if (state->callbacks.erase(id_) == 0) {
      // Already taken by Cancel: it may be running right now (unless on this
      // very thread, inside another callback of the same context).
      while (state->invoking && state->invoker != std::this_thread::get_id()) state->cv.Wait(lock);
    }
  }
  state_.reset();
  id_ = 0;
}

Context::Context() {
  static const auto background = std::make_shared<State>();
  state_ = background;
}

bool Context::Done() const { return !Err().ok(); }

Error Context::Err() const {
  State* owner = state_->Owner();
  if (!owner->cancellable) return Error();
  return owner->Check();
}

std::optional<SteadyTime> Context::Deadline() const { return state_->Owner()->deadline; }

const std::string& Context::CorrelationID() const { return state_->correlation_id; }

bool Context::WaitUntil(SteadyTime until) const {
  State* owner = state_->Owner();
  if (!owner->cancellable) {
    // Background never ends; sleeping until `until` would still block, so
    // callers of an endless wait get exactly that.
    Mutex m;
    CondVar cv;
    MutexLock lock(m);
    while (std::chrono::steady_clock::now() < until) cv.WaitUntil(lock, until);
    return false;
  }
  const SteadyTime limit = owner->deadline && *owner->deadline < until ? *owner->deadline : until;
  {
    MutexLock lock(owner->mu);
    while (owner->err.ok() && std::chrono::steady_clock::now() < limit) owner->cv.WaitUntil(lock, limit);
    if (!owner->err.ok()) return true;
  }
  return !owner->Check().ok();
}

void Context::Wait() const {
  while (!WaitUntil(std::chrono::steady_clock::now() + std::chrono::hours(24))) {
  }
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  State* owner = state_->Owner();
  if (!owner->cancellable) return CancelRegistration();
  owner->Check();
  std::shared_ptr<State> shared = state_;
  while (shared->value_parent) shared = shared->value_parent;
  {
    MutexLock lock(owner->mu);
    if (owner->err.ok()) {
      const uint64_t id = owner->next_id++;
      owner->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(shared, id);
    }
  }
  fn();
  return CancelRegistration();
}

std::pair<Context, CancelFunc> Context::Derive(const Context& parent, std::optional<SteadyTime> deadline) {
  auto state = std::make_shared<State>();
  state->cancellable = true;
  state->correlation_id = parent.state_->correlation_id;
  const auto parent_deadline = parent.Deadline();
  if (parent_deadline && (!deadline || *parent_deadline < *deadline)) deadline = parent_deadline;
  state->deadline = deadline;
  std::weak_ptr<State> weak = state;
  // The parent outlives its own Cancel, so a plain pointer to it is safe here.
  State* parent_owner = parent.state_->Owner();
  state->parent_reg = parent.OnCancel([weak, parent_owner] {
    if (auto s = weak.lock()) s->Cancel(parent_owner->CurrentErr());
  });
  CancelFunc cancel = [state] { state->Cancel(ErrCanceled()); };
  return {Context(state), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) { return Context::Derive(parent, std::nullopt); }

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  return Context::Derive(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return Context::Derive(parent, std::chrono::steady_clock::now() + d);
}

Context WithCorrelationID(const Context& parent, std::string id) {
  auto state = std::make_shared<CancelRegistration::State>();
  state->correlation_id = std::move(id);
  state->value_parent = parent.state_;
  state->cancellable = false;
  return Context(state);
}

}  // namespace ombrix
