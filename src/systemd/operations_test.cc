// Install, Uninstall and Status against real files and a recording Runner.
#include "systemd/operations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "logging/sink.h"
#include "systemd/files.h"
#include "systemd/testing_test.h"

namespace ombrix::systemd {
namespace {

using testing::FakeRunner;
using testing::ModeOf;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using Calls = std::vector<std::string>;

const Error kExit1 = Error::New("systemctl [x]: exit status 1 (output: boom)");

class OperationsTest : public ::testing::Test {
 protected:
  OperationsTest() {
    params_.BinaryPath = "/usr/bin/ombrix-agent";
    params_.ReadWritePaths = {dir_ / "state", dir_ / "log/ombrix-agent"};
    runner_ = std::make_shared<FakeRunner>();
    options_.UnitDir = dir_ / "units";
    options_.Runner = runner_;
    options_.Logger = *logging::New("debug", "logfmt", sink_);
  }
  std::string UnitPath() const { return dir_ / "units/ombrix-agent.service"; }
  std::string Log() { return sink_->Contents(); }

  TempDir dir_;
  Params params_;
  Options options_;
  std::shared_ptr<FakeRunner> runner_;
  std::shared_ptr<logging::MemorySink> sink_ = std::make_shared<logging::MemorySink>();
};

TEST_F(OperationsTest, DryRunRendersAndTouchesNothing) {
  options_.DryRun = true;
  options_.Enable = true;
  auto out = Install(Context::Background(), params_, options_);
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_EQ(out.result->UnitPath, UnitPath());
  EXPECT_EQ(out.result->BytesOnDisk, static_cast<int64_t>(Render(params_)->size()));
  EXPECT_FALSE(out.result->Created || out.result->Updated || out.result->Reloaded || out.result->Enabled ||
               out.result->Started);
  EXPECT_TRUE(runner_->calls.empty());
  EXPECT_FALSE(testing::fs::exists(options_.UnitDir));
  EXPECT_FALSE(testing::fs::exists(params_.ReadWritePaths[0]));
  EXPECT_NE(Log().find("systemd: Install (dry run — no side effects)\" unit_path=" + UnitPath() +
                       " would_enable=true would_start=false"),
            std::string::npos)
      << Log();

  // Validation comes first, dry run or not.
  params_.BinaryPath = "ombrix-agent";
  out = Install(Context::Background(), params_, options_);
  EXPECT_FALSE(out.result);
  EXPECT_EQ(out.err.message(), "systemd: BinaryPath must be absolute (got \"ombrix-agent\")");
}

TEST_F(OperationsTest, InstallWritesReloadsAndConverges) {
  options_.Enable = true;
  options_.Start = true;
  const mode_t old_mask = umask(022);
  auto out = Install(Context::Background(), params_, options_);
  umask(old_mask);
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_EQ(runner_->calls, (Calls{"systemctl daemon-reload", "systemctl enable --now ombrix-agent.service"}));
  EXPECT_TRUE(out.result->Created && out.result->Reloaded && out.result->Enabled && out.result->Started);
  EXPECT_FALSE(out.result->Updated);
  const std::string unit = *Render(params_);
  EXPECT_EQ(ReadFile(UnitPath()), unit);
  EXPECT_EQ(out.result->BytesOnDisk, static_cast<int64_t>(unit.size()));
  EXPECT_EQ(ModeOf(UnitPath()), 0644u);
  EXPECT_EQ(ModeOf(options_.UnitDir), 0750u);
  // The read-write paths the unit names exist now, or systemd could not start it.
  EXPECT_EQ(ModeOf(params_.ReadWritePaths[0]), 0750u);
  EXPECT_EQ(ModeOf(params_.ReadWritePaths[1]), 0750u);
  EXPECT_NE(Log().find("msg=\"systemd: wrote unit\" unit_path=" + UnitPath() + " bytes=" + std::to_string(unit.size()) +
                       " created=true updated=false"),
            std::string::npos)
      << Log();

  // Same content without Enable or Start: nothing at all.
  runner_->calls.clear();
  options_.Enable = false;
  options_.Start = false;
  out = Install(Context::Background(), params_, options_);
  ASSERT_TRUE(out.err.ok());
  EXPECT_TRUE(runner_->calls.empty());
  EXPECT_FALSE(out.result->Created || out.result->Updated || out.result->Reloaded || out.result->Enabled ||
               out.result->Started);
  EXPECT_EQ(out.result->BytesOnDisk, static_cast<int64_t>(unit.size()));
  EXPECT_NE(Log().find("systemd: Install (no-op; unit converged)"), std::string::npos);

  // Same content with Enable and Start (a plain install, then one asking
  // for them): no write and no reload, but enabled and started as asked.
  for (const auto& [enable, start, call] :
       {std::tuple{true, true, "systemctl enable --now ombrix-agent.service"},
        std::tuple{true, false, "systemctl enable ombrix-agent.service"},
        std::tuple{false, true, "systemctl start ombrix-agent.service"}}) {
    runner_->calls.clear();
    options_.Enable = enable;
    options_.Start = start;
    out = Install(Context::Background(), params_, options_);
    ASSERT_TRUE(out.err.ok()) << out.err.message();
    EXPECT_EQ(runner_->calls, Calls{call});
    EXPECT_FALSE(out.result->Created || out.result->Updated || out.result->Reloaded);
    EXPECT_EQ(out.result->Enabled, enable);
    EXPECT_EQ(out.result->Started, start);
  }
  EXPECT_NE(Log().find("msg=\"systemd: unit converged\""), std::string::npos);

  // A changed parameter rewrites, reloads and applies Start alone.
  runner_->calls.clear();
  params_.Description = "Changed";
  options_.Enable = false;
  options_.Start = true;
  out = Install(Context::Background(), params_, options_);
  ASSERT_TRUE(out.err.ok());
  EXPECT_EQ(runner_->calls, (Calls{"systemctl daemon-reload", "systemctl start ombrix-agent.service"}));
  EXPECT_TRUE(out.result->Updated && out.result->Started);
  EXPECT_FALSE(out.result->Created || out.result->Enabled);
  EXPECT_EQ(ReadFile(UnitPath()), *Render(params_));

  // Enable alone; a longer file on disk than the unit counts as different.
  WriteFile(UnitPath(), *Render(params_) + "# extra\n");
  runner_->calls.clear();
  options_.Enable = true;
  options_.Start = false;
  options_.UnitDir = options_.UnitDir + "/";  // joined and cleaned
  out = Install(Context::Background(), params_, options_);
  ASSERT_TRUE(out.err.ok());
  EXPECT_EQ(out.result->UnitPath, UnitPath());
  EXPECT_EQ(runner_->calls, (Calls{"systemctl daemon-reload", "systemctl enable ombrix-agent.service"}));
  EXPECT_EQ(ReadFile(UnitPath()), *Render(params_));
}

TEST_F(OperationsTest, InstallFailuresSayHowFarItGot) {
  options_.Enable = true;
  options_.Start = true;

  // daemon-reload fails: no result, the new file stays.
  runner_->answers["systemctl daemon-reload"] = {"boom\n", kExit1};
  auto out = Install(Context::Background(), params_, options_);
  EXPECT_FALSE(out.result);
  EXPECT_EQ(out.err.message(), "systemd: daemon-reload: " + kExit1.message());
  EXPECT_TRUE(Is(out.err, kExit1));
  EXPECT_EQ(ReadFile(UnitPath()), *Render(params_));

  // enable --now fails after the reload: the result comes with the error.
  runner_->answers.clear();
  runner_->answers["systemctl enable --now ombrix-agent.service"] = {"", kExit1};
  params_.Description = "Other";
  out = Install(Context::Background(), params_, options_);
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.err.message(), "systemd: enable --now: " + kExit1.message());
  EXPECT_TRUE(out.result->Updated && out.result->Reloaded);
  EXPECT_FALSE(out.result->Enabled || out.result->Started);

