// The system calls behind the command executor: pipes, starting a child
// process, signalling it through a pidfd and reaping it.
//
// A child is started as a clone sharing this process's memory until its exec
// (as posix_spawn does, so it is cheap even from a large parent; spawn.cc
// says what it saves over posix_spawn). Only raw system calls on data
// prepared beforehand run between the clone and the exec, account switch
// included. The child gets a reset signal mask and default dispositions, the
// three standard streams it was given and no other inherited descriptor.
//
// Signals go through a pidfd taken with the start itself (or right after it,
// where the kernel or a sandbox withholds it from clone): once the child has
// been reaped, its pid may belong to an unrelated process, while its pidfd
// still names the dead child and signalling it fails harmlessly. No child is
// left running without one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ombrix::exec {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A pipe whose two ends are close-on-exec and numbered 3 or above, so they
// never collide with the standard streams a child is given.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
Result<Pipe> MakePipe();

// Sets O_NONBLOCK on fd.
Error SetNonBlocking(int fd);

// The null device, open for reading and writing, close-on-exec and above the
// standard streams; shared, never to be closed. -1 with errno when it cannot
// be opened: the next call tries again (a burst that hit the descriptor
// limit must not spoil later commands).
int NullDevice();

// Whether s holds a NUL byte, which no C string of the kernel can carry: a
// name that holds one would be cut short and name something else.
bool ContainsNul(std::string_view s);

// The account a child switches to: user and group id, no supplementary groups.
struct Credential {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// What to start. path is a program path, or a name without a slash searched
// in this process's PATH. The standard stream descriptors must be 3 or above
// (see MakePipe); stdin_fd -1 gives the child the null device.
struct SpawnSpec {
  std::string path;
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // NAME=value entries
  std::string dir;                // empty: this process's working directory
  std::optional<Credential> credential;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // The child starts in the cgroup whose directory this descriptor has open
  // (clone3 with CLONE_INTO_CGROUP); where the kernel or a sandbox refuses
  // that, it moves itself through cgroup_procs_fd (its cgroup.procs, open
  // for writing) before anything else. -1 for both: it stays.
  int cgroup_dir_fd = -1;
  int cgroup_procs_fd = -1;
  // The child becomes the leader of a process group of its own.
  bool new_process_group = false;
};

// A started child, reaped at most once. The owner must reap it (Reap or
// WaitBlocking) before destroying it; the destructor kills and reaps a child
// left unreaped so no zombie or stray process outlives its owner.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Readable once the child has exited.
  int pidfd() const { return pidfd_.get(); }
  bool reaped() const { return reaped_; }

  // Sends sig to the child only (not its descendants). A no-op once reaped.
  void Signal(int sig);
  // Reaps the child if it has exited; true once reaped.
  bool TryReap();
  // Blocks until the child has exited and reaps it.
  void WaitBlocking();
  // Gives the child up without reaping it: the destructor then neither
  // signals nor waits. For a child that cannot be waited for (it did not exit
  // after SIGKILL) when this process is ending anyway.
  void Disown();
  // The wait status; meaningful once reaped. -1 when it could not be read.
  int status() const { return status_; }

 private:
  bool reap(int flags);

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  bool reaped_ = false;
  int status_ = -1;
};

// Starts the child described by spec. The error text says which step failed:
// "exec ls: No such file or directory", "chdir /nope: No such file or
// directory", "setuid: Operation not permitted", "cgroup: Permission
// denied", "setpgid: ...". Where no pidfd can be had
// for the child it is killed at once and the start fails with
// CheckProcessControl's kind of message.
Result<ChildProcess> Spawn(const SpawnSpec& spec);

// Whether this kernel and sandbox let the executor stop what it starts: a
// child started the way Spawn starts one gets a pidfd (from clone, else from
// pidfd_open), which stays quiet while the child runs and polls readable once
// it has exited. The error names the kernel: "cannot stop commands on this
// system: no pidfd for a child process (pidfd_open: Function not
// implemented); needs Linux 5.3 or later (this is Linux 4.18.0) and ...".
// Starts and reaps one short-lived child.
Error CheckProcessControl();

// Whether a process can move itself into the cgroup whose cgroup.procs
// procs_fd has open for writing: starts a short-lived child that tries it.
// The error is the move's ("Permission denied"), or the start's.
Error ProbeCgroupMove(int procs_fd);

// Closes every descriptor from first up to (not including) limit but keep,
// one by one with raw system calls: for a child between clone and exec on a
// kernel without close_range (before Linux 5.9).
void CloseDescriptorsFrom(int first, int keep, int limit);

// The exit status of a wait status when the child exited normally, else -1.
int ExitCodeOf(int wait_status);

// The signal that ended the child of a wait status, else 0.
int SignalOf(int wait_status);

}  // namespace ombrix::exec
