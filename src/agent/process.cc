#include "agent/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

// glibc's header lacks C linkage declarations.
extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace ombrix::agent {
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

// NUL-terminated pointer arrays over strings that outlive them.
std::vector<char*> CArray(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Error CheckNoNul(const SpawnSpec& spec) {
  if (HasNul(spec.path)) return Error::New("exec: program name contains a NUL byte");
  for (const auto& a : spec.argv) {
    if (HasNul(a)) return Error::New("exec " + spec.path + ": argument contains a NUL byte");
  }
  for (const auto& e : spec.env) {
    if (HasNul(e)) return Error::New("exec " + spec.path + ": environment contains a NUL byte");
  }
  if (HasNul(spec.dir)) return Error::New("chdir: directory name contains a NUL byte");
  return Error();
}

// After a failed start: errno of changing into dir, 0 when that would work
// (the failure was then the program's).
int ProbeDir(const std::string& dir) {
  const int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  close(fd);
  if (faccessat(AT_FDCWD, dir.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

Error StartError(const SpawnSpec& spec, int err) {
  if (!spec.dir.empty()) {
    if (const int dir_err = ProbeDir(spec.dir); dir_err != 0) return SysError("chdir " + spec.dir, dir_err);
  }
  return SysError("exec " + spec.path, err);
}

Result<ChildProcess> Adopt(pid_t pid) {
  const int pidfd = pidfd_open(pid, 0);
  if (pidfd < 0) {
    const int err = errno;
    // Not reaped yet, so the pid is still ours to signal.
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Fail(SysError("pidfd_open", err));
  }
  return ChildProcess(pid, UniqueFd(pidfd));
}

// --- posix_spawn path -------------------------------------------------------

Result<ChildProcess> SpawnPlain(const SpawnSpec& spec) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* t;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(t);
    }
  } cleanup{&actions, &attr};

  int rc = 0;
  if (spec.stdin_fd >= 0) {
    rc = posix_spawn_file_actions_adddup2(&actions, spec.stdin_fd, STDIN_FILENO);
  } else {
    rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, spec.stdout_fd, STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, spec.stderr_fd, STDERR_FILENO);
  if (rc == 0 && !spec.dir.empty()) rc = posix_spawn_file_actions_addchdir_np(&actions, spec.dir.c_str());
  // Descriptors some library opened without close-on-exec stay out of the child.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (rc != 0) return Fail(SysError("posix_spawn_file_actions", rc));

  sigset_t empty;
  sigset_t all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv = CArray(spec.argv);
  std::vector<char*> envp = CArray(spec.env);
  pid_t pid = -1;
  // posix_spawnp searches this process's PATH for a name without a slash and
  // runs a path as it is.
  rc = posix_spawnp(&pid, spec.path.c_str(), &actions, &attr, argv.data(), envp.data());
  if (rc != 0) return Fail(StartError(spec, rc));
  return Adopt(pid);
}

// --- fork path (account switch) ---------------------------------------------

// Steps of the forked child, reported with errno when one fails.
enum class Step : int { kSetgroups = 1, kSetgid, kSetuid, kChdir, kDup, kExec };

struct ChildFailure {
  int step;
  int err;
};

// The program path a name without a slash resolves to in this process's PATH:
// the first regular file we may execute. Empty when there is none.
std::string LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env_path = getenv("PATH");
  const std::string_view path = env_path != nullptr ? env_path : "/bin:/usr/bin";
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find(':', begin);
    if (end == std::string_view::npos) end = path.size();
    std::string dir(path.substr(begin, end - begin));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
      return candidate;
    }
    begin = end + 1;
  }
  return std::string();
}

// Runs in the forked child: async-signal-safe calls only, on data prepared by
// the parent. Never returns.
[[noreturn]] void ChildMain(const SpawnSpec& spec, const char* exe, char* const* argv, char* const* envp,
                            int null_fd, int report_fd) {
  auto fail = [report_fd](Step step) {
    const ChildFailure failure{static_cast<int>(step), errno};
    ssize_t n;
    do {
      n = write(report_fd, &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    _exit(127);
  };

  // Default dispositions first, then unblock what the parent blocked around fork.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  sigprocmask(SIG_SETMASK, &empty, nullptr);

  // Raw system calls: glibc's wrappers would try to reach the parent's
  // other threads, which do not exist in this process.
  if (syscall(SYS_setgroups, 0, nullptr) != 0) fail(Step::kSetgroups);
  if (syscall(SYS_setgid, spec.credential->gid) != 0) fail(Step::kSetgid);
  if (syscall(SYS_setuid, spec.credential->uid) != 0) fail(Step::kSetuid);
  if (!spec.dir.empty() && chdir(spec.dir.c_str()) != 0) fail(Step::kChdir);

  const int in = spec.stdin_fd >= 0 ? spec.stdin_fd : null_fd;
  if (dup2(in, STDIN_FILENO) < 0 || dup2(spec.stdout_fd, STDOUT_FILENO) < 0 ||
      dup2(spec.stderr_fd, STDERR_FILENO) < 0) {
    fail(Step::kDup);
  }
  // Everything else closes at exec, the report pipe included.
  syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
  execve(exe, argv, envp);
  fail(Step::kExec);
  _exit(127);  // not reached
}

Error ChildStepError(const SpawnSpec& spec, const std::string& exe, const ChildFailure& f) {
  switch (static_cast<Step>(f.step)) {
    case Step::kSetgroups:
      return SysError("setgroups", f.err);
    case Step::kSetgid:
      return SysError("setgid", f.err);
    case Step::kSetuid:
      return SysError("setuid", f.err);
    case Step::kChdir:
      return SysError("chdir " + spec.dir, f.err);
    case Step::kDup:
      return SysError("dup2", f.err);
    case Step::kExec:
      break;
  }
  return SysError("exec " + exe, f.err);
}

Result<ChildProcess> SpawnAs(const SpawnSpec& spec) {
  const std::string exe = LookPath(spec.path);
  if (exe.empty()) return Fail(SysError("exec " + spec.path, ENOENT));

  auto report = MakePipe();
  if (!report) return Fail(report.error());
  UniqueFd null_fd;
  if (spec.stdin_fd < 0) {
    null_fd.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_fd.valid()) return Fail(SysError("open /dev/null", errno));
    if (Error err = LiftAboveStdio(null_fd)) return Fail(err);
  }
  std::vector<char*> argv = CArray(spec.argv);
  std::vector<char*> envp = CArray(spec.env);

  // Blocked so no handler of ours runs in the child before it resets them.
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t pid = fork();
  if (pid == 0) ChildMain(spec, exe.c_str(), argv.data(), envp.data(), null_fd.get(), report->write.get());
  const int fork_err = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return Fail(SysError("fork", fork_err));

  report->write.reset();
  ChildFailure failure{};
  ssize_t n;
  do {
    n = read(report->read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof failure)) return Fail(Error::New("exec " + exe + ": short failure report"));
    return Fail(ChildStepError(spec, exe, failure));
  }
  return Adopt(pid);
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

Result<ChildProcess> Spawn(const SpawnSpec& spec) {
  if (Error err = CheckNoNul(spec)) return Fail(err);
  return spec.credential ? SpawnAs(spec) : SpawnPlain(spec);
}

int ExitCodeOf(int wait_status) {
  if (wait_status >= 0 && WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return -1;
}

}  // namespace ombrix::agent
