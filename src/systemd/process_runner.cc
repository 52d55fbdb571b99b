#include "systemd/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/gotext.h"

// glibc's header lacks C linkage declarations.
extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace ombrix::systemd {
namespace {

constexpr size_t kReadChunk = 16 * 1024;
// Reads of the pipe once the child has exited: what it wrote is already in
// the pipe; the bound stops a descendant that keeps writing.
constexpr int kFinalReads = 64;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

Error SysError(std::string_view what, int err) {
  return Error::New(std::string(what) + ": " + std::system_category().message(err));
}

// Moves fd to a number above the standard streams (close-on-exec), so the
// child's dup2 onto 0-2 never collides with it.
Error LiftAboveStdio(Fd& fd) {
  if (fd.get() > STDERR_FILENO) return Error();
  const int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return SysError("fcntl", errno);
  fd.reset(moved);
  return Error();
}

// A started child; killed and reaped on destruction unless reaped already.
class Child {
 public:
  Child(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (reaped_) return;
    Kill();
    Reap(0);
  }
  int pidfd() const { return pidfd_.get(); }
  int status() const { return status_; }
  // Signalling through the pidfd cannot hit a recycled pid.
  void Kill() {
    if (!reaped_) pidfd_send_signal(pidfd_.get(), SIGKILL, nullptr, 0);
  }
  // True once reaped; flags 0 blocks until the child has exited.
  bool Reap(int flags) {
    if (reaped_) return true;
    int status = 0;
    pid_t got;
    do {
      got = waitpid(pid_, &status, flags);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return false;
    reaped_ = true;
    status_ = got == pid_ ? status : -1;
    return true;
  }

 private:
  pid_t pid_;
  Fd pidfd_;
  bool reaped_ = false;
  int status_ = -1;
};

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Starts name with args, its standard output and error on out_fd.
Result<pid_t> Spawn(const std::string& name, const std::vector<std::string>& args, int out_fd) {
  SpawnSetup s;
  int rc = posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, out_fd, STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, out_fd, STDERR_FILENO);
  // Descriptors some library opened without close-on-exec stay out of the child.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1);
  if (rc != 0) return Fail(SysError("posix_spawn_file_actions", rc));
  // The caller may block signals (the service commands block SIGINT and
  // SIGTERM to watch them); the child starts from a clean slate.
  sigset_t empty;
  sigset_t all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &empty);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  rc = posix_spawnp(&pid, name.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (rc != 0) return Fail(SysError("exec " + name, rc));
  return pid;
}

enum class ReadResult { kData, kEmpty, kDone };

// Appends what one read of fd gives to out, up to the cap (the rest is
// dropped). kEmpty: nothing there now; kDone: end of file or an error.
ReadResult ReadOnce(int fd, std::string& out) {
  char buf[kReadChunk];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    const size_t room = ProcessRunner::kMaxOutput - std::min(out.size(), ProcessRunner::kMaxOutput);
    out.append(buf, std::min(static_cast<size_t>(n), room));
    return ReadResult::kData;
  }
  return n < 0 && errno == EAGAIN ? ReadResult::kEmpty : ReadResult::kDone;
}

// The poll timeout for a deadline: -1 without one, else the milliseconds
// left, rounded up so the poll never wakes just before it.
int TimeoutUntil(const std::optional<SteadyTime>& deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, INT32_MAX));
}

Error ExitError(int status) {
  if (status >= 0 && WIFEXITED(status)) {
    return WEXITSTATUS(status) == 0 ? Error() : Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (status >= 0 && WIFSIGNALED(status)) {
    std::string text = "signal: ";
    const char* descr = sigdescr_np(WTERMSIG(status));
    std::string name = descr != nullptr ? descr : "signal " + std::to_string(WTERMSIG(status));
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
    text += name;
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error::New(text);
  }
  return Error::New("wait: exit status unknown");
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Runs the child to its end; the error is the cause only (not yet framed).
Error RunChild(const Context& ctx, const std::string& name, const std::vector<std::string>& args, std::string& output) {
  if (HasNul(name) || std::any_of(args.begin(), args.end(), HasNul)) {
    return Error::New("exec " + name + ": argument contains a NUL byte");
  }
  if (Error err = ctx.Err()) return err;

  // The context's end wakes the poll through this eventfd. The registration
  // is declared after it, so it is removed before the descriptor closes.
  Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return SysError("eventfd", errno);
  const CancelRegistration registration = ctx.OnCancel([fd = wake.get()] {
    const uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  });

  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return SysError("pipe", errno);
  Fd read_end(ends[0]);
  Fd write_end(ends[1]);
  if (Error err = LiftAboveStdio(read_end)) return err;
  if (Error err = LiftAboveStdio(write_end)) return err;
  if (fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) return SysError("fcntl", errno);

  Result<pid_t> pid = Spawn(name, args, write_end.get());
  if (!pid) return pid.error();
  write_end.reset();  // the pipe ends when the child (and its descendants) close theirs
  const int pidfd = pidfd_open(*pid, 0);
  if (pidfd < 0) {
    const int err = errno;
    // Not reaped yet, so the pid is still ours to signal.
    kill(*pid, SIGKILL);
    while (waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return SysError("pidfd_open", err);
  }
  Child child(*pid, pidfd);

  bool killed = false;
  for (;;) {
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = pollfd{child.pidfd(), POLLIN, 0};
    const int i_out = read_end.valid() ? static_cast<int>(n) : -1;
    if (read_end.valid()) fds[n++] = pollfd{read_end.get(), POLLIN, 0};
    const int i_wake = killed ? -1 : static_cast<int>(n);
    if (!killed) fds[n++] = pollfd{wake.get(), POLLIN, 0};

    const int rc = poll(fds, n, killed ? -1 : TimeoutUntil(ctx.Deadline()));
    if (rc < 0) {
      if (errno == EINTR) continue;
      // Nothing can be waited on: end the child rather than spin.
      const int err = errno;
      child.Kill();
      child.Reap(0);
      return SysError("poll", err);
    }
    auto ready = [&](int i) { return rc > 0 && i >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0; };
    if (ready(i_out) && ReadOnce(read_end.get(), output) == ReadResult::kDone) read_end.reset();
    if (!killed && (ready(i_wake) || ctx.Done())) {
      child.Kill();
      killed = true;
    }
    if (ready(0) && child.Reap(WNOHANG)) break;
  }
  for (int i = 0; i < kFinalReads && read_end.valid(); ++i) {
    if (ReadOnce(read_end.get(), output) != ReadResult::kData) break;
  }

  Error exit_err = ExitError(child.status());
  // A child killed because the context ended failed for that reason.
  if (exit_err && killed) return ctx.Err() ? ctx.Err() : exit_err;
  return exit_err;
}

}  // namespace

RunOutput ProcessRunner::Run(const Context& ctx, const std::string& name, const std::vector<std::string>& args) {
  RunOutput out;
  const Error cause = RunChild(ctx, name, args, out.output);
  if (cause) {
    out.err = Error::Wrapped(
        name + " " + FormatList(args) + ": " + cause.message() + " (output: " + trimSpace(out.output) + ")", cause);
  }
  return out;
}

std::string trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return std::string();
  return std::string(s.substr(begin, s.find_last_not_of(kSpace) - begin + 1));
}

std::shared_ptr<Runner> defaultRunner() {
  static const std::shared_ptr<Runner> runner = std::make_shared<ProcessRunner>();
  return runner;
}

}  // namespace ombrix::systemd
