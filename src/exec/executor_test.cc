#include "exec/executor.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "exec/capped_buffer.h"
#include "exec/executor_child_test.h"
#include "tests/support/log_capture.h"

namespace ombrix::exec {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ChildRequest;

ExecResult RunChild(const ExecRequest& req, ExecutorOptions opts = {}) {
  return NewExecutor(std::move(opts))->Execute(Context::Background(), req);
}

TEST(CappedBufferTest, KeepsUpToTheCapAndReportsEveryByteWritten) {
  CappedBuffer buf(5);
  EXPECT_EQ(buf.Write("abc"), 3u);
  EXPECT_FALSE(buf.truncated());
  EXPECT_EQ(buf.Write("defg"), 4u);
  EXPECT_TRUE(buf.truncated());
  EXPECT_EQ(buf.Write("hij"), 3u);
  EXPECT_EQ(buf.bytes(), "abcde");

  CappedBuffer exact(3);
  exact.Write("abc");
  EXPECT_FALSE(exact.truncated()) << "filling the cap exactly cuts nothing";
  CappedBuffer none(0);
  EXPECT_EQ(none.Write("x"), 1u);
  EXPECT_TRUE(none.truncated());
  EXPECT_EQ(none.bytes(), "");
}

TEST(ExecutorTest, DefaultsFillZeroOptions) {
  auto e = NewExecutor({});
  EXPECT_EQ(e->killGrace(), std::chrono::seconds(5));
  EXPECT_EQ(e->exitAfterKillGrace(), std::chrono::seconds(5));
  EXPECT_EQ(e->defaultTimeout(), std::chrono::seconds(300));
  EXPECT_EQ(e->maxStdoutBytes(), 1 << 20);
  EXPECT_EQ(e->maxStderrBytes(), 256 << 10);
}

TEST(ExecutorTest, EmptyCommandStartsNothing) {
  int ticks = 0;
  ExecutorOptions opts;
  opts.Now = [&ticks] { return Time::FromUnix(100 + 7 * ticks++, 0); };
  const ExecResult r = RunChild(ExecRequest{}, opts);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Error, "executor: Command is required");
  EXPECT_EQ(r.Duration, std::chrono::seconds(7)) << "measured with the given clock";
}

TEST(ExecutorTest, ExitStatusAndBothStreamsPassThrough) {
  const ExecResult r = RunChild(ChildRequest({"exit", "3"}));
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_EQ(r.Signal, 0);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Stdout, "out");
  EXPECT_EQ(r.Stderr, "err");
  EXPECT_GT(r.Duration, Duration::zero());
}

TEST(ExecutorTest, OutputBeyondTheCapIsDiscardedWhileTheChildRunsOn) {
  const ExecResult r = RunChild(ChildRequest({"flood", std::to_string(2 << 20), "0", "7"}));
  EXPECT_EQ(r.Stdout.size(), 1'048'576u);
  EXPECT_EQ(r.Stdout.find_first_not_of('x'), std::string::npos);
  EXPECT_TRUE(r.StdoutTruncated);
  EXPECT_FALSE(r.StderrTruncated);
  EXPECT_EQ(r.ExitCode, 7) << "the child was neither blocked nor failed by the cap";

  ExecutorOptions small;
  small.MaxStdoutBytes = 10;
  small.MaxStderrBytes = 4;
  const ExecResult s = RunChild(ChildRequest({"flood", "10", "100000", "0"}), small);
  EXPECT_EQ(s.Stdout, std::string(10, 'x'));
  EXPECT_FALSE(s.StdoutTruncated);
  EXPECT_EQ(s.Stderr, "xxxx");
  EXPECT_TRUE(s.StderrTruncated);
  EXPECT_EQ(s.ExitCode, 0);
}

TEST(ExecutorTest, TimeLimitEndsTheChildWithSigterm) {
  ExecRequest req = ChildRequest({"sleep", "30"});
  req.Timeout = std::chrono::milliseconds(300);
  const ExecResult r = RunChild(req);
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Signal, SIGTERM);
  EXPECT_EQ(r.Error, "");
  EXPECT_GE(r.Duration, std::chrono::milliseconds(300));
  EXPECT_LT(r.Duration, std::chrono::seconds(4)) << "ended by SIGTERM, not after the 5 s grace";
}

TEST(ExecutorTest, ChildIgnoringSigtermIsKilledAfterTheGrace) {
  ExecRequest req = ChildRequest({"ignore-term", "30"});
  req.Timeout = std::chrono::seconds(1);
  ExecutorOptions opts;
  opts.KillGrace = std::chrono::milliseconds(500);
  const ExecResult r = RunChild(req, opts);
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Signal, SIGKILL);
  EXPECT_GE(r.Duration, std::chrono::milliseconds(1500));
  EXPECT_LT(r.Duration, std::chrono::seconds(10));
}

