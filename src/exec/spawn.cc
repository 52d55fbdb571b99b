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
//
// Kernels and sandboxes differ in what they allow, and each gap has a
// fallback rather than silent misbehaviour: a kernel before 5.2 ignores
// CLONE_PIDFD and a seccomp profile may refuse it, so a start that brought
// no pidfd takes one with pidfd_open, and without that the child is killed
// and the start fails (CheckProcessControl refuses such a system up front).
// A refused close_range gives way to a walk of /proc/self/fd, and only
// without /proc to closing every number up to the descriptor limit. A child
// for a cgroup is started in it by clone3 (CLONE_INTO_CGROUP, Linux 5.7, on
// x86-64): a move through cgroup.procs costs the kernel a grace period of its
// read-copy-update machinery, which a command's start would wait for; where
// clone3 is refused the child moves itself. What a start learns (a flag or a
// call refused) is kept, so later starts go straight to what works.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/sched.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>

#include "exec/process.h"
#include "exec/spawn_testing.h"

extern char** environ;

// Code that runs in the clone: no sanitizer instrumentation, since the
// sanitizers' runtime state belongs to the parent's thread.
#if defined(__clang__)
#define OMBRIX_CHILD_CODE __attribute__((disable_sanitizer_instrumentation, noinline))
#else
#define OMBRIX_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined"), noinline))
#endif