  for (const auto& [enable, start, want] :
       {std::tuple{true, false, "systemd: enable: "}, std::tuple{false, true, "systemd: start: "}}) {
    runner_->answers["systemctl enable ombrix-agent.service"] = {"", kExit1};
    runner_->answers["systemctl start ombrix-agent.service"] = {"", kExit1};
    options_.Enable = enable;
    options_.Start = start;
    params_.Description += "+";
    out = Install(Context::Background(), params_, options_);
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.err.message(), want + kExit1.message());
  }

  // The unit directory is a file: nothing is written, nothing is run.
  runner_->calls.clear();
  WriteFile(dir_ / "blocker", "x");
  options_.UnitDir = dir_ / "blocker";
  out = Install(Context::Background(), params_, options_);
  EXPECT_FALSE(out.result);
  const std::string blocked = dir_ / "blocker/ombrix-agent.service";
  EXPECT_EQ(out.err.message(),
            "systemd: read existing unit \"" + blocked + "\": open " + blocked + ": Not a directory");
  EXPECT_TRUE(runner_->calls.empty());

  // A read-write path that cannot be a directory.
  options_.UnitDir = dir_ / "units";
  params_.ReadWritePaths = {dir_ / "blocker/sub"};
  out = Install(Context::Background(), params_, options_);
  EXPECT_EQ(out.err.message(), "systemd: create read-write path \"" + params_.ReadWritePaths[0] + "\": mkdir " +
                                   dir_.path() + "/blocker: Not a directory");
}