// Whether this process has a child that exited and was never reaped.
bool HasZombieChild() {
  const std::string parent = std::to_string(getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // A plain read: the C++ streams throw when the process is gone (ESRCH).
    std::string stat;
    if (FILE* f = std::fopen((entry.path() / "stat").c_str(), "r")) {
      char buf[1024];
      if (std::fgets(buf, sizeof buf, f) != nullptr) stat = buf;
      std::fclose(f);
    }
    if (stat.empty()) continue;
    // pid (comm) state ppid ...: comm may hold spaces, so read after ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (state == "Z" && ppid == parent) return true;
  }
  return false;
}

TEST(ExecutorTest, ChildThatCannotExitAfterSigkillIsLeftToTheReaper) {
  auto [log, sink] = ombrix::testing::CapturingLogger();
  ExecutorOptions opts;
  opts.Logger = log;
  opts.KillGrace = std::chrono::milliseconds(200);
  opts.ExitAfterKillGrace = std::chrono::milliseconds(500);
  auto exec = NewExecutor(opts);
  ExecRequest req = ChildRequest({"held-at-exit", "4"});
  req.Timeout = std::chrono::seconds(2);
  const ExecResult r = exec->Execute(Context::Background(), req);
  if (r.Stdout.find("no-ptrace") != std::string::npos) GTEST_SKIP() << "process tracing is not permitted here";
  ASSERT_NE(r.Stdout.find("held"), std::string::npos) << r.Stdout << r.Stderr;
  EXPECT_EQ(sink->Count("executor: reaped"), 0) << "returned while the child was still held";
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_THAT(r.Error, HasSubstr("process did not exit after SIGKILL (waited 500ms)"));
  EXPECT_EQ(sink->Count("executor: child did not exit after SIGKILL"), 1);

  // Once let go, the child exits and is reaped without anyone waiting for it.
  EXPECT_TRUE(sink->WaitFor("executor: reaped a child that outlived its command", 1, std::chrono::seconds(60)));
  EXPECT_FALSE(HasZombieChild());
}

TEST(ExecutorTest, EndOfTheCallersContextStopsTheChild) {
  auto exec = NewExecutor({});
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::jthread canceller([cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cancel();
    });
    const ExecResult r = exec->Execute(ctx, ChildRequest({"sleep", "30"}));
    EXPECT_TRUE(r.TimedOut);
    EXPECT_EQ(r.ExitCode, -1);
    EXPECT_LT(r.Duration, std::chrono::seconds(4));
  }
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    const ExecResult r = exec->Execute(ctx, ChildRequest({"sleep", "30"}));
    EXPECT_TRUE(r.TimedOut) << "the caller's deadline counts as its end";
    EXPECT_EQ(r.ExitCode, -1);
    EXPECT_GE(r.Duration, std::chrono::milliseconds(200));
    EXPECT_LT(r.Duration, std::chrono::seconds(4));
    cancel();
  }
}

TEST(ExecutorTest, StartFailuresAreDescribed) {
  ExecRequest missing;
  missing.Command = "no-such-program-ombrix";
  ExecResult r = RunChild(missing);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Error, "executor: start: exec no-such-program-ombrix: No such file or directory");

  missing.Command = "/nonexistent/program";
  EXPECT_EQ(RunChild(missing).Error, "executor: start: exec /nonexistent/program: No such file or directory");

  ExecRequest no_dir = ChildRequest({"pwd"});
  no_dir.WorkingDir = "/nonexistent-ombrix-dir";
  r = RunChild(no_dir);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Error, "executor: start: chdir /nonexistent-ombrix-dir: No such file or directory");
  EXPECT_EQ(r.Stdout, "");

  ExecRequest not_exec;
  not_exec.Command = "/etc/passwd";
  EXPECT_EQ(RunChild(not_exec).Error, "executor: start: exec /etc/passwd: Permission denied");
}

