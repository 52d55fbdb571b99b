#include "exec/executor.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "common/gotext.h"
#include "exec/capped_buffer.h"
#include "exec/executor_wait.h"

extern char** environ;

namespace ombrix::exec {
namespace {

constexpr Duration kDefaultKillGrace = std::chrono::seconds(5);
constexpr Duration kDefaultExitAfterKillGrace = std::chrono::seconds(5);
constexpr Duration kDefaultTimeout = std::chrono::seconds(300);
constexpr int64_t kDefaultMaxStdout = 1 << 20;
constexpr int64_t kDefaultMaxStderr = 256 << 10;
// Agent variables that carry its configuration, secrets included.
constexpr std::string_view kAgentVarPrefix = "OMBRIX_";

// A user or group id: decimal digits only, at most 32 bits.
Result<uint32_t> ParseID(const std::string& text) {
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) return Fail("parsing " + Quote(text) + ": value out of range");
  if (ec != std::errc() || end != text.data() + text.size()) return Fail("parsing " + Quote(text) + ": invalid syntax");
  return v;
}

// The account's user and group id as decimal text, or why it has none.
struct Account {
  std::string uid;
  std::string gid;
};

Result<Account> LookupAccount(const std::string& name) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::string buf(static_cast<size_t>(size), '\0');
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) {
      return Fail("user: lookup username " + name + ": " + std::system_category().message(rc));
    }
    if (found == nullptr) return Fail("user: unknown user " + name);
    return Account{std::to_string(pw.pw_uid), std::to_string(pw.pw_gid)};
  }
}

ExecResult Finish(ExecResult r, const Clock& now, Time start) {
  r.Duration = now() - start;
  return r;
}

}  // namespace

Executor::Executor(ExecutorOptions opts)
    : log_(logging::OrDefault(std::move(opts.Logger))),
      killGrace_(opts.KillGrace != Duration::zero() ? opts.KillGrace : kDefaultKillGrace),
      exitAfterKillGrace_(opts.ExitAfterKillGrace != Duration::zero() ? opts.ExitAfterKillGrace
                                                                       : kDefaultExitAfterKillGrace),
      defaultTimeout_(opts.DefaultTimeout != Duration::zero() ? opts.DefaultTimeout : kDefaultTimeout),
      maxStdoutBytes_(opts.MaxStdoutBytes != 0 ? opts.MaxStdoutBytes : kDefaultMaxStdout),
      maxStderrBytes_(opts.MaxStderrBytes != 0 ? opts.MaxStderrBytes : kDefaultMaxStderr),
      now_(opts.Now ? std::move(opts.Now) : Clock(MonotonicNow)),
      tracking_(opts.Tracking ? std::move(opts.Tracking) : ProcessTracking::ProcessGroups()),
      reaper_(std::make_shared<ChildReaper>(log_)) {}

std::shared_ptr<Executor> NewExecutor(ExecutorOptions opts) { return std::make_shared<Executor>(std::move(opts)); }

std::vector<std::string> buildEnv(const std::map<std::string, std::string>& vars,
                                  const std::vector<std::string>& inherit) {
  std::vector<std::string> env;
  // Name -> position in env. The names are copies: an entry replaced by a
  // later one of the same name frees its text.
  std::unordered_map<std::string, size_t> index;
  auto add = [&](std::string entry, size_t name_len) {
    auto [it, inserted] = index.try_emplace(entry.substr(0, name_len), env.size());
    if (!inserted) {
      env[it->second] = std::move(entry);  // the later value wins
      return;
    }
    env.push_back(std::move(entry));
  };
  size_t count = 0;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) ++count;
  env.reserve(count + vars.size());

  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string_view name = entry.substr(0, eq);
    if (inherit.empty()) {
      if (name.starts_with(kAgentVarPrefix)) continue;
    } else {
      bool listed = false;
      for (const auto& want : inherit) listed = listed || want == name;
      if (!listed) continue;
    }
    add(std::string(entry), eq);
  }
  for (const auto& [key, value] : vars) {
    std::string entry;
    entry.reserve(key.size() + 1 + value.size());
    entry.append(key).append("=").append(value);
    add(std::move(entry), key.size());
  }
  return env;
}

