#include "exec/executor_wait.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "exec/executor.h"

namespace ombrix::exec {
namespace {

using std::chrono::steady_clock;

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kSpliceChunk = 1 << 20;
// How often the context is looked at when no eventfd could be had.
constexpr Duration kFallbackTick = std::chrono::milliseconds(50);
// How often a process group being stopped is looked at again once its
// leader has exited: a group has no event for its end.
constexpr Duration kTreeRecheck = std::chrono::milliseconds(100);
// Reads of one pipe in the last sweep before giving it up: enough for what
// sits in its buffer, bounded against a writer that never stops.
constexpr int kFinalSweepReads = 16;

// No such time: a wait without limit.
constexpr SteadyTime kNever = SteadyTime::max();

int PollUntil(pollfd* fds, nfds_t n, SteadyTime until) {
  if (until == kNever) return ppoll(fds, n, nullptr, nullptr);
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - steady_clock::now());
  if (left < Duration::zero()) left = Duration::zero();
  const timespec ts{static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)};
  return ppoll(fds, n, &ts, nullptr);
}

// Takes what an output pipe holds (the caller knows it is readable, so this
// does not block): into buf while it has room, then - unless a sink wants
// every byte - straight to the null device without a copy through this
// process. Closes the pipe at end-of-file or on an error.
void DrainOnce(UniqueFd& fd, CappedBuffer& buf, OutputSink* sink, OutputStream stream, char* scratch) {
  const int null = sink == nullptr && buf.Full() ? NullDevice() : -1;
  if (null >= 0) {
    const ssize_t n = splice(fd.get(), nullptr, null, nullptr, kSpliceChunk, SPLICE_F_NONBLOCK);
    if (n > 0) {
      buf.Discarded(static_cast<size_t>(n));
      return;
    }
    if (n == 0) {
      fd.reset();
      return;
    }
    if (errno == EAGAIN || errno == EINTR) return;
    // Otherwise read below.
  }
  const ssize_t n = read(fd.get(), scratch, kReadChunk);
  if (n > 0) {
    const std::string_view data(scratch, static_cast<size_t>(n));
    buf.Write(data);
    if (sink != nullptr) sink->Write(stream, data);
  } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    fd.reset();
  }
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// write(2) to a pipe whose reader may be gone, without a SIGPIPE reaching the
// agent: the signal is blocked on this thread and, when this write raised it,
// taken off again.
ssize_t WriteQuietly(int fd, const char* data, size_t len) {
  sigset_t pipe_set;
  sigset_t saved;
  sigset_t pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &saved);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = write(fd, data, len);
  const int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  errno = err;
  return n;
}

// Feeds the next part of the input; closes the pipe when all is written or
// the child stopped reading for good.
void FeedOnce(RunStreams& s, size_t& offset) {
  const std::string_view rest = s.stdin_data.substr(offset);
  const ssize_t n = WriteQuietly(s.stdin_write.get(), rest.data(), rest.size());
  if (n > 0) offset += static_cast<size_t>(n);
  if ((n < 0 && errno != EAGAIN && errno != EINTR) || offset >= s.stdin_data.size()) s.stdin_write.reset();
}

// Takes what is already in an output pipe before it is given up.
void FinalSweep(UniqueFd& fd, CappedBuffer& buf, OutputSink* sink, OutputStream stream, char* scratch) {
  for (int i = 0; i < kFinalSweepReads && fd.valid() && Readable(fd.get()); ++i) {
    DrainOnce(fd, buf, sink, stream, scratch);
  }
  fd.reset();
}

}  // namespace

