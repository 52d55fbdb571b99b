#include "exec/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

// glibc's header lacks C linkage declarations.
extern "C" {
#include <sys/pidfd.h>
}

namespace ombrix::exec {
namespace {

std::string ErrnoText(int err) { return std::system_category().message(err); }

Error SysError(std::string_view what, int err) { return Error::New(std::string(what) + ": " + ErrnoText(err)); }

// Moves fd to a number of 3 or above, keeping it close-on-exec.
Error LiftAboveStdio(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return Error();
  const int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return SysError("fcntl", errno);
  fd.reset(moved);
  return Error();
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

Result<Pipe> MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (Error err = LiftAboveStdio(p.read)) return Fail(err);
  if (Error err = LiftAboveStdio(p.write)) return Fail(err);
  return p;
}

int NullDevice() {
  static std::atomic<int> cached{-1};
  const int have = cached.load(std::memory_order_acquire);
  if (have >= 0) return have;
  int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd >= 0 && fd <= STDERR_FILENO) {
    const int lifted = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int err = errno;
    close(fd);
    errno = err;
    fd = lifted;
  }
  if (fd < 0) return -1;
  int expected = -1;
  if (!cached.compare_exchange_strong(expected, fd, std::memory_order_acq_rel)) {
    close(fd);  // another thread was first
    return expected;
  }
  return fd;
}

Error SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return SysError("fcntl", errno);
  return Error();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      reaped_(std::exchange(other.reaped_, true)),
      status_(other.status_) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    Signal(SIGKILL);
    WaitBlocking();
  }
}

void ChildProcess::Signal(int sig) {
  if (reaped_ || !pidfd_.valid()) return;
  pidfd_send_signal(pidfd_.get(), sig, nullptr, 0);
}

bool ChildProcess::reap(int flags) {
  if (reaped_) return true;
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid_, &status, flags);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return false;
  reaped_ = true;
  // ECHILD: someone set SIGCHLD to be ignored and the kernel reaped it.
  status_ = got == pid_ ? status : -1;
  return true;
}

bool ChildProcess::TryReap() { return reap(WNOHANG); }

void ChildProcess::WaitBlocking() { reap(0); }

void ChildProcess::Disown() {
  pid_ = -1;
  pidfd_.reset();
}

int ExitCodeOf(int wait_status) {
  if (wait_status >= 0 && WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return -1;
}

int SignalOf(int wait_status) {
  if (wait_status >= 0 && WIFSIGNALED(wait_status)) return WTERMSIG(wait_status);
  return 0;
}

}  // namespace ombrix::exec