TEST_F(OperationsTest, AFailedWriteKeepsTheOldUnit) {
  // A name the unit fits in but its temporary file's longer name does not.
  options_.UnitName = std::string(240, 'a') + ".service";
  const std::string path = dir_ / ("units/" + options_.UnitName);
  testing::fs::create_directories(options_.UnitDir);
  WriteFile(path, "old\n");
  auto out = Install(Context::Background(), params_, options_);
  EXPECT_FALSE(out.result);
  const std::string prefix = "systemd: write unit \"" + path + "\": write temp \"" + path + ".tmp.";
  EXPECT_EQ(out.err.message().rfind(prefix, 0), 0u) << out.err.message();
  EXPECT_NE(out.err.message().find(": open " + path + ".tmp."), std::string::npos) << out.err.message();
  EXPECT_NE(out.err.message().find(": File name too long"), std::string::npos) << out.err.message();
  EXPECT_EQ(ReadFile(path), "old\n");
  EXPECT_EQ(testing::fs::directory_iterator(options_.UnitDir)->path().string(), path);  // no temporary left
  EXPECT_TRUE(runner_->calls.empty());

  // The unit path is a directory: the read fails before any write.
  options_.UnitName = "ombrix-agent.service";
  testing::fs::create_directories(UnitPath() + "/inside");
  out = Install(Context::Background(), params_, options_);
  EXPECT_EQ(out.err.message(),
            "systemd: read existing unit \"" + UnitPath() + "\": read " + UnitPath() + ": Is a directory");
}

TEST(FilesTest, AtomicWriteNamesEachStep) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  Error err = atomicWriteFile(dir / "file/units/x.service", "data", 0644);
  EXPECT_EQ(err.message(), "mkdir \"" + (dir / "file/units") + "\": mkdir " + (dir / "file") + ": Not a directory");

  testing::fs::create_directories(dir / "taken/inside");
  err = atomicWriteFile(dir / "taken", "data", 0644);
  EXPECT_EQ(err.message().rfind("rename temp into place: rename " + (dir / "taken.tmp."), 0), 0u) << err.message();
  EXPECT_EQ(std::distance(testing::fs::directory_iterator(dir.path()), testing::fs::directory_iterator()), 2);

  // Missing ancestors are made, the mode reduced by the umask.
  const mode_t old_mask = umask(027);
  err = atomicWriteFile(dir / "a/b/c.service", "data", 0644);
  umask(old_mask);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ReadFile(dir / "a/b/c.service"), "data");
  EXPECT_EQ(ModeOf(dir / "a/b/c.service"), 0640u);
  EXPECT_EQ(ModeOf(dir / "a"), 0750u);
  EXPECT_EQ(ModeOf(dir / "a/b"), 0750u);
}

