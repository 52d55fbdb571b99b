// Turns SIGINT and SIGTERM into the cancellation of a context.
//
// While a StopSignals object lives, both signals are blocked in the calling
// thread and in every thread it creates afterwards, and a watcher thread
// takes them from a signalfd: the first one cancels the context, later ones
// are taken and ignored, so a second Ctrl-C cannot cut a shutdown short.
// Destruction stops the watcher, joins it and restores the signal mask.
// Create it on the main thread before any other thread is started.
#pragma once

#include <signal.h>

#include <atomic>
#include <thread>

#include "common/context.h"

namespace ombrix::cli {

class StopSignals {
 public:
  // The returned context() ends on the first signal or when parent ends.
  explicit StopSignals(const Context& parent);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  const Context& context() const { return ctx_; }
  // The number of stop signals received so far.
  int received() const { return received_.load(); }

 private:
  void Watch();

  Context ctx_;
  CancelFunc cancel_;
  sigset_t old_mask_{};
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<int> received_{0};
  std::thread watcher_;
};

}  // namespace ombrix::cli