WaitOutcome waitWithKillProtocol(const Context& ctx, SteadyTime limit, Duration kill_grace, Duration exit_grace,
                                 ChildProcess& child, CommandTree& tree, RunStreams& s) {
  // The context's end wakes the poll below through this eventfd. The
  // registration is declared after it, so it is removed before the fd closes.
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  CancelRegistration registration;
  if (wake.valid()) {
    registration = ctx.OnCancel([fd = wake.get()] {
      const uint64_t one = 1;
      (void)!write(fd, &one, sizeof one);
    });
  }
  auto scratch = std::make_unique<char[]>(kReadChunk);
  if (s.stdin_data.empty()) s.stdin_write.reset();
  size_t stdin_offset = 0;

  bool ended = false;     // the run context has ended
  bool stopping = false;  // the tree has been signalled
  bool exited = false;    // the child has exited (reaped, or held as a group's leader)
  bool settled = false;   // stopping: the tree is empty, or given up on
  WaitOutcome outcome;
  SteadyTime kill_at = kNever;
  SteadyTime give_up_at = kNever;  // after SIGKILL: when to stop waiting for the exit
  SteadyTime drain_until = kNever;
  SteadyTime recheck_at = kNever;  // a group has no event for its end: look again then

  // Once the child has exited while the tree is being stopped: whether the
  // rest of it is gone; then the child is reaped and the pipes drain.
  auto settle_if_empty = [&](SteadyTime now) {
    if (!tree.Empty()) {
      if (tree.WatchFd() < 0) recheck_at = now + kTreeRecheck;
      return;
    }
    settled = true;
    child.TryReap();
    recheck_at = kill_at = give_up_at = kNever;
    drain_until = now + kDrainGrace;
  };

  for (;;) {
    if (child.reaped() && (!stopping || settled) && !s.stdout_read.valid() && !s.stderr_read.valid()) break;

    pollfd fds[6];
    nfds_t n = 0;
    auto add = [&](int fd, short events) {
      if (fd < 0) return -1;
      fds[n] = pollfd{fd, events, 0};
      return static_cast<int>(n++);
    };
    const int i_wake = ended ? -1 : add(wake.get(), POLLIN);
    const int i_pid = exited ? -1 : add(child.pidfd(), POLLIN);
    const int i_tree = stopping && exited && !settled ? add(tree.WatchFd(), POLLPRI) : -1;
    const int i_out = add(s.stdout_read.get(), POLLIN);
    const int i_err = add(s.stderr_read.get(), POLLIN);
    const int i_in = add(s.stdin_write.get(), POLLOUT);

    SteadyTime until = std::min({kill_at, give_up_at, drain_until, recheck_at});
    if (!ended) until = std::min(until, limit);
    if (!ended && !wake.valid()) until = std::min(until, steady_clock::now() + kFallbackTick);

    const int rc = PollUntil(fds, n, until);
    if (rc < 0 && errno != EINTR) {
      // Nothing can be waited on any more: end the child now rather than spin.
      if (!child.reaped()) {
        outcome.timed_out = true;
        tree.Signal(SIGKILL);
        child.Signal(SIGKILL);
        outcome.abandoned = !child.TryReap();
      }
      break;
    }
    const SteadyTime now = steady_clock::now();
    auto ready = [&](int i, short events) {
      return rc > 0 && i >= 0 && (fds[i].revents & (events | POLLHUP | POLLERR)) != 0;
    };

    if (ready(i_out, POLLIN)) DrainOnce(s.stdout_read, *s.stdout_buf, s.sink, OutputStream::kStdout, scratch.get());
    if (ready(i_err, POLLIN)) DrainOnce(s.stderr_read, *s.stderr_buf, s.sink, OutputStream::kStderr, scratch.get());
    if (ready(i_in, POLLOUT)) FeedOnce(s, stdin_offset);
    if (ready(i_pid, POLLIN)) {
      exited = true;
      s.stdin_write.reset();
      if (!stopping) {
        // It ended by itself: what it leaves running is left be.
        child.TryReap();
        outcome.processes_left = tree.CountOthers(true);
        drain_until = now + kDrainGrace;
      } else {
        // A group's id must stay this child's while the group is signalled.
        if (!tree.HoldsLeader()) child.TryReap();
        settle_if_empty(now);
      }
    }
    if (!ended && (ready(i_wake, POLLIN) || now >= limit || (!wake.valid() && ctx.Done()))) {
      ended = true;
      if (child.reaped()) break;  // only what it left behind holds the pipes
      outcome.timed_out = true;
      outcome.stopped_by = ctx.Done() ? StopCause::kCaller : StopCause::kTimeLimit;
      outcome.processes_left = tree.CountOthers(false);
      stopping = true;
      tree.Signal(SIGTERM);
      child.Signal(SIGTERM);  // also when it left its group
      kill_at = AddClamped(now, kill_grace);
      if (exited) settle_if_empty(now);
    }
    if ((ready(i_tree, POLLPRI) || now >= recheck_at) && stopping && exited && !settled) {
      recheck_at = kNever;
      settle_if_empty(now);
    }
    if (now >= kill_at) {
      tree.Signal(SIGKILL);
      child.Signal(SIGKILL);
      kill_at = kNever;
      give_up_at = AddClamped(now, exit_grace);
    }
    if (now >= give_up_at) {
      if (!exited) {
        // Not even SIGKILL ended it (uninterruptible sleep): stop holding the
        // command, and the queue behind it, for a process that may never exit.
        outcome.abandoned = true;
        break;
      }
      // The child is gone but part of its tree is not: it cannot be waited for.
      outcome.stragglers = tree.CountOthers(false);
      settled = true;
      child.TryReap();
      break;
    }
    if (now >= drain_until) break;
  }

  FinalSweep(s.stdout_read, *s.stdout_buf, s.sink, OutputStream::kStdout, scratch.get());
  FinalSweep(s.stderr_read, *s.stderr_buf, s.sink, OutputStream::kStderr, scratch.get());
  s.stdin_write.reset();
  return outcome;
}

}  // namespace ombrix::exec
