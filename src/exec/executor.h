// The executor (src/exec/): how a command's child runs and ends. This
// header is its entry point; the folder also holds the spawn without a shell
// (process.h), each command's process tree (process_tree.h), the capped
// capture (capped_buffer.h), the sink that sees every byte (output_sink.h)
// and the reaper of children that outlive SIGKILL (child_reaper.h). It knows
// nothing of signatures, policies or the broker.
//
// Runs one command as a child process of the agent and reports how it ended.
//
// The program is started directly (no shell) with its arguments, an
// environment built from the agent's own and the request's variables, an
// optional working directory and an optional account switch. Standard output
// and standard error are captured up to their caps; what the child prints
// beyond a cap is drained and discarded (spliced to the null device, without
// a copy through the agent), so its writes never block or fail.
// Standard input is the request's bytes or the null device.
//
// The child and everything it starts form the command's tree: a process
// group of its own, or a cgroup of its own where the agent may manage one
// (process_tree.h). Ending a run: when the time limit passes or the
// caller's context ends before the child exits, the whole tree gets
// SIGTERM, and SIGKILL if any of it is still alive KillGrace later;
// TimedOut is then true, and Execute returns once the tree is empty. A
// child that has not exited ExitAfterKillGrace after SIGKILL (stuck in
// uninterruptible sleep) is no longer waited for: Execute returns with
// Error saying so, and a background reaper collects the child once it
// exits. A child that exits by itself ends the run: what it left running
// is counted (ProcessesLeft) and left be. Once the child itself has exited,
// its output pipes get at most kDrainGrace more to reach end-of-file (the
// end of the caller's context or of the time limit cuts that short); after
// that they are closed and Execute returns what was captured. A process
// that keeps the pipes open thus never holds a command longer than that.
//
// A request's Output sink, when set, gets every byte of output as it is
// read, also beyond the caps; the capture and its caps are the same.
//
// The child does not inherit the agent's variables whose names begin with
// OMBRIX_ (they carry the agent's configuration, secrets included) unless the
// request's InheritEnv names them or its Env sets them.
//
// Execute never fails: every failure is described in the result. The
// executor holds no per-command state and may be used from any number of
// threads at once; each call waits on its own thread with a single poll loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/time.h"
#include "exec/child_reaper.h"
#include "exec/output_sink.h"
#include "exec/process.h"
#include "exec/process_tree.h"
#include "logging/logger.h"

namespace ombrix::exec {

// How long the output pipes may stay open after the child has exited.
inline constexpr Duration kDrainGrace = std::chrono::seconds(2);

// Zero values select the defaults.
struct ExecutorOptions {
  logging::LoggerPtr Logger;  // the process-wide default
  Duration KillGrace{0};      // 5s
  Duration ExitAfterKillGrace{0};  // 5s
  Duration DefaultTimeout{0};  // 300s
  int64_t MaxStdoutBytes = 0;  // 1 MiB
  int64_t MaxStderrBytes = 0;  // 256 KiB
  Clock Now;                   // MonotonicNow: durations immune to clock steps
  std::shared_ptr<ProcessTracking> Tracking;  // how trees are made; process groups
};

struct ExecRequest {
  std::string Command;  // a path, or a name without a slash searched in the agent's PATH
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;  // added to the child's environment
  std::vector<std::string> InheritEnv;     // agent variables to pass on; empty: all
  std::string WorkingDir;                  // empty: the agent's own
  std::string User;                        // account to run as; empty: the agent's own
  Duration Timeout{0};                     // zero: the executor's default
  std::string Stdin;                       // empty: the null device
  OutputSink* Output = nullptr;            // also gets the output as it is read; none
};

struct ExecResult {
  int ExitCode = -1;  // 0-255 after a normal exit, else -1
  int Signal = 0;     // the signal that ended the child, else 0
  std::string Stdout;
  std::string Stderr;
  ombrix::Duration Duration{0};
  bool TimedOut = false;  // the limit or the caller's context ended before the child exited
  bool CallerStopped = false;  // TimedOut by the end of the caller's context, not the limit
  // Processes of the tree besides the child alive when it ended: stopped
  // with it, or (when it exited by itself) left running.
  int64_t ProcessesLeft = 0;
  bool StdoutTruncated = false;
  bool StderrTruncated = false;
  std::string Error;  // why the command could not run; empty when it ran
};

class Executor {
 public:
  explicit Executor(ExecutorOptions opts);

  // Runs req to its end. Cancelling ctx (or its deadline) stops the child as
  // the time limit does.
  ExecResult Execute(const Context& ctx, const ExecRequest& req) const;

  Duration killGrace() const { return killGrace_; }
  Duration exitAfterKillGrace() const { return exitAfterKillGrace_; }
  Duration defaultTimeout() const { return defaultTimeout_; }
  TreeMechanism mechanism() const { return tracking_->mechanism(); }
  int64_t maxStdoutBytes() const { return maxStdoutBytes_; }
  int64_t maxStderrBytes() const { return maxStderrBytes_; }

 private:
  logging::LoggerPtr log_;
  Duration killGrace_;
  Duration exitAfterKillGrace_;
  Duration defaultTimeout_;
  int64_t maxStdoutBytes_;
  int64_t maxStderrBytes_;
  Clock now_;
  std::shared_ptr<ProcessTracking> tracking_;
  std::shared_ptr<ChildReaper> reaper_;  // for children that outlive SIGKILL
};

std::shared_ptr<Executor> NewExecutor(ExecutorOptions opts);

// The child's environment: the agent's variables named in inherit (all but
// OMBRIX_ ones when inherit is empty), in the agent's order, then the request
// variables; a name given twice keeps its last value.
std::vector<std::string> buildEnv(const std::map<std::string, std::string>& vars,
                                  const std::vector<std::string>& inherit);

// Looks the account up and sets spec's credential to its user and group id
// with no supplementary groups. A name holding a NUL byte is refused before
// any look-up ("executor: user lookup %q: user name contains a NUL byte").
// Errors: "executor: user lookup %q: %w",
// "executor: parse uid %q: %w", "executor: parse gid %q: %w".
Error applyUserCredential(SpawnSpec& spec, const std::string& user);

}  // namespace ombrix::exec
