// Starting a child: Spawn (see process.h).
//
// The child is a clone of this process that shares its memory and runs on a
// small stack inside the caller's frame until it has replaced itself with
// the program (CLONE_VM | CLONE_VFORK, as posix_spawn does). Unlike
// posix_spawn it costs no stack mapping per start (no page faults for a
// fresh stack, no unmapping that makes the kernel flush the TLBs of the CPUs
// our other threads run on), no descriptor-limit look-up per file action,
// takes the pidfd in the same system call (CLONE_PIDFD) and resets only the
// signal dispositions that are not the default instead of all 64. It also
// switches accounts, which posix_spawn cannot.
//
// Between the clone and the exec only raw system calls run, on data prepared
// beforehand: no allocation, no lock, nothing a sanitizer intercepts (the
// clone shares this thread's thread-local storage). A failing step writes
// which step and errno into the caller's memory and exits; the caller reads
// it once the clone has ended or exec'd.
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>

#include "agent/process.h"

extern char** environ;

// Code that runs in the clone: no sanitizer instrumentation, since the
// sanitizers' runtime state belongs to the parent's thread.
#if defined(__clang__)
#define OMBRIX_CHILD_CODE __attribute__((disable_sanitizer_instrumentation, noinline))
#else
#define OMBRIX_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined"), noinline))
#endif

namespace ombrix::agent {
namespace {

// Enough for the child's frames, its read of its signal state and one
// program path of PATH_MAX.
constexpr size_t kChildStack = 32 * 1024;
constexpr size_t kStatusBuffer = 8 * 1024;
constexpr size_t kPathBuffer = 4096;
// The kernel's signal set size and the signals it knows.
constexpr size_t kKernelSigsetSize = 8;
constexpr int kMaxSignal = 64;
// glibc's default search path when PATH is not set.
constexpr const char* kDefaultPath = "/bin:/usr/bin";

// Steps of the child, reported with errno when one fails.
enum class Step : int { kNone = 0, kSetgroups, kSetgid, kSetuid, kChdir, kDup, kExec };

// The kernel's struct sigaction for rt_sigaction without a restorer: enough
// to set SIG_DFL.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

struct ChildArgs {
  const char* exe = nullptr;     // a path with a slash, or a name searched in path_list
  const char* path_list = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;     // nullptr: stay
  const Credential* credential = nullptr;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Written by the child when a step fails.
  int failed_step = 0;
  int failed_errno = 0;
};

std::string ErrnoText(int err) { return std::system_category().message(err); }

Error SysError(std::string_view what, int err) { return Error::New(std::string(what) + ": " + ErrnoText(err)); }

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

// The read end of the null device, opened once: the standard input of a
// child given none. Close-on-exec and above the standard streams, so no
// child inherits it as such.
int NullInput() {
  static const int fd = [] {
    const int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (raw < 0 || raw > STDERR_FILENO) return raw;
    const int lifted = fcntl(raw, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(raw);
    return lifted;
  }();
  return fd;
}

// --- the child ----------------------------------------------------------

OMBRIX_CHILD_CODE long Sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0) {
  return syscall(nr, a, b, c, d);
}

[[noreturn]] OMBRIX_CHILD_CODE void ChildFail(ChildArgs* a, Step step, int err) {
  a->failed_errno = err;
  a->failed_step = static_cast<int>(step);
  for (;;) Sys(SYS_exit_group, 127);
}

// The 64-bit mask after "<key>\t" in a /proc status text, or false.
OMBRIX_CHILD_CODE bool MaskAfter(const char* text, size_t len, const char* key, uint64_t* mask) {
  const size_t key_len = __builtin_strlen(key);
  for (size_t line = 0; line < len;) {
    bool match = line + key_len <= len;
    for (size_t i = 0; match && i < key_len; ++i) match = text[line + i] == key[i];
    if (match) {
      uint64_t v = 0;
      size_t i = line + key_len;
      while (i < len && (text[i] == '\t' || text[i] == ' ')) ++i;
      size_t digits = 0;
      for (; i < len; ++i, ++digits) {
        const char c = text[i];
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        if (d < 0) break;
        v = (v << 4) | static_cast<uint64_t>(d);
      }
      if (digits == 0) return false;
      *mask = v;
      return true;
    }
    while (line < len && text[line] != '\n') ++line;
    ++line;
  }
  return false;
}

// The signals this clone ignores or catches (its own copy of the parent's
// dispositions), read from /proc; every signal when that cannot be read.
OMBRIX_CHILD_CODE uint64_t NonDefaultSignals() {
  char buf[kStatusBuffer];
  const long fd = Sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/status"), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ~uint64_t{0};
  size_t len = 0;
  for (;;) {
    const long n = Sys(SYS_read, fd, reinterpret_cast<long>(buf + len), static_cast<long>(sizeof buf - len));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
    if (len == sizeof buf) break;
  }
  Sys(SYS_close, fd);
  uint64_t ignored = 0;
  uint64_t caught = 0;
  if (!MaskAfter(buf, len, "SigIgn:", &ignored) || !MaskAfter(buf, len, "SigCgt:", &caught)) return ~uint64_t{0};
  return ignored | caught;
}

// The descriptor numbers the clone may have inherited lie below this: the
// open-files limit, bounded by the kernel's default ceiling for when the
// limit is unlimited or larger.
OMBRIX_CHILD_CODE int DescriptorLimit() {
  constexpr uint64_t kCeiling = 1 << 20;
  struct {
    uint64_t cur;
    uint64_t max;
  } lim{};
  if (Sys(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(&lim)) != 0 || lim.cur > kCeiling) {
    return static_cast<int>(kCeiling);
  }
  return static_cast<int>(lim.cur);
}

OMBRIX_CHILD_CODE void ResetDispositions() {
  const uint64_t set = NonDefaultSignals();
  KernelSigaction dfl{};
  dfl.handler = SIG_DFL;
  for (int sig = 1; sig <= kMaxSignal; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP || (set & (uint64_t{1} << (sig - 1))) == 0) continue;
    Sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, kKernelSigsetSize);
  }
}

