// The processes of one command, and how the executor ends all of them, not
// just the program it started.
//
// Each command's program starts in a process group of its own, or, where
// the agent may manage a cgroup v2 subtree (one delegated to it), in a
// cgroup of its own, which also holds the descendants that left the group.
// ProcessTracking is chosen once, at start (Detect), and makes a
// CommandTree for every command.
//
// Ending a tree: Signal sends a signal to all of it. A process group is
// signalled by its id, which is the program's pid: the executor therefore
// keeps the program unreaped (a zombie still holds the id, so no other
// process can be given it) until the group is empty or has had SIGKILL
// (HoldsLeader). A cgroup is signalled through its member list and, for
// SIGKILL, cgroup.kill, which also catches a process forked meanwhile. A
// command's cgroup that is empty at its end is kept for a later command (a
// few are), which saves each command a mkdir and an rmdir.
//
// CommandTree is used by the one thread running its command. ProcessTracking
// may be used from any number of threads at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "exec/process.h"

namespace ombrix::exec {

enum class TreeMechanism { kProcessGroup, kCgroup };

// "process group" or "cgroup".
std::string_view MechanismName(TreeMechanism m);

class ProcessTracking;

class CommandTree {
 public:
  ~CommandTree();
  CommandTree(const CommandTree&) = delete;
  CommandTree& operator=(const CommandTree&) = delete;

  TreeMechanism mechanism() const { return mechanism_; }

  // Sets what the child does before its program runs: join the cgroup, or
  // make a process group of its own.
  void Apply(SpawnSpec& spec) const;
  // The program started with this pid (the group's id, for a group).
  void Started(pid_t leader) { leader_ = leader; }

  // Whether the program must stay unreaped while the tree is signalled.
  bool HoldsLeader() const { return mechanism_ == TreeMechanism::kProcessGroup; }

  // Sends sig to every process of the tree. For a group, the program must
  // not have been reaped yet (see HoldsLeader).
  void Signal(int sig);

  // How many processes of the tree are alive, the program not counted.
  // For a group whose program has been reaped, a cheap look first: the
  // whole process table is read only when the group id is still in use.
  int64_t CountOthers(bool leader_reaped);

  // For a cgroup: a descriptor that polls POLLPRI when its population
  // changes; -1 for a group, which has none and is looked at again instead.
  int WatchFd() const { return events_.get(); }

  // Whether no process of the tree but the (exited) program is left.
  bool Empty();

 private:
  friend class ProcessTracking;
  CommandTree(TreeMechanism m, std::shared_ptr<ProcessTracking> tracking, std::string dir, UniqueFd dir_fd,
              UniqueFd procs, UniqueFd events)
      : mechanism_(m),
        tracking_(std::move(tracking)),
        dir_(std::move(dir)),
        dir_fd_(std::move(dir_fd)),
        procs_(std::move(procs)),
        events_(std::move(events)) {}

  const TreeMechanism mechanism_;
  const std::shared_ptr<ProcessTracking> tracking_;  // a cgroup's, to leave it behind when busy
  const std::string dir_;                            // the command's cgroup directory; empty for a group
  UniqueFd dir_fd_;                                  // that directory, open
  UniqueFd procs_;                                   // its cgroup.procs, open for writing
  UniqueFd events_;                                  // its cgroup.events
  bool killed_ = false;                              // cgroup.kill was written
  pid_t leader_ = -1;
};

class ProcessTracking : public std::enable_shared_from_this<ProcessTracking> {
 public:
  // Process groups only.
  static std::shared_ptr<ProcessTracking> ProcessGroups();
  // A cgroup per command under dir, a cgroup v2 directory this process may
  // manage: it makes a probe cgroup there and moves a probe process into it.
  // Errors say which step failed: "mkdir %s: ...", "no cgroup.kill in %s
  // (needs Linux 5.14)", "move a process into %s: ...".
  static Result<std::shared_ptr<ProcessTracking>> Cgroups(std::string dir);
  // Cgroups under this process's own cgroup when it is delegated (systemd
  // marks it so) or is the root of this process's cgroup namespace, and the
  // probe works; process groups otherwise, with the reason in *why_not.
  static std::shared_ptr<ProcessTracking> Detect(std::string* why_not);

  ~ProcessTracking();
  ProcessTracking(const ProcessTracking&) = delete;
  ProcessTracking& operator=(const ProcessTracking&) = delete;

  TreeMechanism mechanism() const { return mechanism_; }
  // The directory the commands' cgroups are made in; empty for groups.
  const std::string& dir() const { return dir_; }

  // A tree for the next command. Errors (cgroups only): "cgroup: mkdir
  // %s: ...", "cgroup: open %s: ...".
  Result<std::unique_ptr<CommandTree>> NewTree();

 private:
  friend class CommandTree;
  ProcessTracking(TreeMechanism m, std::string dir) : mechanism_(m), dir_(std::move(dir)) {}
  // A command's cgroup that still held processes when the command ended
  // (left running, or stuck); removed once empty.
  void Retain(std::string dir) EXCLUDES(mu_);
  void removeEmptyRetained() EXCLUDES(mu_);
  // Takes an empty command cgroup back for the next command, which then
  // needs no mkdir and rmdir of its own; false when enough are spare.
  bool GiveBack(const std::string& dir, UniqueFd& dir_fd, UniqueFd& procs, UniqueFd& events) EXCLUDES(mu_);

  struct Spare {
    std::string dir;
    UniqueFd dir_fd;
    UniqueFd procs;
    UniqueFd events;
  };
  static constexpr size_t kMaxSpare = 8;

  const TreeMechanism mechanism_;
  const std::string dir_;
  Mutex mu_;
  std::list<std::string> retained_ GUARDED_BY(mu_);
  std::vector<Spare> spare_ GUARDED_BY(mu_);
};

// The live (not zombie) processes whose process group is pgid, except
// `except`, from /proc.
int64_t CountGroupMembers(pid_t pgid, pid_t except);

namespace testing {
// The number the next command cgroup of this process is named with
// ("ombrix-<pid>-<number>"), when no name is taken.
uint64_t NextCommandCgroupNumber();
}  // namespace testing

}  // namespace ombrix::exec