Error applyUserCredential(SpawnSpec& spec, const std::string& user) {
  // The account database would look up the name cut at the NUL: another account.
  if (ContainsNul(user)) return Error::New("executor: user lookup " + Quote(user) + ": user name contains a NUL byte");
  auto account = LookupAccount(user);
  if (!account) return Error::Wrapped("executor: user lookup " + Quote(user) + ": " + account.error().message(), account.error());
  auto uid = ParseID(account->uid);
  if (!uid) return Error::Wrapped("executor: parse uid " + Quote(account->uid) + ": " + uid.error().message(), uid.error());
  auto gid = ParseID(account->gid);
  if (!gid) return Error::Wrapped("executor: parse gid " + Quote(account->gid) + ": " + gid.error().message(), gid.error());
  spec.credential = Credential{*uid, *gid};
  return Error();
}

ExecResult Executor::Execute(const Context& ctx, const ExecRequest& req) const {
  const Time start = now_();
  const Duration timeout = req.Timeout != Duration::zero() ? req.Timeout : defaultTimeout_;
  ExecResult result;
  if (req.Command.empty()) {
    result.Error = "executor: Command is required";
    return Finish(std::move(result), now_, start);
  }
  CappedBuffer stdout_buf(maxStdoutBytes_);
  CappedBuffer stderr_buf(maxStderrBytes_);
  // The run ends at the time limit or the caller's deadline, whichever is first.
  SteadyTime limit = AddClamped(std::chrono::steady_clock::now(), timeout);
  if (const auto deadline = ctx.Deadline(); deadline && *deadline < limit) limit = *deadline;

  SpawnSpec spec;
  spec.path = req.Command;
  spec.argv.reserve(req.Args.size() + 1);
  spec.argv.push_back(req.Command);
  spec.argv.insert(spec.argv.end(), req.Args.begin(), req.Args.end());
  spec.env = buildEnv(req.Env, req.InheritEnv);
  spec.dir = req.WorkingDir;
  if (!req.User.empty()) {
    if (Error err = applyUserCredential(spec, req.User)) {
      result.Error = err.message();
      return Finish(std::move(result), now_, start);
    }
  }

  auto start_failed = [&](const Error& err) {
    result.Error = "executor: start: " + err.message();
    return Finish(std::move(result), now_, start);
  };
  auto tree = tracking_->NewTree();
  if (!tree) return start_failed(tree.error());
  (*tree)->Apply(spec);
  auto out = MakePipe();
  if (!out) return start_failed(out.error());
  auto err = MakePipe();
  if (!err) return start_failed(err.error());
  RunStreams streams;
  UniqueFd stdin_read;
  if (!req.Stdin.empty()) {
    auto in = MakePipe();
    if (!in) return start_failed(in.error());
    stdin_read = std::move(in->read);
    streams.stdin_write = std::move(in->write);
    streams.stdin_data = req.Stdin;
    if (Error e = SetNonBlocking(streams.stdin_write.get())) return start_failed(e);
  }
  spec.stdin_fd = stdin_read.get();
  spec.stdout_fd = out->write.get();
  spec.stderr_fd = err->write.get();

  auto child = Spawn(spec);
  // The child holds its own copies now; ours would keep the pipes from ending.
  stdin_read.reset();
  out->write.reset();
  err->write.reset();
  if (!child) return start_failed(child.error());
  (*tree)->Started(child->pid());

  streams.stdout_read = std::move(out->read);
  streams.stderr_read = std::move(err->read);
  streams.stdout_buf = &stdout_buf;
  streams.stderr_buf = &stderr_buf;
  streams.sink = req.Output;
  const WaitOutcome outcome =
      waitWithKillProtocol(ctx, limit, killGrace_, exitAfterKillGrace_, *child, **tree, streams);
  result.TimedOut = outcome.timed_out;
  result.CallerStopped = outcome.stopped_by == StopCause::kCaller;
  result.ProcessesLeft = outcome.processes_left;
  if (outcome.stragglers > 0) {
    log_->Warn("executor: processes of the command did not exit after SIGKILL",
               {{"command", req.Command}, {"processes", outcome.stragglers}});
  }
  if (outcome.abandoned) {
    log_->Warn("executor: child did not exit after SIGKILL; left to the reaper",
               {{"pid", int64_t{child->pid()}}, {"command", req.Command}});
    result.Error = "executor: process did not exit after SIGKILL (waited " + FormatDuration(exitAfterKillGrace_) +
                   "); it is reaped in the background once it exits";
    reaper_->Adopt(std::move(*child));
  }
  result.ExitCode = ExitCodeOf(child->status());
  result.Signal = SignalOf(child->status());
  result.Stdout = stdout_buf.Take();
  result.Stderr = stderr_buf.Take();
  result.StdoutTruncated = stdout_buf.truncated();
  result.StderrTruncated = stderr_buf.truncated();
  return Finish(std::move(result), now_, start);
}

}  // namespace ombrix::exec
