// Cancellation, deadlines and the run's correlation id, passed down calls.
//
// A Context is a cheap handle to shared state. Background() never ends. A
// derived context ends when its parent ends, when its cancel function is
// called, or when its deadline passes (noticed by Done, Err and the waits;
// whoever blocks on something else, such as a file descriptor, bounds that
// block with Deadline()). Every blocking wait in the system takes a Context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/mutex.h"

namespace ombrix {

using SteadyTime = std::chrono::steady_clock::time_point;

// The errors of an ended context: "context canceled", "context deadline exceeded".
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

class Context;

// Removes a callback registered with Context::OnCancel when destroyed. If the
// callback is running at that moment, the destructor waits for it to return,
// so the callback may safely use objects that outlive the registration.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Reset(); }
  void Reset();

 private:
  friend class Context;
  friend Context WithCorrelationID(const Context& parent, std::string id);
  struct State;
  CancelRegistration(std::weak_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  std::weak_ptr<State> state_;
  uint64_t id_ = 0;
};

using CancelFunc = std::function<void()>;

class Context {
 public:
  // Background() is the default: never ends, no deadline, no correlation id.
  Context();
  static Context Background() { return Context(); }

  // Done, Err and the waits may run cancel callbacks on the calling thread
  // when they are the first to notice the deadline: don't call them while
  // holding a lock that a callback takes.
  bool Done() const;
  // Success while the context is live; ErrCanceled or ErrDeadlineExceeded after.
  Error Err() const;
  std::optional<SteadyTime> Deadline() const;
  const std::string& CorrelationID() const;

  // Block until the context ends (true) or the time comes (false).
  bool WaitUntil(SteadyTime until) const;
  bool WaitFor(std::chrono::nanoseconds d) const { return WaitUntil(std::chrono::steady_clock::now() + d); }
  void Wait() const;

  // Runs fn once when the context is cancelled (directly, through a parent, or
  // when an observer notices the deadline); at once, on this thread, when it
  // has already ended. fn must not block and must not destroy the returned
  // registration.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
  friend std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d);
  // Same cancellation as parent, carrying id.
  friend Context WithCorrelationID(const Context& parent, std::string id);

 private:
  using State = CancelRegistration::State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static std::pair<Context, CancelFunc> Derive(const Context& parent, std::optional<SteadyTime> deadline);
  std::shared_ptr<State> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d);
Context WithCorrelationID(const Context& parent, std::string id);

}  // namespace ombrix