// execve of a path, or of a name searched in the directories of a PATH
// list as execvp does: a missing candidate, or one in a directory we may not
// search, moves on; the error is EACCES if an existing candidate was
// refused, else the last one.
OMBRIX_CHILD_CODE int Exec(const ChildArgs* a) {
  const char* exe = a->exe;
  bool has_slash = false;
  size_t name_len = 0;
  for (; exe[name_len] != '\0'; ++name_len) has_slash = has_slash || exe[name_len] == '/';
  if (has_slash) {
    Sys(SYS_execve, reinterpret_cast<long>(exe), reinterpret_cast<long>(a->argv), reinterpret_cast<long>(a->envp));
    return errno;
  }
  char path[kPathBuffer];
  bool refused = false;
  int err = ENOENT;
  for (const char* p = a->path_list;;) {
    const char* end = p;
    while (*end != '\0' && *end != ':') ++end;
    size_t dir_len = static_cast<size_t>(end - p);
    const char* dir = p;
    if (dir_len == 0) {
      dir = ".";
      dir_len = 1;
    }
    if (dir_len + 1 + name_len + 1 <= sizeof path) {
      for (size_t i = 0; i < dir_len; ++i) path[i] = dir[i];
      path[dir_len] = '/';
      for (size_t i = 0; i <= name_len; ++i) path[dir_len + 1 + i] = exe[i];
      Sys(SYS_execve, reinterpret_cast<long>(path), reinterpret_cast<long>(a->argv), reinterpret_cast<long>(a->envp));
      err = errno;
      switch (err) {
        case EACCES: {
          // Refused only when the file is there: an unsearchable directory is as good as missing.
          struct stat st;
          const long there =
              Sys(SYS_newfstatat, AT_FDCWD, reinterpret_cast<long>(path), reinterpret_cast<long>(&st), 0);
          refused = refused || there == 0;
          break;
        }
        case ENOENT:
        case ENOTDIR:
        case ESTALE:
        case ENODEV:
        case ETIMEDOUT:
          break;
        default:
          return err;
      }
    }
    if (*end == '\0') break;
    p = end + 1;
  }
  return refused ? EACCES : err;
}

