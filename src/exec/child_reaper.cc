#include "exec/child_reaper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <vector>

namespace ombrix::exec {
namespace {

// Without a wake-up descriptor (none could be had), how often the thread
// looks whether it should stop.
constexpr int kStopCheckMs = 100;

}  // namespace

ChildReaper::ChildReaper(logging::LoggerPtr log) : log_(logging::OrDefault(std::move(log))) {}

ChildReaper::~ChildReaper() {
  std::thread thread;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  wake();
  if (thread.joinable()) thread.join();
  MutexLock lock(mu_);
  for (ChildProcess& child : children_) child.Disown();
}

void ChildReaper::wake() {
  MutexLock lock(mu_);
  if (!wake_fd_.valid()) return;
  const uint64_t one = 1;
  (void)!write(wake_fd_.get(), &one, sizeof one);
}

void ChildReaper::Adopt(ChildProcess child) {
  {
    MutexLock lock(mu_);
    children_.push_back(std::move(child));
    if (!thread_.joinable() && !stopping_) {
      // Without an eventfd (descriptor limit) the thread still stops in
      // time: it then wakes up on its own now and then.
      wake_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error& e) {
        // The child stays here and is disowned at destruction.
        log_->Warn("executor: reaper thread not started", {{"err", Error::New(e.what())}});
      }
      return;
    }
  }
  wake();
}

void ChildReaper::run() {
  for (;;) {
    std::vector<pollfd> fds;
    int timeout_ms = -1;
    {
      MutexLock lock(mu_);
      if (stopping_) return;
      fds.push_back(pollfd{wake_fd_.get(), POLLIN, 0});
      if (!wake_fd_.valid()) timeout_ms = kStopCheckMs;
      for (const ChildProcess& child : children_) fds.push_back(pollfd{child.pidfd(), POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) {
      // Nothing can be waited on; the children stay ours until destruction.
      log_->Warn("executor: reaper wait failed", {{"err", Error::New(std::system_category().message(errno))}});
      return;
    }
    if (fds[0].fd >= 0 && fds[0].revents != 0) {
      uint64_t n = 0;
      (void)!read(fds[0].fd, &n, sizeof n);
    }
    MutexLock lock(mu_);
    for (auto it = children_.begin(); it != children_.end();) {
      if (it->TryReap()) {
        log_->Info("executor: reaped a child that outlived its command", {{"pid", int64_t{it->pid()}}});
        it = children_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace ombrix::exec