TEST_F(OperationsTest, UninstallContinuesPastStopAndDisable) {
  // No unit: nothing runs, in a dry run too.
  for (bool dry : {false, true}) {
    options_.DryRun = dry;
    auto out = Uninstall(Context::Background(), options_);
    ASSERT_TRUE(out.err.ok());
    EXPECT_TRUE(out.result->NoUnit);
    EXPECT_FALSE(out.result->Removed);
    EXPECT_TRUE(runner_->calls.empty());
  }
  EXPECT_NE(Log().find("systemd: Uninstall (no-op; unit not present)"), std::string::npos);

  testing::fs::create_directories(options_.UnitDir);
  WriteFile(UnitPath(), "[Unit]\n");
  auto out = Uninstall(Context::Background(), options_);  // still a dry run
  ASSERT_TRUE(out.err.ok());
  EXPECT_FALSE(out.result->NoUnit || out.result->Removed);
  EXPECT_TRUE(runner_->calls.empty());
  EXPECT_TRUE(testing::fs::exists(UnitPath()));
  EXPECT_NE(Log().find("systemd: Uninstall (dry run — no side effects)"), std::string::npos);

  options_.DryRun = false;
  options_.Enable = true;  // ignored
  runner_->answers["systemctl stop ombrix-agent.service"] = {"", kExit1};
  out = Uninstall(Context::Background(), options_);
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_EQ(runner_->calls, (Calls{"systemctl stop ombrix-agent.service", "systemctl disable ombrix-agent.service",
                                   "systemctl daemon-reload"}));
  EXPECT_FALSE(out.result->Stopped);
  EXPECT_TRUE(out.result->Disabled && out.result->Removed && out.result->Reloaded);
  EXPECT_FALSE(testing::fs::exists(UnitPath()));
  EXPECT_NE(Log().find("level=WARN msg=\"systemd: stop returned error (continuing)\" err=\"" + kExit1.message()),
            std::string::npos)
      << Log();
  EXPECT_NE(Log().find("systemd: uninstalled"), std::string::npos);

  // A failing reload after the removal comes with the result.
  WriteFile(UnitPath(), "[Unit]\n");
  runner_->answers.clear();
  runner_->answers["systemctl disable ombrix-agent.service"] = {"", kExit1};
  runner_->answers["systemctl daemon-reload"] = {"", kExit1};
  out = Uninstall(Context::Background(), options_);
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.err.message(), "systemd: daemon-reload: " + kExit1.message());
  EXPECT_TRUE(out.result->Stopped && out.result->Removed);
  EXPECT_FALSE(out.result->Disabled || out.result->Reloaded);
  EXPECT_NE(Log().find("systemd: disable returned error (continuing)"), std::string::npos);
}

// A Runner that ends the context when a chosen call starts, as SIGINT would
// during that systemctl, and then fails it as the killed child would.
class InterruptingRunner : public Runner {
 public:
  InterruptingRunner(std::string at, std::function<void()> interrupt)
      : at_(std::move(at)), interrupt_(std::move(interrupt)) {}
  RunOutput Run(const Context& ctx, const std::string& name, const std::vector<std::string>& args) override {
    std::string call = name;
    for (const auto& a : args) call += " " + a;
    calls.push_back(call);
    if (call == at_) interrupt_();
    if (ctx.Done()) return RunOutput{"", Wrap("systemctl", ctx.Err())};
    return RunOutput{};
  }
  std::vector<std::string> calls;

 private:
  std::string at_;
  std::function<void()> interrupt_;
};

