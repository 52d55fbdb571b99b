// The executor where the kernel or a sandbox lacks what Spawn prefers (a
// pidfd from clone, close_range, pidfd_open), and where descriptors run
// out. Sandboxes are real seccomp filters, and squeezed descriptor limits
// real limits, set up in a death test's fresh copy of this binary so that
// nothing of them reaches the other tests.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/gotext.h"
#include "exec/child_reaper.h"
#include "exec/executor.h"
#include "exec/executor_child_test.h"
#include "exec/spawn_testing.h"
#include "tests/support/seccomp_refusal.h"

namespace ombrix::exec {
namespace {

using namespace std::chrono_literals;
using ombrix::testing::Refusal;
using testing::ChildRequest;

std::string Describe(const ExecResult& r) {
  return "exit " + std::to_string(r.ExitCode) + ", timed out " + (r.TimedOut ? "yes" : "no") + ", after " +
         FormatDuration(r.Duration) + ", stdout " + Quote(r.Stdout) + ", stderr " + Quote(r.Stderr) + ", error " +
         Quote(r.Error);
}

// Runs body in a fresh copy of this binary (a death test in the threadsafe
// style runs the test again up to the statement) with the refusals
// installed first. body returns what went wrong, one line each.
void ExpectInChild(std::initializer_list<Refusal> refusals, const std::function<std::string()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (Error err = ombrix::testing::RefuseSystemCalls(refusals)) {
          std::fprintf(stderr, "%s\n", err.message().c_str());
          _exit(2);
        }
        const std::string failures = body();
        std::fputs(failures.c_str(), stderr);
        _exit(failures.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The executor's whole job: exit status and output, the time limit ending a
// child with SIGTERM, SIGKILL for one that ignores it, no inherited
// descriptor, and the start-up check passing.
std::string StartsAndStopsCommands() {
  std::string failures;
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
  };
  ExecutorOptions opts;
  opts.KillGrace = 300ms;
  auto exec = NewExecutor(opts);
  const Context bg = Context::Background();

  ExecResult r = exec->Execute(bg, ChildRequest({"exit", "3"}));
  expect(r.ExitCode == 3 && r.Stdout == "out" && r.Stderr == "err" && r.Error.empty() && !r.TimedOut,
         "exit status and output: " + Describe(r));

  ExecRequest sleeper = ChildRequest({"sleep", "30"});
  sleeper.Timeout = 300ms;
  r = exec->Execute(bg, sleeper);
  expect(r.TimedOut && r.ExitCode == -1 && r.Duration >= 300ms && r.Duration < 4s,
         "time limit, SIGTERM: " + Describe(r));

  ExecRequest stubborn = ChildRequest({"ignore-term", "30"});
  stubborn.Timeout = 1s;
  r = exec->Execute(bg, stubborn);
  expect(r.TimedOut && r.ExitCode == -1 && r.Duration >= 1300ms && r.Duration < 6s,
         "SIGKILL after the grace: " + Describe(r));

  const int leaked = open("/dev/null", O_RDONLY);  // without close-on-exec
  r = exec->Execute(bg, ChildRequest({"fds"}));
  close(leaked);
  expect(r.Stdout == "0", "inherited descriptors: " + Describe(r));

  const Error check = CheckProcessControl();
  expect(check.ok(), "start-up check: " + check.message());
  return failures;
}

TEST(SpawnFallbackTest, AKernelThatIgnoresClonePidfdStillStopsCommands) {
  testing::SimulateCloneIgnoringPidfd(true);
  const std::string failures = StartsAndStopsCommands();
  testing::SimulateCloneIgnoringPidfd(false);
  testing::ForgetLearntFallbacks();
  EXPECT_EQ(failures, "");
}

TEST(SpawnFallbackTest, CloseRangeRefusedBySeccomp) { ExpectInChild({Refusal::kCloseRange}, StartsAndStopsCommands); }

TEST(SpawnFallbackTest, ClonePidfdRefusedBySeccomp) { ExpectInChild({Refusal::kClonePidfd}, StartsAndStopsCommands); }

TEST(SpawnFallbackTest, WithoutAnyPidfdNothingRunsAndTheCheckNamesTheKernel) {
  ExpectInChild({Refusal::kClonePidfd, Refusal::kPidfdOpen}, [] {
    std::string failures;
    const Error check = CheckProcessControl();
    if (check.message().find("cannot stop commands on this system: no pidfd for a child process") ==
            std::string::npos ||
        check.message().find("needs Linux 5.3 or later (this is Linux ") == std::string::npos) {
      failures += "start-up check: " + Quote(check.message()) + "\n";
    }
    const std::string mark = std::filesystem::temp_directory_path() / ("ombrix-ran-" + std::to_string(getpid()));
    const ExecResult r = NewExecutor({})->Execute(Context::Background(), ChildRequest({"touch", mark}));
    if (r.ExitCode != -1 || r.Error.find("executor: start: cannot stop commands on this system") != 0) {
      failures += "start: " + Describe(r) + "\n";
    }
    if (std::filesystem::exists(mark)) failures += "the command ran\n";
    std::filesystem::remove(mark);
    return failures;
  });
}

// Fills every free descriptor number below a lowered limit but the top
// `spare` ones; the destructor closes the fillers again. The undefined
// behaviour sanitizer needs descriptors for a first check of a type, so
// what runs while squeezed is run once before, with descriptors to spare.
class DescriptorSqueeze {
 public:
  explicit DescriptorSqueeze(size_t spare) {
    const rlimit lim{256, 256};
    setrlimit(RLIMIT_NOFILE, &lim);
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
    for (size_t i = 0; i < spare && !fillers_.empty(); ++i) {
      close(fillers_.back());
      fillers_.pop_back();
    }
  }
  ~DescriptorSqueeze() {
    for (int fd : fillers_) close(fd);
  }
  size_t filled() const { return fillers_.size(); }

 private:
  std::vector<int> fillers_;
};

TEST(SpawnFallbackTest, NullDeviceThatCouldNotBeOpenedIsTriedAgain) {
  ExpectInChild({}, [] {
    std::string failures;
    auto exec = NewExecutor({});
    // The same paths once, without the null device: input of their own.
    ExecRequest warm = ChildRequest({"print", "warm"});
    warm.Stdin = "x";
    exec->Execute(Context::Background(), warm);
    warm.Command = "/nonexistent-ombrix";
    exec->Execute(Context::Background(), warm);
    {
      DescriptorSqueeze squeeze(4);  // room for the two output pipes, not for /dev/null
      const ExecResult r = exec->Execute(Context::Background(), ChildRequest({"print", "first"}));
      if (r.Error != "executor: start: open /dev/null: Too many open files") {
        failures += "squeezed: " + Describe(r) + "\n";
      }
    }
    const ExecResult r = exec->Execute(Context::Background(), ChildRequest({"print", "next"}));
    if (r.ExitCode != 0 || r.Stdout != "next") failures += "next command: " + Describe(r) + "\n";
    return failures;
  });
}

// A child of this binary that sleeps for seconds, its output to the pipe.
Result<ChildProcess> Sleeper(const Pipe& out, const std::string& seconds) {
  SpawnSpec spec;
  spec.path = testing::SelfExe();
  spec.argv = ChildRequest({"sleep", seconds}).Args;
  spec.argv.insert(spec.argv.begin(), spec.path);
  spec.stdout_fd = out.write.get();
  spec.stderr_fd = out.write.get();
  return Spawn(spec);
}

TEST(ChildReaperTest, StopsPromptlyWithoutItsWakeUpDescriptor) {
  ExpectInChild({}, [] {
    auto out = MakePipe();
    if (!out) return "pipe: " + out.error().message() + "\n";
    {
      // The reaper's paths once with descriptors to spare.
      auto quick = Sleeper(*out, "0");
      if (!quick) return "spawn: " + quick.error().message() + "\n";
      ChildReaper warm(nullptr);
      warm.Adopt(std::move(*quick));
    }
    auto child = Sleeper(*out, "30");
    if (!child) return "spawn: " + child.error().message() + "\n";
    const pid_t pid = child->pid();
    auto reaper = std::make_unique<ChildReaper>(nullptr);
    {
      DescriptorSqueeze squeeze(0);  // no eventfd for the reaper
      reaper->Adopt(std::move(*child));
    }
    const auto start = std::chrono::steady_clock::now();
    reaper.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return std::string(took > 2s ? "the reaper's end waited for its child\n" : "");
  });
}

TEST(ExecutorTest, UserNameWithANulByteIsRefusedBeforeTheLookup) {
  const std::string mark = std::filesystem::temp_directory_path() / ("ombrix-nul-user-" + std::to_string(getpid()));
  ExecRequest req = ChildRequest({"touch", mark});
  req.User = std::string("nobody\0x", 8);
  const ExecResult r = NewExecutor({})->Execute(Context::Background(), req);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Error, "executor: user lookup \"nobody\\x00x\": user name contains a NUL byte");
  EXPECT_EQ(r.Stdout, "");
  EXPECT_FALSE(std::filesystem::exists(mark)) << "the command ran";
  std::filesystem::remove(mark);
}

// A status text in a memory file, as /proc/self/status would give it.
uint64_t ScanStatus(const std::string& text) {
  const int fd = memfd_create("status", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  lseek(fd, 0, SEEK_SET);
  const uint64_t set = NonDefaultSignalsFrom(fd);
  close(fd);
  return set;
}

TEST(SpawnTest, SignalScanReadsPastLinesOfAnyLength) {
  const std::string tail = "SigQ:\t0/1\nSigPnd:\t0000000000000000\nSigBlk:\tffffffffffffffff\n"
                           "SigIgn:\t0000000000001000\nSigCgt:\t0000000180004002\nCapInh:\t0\n";
  // Groups lines around every position of a read chunk, and a very long one.
  for (size_t groups : {0, 1, 200, 499, 500, 501, 509, 510, 511, 512, 513, 1000, 1023, 1024, 1025, 9000}) {
    std::string text = "Name:\tagent\nGroups:\t";
    while (text.size() < 20 + groups) text += "65534 ";
    text += "\n" + tail;
    EXPECT_EQ(ScanStatus(text), 0x0000000180005002u) << "Groups line of " << groups << " bytes";
  }
  EXPECT_EQ(ScanStatus("SigIgn:\t0000000000000001\nSigCgt:\t0000000000000002"), 3u) << "no final line feed";
  EXPECT_EQ(ScanStatus("SigIgn:\t0000000000000001\n"), ~uint64_t{0}) << "a missing field means every signal";
  EXPECT_EQ(ScanStatus("XSigIgn:\t1\nSigCgt:\t2\n"), ~uint64_t{0}) << "keys only at the start of a line";
}

}  // namespace
}  // namespace ombrix::exec
