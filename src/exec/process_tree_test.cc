#include "exec/process_tree.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exec/executor.h"
#include "exec/executor_child_test.h"
#include "exec/spawn_testing.h"
#include "tests/support/process_scan.h"

namespace ombrix::exec {
namespace {

using namespace std::chrono_literals;
using testing::ChildRequest;
using ombrix::testing::LiveWithToken;

// Waits (bounded) until at least n processes carry token.
bool WaitForLive(const std::string& token, size_t n) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (LiveWithToken(token).size() >= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void KillAll(const std::string& token) {
  for (const pid_t pid : LiveWithToken(token)) kill(pid, SIGKILL);
}

// A text no other process has in its arguments; also a number sleep takes.
std::string NewToken() {
  static std::atomic<int> n{0};
  return "300." + std::to_string(getpid()) + std::to_string(++n) + "1";
}

// A cgroup directory of the test's own, for the cgroup cases; empty where
// this process may not manage cgroups.
class CgroupDir {
 public:
  CgroupDir() {
    std::string why;
    auto detected = ProcessTracking::Detect(&why);
    if (detected->mechanism() != TreeMechanism::kCgroup) {
      why_ = why;
      return;
    }
    const std::string dir = detected->dir() + "/ombrix-test-" + std::to_string(getpid());
    if (mkdir(dir.c_str(), 0755) != 0) {
      why_ = "mkdir " + dir;
      return;
    }
    dir_ = dir;
  }
  ~CgroupDir() {
    if (dir_.empty()) return;
    // What a test left running was killed; its cgroup is empty by now.
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      if (entry.is_directory()) rmdir(entry.path().c_str());
    }
    rmdir(dir_.c_str());
  }
  const std::string& dir() const { return dir_; }
  const std::string& why() const { return why_; }

 private:
  std::string dir_;
  std::string why_;
};

CgroupDir& SharedCgroupDir() {
  static CgroupDir dir;  // removed at exit, after every test's tracking is gone
  return dir;
}

struct Mechanism {
  TreeMechanism kind;
  bool moved_by_child;  // a cgroup the child moves itself into, as before Linux 5.7
  const char* name;
};

class ProcessTreeTest : public ::testing::TestWithParam<Mechanism> {
 protected:
  void SetUp() override {
    testing::RefuseCloneIntoCgroup(GetParam().moved_by_child);
    if (GetParam().kind == TreeMechanism::kProcessGroup) {
      tracking_ = ProcessTracking::ProcessGroups();
      return;
    }
    if (SharedCgroupDir().dir().empty()) GTEST_SKIP() << "no cgroup to manage: " << SharedCgroupDir().why();
    auto t = ProcessTracking::Cgroups(SharedCgroupDir().dir());
    if (!t) GTEST_SKIP() << t.error().message();
    tracking_ = *t;
  }
  void TearDown() override { testing::RefuseCloneIntoCgroup(false); }

  std::shared_ptr<Executor> NewExec() {
    ExecutorOptions opts;
    opts.KillGrace = 200ms;
    opts.Tracking = tracking_;
    return NewExecutor(opts);
  }

  std::shared_ptr<ProcessTracking> tracking_;
};

struct TreeCase {
  const char* name;
  bool shell;     // sh -c 'sleep T & sleep T'; else the child mode "tree"
  bool cancel;    // the caller's context ends; else the time limit passes
};

TEST_P(ProcessTreeTest, EndingACommandEndsEveryProcessItStarted) {
  const TreeCase cases[] = {
      {"shell, time limit", true, false},
      {"shell, cancelled", true, true},
      {"tree ignoring SIGTERM, time limit", false, false},
      {"tree ignoring SIGTERM, cancelled", false, true},
  };
  auto exec = NewExec();
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = NewToken();
    ExecRequest req;
    size_t started = 0;
    if (c.shell) {
      req.Command = "/bin/sh";
      req.Args = {"-c", "sleep " + token + " & sleep " + token};
      started = 2;
    } else {
      req = ChildRequest({"tree", token});
      started = 4;
    }
    req.Timeout = c.cancel ? 30s : 1s;
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::jthread canceller;
    if (c.cancel) {
      canceller = std::jthread([&, cancel = cancel] {
        WaitForLive(token, started);
        cancel();
      });
    }
    const ExecResult r = exec->Execute(ctx, req);
    EXPECT_TRUE(r.TimedOut) << "exit " << r.ExitCode << " signal " << r.Signal << " err " << r.Error << " out " << r.Stdout << " errout " << r.Stderr;
    EXPECT_EQ(r.CallerStopped, c.cancel);
    EXPECT_GE(r.ProcessesLeft, static_cast<int64_t>(started) - 1) << r.Stdout << r.Stderr;
    // At the answer, not a moment later.
    EXPECT_EQ(LiveWithToken(token).size(), 0u);
    KillAll(token);
  }
}

TEST_P(ProcessTreeTest, WhatACommandLeavesRunningIsCountedAndLeftBe) {
  const std::string token = NewToken();
  ExecRequest req;
  req.Command = "/bin/sh";
  // The background sleep lets go of the pipes, so the command ends with sh.
  req.Args = {"-c", "sleep " + token + " >/dev/null 2>&1 &"};
  const ExecResult r = NewExec()->Execute(Context::Background(), req);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.ProcessesLeft, 1);
  EXPECT_EQ(LiveWithToken(token).size(), 1u);
  KillAll(token);
}