// Whatever step an interruption cuts short, running uninstall again ends
// with no unit file, the unit disabled and systemd reloaded.
TEST_F(OperationsTest, AnInterruptedUninstallIsFinishedByTheNext) {
  for (const std::string step : {"stop", "disable", "daemon-reload"}) {
    SCOPED_TRACE(step);
    testing::fs::create_directories(options_.UnitDir);
    WriteFile(UnitPath(), "[Unit]\n");
    auto [ctx, cancel] = WithCancel(Context::Background());
    const std::string at = "systemctl " + step + (step == "daemon-reload" ? "" : " ombrix-agent.service");
    auto interrupted = std::make_shared<InterruptingRunner>(at, cancel);
    options_.Runner = interrupted;
    auto out = Uninstall(ctx, options_);
    EXPECT_FALSE(out.err.ok());
    EXPECT_NE(out.err.message().find("context canceled"), std::string::npos) << out.err.message();
    // Before the reload the file is still there; after it, moved aside.
    EXPECT_EQ(testing::fs::exists(UnitPath()), step != "daemon-reload");
    EXPECT_EQ(testing::fs::exists(movedAsidePath(fillDefaults(options_))), step == "daemon-reload");

    runner_->calls.clear();
    options_.Runner = runner_;
    out = Uninstall(Context::Background(), options_);
    ASSERT_TRUE(out.err.ok()) << out.err.message();
    EXPECT_TRUE(out.result->Reloaded);
    EXPECT_FALSE(testing::fs::exists(UnitPath()));
    EXPECT_FALSE(testing::fs::exists(movedAsidePath(fillDefaults(options_))));
    Calls all = interrupted->calls;
    all.insert(all.end(), runner_->calls.begin(), runner_->calls.end());
    EXPECT_NE(std::find(all.begin(), all.end(), "systemctl disable ombrix-agent.service"), all.end());
    EXPECT_EQ(all.back(), "systemctl daemon-reload");
    if (step == "daemon-reload") {
      EXPECT_EQ(runner_->calls, Calls{"systemctl daemon-reload"});
    }

    // And a third run has nothing left to do.
    runner_->calls.clear();
    out = Uninstall(Context::Background(), options_);
    EXPECT_TRUE(out.result->NoUnit);
    EXPECT_TRUE(runner_->calls.empty());
  }
  EXPECT_NE(Log().find("systemd: Uninstall (finishing an interrupted one)"), std::string::npos);
}

TEST_F(OperationsTest, StatusReadsSystemctlsAnswers) {
  // No unit file: no systemctl call at all.
  auto st = Status(Context::Background(), options_);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->UnitName, "ombrix-agent.service");
  EXPECT_EQ(st->UnitPath, UnitPath());
  EXPECT_FALSE(st->UnitPresent || st->Active || st->Enabled);
  EXPECT_EQ(st->ActiveState, "");
  EXPECT_TRUE(runner_->calls.empty());

  testing::fs::create_directories(options_.UnitDir);
  WriteFile(UnitPath(), "[Unit]\n");
  struct Case {
    std::string active, enabled;
    bool want_active, want_enabled;
  };
  const Case cases[] = {
      {"activating\n", "static\n", false, true},  {"active\n", "enabled\n", true, true},
      {"inactive\n", "disabled\n", false, false}, {"active", "alias", true, true},
      {"failed", "indirect", false, true},        {"active", "masked", true, false},
      {"active", "enabled-runtime", true, false}, {"", "", false, false},
  };
  for (const auto& c : cases) {
    runner_->calls.clear();
    runner_->answers["systemctl is-active ombrix-agent.service"] = {c.active, c.want_active ? Error() : kExit1};
    runner_->answers["systemctl is-enabled ombrix-agent.service"] = {c.enabled, c.want_enabled ? Error() : kExit1};
    st = Status(Context::Background(), options_);
    ASSERT_TRUE(st);
    EXPECT_EQ(runner_->calls,
              (Calls{"systemctl is-active ombrix-agent.service", "systemctl is-enabled ombrix-agent.service"}));
    EXPECT_TRUE(st->UnitPresent);
    EXPECT_EQ(st->Active, c.want_active) << c.active;
    EXPECT_EQ(st->Enabled, c.want_enabled) << c.enabled;
    EXPECT_EQ(st->ActiveState + "\n", c.active.back() == '\n' ? c.active : c.active + "\n");
  }
}

TEST(OptionsTest, DefaultsAreFilledOnACopy) {
  Options o;
  const Options filled = fillDefaults(o);
  EXPECT_EQ(unitPath(filled), "/etc/systemd/system/ombrix-agent.service");
  EXPECT_TRUE(filled.Runner && filled.Logger);
  EXPECT_FALSE(o.Runner || o.Logger);
  EXPECT_TRUE(o.UnitDir.empty());
}

}  // namespace
}  // namespace ombrix::systemd