OMBRIX_CHILD_CODE int ChildMain(void* arg) {
  auto* a = static_cast<ChildArgs*>(arg);
  // Every signal is blocked (the parent did so before the clone), so no
  // handler runs here before the dispositions are reset.
  ResetDispositions();
  if (a->credential != nullptr) {
    if (Sys(SYS_setgroups, 0, 0) != 0) ChildFail(a, Step::kSetgroups, errno);
    if (Sys(SYS_setgid, a->credential->gid) != 0) ChildFail(a, Step::kSetgid, errno);
    if (Sys(SYS_setuid, a->credential->uid) != 0) ChildFail(a, Step::kSetuid, errno);
  }
  if (a->dir != nullptr && Sys(SYS_chdir, reinterpret_cast<long>(a->dir)) != 0) ChildFail(a, Step::kChdir, errno);
  if (Sys(SYS_dup3, a->stdin_fd, STDIN_FILENO, 0) < 0 || Sys(SYS_dup3, a->stdout_fd, STDOUT_FILENO, 0) < 0 ||
      Sys(SYS_dup3, a->stderr_fd, STDERR_FILENO, 0) < 0) {
    ChildFail(a, Step::kDup, errno);
  }
  // Descriptors some library opened without close-on-exec stay out of the
  // program too. close_range needs Linux 5.9; before that, one by one.
  if (Sys(SYS_close_range, STDERR_FILENO + 1, ~0U, 0) != 0) {
    CloseDescriptorsFrom(STDERR_FILENO + 1, -1, DescriptorLimit());
  }
  const uint64_t empty = 0;
  Sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&empty), 0, kKernelSigsetSize);
  ChildFail(a, Step::kExec, Exec(a));
}

#if defined(__SANITIZE_THREAD__)
#define OMBRIX_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OMBRIX_THREAD_SANITIZER 1
#endif
#endif

using CloneFunction = int (*)(int (*)(void*), void*, int, void*, ...);

// The C library's clone. The thread sanitizer's interceptor treats every
// clone as a fork and runs its after-fork step in the child, which with
// CLONE_VM lands in this process's own state: from then on it refuses to
// start threads. Its builds therefore call the C library's clone directly.
CloneFunction LibcClone() {
#ifdef OMBRIX_THREAD_SANITIZER
  static const CloneFunction fn = [] {
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    void* f = libc != nullptr ? dlsym(libc, "clone") : nullptr;
    return f != nullptr ? reinterpret_cast<CloneFunction>(f) : &::clone;
  }();
  return fn;
#else
  return &::clone;
#endif
}

// The clone runs on a stack inside this frame while this thread waits for
// it (CLONE_VFORK): pages this thread has used before, so no fault and no
// mapping per start. Returns the pid or -1 with errno.
OMBRIX_CHILD_CODE pid_t CloneAndWait(CloneFunction clone_fn, ChildArgs* args, int* pidfd) {
  alignas(64) unsigned char stack[kChildStack];
  return clone_fn(ChildMain, stack + sizeof stack, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, args, pidfd);
}

Error StepError(const SpawnSpec& spec, Step step, int err) {
  switch (step) {
    case Step::kSetgroups:
      return SysError("setgroups", err);
    case Step::kSetgid:
      return SysError("setgid", err);
    case Step::kSetuid:
      return SysError("setuid", err);
    case Step::kChdir:
      return SysError("chdir " + spec.dir, err);
    case Step::kDup:
      return SysError("dup2", err);
    case Step::kNone:
    case Step::kExec:
      break;
  }
  return SysError("exec " + spec.path, err);
}

}  // namespace

OMBRIX_CHILD_CODE void CloseDescriptorsFrom(int first, int keep, int limit) {
  for (int fd = first; fd < limit; ++fd) {
    if (fd != keep) syscall(SYS_close, fd);  // EBADF for the many that are not open
  }
}

Result<ChildProcess> Spawn(const SpawnSpec& spec) {
  if (Error err = CheckNoNul(spec)) return Fail(err);
  const std::vector<char*> argv = CArray(spec.argv);
  const std::vector<char*> envp = CArray(spec.env);
  ChildArgs args;
  args.exe = spec.path.c_str();
  const char* path_env = getenv("PATH");
  args.path_list = path_env != nullptr ? path_env : kDefaultPath;
  args.argv = argv.data();
  args.envp = envp.data();
  args.dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
  args.credential = spec.credential ? &*spec.credential : nullptr;
  args.stdin_fd = spec.stdin_fd >= 0 ? spec.stdin_fd : NullInput();
  if (args.stdin_fd < 0) return Fail(SysError("open /dev/null", errno));
  args.stdout_fd = spec.stdout_fd;
  args.stderr_fd = spec.stderr_fd;

  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  int pidfd = -1;
  const pid_t pid = CloneAndWait(LibcClone(), &args, &pidfd);
  const int clone_err = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return Fail(SysError("exec " + spec.path, clone_err));

  ChildProcess child(pid, UniqueFd(pidfd));
  if (args.failed_step != 0) {
    // It has exited already (that is what released us): reap it.
    child.WaitBlocking();
    return Fail(StepError(spec, static_cast<Step>(args.failed_step), args.failed_errno));
  }
  return child;
}

}  // namespace ombrix::agent