namespace ombrix::exec {
namespace {

// Enough for the child's frames, its read of its signal state, one
// directory listing buffer and one program path of PATH_MAX.
constexpr size_t kChildStack = 32 * 1024;
constexpr size_t kStatusChunk = 512;
constexpr size_t kDirentBuffer = 2048;
constexpr size_t kPathBuffer = 4096;
// How long the start-up check waits for an ended child's pidfd to say so.
constexpr int kProbeExitWaitMs = 5000;
// The kernel's signal set size and the signals it knows.
constexpr size_t kKernelSigsetSize = 8;
constexpr int kMaxSignal = 64;
// glibc's default search path when PATH is not set.
constexpr const char* kDefaultPath = "/bin:/usr/bin";

// Steps of the child, reported with errno when one fails.
enum class Step : int { kNone = 0, kSetgroups, kSetgid, kSetuid, kChdir, kDup, kExec, kCgroup, kSetpgid };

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
  int cgroup_procs_fd = -1;  // join that cgroup first
  bool new_process_group = false;
  // How inherited descriptors are closed: close_range first unless an
  // earlier start found it refused.
  DescriptorClosing closing = DescriptorClosing::kCloseRange;
  // Written by the child: close_range was refused; a step failed.
  int close_range_refused = 0;
  int failed_step = 0;
  int failed_errno = 0;
};

// What earlier starts learnt about this system, and the tests' overrides.
std::atomic<bool> g_clone_pidfd_refused{false};
std::atomic<bool> g_close_range_refused{false};
std::atomic<bool> g_clone_ignores_pidfd{false};
std::atomic<bool> g_clone_into_cgroup_refused{false};
std::atomic<bool> g_forced_clone_into_cgroup_refusal{false};
std::atomic<int> g_forced_closing{-1};

std::string ErrnoText(int err) { return std::system_category().message(err); }

Error SysError(std::string_view what, int err) { return Error::New(std::string(what) + ": " + ErrnoText(err)); }

std::vector<char*> CArray(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

Error CheckNoNul(const SpawnSpec& spec) {
  if (ContainsNul(spec.path)) return Error::New("exec: program name contains a NUL byte");
  for (const auto& a : spec.argv) {
    if (ContainsNul(a)) return Error::New("exec " + spec.path + ": argument contains a NUL byte");
  }
  for (const auto& e : spec.env) {
    if (ContainsNul(e)) return Error::New("exec " + spec.path + ": environment contains a NUL byte");
  }
  if (ContainsNul(spec.dir)) return Error::New("chdir: directory name contains a NUL byte");
  return Error();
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

// The scan of a /proc status text for its SigIgn and SigCgt masks, one
// character at a time, so that it needs no whole line in memory.
struct StatusScan {
  static constexpr size_t kKeyLen = 7;  // "SigIgn:" and "SigCgt:"
  uint64_t masks[2] = {0, 0};           // ignored, caught
  bool found[2] = {false, false};
  char head[kKeyLen] = {};
  size_t col = 0;   // position in the current line
  int field = -1;   // the mask the current line holds, if any
  bool digits = false;
  uint64_t value = 0;
};

OMBRIX_CHILD_CODE void EndField(StatusScan* s) {
  if (s->field >= 0 && s->digits) {
    s->masks[s->field] = s->value;
    s->found[s->field] = true;
  }
  s->field = -1;
  s->digits = false;
  s->value = 0;
}

OMBRIX_CHILD_CODE void ScanChar(StatusScan* s, char c) {
  if (c == '\n') {
    EndField(s);
    s->col = 0;
    return;
  }
  if (s->col < StatusScan::kKeyLen) {
    const char* h = s->head;
    s->head[s->col++] = c;
    if (s->col == StatusScan::kKeyLen && h[0] == 'S' && h[1] == 'i' && h[2] == 'g' && h[6] == ':') {
      if (h[3] == 'I' && h[4] == 'g' && h[5] == 'n') s->field = 0;
      if (h[3] == 'C' && h[4] == 'g' && h[5] == 't') s->field = 1;
    }
    return;
  }
  if (s->field < 0) return;
  if (!s->digits && (c == ' ' || c == '\t')) return;
  int d = -1;
  if (c >= '0' && c <= '9') d = c - '0';
  if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
  if (d < 0) {
    EndField(s);
    return;
  }
  s->digits = true;
  s->value = (s->value << 4) | static_cast<uint64_t>(d);
}

}  // namespace

// Reads the status text in small chunks, so a line of any length (a long
// Groups: line) cannot cut off the fields after it.
OMBRIX_CHILD_CODE uint64_t NonDefaultSignalsFrom(int fd) {
  StatusScan scan;
  char buf[kStatusChunk];
  for (;;) {
    const long n = Sys(SYS_read, fd, reinterpret_cast<long>(buf), static_cast<long>(sizeof buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (long i = 0; i < n; ++i) ScanChar(&scan, buf[i]);
  }
  EndField(&scan);
  if (!scan.found[0] || !scan.found[1]) return ~uint64_t{0};
  return scan.masks[0] | scan.masks[1];
}

namespace {

// The signals this clone ignores or catches (its own copy of the parent's
// dispositions), read from /proc; every signal when that cannot be read.
OMBRIX_CHILD_CODE uint64_t NonDefaultSignals() {
  const long fd = Sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/status"), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ~uint64_t{0};
  const uint64_t set = NonDefaultSignalsFrom(static_cast<int>(fd));
  Sys(SYS_close, fd);
  return set;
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

// The kernel's directory entry as getdents64 returns it.
struct KernelDirent64 {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// Closes every descriptor from first up listed in /proc/self/fd (this
// clone's own table), as the C library's closefrom does without
// close_range: closing shifts the listing, so it is read again until a pass
// closes nothing. False when the listing cannot be read.
OMBRIX_CHILD_CODE bool CloseListedDescriptors(int first) {
  const long dir =
      Sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/fd"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(8) char buf[kDirentBuffer];
  for (bool closed = true; closed;) {
    closed = false;
    for (;;) {
      const long n = Sys(SYS_getdents64, dir, reinterpret_cast<long>(buf), static_cast<long>(sizeof buf));
      if (n < 0) {
        Sys(SYS_close, dir);
        return false;
      }
      if (n == 0) break;
      for (long off = 0; off < n;) {
        const auto* d = reinterpret_cast<const KernelDirent64*>(buf + off);
        off += d->reclen;
        long fd = 0;
        const char* p = reinterpret_cast<const char*>(d) + offsetof(KernelDirent64, name);
        if (*p == '\0') continue;
        for (; *p >= '0' && *p <= '9'; ++p) fd = fd * 10 + (*p - '0');
        if (*p != '\0' || fd < first || fd == dir) continue;
        Sys(SYS_close, fd);
        closed = true;
      }
    }
    if (closed && Sys(SYS_lseek, dir, 0, SEEK_SET) != 0) break;
  }
  Sys(SYS_close, dir);
  return true;
}

// Descriptors some library opened without close-on-exec stay out of the
// program: close_range (Linux 5.9), else the /proc listing, else every
// number up to the limit.
OMBRIX_CHILD_CODE void CloseInherited(ChildArgs* a) {
  constexpr int first = STDERR_FILENO + 1;
  if (a->closing == DescriptorClosing::kCloseRange) {
    if (Sys(SYS_close_range, first, ~0U, 0) == 0) return;
    a->close_range_refused = 1;
  }
  if (a->closing != DescriptorClosing::kOneByOne && CloseListedDescriptors(first)) return;
  CloseDescriptorsFrom(first, -1, DescriptorLimit());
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
  // Into the command's cgroup and group before the program can start
  // anything, and while the account may still move processes.
  if (a->cgroup_procs_fd >= 0 && Sys(SYS_write, a->cgroup_procs_fd, reinterpret_cast<long>("0"), 1) != 1) {
    ChildFail(a, Step::kCgroup, errno);
  }
  if (a->new_process_group && Sys(SYS_setpgid, 0, 0) != 0) ChildFail(a, Step::kSetpgid, errno);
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
  CloseInherited(a);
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
OMBRIX_CHILD_CODE pid_t CloneAndWait(CloneFunction clone_fn, ChildArgs* args, int flags, int* pidfd) {
  alignas(64) unsigned char stack[kChildStack];
  return clone_fn(ChildMain, stack + sizeof stack, CLONE_VM | CLONE_VFORK | flags | SIGCHLD, args, pidfd);
}

#if defined(__x86_64__)
#define OMBRIX_HAVE_CLONE_INTO_CGROUP 1

// clone3 with CLONE_VM | CLONE_VFORK | CLONE_PIDFD | CLONE_INTO_CGROUP: the
// child starts on a stack inside this frame, in the cgroup of cgroup_dir_fd,
// and runs ChildMain(args) there. The C library offers no clone3 that runs a
// function on a new stack, so the call and the child's first instructions
// are written out: the child must not touch this frame, whose stack pointer
// it no longer has. Returns the pid or -errno; *pidfd gets the child's pidfd.
OMBRIX_CHILD_CODE long Clone3IntoCgroupAndWait(ChildArgs* args, int cgroup_dir_fd, int* pidfd) {
  alignas(64) unsigned char stack[kChildStack];
  clone_args ca{};
  ca.flags = CLONE_VM | CLONE_VFORK | CLONE_PIDFD | CLONE_INTO_CGROUP;
  ca.pidfd = reinterpret_cast<uint64_t>(pidfd);
  ca.exit_signal = SIGCHLD;
  ca.stack = reinterpret_cast<uint64_t>(stack);
  ca.stack_size = sizeof stack;
  ca.cgroup = static_cast<uint64_t>(cgroup_dir_fd);
  long ret = SYS_clone3;
  register int (*child_main)(void*) asm("r12") = ChildMain;
  register ChildArgs* child_args asm("r13") = args;
  asm volatile(
      "syscall\n\t"
      "testq %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      // The child: on its own 16-byte aligned stack, with no frame to return to.
      "xorl %%ebp, %%ebp\n\t"
      "movq %%r13, %%rdi\n\t"
      "callq *%%r12\n\t"
      "movq %%rax, %%rdi\n\t"
      "movl $231, %%eax\n\t"  // exit_group: ChildMain does not return
      "syscall\n\t"
      "hlt\n\t"
      "1:\n\t"
      : "+a"(ret)
      : "D"(&ca), "S"(sizeof ca), "r"(child_main), "r"(child_args)
      : "rcx", "r11", "memory");
  return ret;
}
#endif

// Whether a start into a cgroup goes through clone3, and what a refusal of
// it teaches: a kernel before 5.3 (ENOSYS) or 5.7 (E2BIG, it does not know
// the cgroup field), a sandbox (ENOSYS or EPERM, as container profiles
// answer clone3), or a cgroup that cannot take processes this way (EBUSY,
// EOPNOTSUPP, EINVAL) all leave the move through cgroup.procs.
bool CloneIntoCgroupUsable() {
#if defined(OMBRIX_HAVE_CLONE_INTO_CGROUP)
  return !g_clone_into_cgroup_refused.load(std::memory_order_relaxed) &&
         !g_forced_clone_into_cgroup_refusal.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

bool CloneIntoCgroupRefusal(int err) {
  return err == ENOSYS || err == E2BIG || err == EPERM || err == EBUSY || err == EOPNOTSUPP || err == EINVAL;
}

// How a start went: the child's pid, or errno of the failed clone; no_pidfd
// when nothing was started because no pidfd could be had for it.
struct Started {
  pid_t pid = -1;
  int err = 0;
  bool no_pidfd = false;
};

// Starts a child with start(flags, &pidfd), asking clone for the pidfd
// unless an earlier start found that clone gives none: a sandbox refused the
// flag (EPERM from seccomp, EINVAL or ENOSYS from a filter or an odd kernel;
// the start is then repeated without it), or a kernel before 5.2 ignored it.
// Without the flag, pidfd_open must work before anything is started, so no
// program runs that could not be stopped. pidfd stays -1 when none came back.
template <typename Start>
Started StartAskingForPidfd(Start start, int* pidfd) {
  *pidfd = -1;
  if (!g_clone_pidfd_refused.load(std::memory_order_relaxed)) {
    // The test override plays a kernel before 5.2: no flag, no pidfd, no error.
    const int flags = g_clone_ignores_pidfd.load(std::memory_order_relaxed) ? 0 : CLONE_PIDFD;
    const pid_t pid = start(flags, pidfd);
    if (pid >= 0) {
      if (*pidfd < 0) g_clone_pidfd_refused.store(true, std::memory_order_relaxed);
      return Started{pid, 0, false};
    }
    if (errno != EPERM && errno != EINVAL && errno != ENOSYS) return Started{-1, errno, false};
    g_clone_pidfd_refused.store(true, std::memory_order_relaxed);
  }
  const long self = syscall(SYS_pidfd_open, getpid(), 0);
  if (self < 0) return Started{-1, errno, true};
  close(static_cast<int>(self));
  const pid_t pid = start(0, pidfd);
  return Started{pid, pid < 0 ? errno : 0, false};
}

// Kills and reaps a child that is not ours to keep: it is unreaped, so its
// pid still names it.
void KillAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::string KernelRelease() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  return u.release;
}

// Why this system cannot stop its commands, with the kernel's name.
Error NoProcessControl(std::string_view what) {
  return Error::New("cannot stop commands on this system: " + std::string(what) +
                    "; needs Linux 5.3 or later (this is Linux " + KernelRelease() +
                    ") and no sandbox refusing both pidfd_open and clone with CLONE_PIDFD");
}

Error NoPidfdError(int pidfd_open_err) {
  return NoProcessControl("no pidfd for a child process (clone gives none; pidfd_open: " +
                          ErrnoText(pidfd_open_err) + ")");
}

// The pidfd of a started, unreaped child: the one clone gave, else one from
// pidfd_open (Linux 5.3). Without either the child is killed and reaped.
Result<UniqueFd> PidfdOf(pid_t pid, int from_clone) {
  if (from_clone >= 0) return UniqueFd(from_clone);
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  const int err = errno;
  KillAndReap(pid);
  return Fail(NoPidfdError(err));
}

// The child of the start-up check: holds on until the gate's write end is
// closed everywhere, then exits.
struct ProbeArgs {
  int gate_read = -1;
  int gate_write = -1;
};

OMBRIX_CHILD_CODE int ProbeMain(void* arg) {
  const auto* p = static_cast<const ProbeArgs*>(arg);
  Sys(SYS_close, p->gate_write);
  char c;
  while (Sys(SYS_read, p->gate_read, reinterpret_cast<long>(&c), 1) < 0 && errno == EINTR) {
  }
  for (;;) Sys(SYS_exit_group, 0);
}

// Without CLONE_VM the probe runs on its own copy of this frame's stack.
OMBRIX_CHILD_CODE pid_t CloneProbe(CloneFunction clone_fn, ProbeArgs* args, int flags, int* pidfd) {
  alignas(64) unsigned char stack[kChildStack];
  return clone_fn(ProbeMain, stack + sizeof stack, flags | SIGCHLD, args, pidfd);
}

// The child of the cgroup probe: moves itself, exits with 0 or errno.
OMBRIX_CHILD_CODE int CgroupProbeMain(void* arg) {
  const int fd = *static_cast<const int*>(arg);
  const long rc = Sys(SYS_write, fd, reinterpret_cast<long>("0"), 1);
  const int status = rc == 1 ? 0 : (errno > 0 && errno < 256 ? errno : 255);
  for (;;) Sys(SYS_exit_group, status);
}

OMBRIX_CHILD_CODE pid_t CloneCgroupProbe(CloneFunction clone_fn, int* fd) {
  alignas(64) unsigned char stack[kChildStack];
  return clone_fn(CgroupProbeMain, stack + sizeof stack, SIGCHLD, fd);
}

bool PollsReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  while ((rc = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  return rc > 0 && (p.revents & POLLIN) != 0;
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
    case Step::kCgroup:
      return SysError("cgroup", err);
    case Step::kSetpgid:
      return SysError("setpgid", err);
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

bool ContainsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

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
  args.stdin_fd = spec.stdin_fd >= 0 ? spec.stdin_fd : NullDevice();
  if (args.stdin_fd < 0) return Fail(SysError("open /dev/null", errno));
  const int forced = g_forced_closing.load(std::memory_order_relaxed);
  if (forced >= 0) {
    args.closing = static_cast<DescriptorClosing>(forced);
  } else if (g_close_range_refused.load(std::memory_order_relaxed)) {
    args.closing = DescriptorClosing::kProcFdWalk;
  }
  args.stdout_fd = spec.stdout_fd;
  args.stderr_fd = spec.stderr_fd;
  args.cgroup_procs_fd = spec.cgroup_procs_fd;
  args.new_process_group = spec.new_process_group;

  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  int clone_pidfd = -1;
  Started started;
  bool into_cgroup = false;
#if defined(OMBRIX_HAVE_CLONE_INTO_CGROUP)
  if (spec.cgroup_dir_fd >= 0 && CloneIntoCgroupUsable()) {
    args.cgroup_procs_fd = -1;  // it starts there
    const long rc = Clone3IntoCgroupAndWait(&args, spec.cgroup_dir_fd, &clone_pidfd);
    if (rc >= 0) {
      started = Started{static_cast<pid_t>(rc), 0, false};
      into_cgroup = true;
    } else if (CloneIntoCgroupRefusal(static_cast<int>(-rc))) {
      g_clone_into_cgroup_refused.store(true, std::memory_order_relaxed);
      args.cgroup_procs_fd = spec.cgroup_procs_fd;
      clone_pidfd = -1;
    } else {
      started = Started{-1, static_cast<int>(-rc), false};
      into_cgroup = true;
    }
  }
#endif
  if (!into_cgroup) {
    const CloneFunction clone_fn = LibcClone();
    started = StartAskingForPidfd(
        [&](int flags, int* fd) {
          args.close_range_refused = 0;
          return CloneAndWait(clone_fn, &args, flags, fd);
        },
        &clone_pidfd);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (started.no_pidfd) return Fail(NoPidfdError(started.err));
  if (started.pid < 0) return Fail(SysError("exec " + spec.path, started.err));
  const pid_t pid = started.pid;
  if (args.close_range_refused != 0) g_close_range_refused.store(true, std::memory_order_relaxed);

  if (args.failed_step != 0) {
    // It has exited already (that is what released us): reap it.
    ChildProcess failed(pid, UniqueFd(clone_pidfd));
    failed.WaitBlocking();
    return Fail(StepError(spec, static_cast<Step>(args.failed_step), args.failed_errno));
  }
  auto pidfd = PidfdOf(pid, clone_pidfd);
  if (!pidfd) return Fail(pidfd.error());
  return ChildProcess(pid, std::move(*pidfd));
}

Error CheckProcessControl() {
  auto gate = MakePipe();
  if (!gate) return Wrap("process control check", gate.error());
  ProbeArgs probe{gate->read.get(), gate->write.get()};
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  int clone_pidfd = -1;
  const CloneFunction clone_fn = LibcClone();
  const Started started =
      StartAskingForPidfd([&](int flags, int* fd) { return CloneProbe(clone_fn, &probe, flags, fd); }, &clone_pidfd);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (started.no_pidfd) return NoPidfdError(started.err);
  if (started.pid < 0) return Wrap("process control check", SysError("clone", started.err));
  const pid_t pid = started.pid;
  auto pidfd = PidfdOf(pid, clone_pidfd);
  if (!pidfd) return pidfd.error();
  // A running child's pidfd must stay quiet (Linux 5.2 cannot poll one and
  // reports it ready at once) and speak up once the child has exited.
  if (PollsReadable(pidfd->get(), 0)) {
    KillAndReap(pid);
    return NoProcessControl("the pidfd of a running child polls as if it had exited");
  }
  gate->write.reset();
  const bool exited = PollsReadable(pidfd->get(), kProbeExitWaitMs);
  KillAndReap(pid);
  if (!exited) return NoProcessControl("the pidfd of an exited child does not poll readable");
  return Error();
}

Error ProbeCgroupMove(int procs_fd) {
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  int fd = procs_fd;
  const pid_t pid = CloneCgroupProbe(LibcClone(), &fd);
  const int clone_err = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return SysError("clone", clone_err);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const int code = ExitCodeOf(status);
  if (code == 0) return Error();
  return Error::New(code > 0 && code < 255 ? ErrnoText(code) : "the probe did not report");
}

namespace testing {

void SimulateCloneIgnoringPidfd(bool on) { g_clone_ignores_pidfd.store(on); }

void RefuseCloneIntoCgroup(bool on) { g_forced_clone_into_cgroup_refusal.store(on); }

void ForceDescriptorClosing(std::optional<DescriptorClosing> how) {
  g_forced_closing.store(how ? static_cast<int>(*how) : -1);
}

void ForgetLearntFallbacks() {
  g_clone_pidfd_refused.store(false);
  g_close_range_refused.store(false);
  g_clone_into_cgroup_refused.store(false);
}

}  // namespace testing

}  // namespace ombrix::exec
