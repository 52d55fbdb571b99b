// Reaps the children the executor stopped waiting for: ones that did not
// exit after SIGKILL (stuck in uninterruptible sleep on a dead mount, say).
// Once such a child does exit, it is reaped here, so no zombie stays behind.
//
// The reaper's thread starts with the first adopted child and waits on the
// children's pidfds; the destructor stops and joins it, never waiting for a
// child (without a wake-up descriptor the thread looks every 100 ms whether
// to stop). Children still alive then are disowned: they become the init
// process's when this process exits. Adopt may be called from any thread.
#pragma once

#include <list>
#include <thread>

#include "common/mutex.h"
#include "exec/process.h"
#include "logging/logger.h"

namespace ombrix::exec {

class ChildReaper {
 public:
  explicit ChildReaper(logging::LoggerPtr log);
  ~ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Takes the child over; it is reaped as soon as it exits.
  void Adopt(ChildProcess child) EXCLUDES(mu_);

 private:
  void run();
  void wake();

  const logging::LoggerPtr log_;
  Mutex mu_;
  std::list<ChildProcess> children_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  UniqueFd wake_fd_ GUARDED_BY(mu_);
  std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace ombrix::exec
