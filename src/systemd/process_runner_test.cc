// The process-spawning runner with real children: small shell scripts
// written into a temporary directory that is put first on PATH.
#include "systemd/process_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "systemd/testing_test.h"

namespace ombrix::systemd {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

class ProcessRunnerTest : public ::testing::Test {
 protected:
  ProcessRunnerTest() {
    const char* path = getenv("PATH");
    saved_path_ = path != nullptr ? path : "/usr/bin:/bin";
    setenv("PATH", (bin_.path() + ":" + saved_path_).c_str(), 1);
  }
  ~ProcessRunnerTest() override { setenv("PATH", saved_path_.c_str(), 1); }

  // A program named name on PATH running body under /bin/sh.
  void Script(const std::string& name, const std::string& body) {
    testing::WriteFile(bin_ / name, "#!/bin/sh\n" + body + "\n", 0755);
  }

  // True when no child of this process is left, reaped or not.
  static bool NoChildrenLeft() {
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
  }

  TempDir bin_;
  std::string saved_path_;
  ProcessRunner runner_;
};

TEST_F(ProcessRunnerTest, OutputOfBothStreamsInterleaved) {
  Script("fake-tool", "echo one; echo two >&2; echo \"$1|$2\"");
  const RunOutput out = runner_.Run(Context::Background(), "fake-tool", {"a b", "c"});
  EXPECT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_EQ(out.output, "one\ntwo\na b|c\n");
  EXPECT_TRUE(NoChildrenLeft());
}

TEST_F(ProcessRunnerTest, FailuresCarryCommandArgumentsCauseAndOutput) {
  Script("systemctl", "echo '  Failed to reload daemon: Access denied'; echo 'details' >&2; exit 1");
  RunOutput out = runner_.Run(Context::Background(), "systemctl", {"daemon-reload"});
  EXPECT_EQ(out.err.message(),
            "systemctl [daemon-reload]: exit status 1 (output: Failed to reload daemon: Access denied\ndetails)");
  EXPECT_EQ(out.output, "  Failed to reload daemon: Access denied\ndetails\n");

  Script("killed", "kill -9 $$");
  out = runner_.Run(Context::Background(), "killed", {"enable", "--now", "x.service"});
  EXPECT_EQ(out.err.message(), "killed [enable --now x.service]: signal: killed (output: )");

  out = runner_.Run(Context::Background(), "ombrix-no-such-program", {});
  EXPECT_EQ(out.err.message(),
            "ombrix-no-such-program []: exec ombrix-no-such-program: No such file or directory (output: )");
  EXPECT_TRUE(NoChildrenLeft());
}

TEST_F(ProcessRunnerTest, OutputIsCapped) {
  Script("flood", "head -c 1000000 /dev/zero; echo done >&2");
  const RunOutput out = runner_.Run(Context::Background(), "flood", {});
  EXPECT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_EQ(out.output.size(), ProcessRunner::kMaxOutput);
}

TEST_F(ProcessRunnerTest, EndingTheContextKillsTheChild) {
  Script("hang", "echo started; exec sleep 600");
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::jthread canceller([cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    const auto begin = std::chrono::steady_clock::now();
    const RunOutput out = runner_.Run(ctx, "hang", {"x"});
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 60s);
    EXPECT_TRUE(Is(out.err, ErrCanceled()));
    // Cancelled before or after the start: the same error either way.
    EXPECT_EQ(out.err.message().rfind("hang [x]: context canceled (output: ", 0), 0u) << out.err.message();
  }
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
    const RunOutput out = runner_.Run(ctx, "hang", {});
    EXPECT_TRUE(Is(out.err, ErrDeadlineExceeded())) << out.err.message();
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    const RunOutput out = runner_.Run(ctx, "hang", {});
    EXPECT_EQ(out.err.message(), "hang []: context canceled (output: )");
  }
  EXPECT_TRUE(NoChildrenLeft());
}

// A descendant that keeps the output pipe open does not hold the run up.
TEST_F(ProcessRunnerTest, ReturnsWhenTheChildExitsDespiteDescendants) {
  Script("forker", "sleep 30 & echo $!");
  const auto begin = std::chrono::steady_clock::now();
  const RunOutput out = runner_.Run(Context::Background(), "forker", {});
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 25s);
  EXPECT_TRUE(out.err.ok()) << out.err.message();
  const pid_t grandchild = static_cast<pid_t>(std::atoi(out.output.c_str()));
  ASSERT_GT(grandchild, 0) << out.output;
  kill(grandchild, SIGKILL);
}

}  // namespace
}  // namespace ombrix::systemd