TEST_P(ProcessTreeTest, ACommandThatStartsNothingLeavesNothing) {
  ExecRequest req;
  req.Command = "/bin/true";
  const ExecResult r = NewExec()->Execute(Context::Background(), req);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.ProcessesLeft, 0);
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, ProcessTreeTest,
                         ::testing::Values(Mechanism{TreeMechanism::kProcessGroup, false, "ProcessGroup"},
                                           Mechanism{TreeMechanism::kCgroup, false, "Cgroup"},
                                           Mechanism{TreeMechanism::kCgroup, true, "CgroupJoinedByTheChild"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Only a cgroup holds a process that left the command's process group.
TEST(ProcessTreeCgroupTest, ADescendantInASessionOfItsOwnIsEndedToo) {
  if (SharedCgroupDir().dir().empty()) GTEST_SKIP() << "no cgroup to manage: " << SharedCgroupDir().why();
  auto tracking = ProcessTracking::Cgroups(SharedCgroupDir().dir());
  ASSERT_TRUE(tracking.has_value()) << tracking.error().message();
  ExecutorOptions opts;
  opts.KillGrace = 200ms;
  opts.Tracking = *tracking;
  const std::string token = NewToken();
  ExecRequest req = ChildRequest({"escape", token});
  req.Timeout = 1s;
  const ExecResult r = NewExecutor(opts)->Execute(Context::Background(), req);
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(r.ProcessesLeft, 1);
  EXPECT_EQ(LiveWithToken(token).size(), 0u);
  KillAll(token);
}

// Left by an earlier process with this pid that was killed: the next name
// empty, the one after busy with a process.
TEST(ProcessTreeCgroupTest, ACgroupLeftUnderTheNextNameIsReusedWhenEmptyAndPassedOverWhenBusy) {
  if (SharedCgroupDir().dir().empty()) GTEST_SKIP() << "no cgroup to manage: " << SharedCgroupDir().why();
  auto tracking = ProcessTracking::Cgroups(SharedCgroupDir().dir());
  ASSERT_TRUE(tracking.has_value()) << tracking.error().message();
  const uint64_t n = testing::NextCommandCgroupNumber();
  auto name = [&](uint64_t k) {
    return SharedCgroupDir().dir() + "/ombrix-" + std::to_string(getpid()) + "-" + std::to_string(k);
  };
  ASSERT_EQ(mkdir(name(n).c_str(), 0755), 0);
  ASSERT_EQ(mkdir(name(n + 1).c_str(), 0755), 0);
  const pid_t sleeper = fork();
  ASSERT_GE(sleeper, 0);
  if (sleeper == 0) {
    pause();
    _exit(0);
  }
  std::ofstream(name(n + 1) + "/cgroup.procs") << sleeper << std::flush;

  auto first = (*tracking)->NewTree();
  auto second = (*tracking)->NewTree();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // The empty leftover's name went to the first, the next free one to the
  // second.
  EXPECT_TRUE(std::filesystem::exists(name(n)));
  EXPECT_TRUE(std::filesystem::exists(name(n + 2)));
  EXPECT_EQ(testing::NextCommandCgroupNumber(), n + 3);

  kill(sleeper, SIGKILL);
  waitpid(sleeper, nullptr, 0);
  first->reset();
  second->reset();
  for (int i = 0; i < 100 && rmdir(name(n + 1).c_str()) != 0; ++i) std::this_thread::sleep_for(10ms);
}

TEST(ProcessTreeCgroupTest, AProbeOfADirectoryThatIsNoCgroupSaysWhichStepFailed) {
  const std::string dir = ::testing::TempDir() + "not-a-cgroup-" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  auto t = ProcessTracking::Cgroups(dir);
  ASSERT_FALSE(t.has_value());
  EXPECT_NE(t.error().message().find("no cgroup.kill in " + dir + "/ombrix-probe-"), std::string::npos)
      << t.error().message();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ombrix::exec