TEST(ExecutorTest, NameIsSearchedInPathLikeExecvp) {
  // PATH: a missing directory, one holding a file of that name we may not
  // run, then one with the program (this binary, through a link).
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("ombrix-path-" + std::to_string(getpid()));
  fs::create_directories(root / "plain");
  fs::create_directories(root / "bin");
  const std::string name = "ombrix-path-test";
  std::ofstream(root / "plain" / name) << "not a program\n";
  fs::permissions(root / "plain" / name, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(testing::SelfExe(), root / "bin" / name);
  const char* saved = getenv("PATH");
  const std::string saved_path = saved != nullptr ? saved : "";
  const std::string search = (root / "missing").string() + ":" + (root / "plain").string();
  setenv("PATH", (search + ":" + (root / "bin").string()).c_str(), 1);

  ExecRequest req = ChildRequest({"print", "found"});
  req.Command = name;
  const ExecResult found = RunChild(req);
  EXPECT_EQ(found.Error, "");
  EXPECT_EQ(found.Stdout, "found");

  // Without the program, the refused file is what is reported.
  setenv("PATH", search.c_str(), 1);
  EXPECT_EQ(RunChild(req).Error, "executor: start: exec " + name + ": Permission denied");

  if (saved != nullptr) {
    setenv("PATH", saved_path.c_str(), 1);
  } else {
    unsetenv("PATH");
  }
  fs::remove_all(root);
}

TEST(ExecutorTest, WorkingDirectoryIsApplied) {
  const auto dir = std::filesystem::canonical(std::filesystem::temp_directory_path());
  ExecRequest req = ChildRequest({"pwd"});
  req.WorkingDir = dir.string();
  EXPECT_EQ(RunChild(req).Stdout, dir.string());
}

TEST(ExecutorTest, UnknownAccountIsALookupFailure) {
  ExecRequest req = ChildRequest({"ids"});
  req.User = "no-such-user-ombrix";
  const ExecResult r = RunChild(req);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Error, "executor: user lookup \"no-such-user-ombrix\": user: unknown user no-such-user-ombrix");
}

