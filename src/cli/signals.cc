#include "cli/signals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace ombrix::cli {

StopSignals::StopSignals(const Context& parent) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, &old_mask_);
  signal_fd_ = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (signal_fd_ < 0 || wake_fd_ < 0) {
    std::perror("signalfd");
    std::abort();  // without it the daemon could not be stopped cleanly
  }
  watcher_ = std::thread([this] { Watch(); });
}

StopSignals::~StopSignals() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof(one));
  watcher_.join();
  close(signal_fd_);
  close(wake_fd_);
  // Signals that arrived after the watcher stopped stay pending and would be
  // delivered on unblocking; they were meant for this run, so drop them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigset_t pending;
  sigpending(&pending);
  const timespec zero{0, 0};
  while (sigismember(&pending, SIGINT) || sigismember(&pending, SIGTERM)) {
    if (sigtimedwait(&stop, nullptr, &zero) < 0) break;
    sigpending(&pending);
  }
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

void StopSignals::Watch() {
  pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    signalfd_siginfo info;
    while (read(signal_fd_, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
      if (received_.fetch_add(1) == 0) cancel_();
    }
  }
}

}  // namespace ombrix::cli