// True when an account that is neither the owner nor in the group of any
// directory on the way can still reach and run path: a test binary built
// under a private (0700) directory cannot be run as another account.
bool RunnableByOthers(const std::filesystem::path& path) {
  for (std::filesystem::path at = path;; at = at.parent_path()) {
    struct stat st {};
    if (stat(at.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (at == at.root_path() || at.empty()) return true;
  }
}

TEST(ExecutorTest, RunsAsAnotherAccountWithoutSupplementaryGroups) {
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no account named nobody";
  const std::string want = std::to_string(nobody->pw_uid) + " " + std::to_string(nobody->pw_gid) + " 0";
  ExecRequest req = ChildRequest({"ids"});
  req.User = "nobody";
  if (geteuid() == 0 && !RunnableByOthers(req.Command)) {
    GTEST_SKIP() << req.Command << " lies in a directory other accounts cannot enter";
  }
  const ExecResult r = RunChild(req);
  if (geteuid() != 0) {
    EXPECT_THAT(r.Error, StartsWith("executor: start: setgroups: ")) << "switching needs privilege";
    return;
  }
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Stdout, want);
  EXPECT_EQ(r.ExitCode, 0);

  // A descriptor without close-on-exec stays out of this child too.
  const int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ExecRequest fds = ChildRequest({"fds"});
  fds.User = "nobody";
  EXPECT_EQ(RunChild(fds).Stdout, "0");
  close(leaked);

  req.WorkingDir = "/nonexistent-ombrix-dir";
  EXPECT_EQ(RunChild(req).Error, "executor: start: chdir /nonexistent-ombrix-dir: No such file or directory");
  ExecRequest missing;
  missing.Command = "no-such-program-ombrix";
  missing.User = "nobody";
  EXPECT_EQ(RunChild(missing).Error, "executor: start: exec no-such-program-ombrix: No such file or directory");
}

TEST(ExecutorTest, EnvironmentIsBuiltFromTheAgentsAndTheRequests) {
  setenv("EXEC_TEST_SHARED", "inherited", 1);
  setenv("EXEC_TEST_ONLY_AGENT", "agent", 1);
  setenv("OMBRIX_EXEC_TEST_SECRET", "s3cret", 1);
  ExecRequest req = ChildRequest(
      {"env", "EXEC_TEST_SHARED", "EXEC_TEST_ONLY_AGENT", "OMBRIX_EXEC_TEST_SECRET", "OMBRIX_EXEC_TEST_SET"});
  req.Env = {{"EXEC_TEST_SHARED", "request"}, {"OMBRIX_EXEC_TEST_SET", "explicit"}};
  EXPECT_EQ(RunChild(req).Stdout,
            "EXEC_TEST_SHARED=request\n"
            "EXEC_TEST_ONLY_AGENT=agent\n"
            "OMBRIX_EXEC_TEST_SECRET unset\n"
            "OMBRIX_EXEC_TEST_SET=explicit\n");

  req.InheritEnv = {"EXEC_TEST_SHARED", "OMBRIX_EXEC_TEST_SECRET"};
  req.Env = {};
  EXPECT_EQ(RunChild(req).Stdout,
            "EXEC_TEST_SHARED=inherited\n"
            "EXEC_TEST_ONLY_AGENT unset\n"
            "OMBRIX_EXEC_TEST_SECRET=s3cret\n"
            "OMBRIX_EXEC_TEST_SET unset\n");
  unsetenv("EXEC_TEST_SHARED");
  unsetenv("EXEC_TEST_ONLY_AGENT");
  unsetenv("OMBRIX_EXEC_TEST_SECRET");
}

TEST(ExecutorTest, BuildEnvKeepsOrderAndTheLastValue) {
  setenv("EXEC_TEST_A", "1", 1);
  setenv("EXEC_TEST_B", "2", 1);
  const auto env = buildEnv({{"EXEC_TEST_B", "3"}, {"Z", "4"}}, {"EXEC_TEST_B", "EXEC_TEST_A"});
  EXPECT_EQ(env.size(), 3u);
  // Inherited entries keep the agent's order, not the list's.
  const auto a = std::find(env.begin(), env.end(), "EXEC_TEST_A=1");
  const auto b = std::find(env.begin(), env.end(), "EXEC_TEST_B=3");
  ASSERT_NE(a, env.end());
  ASSERT_NE(b, env.end());
  EXPECT_LT(a, b);
  EXPECT_EQ(env.back(), "Z=4");
  unsetenv("EXEC_TEST_A");
  unsetenv("EXEC_TEST_B");
}

TEST(ExecutorTest, BuildEnvWithANameInheritedTwiceAndRequested) {
  // An environment may hold a name twice (execve takes any array). Entries
  // longer than a short string's inline buffer live on the heap, where a
  // replaced entry's text is freed.
  std::string first = "EXEC_TEST_DUP=" + std::string(40, 'a');
  std::string second = "EXEC_TEST_DUP=" + std::string(40, 'b');
  std::string other = "EXEC_TEST_OTHER=" + std::string(40, 'o');
  char* fake[] = {first.data(), other.data(), second.data(), nullptr};
  char** saved = environ;
  environ = fake;
  const auto env = buildEnv({{"EXEC_TEST_DUP", std::string(40, 'c')}}, {});
  environ = saved;
  EXPECT_EQ(env, (std::vector<std::string>{"EXEC_TEST_DUP=" + std::string(40, 'c'), other}));
}

TEST(ProcessTest, CloseDescriptorsFromClosesAllButTheKeptOne) {
  // What a forked child does where close_range cannot mark descriptors.
  const int low = open("/dev/null", O_RDONLY);  // no close-on-exec, like a careless library's
  const int keep = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int high = fcntl(low, F_DUPFD, 200);
  ASSERT_GE(low, 3);
  ASSERT_GE(keep, 3);
  ASSERT_GE(high, 200);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    CloseDescriptorsFrom(STDERR_FILENO + 1, keep, 256);
    const bool closed = fcntl(low, F_GETFD) < 0 && fcntl(high, F_GETFD) < 0;
    const bool kept = fcntl(keep, F_GETFD) >= 0 && fcntl(STDIN_FILENO, F_GETFD) >= 0 &&
                      fcntl(STDOUT_FILENO, F_GETFD) >= 0 && fcntl(STDERR_FILENO, F_GETFD) >= 0;
    _exit(closed && kept ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(ExitCodeOf(status), 0);
  close(low);
  close(keep);
  close(high);
}

TEST(ExecutorTest, ChildStartsClean) {
  // A descriptor without close-on-exec, as a careless library might leave.
  const int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  EXPECT_EQ(RunChild(ChildRequest({"fds"})).Stdout, "0");
  close(leaked);

  // Blocked, ignored and caught signals here, a real-time one among them;
  // none of it reaches the child.
  const int realtime = SIGRTMIN + 3;
  sigset_t block;
  sigset_t saved;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, realtime);
  pthread_sigmask(SIG_BLOCK, &block, &saved);
  struct sigaction ignore {};
  struct sigaction catcher {};
  struct sigaction old_pipe {};
  struct sigaction old_hup {};
  struct sigaction old_realtime {};
  struct sigaction old_usr1 {};
  ignore.sa_handler = SIG_IGN;
  catcher.sa_handler = [](int) {};
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGHUP, &ignore, &old_hup);
  sigaction(realtime, &ignore, &old_realtime);
  sigaction(SIGUSR1, &catcher, &old_usr1);
  EXPECT_EQ(RunChild(ChildRequest({"sigmask"})).Stdout, "unblocked default");
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  sigaction(realtime, &old_realtime, nullptr);
  sigaction(SIGUSR1, &old_usr1, nullptr);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

TEST(ExecutorTest, StdinIsFedWithoutDeadlock) {
  std::string data(300 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ExecRequest cat = ChildRequest({"cat"});
  cat.Stdin = data;
  const ExecResult r = RunChild(cat);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Stdout, data);

  // A child that never reads: feeding stops when it exits, and the agent
  // does not die of SIGPIPE.
  ExecRequest deaf = ChildRequest({"print", "done"});
  deaf.Stdin = std::string(4 << 20, 'y');
  const ExecResult d = RunChild(deaf);
  EXPECT_EQ(d.ExitCode, 0);
  EXPECT_EQ(d.Stdout, "done");
  EXPECT_FALSE(d.TimedOut);
}

// A descendant holding the output pipes open does not hold Execute beyond
// kDrainGrace after the child's own end.
TEST(ExecutorTest, DescendantHoldingStdoutIsGivenUpAfterTheDrainGrace) {
  const auto bound = kDrainGrace + std::chrono::seconds(2);
  {
    ExecRequest req = ChildRequest({"orphan-exit"});
    req.Timeout = std::chrono::seconds(60);
    const ExecResult r = RunChild(req);
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_FALSE(r.TimedOut);
    EXPECT_THAT(r.Stdout, StartsWith("child\n"));
    EXPECT_GE(r.Duration, kDrainGrace);
    EXPECT_LT(r.Duration, bound);
  }
  // The next two cases need the child to have reached a point before a
  // deadline; on a slow machine it may not have, so the deadline grows until
  // it has.
  for (auto timeout = std::chrono::milliseconds(300);; timeout *= 2) {
    ExecRequest req = ChildRequest({"orphan-sleep"});
    req.Timeout = timeout;
    const ExecResult r = RunChild(req);
    EXPECT_EQ(r.ExitCode, -1);
    EXPECT_TRUE(r.TimedOut);
    if (!r.Stdout.starts_with("child\n") && timeout < std::chrono::seconds(20)) continue;  // not started in time
    EXPECT_THAT(r.Stdout, StartsWith("child\n"));
    EXPECT_LT(r.Duration, timeout + bound);
    break;
  }
  for (auto deadline = std::chrono::milliseconds(500);; deadline *= 2) {
    // The caller's end cuts the drain short; the child had already exited.
    auto [ctx, cancel] = WithTimeout(Context::Background(), deadline);
    const ExecResult r = NewExecutor({})->Execute(ctx, ChildRequest({"orphan-exit"}));
    cancel();
    if (r.TimedOut && deadline < std::chrono::seconds(20)) continue;  // the child had not even exited
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_FALSE(r.TimedOut);
    EXPECT_LT(r.Duration, deadline + std::chrono::seconds(1));
    break;
  }
}

TEST(ExecutorTest, ConcurrentRunsAreIndependent) {
  auto exec = NewExecutor({});
  auto [ctx, cancel] = WithCancel(Context::Background());
  constexpr int kRuns = 6;
  std::vector<ExecResult> results(kRuns);
  ExecResult sleeper;
  {
    std::vector<std::jthread> threads;
    threads.emplace_back([&, ctx = ctx] { sleeper = exec->Execute(ctx, ChildRequest({"sleep", "30"})); });
    for (int i = 0; i < kRuns; ++i) {
      threads.emplace_back([&, i] {
        results[i] = exec->Execute(Context::Background(), ChildRequest({"print", "run-" + std::to_string(i)}));
      });
    }
    for (size_t i = 1; i < threads.size(); ++i) threads[i].join();
    cancel();
  }
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_EQ(results[i].Stdout, "run-" + std::to_string(i));
    EXPECT_EQ(results[i].ExitCode, 0);
    EXPECT_FALSE(results[i].TimedOut);
  }
  EXPECT_TRUE(sleeper.TimedOut);
  EXPECT_EQ(sleeper.ExitCode, -1);
}

TEST(ExecutorTest, ArgumentsWithNulBytesAreRefused) {
  ExecRequest req = ChildRequest({"print", std::string("a\0b", 3)});
  const ExecResult r = RunChild(req);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_THAT(r.Error, HasSubstr("NUL byte"));
  EXPECT_THAT(r.Error, StartsWith("executor: start: "));
}

}  // namespace
}  // namespace ombrix::exec
