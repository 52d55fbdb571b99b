#include "bootstrap/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/test_tree.h"
#include "tests/support/log_capture.h"

namespace ombrix::bootstrap {
namespace {

using platform::TestTree;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each reading advances one second and a quarter, so fractions show.
struct FakeClock {
  int64_t calls = 0;
  Time operator()() {
    const int64_t n = calls++;
    return Time::FromUnix(1767225600 + n, (n % 4) * 250'000'000);
  }
};

Configuration Demo() {
  Configuration c;
  c.Mode = "demo";
  c.ClusterName = "default";
  c.AgentID = "node-1";
  c.JoinURL = "nats://server:4222";
  c.JoinToken = "s3cret-token";
  c.ConfigPath = "/etc/ombrix/agent.yaml";
  return c;
}

// Fake steps: count their calls, record the phase stored in the state file
// when they are called, and return what the test sets.
struct Steps {
  std::string state_path;
  std::vector<std::string> stored_phase_at_call;
  int detect = 0, configure = 0, validate = 0, install = 0, verify = 0;
  Result<std::optional<DetectionResult>> detect_result = std::optional<DetectionResult>(DetectionResult{
      "linux", "debian", "12", "6.1.0", "x86_64", "systemd", "apt-get", false, "/etc/ombrix/agent.yaml"});
  Result<std::optional<Configuration>> configure_result = std::optional<Configuration>(Demo());
  Result<std::optional<ValidationResult>> validate_result =
      std::optional<ValidationResult>(ValidationResult{{{"configuration", true, ""}, {"config_path", true, ""}}});
  Result<std::optional<InstallResult>> install_result =
      std::optional<InstallResult>(InstallResult{"/etc/ombrix/agent.yaml", 170, true, false});
  Result<std::optional<VerifyResult>> verify_result =
      std::optional<VerifyResult>(VerifyResult{{{"config_file_parses", true, ""}}});
  std::optional<Configuration> validated, installed, verified;

  void Called() {
    const std::string text = ReadAll(state_path);
    const size_t at = text.find("\"phase\": \"");
    stored_phase_at_call.push_back(at == std::string::npos ? ""
                                                           : text.substr(at + 10, text.find('"', at + 10) - at - 10));
  }
};

class FakeDetector : public Detector {
 public:
  explicit FakeDetector(Steps& s) : s_(s) {}
  Result<std::optional<DetectionResult>> Detect(const Context&) override {
    ++s_.detect;
    s_.Called();
    return s_.detect_result;
  }
  Steps& s_;
};
class FakeConfigurer : public Configurer {
 public:
  explicit FakeConfigurer(Steps& s) : s_(s) {}
  Result<std::optional<Configuration>> Configure(const Context&, const std::optional<DetectionResult>&) override {
    ++s_.configure;
    s_.Called();
    return s_.configure_result;
  }
  Steps& s_;
};
class FakeValidator : public Validator {
 public:
  explicit FakeValidator(Steps& s) : s_(s) {}
  Result<std::optional<ValidationResult>> Validate(const Context&, const Configuration& c) override {
    ++s_.validate;
    s_.validated = c;
    s_.Called();
    return s_.validate_result;
  }
  Steps& s_;
};
class FakeInstaller : public Installer {
 public:
  explicit FakeInstaller(Steps& s) : s_(s) {}
  Result<std::optional<InstallResult>> Install(const Context&, const Configuration& c) override {
    ++s_.install;
    s_.installed = c;
    s_.Called();
    return s_.install_result;
  }
  Steps& s_;
};
class FakeVerifier : public Verifier {
 public:
  explicit FakeVerifier(Steps& s) : s_(s) {}
  Result<std::optional<VerifyResult>> Verify(const Context&, const Configuration& c) override {
    ++s_.verify;
    s_.verified = c;
    s_.Called();
    return s_.verify_result;
  }
  Steps& s_;
};

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : path_(tree_.Path("state/bootstrap.json")) {
    steps_.state_path = path_;
    std::tie(log_, logs_) = testing::CapturingLogger();
  }

  std::unique_ptr<Engine> MakeEngine(const std::string& path) {
    EngineConfig cfg;
    cfg.StatePath = path;
    cfg.Logger = log_;
    cfg.Now = [this] { return clock_(); };
    cfg.Detector = std::make_shared<FakeDetector>(steps_);
    cfg.Configurer = std::make_shared<FakeConfigurer>(steps_);
    cfg.Validator = std::make_shared<FakeValidator>(steps_);
    cfg.Installer = std::make_shared<FakeInstaller>(steps_);
    cfg.Verifier = std::make_shared<FakeVerifier>(steps_);
    cfg.Given = given_;
    auto e = NewEngine(std::move(cfg));
    EXPECT_TRUE(e) << e.error().message();
    return std::move(*e);
  }
  RunResult Run(const Context& ctx = Context()) { return MakeEngine(path_)->Run(ctx); }
  int Calls() const { return steps_.detect + steps_.configure + steps_.validate + steps_.install + steps_.verify; }

  TestTree tree_;
  std::string path_;
  Steps steps_;
  FakeClock clock_;
  std::optional<Configuration> given_;
  logging::LoggerPtr log_;
  std::shared_ptr<testing::LogCapture> logs_;
};

constexpr std::string_view kFinishedState = R"({
  "version": 1,
  "phase": "done",
  "started_at": "2026-01-01T00:00:00Z",
  "updated_at": "2026-01-01T00:00:05.25Z",
  "completed_at": "2026-01-01T00:00:06.5Z",
  "detection": {
    "os": "linux",
    "distro": "debian",
    "distro_version": "12",
    "kernel_version": "6.1.0",
    "architecture": "x86_64",
    "init_system": "systemd",
    "package_manager": "apt-get",
    "agent_installed": false,
    "agent_config_path": "/etc/ombrix/agent.yaml"
  },
  "config": {
    "mode": "demo",
    "cluster_name": "default",
    "agent_id": "node-1",
    "join_url": "nats://server:4222",
    "config_path": "/etc/ombrix/agent.yaml"
  },
  "validation": {
    "checks": [
      {
        "name": "configuration",
        "ok": true
      },
      {
        "name": "config_path",
        "ok": true
      }
    ]
  },
  "install": {
    "config_path": "/etc/ombrix/agent.yaml",
    "bytes_written": 170,
    "created": true,
    "updated": false
  },
  "verify": {
    "checks": [
      {
        "name": "config_file_parses",
        "ok": true
      }
    ]
  }
})";

TEST_F(EngineTest, FreshRunCheckpointsEveryPhaseAndWritesTheExactFile) {
  const RunResult r = Run();
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  ASSERT_TRUE(r.state);
  EXPECT_EQ(r.state->Phase, "done");
  // Each step saw the file holding its own phase: the previous phase was saved first.
  EXPECT_EQ(steps_.stored_phase_at_call, (std::vector<std::string>{"", "configure", "validate", "install", "verify"}));
  EXPECT_EQ(ReadAll(path_), kFinishedState);
  // The join token reached the steps but neither the file nor the log.
  ASSERT_TRUE(steps_.installed);
  EXPECT_EQ(steps_.installed->JoinToken, "s3cret-token");
  EXPECT_EQ(logs_->Contents().find("s3cret"), std::string::npos);
  EXPECT_EQ(logs_->Count("bootstrap: starting fresh"), 1);
  EXPECT_EQ(logs_->Count("bootstrap: phase complete"), 5);
  EXPECT_EQ(logs_->Count("bootstrap: complete"), 1);
  // The temporary files are gone; the directory was created 0750 (under the umask).
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(tree_.Path("state")), std::filesystem::directory_iterator()),
      1);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second run does nothing and leaves the file byte for byte.
  const Steps before = steps_;
  const RunResult again = Run();
  ASSERT_TRUE(again.err.ok());
  EXPECT_EQ(again.state->Phase, "done");
  EXPECT_EQ(Calls(), before.detect + before.configure + before.validate + before.install + before.verify);
  EXPECT_EQ(ReadAll(path_), kFinishedState);
  EXPECT_EQ(logs_->Count("bootstrap: already complete; nothing to do"), 1);
}

TEST_F(EngineTest, FailedCheckIsRecordedAndTheRerunSkipsTheConfigurer) {
  steps_.validate_result =
      std::optional<ValidationResult>(ValidationResult{{{"configuration", true, ""}, {"join_url", false, "dial"}}});
  const RunResult r = Run();
  EXPECT_EQ(r.err.message(), "validate: one or more checks failed");
  ASSERT_TRUE(r.state);
  EXPECT_EQ(r.state->Phase, "validate");
  const std::string text = ReadAll(path_);
  EXPECT_NE(text.find("\"phase\": \"validate\""), std::string::npos);
  EXPECT_NE(text.find("\"name\": \"join_url\",\n        \"ok\": false,\n        \"detail\": \"dial\""),
            std::string::npos);
  EXPECT_NE(text.find("\"last_error\": \"validate: one or more checks failed\"\n}"), std::string::npos);

  // The rerun resumes at validate with the stored configuration.
  steps_.configure_result = Fail("must not be asked");
  steps_.validate_result = std::optional<ValidationResult>(ValidationResult{});
  const RunResult again = Run();
  ASSERT_TRUE(again.err.ok()) << again.err.message();
  EXPECT_EQ(steps_.configure, 1);
  EXPECT_EQ(steps_.validate, 2);
  ASSERT_TRUE(steps_.validated);
  EXPECT_EQ(steps_.validated->AgentID, "node-1");
  EXPECT_EQ(steps_.validated->JoinToken, "");  // never stored
  EXPECT_EQ(ReadAll(path_).find("last_error"), std::string::npos);
  EXPECT_EQ(logs_->Count("bootstrap: resuming from checkpoint"), 1);
}

TEST_F(EngineTest, PhaseFailures) {
  struct Case {
    const char* name;
    void (*setup)(Steps&);
    const char* phase;
    const char* err;
  };
  const Case cases[] = {
      {"detect error", [](Steps& s) { s.detect_result = Fail("no host"); }, "detect", "detect: no host"},
      {"configure error", [](Steps& s) { s.configure_result = Fail("aborted"); }, "configure", "configure: aborted"},
      {"configure nothing", [](Steps& s) { s.configure_result = std::optional<Configuration>(); }, "configure",
       "configure: returned nil Configuration"},
      {"configure invalid",
       [](Steps& s) {
         Configuration c = Demo();
         c.AgentID.clear();
         s.configure_result = std::optional<Configuration>(c);
       },
       "configure", "configure: agent_id: must not be empty"},
      {"install error", [](Steps& s) { s.install_result = Fail("disk full"); }, "install", "install: disk full"},
      {"verify check",
       [](Steps& s) {
         s.verify_result = std::optional<VerifyResult>(VerifyResult{{{"config_file_parses", false, "x"}}});
       },
       "verify", "verify: one or more checks failed"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Steps fresh;
    fresh.state_path = path_;
    steps_ = fresh;
    std::filesystem::remove(path_);
    tc.setup(steps_);
    const RunResult r = Run();
    EXPECT_EQ(r.err.message(), tc.err);
    ASSERT_TRUE(r.state);
    EXPECT_EQ(r.state->Phase, tc.phase);
    auto stored = LoadState(path_);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->Phase, tc.phase);
    EXPECT_EQ((*stored)->LastError, tc.err);
    if (std::string_view(tc.phase) == "configure") {
      EXPECT_FALSE((*stored)->Config);
    }
  }
}

TEST_F(EngineTest, StepsWithoutOutputAreAccepted) {
  steps_.detect_result = std::optional<DetectionResult>();
  steps_.validate_result = std::optional<ValidationResult>();
  steps_.install_result = std::optional<InstallResult>();
  steps_.verify_result = std::optional<VerifyResult>();
  const RunResult r = Run();
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  const std::string text = ReadAll(path_);
  for (const char* key : {"detection", "validation", "install", "verify"}) {
    EXPECT_EQ(text.find(std::string("\"") + key + "\""), std::string::npos) << key;
  }
}

TEST_F(EngineTest, StoredStatesThatAreRefusedOrResumed) {
  std::filesystem::create_directories(tree_.Path("state"));
  auto write = [&](std::string_view text) { std::ofstream(path_, std::ios::binary) << text; };

  write(R"({"version": 2, "phase": "detect"})");
  RunResult r = Run();
  EXPECT_EQ(r.err.message(), "bootstrap: load state: bootstrap: state \"" + path_ +
                                 "\" has version 2 (this binary supports up to 1) \xe2\x80\x94 upgrade ombrix-agent "
                                 "or remove the state file");
  EXPECT_FALSE(r.state);
  EXPECT_EQ(Calls(), 0);

  const std::string bogus = R"({"version": 1, "phase": "reboot", "config": {"mode": "demo"}})";
  write(bogus);
  r = Run();
  EXPECT_EQ(r.err.message(), "bootstrap: unknown phase \"reboot\"");
  EXPECT_EQ(ReadAll(path_), bogus);
  write(R"({"phase": ""})");
  EXPECT_EQ(Run().err.message(), "bootstrap: unknown phase \"\"");
  EXPECT_EQ(Calls(), 0);

  write("{\"phase\": \"install\"");
  r = Run();
  EXPECT_EQ(r.err.message().rfind("bootstrap: load state: bootstrap: parse state \"" + path_ + "\": invalid JSON", 0),
            0u)
      << r.err.message();

  // No version key (read as 0) resumes where the file says.
  write(
      R"({"phase": "install", "config": {"mode": "demo", "cluster_name": "c", "agent_id": "a", "config_path": "/x"}})");
  r = Run();
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(steps_.detect + steps_.configure + steps_.validate, 0);
  EXPECT_EQ(steps_.install, 1);
  EXPECT_EQ(steps_.verify, 1);
  EXPECT_EQ(r.state->Version, 0);  // kept as read

  // A resumed phase that needs a configuration the file lacks.
  write(R"({"version": 1, "phase": "verify"})");
  EXPECT_EQ(Run().err.message(), "verify: state has no Configuration");
}

// A dry run must not stand in for the real run after it: it saves nothing
// once it holds its configuration, and a stored dry run (an older file) is
// configured again.
TEST_F(EngineTest, ADryRunLeavesTheFileToTheRealRun) {
  Configuration dry = Demo();
  dry.DryRun = true;
  steps_.configure_result = std::optional<Configuration>(dry);
  steps_.verify_result = std::optional<VerifyResult>(VerifyResult{{{"config_file_parses", false, "absent"}}});
  RunResult r = Run();
  EXPECT_EQ(r.err.message(), "verify: one or more checks failed");
  EXPECT_EQ(steps_.stored_phase_at_call,
            (std::vector<std::string>{"", "configure", "configure", "configure", "configure"}));
  EXPECT_EQ(logs_->Count("bootstrap: dry run; the state file is not updated"), 1);
  const std::string after_dry = ReadAll(path_);
  EXPECT_NE(after_dry.find("\"phase\": \"configure\""), std::string::npos) << after_dry;
  EXPECT_EQ(after_dry.find("dry_run"), std::string::npos) << after_dry;

  steps_.configure_result = std::optional<Configuration>(Demo());
  steps_.verify_result = std::optional<VerifyResult>(VerifyResult{{{"config_file_parses", true, ""}}});
  r = Run();
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(steps_.configure, 2);
  ASSERT_TRUE(steps_.installed);
  EXPECT_FALSE(steps_.installed->DryRun);
  EXPECT_NE(ReadAll(path_).find("\"phase\": \"done\""), std::string::npos);
}

TEST_F(EngineTest, StoredConfigurationsThatCannotBeCarriedOnAreAskedForAgain) {
  std::filesystem::create_directories(tree_.Path("state"));
  struct Case {
    std::string phase;
    std::string config;  // the members after "mode"
    bool again;
  };
  const std::string base = R"("cluster_name": "c", "agent_id": "a", "config_path": "/x")";
  const Case cases[] = {
      {"verify", base + R"(, "dry_run": true)", true},
      {"done", base + R"(, "dry_run": true)", true},
      {"install", base + R"(, "join_url": "nats://alice:***@h:4222")", true},
      {"validate", base + R"(, "join_url": "nats://***@h:4222")", true},
      {"install", base + R"(, "join_url": "nats://h:4222/x@y")", false},  // not user information
      {"done", base + R"(, "join_url": "nats://***@h:4222")", false},  // installed: nothing left to do
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase + ": " + c.config);
    steps_ = Steps{};
    steps_.state_path = path_;
    std::ofstream(path_, std::ios::binary)
        << R"({"version": 1, "phase": ")" + c.phase + R"(", "config": {"mode": "demo", )" + c.config + "}}";
    const RunResult r = Run();
    ASSERT_TRUE(r.err.ok()) << r.err.message();
    EXPECT_EQ(steps_.configure, c.again ? 1 : 0);
    if (c.again) {
      EXPECT_EQ(steps_.stored_phase_at_call.front(), c.phase);  // the file said so; the run configured again
      ASSERT_TRUE(steps_.installed);
      EXPECT_EQ(steps_.installed->JoinURL, "nats://server:4222");
    }
  }
  EXPECT_EQ(logs_->Count("bootstrap: configuring again"), 4);
  EXPECT_EQ(logs_->Count("the stored configuration is a dry run"), 2);
}

TEST_F(EngineTest, GivenInputsThatDifferFromTheStoredOnesAreConfiguredAgain) {
  // A first run stored a join URL that fails validation.
  Configuration wrong = Demo();
  wrong.JoinURL = "127.0.0.1:4222";
  steps_.configure_result = std::optional<Configuration>(wrong);
  steps_.validate_result = std::optional<ValidationResult>(ValidationResult{{{"join_url", false, "parse"}}});
  given_ = wrong;
  ASSERT_EQ(Run().err.message(), "validate: one or more checks failed");

  struct Case {
    const char* name;
    void (*change)(Configuration&);
    const char* reason;  // empty: resumed at the stored phase
  };
  // Each case runs on the state the one before it left.
  const Case cases[] = {
      {"same inputs", [](Configuration&) {}, ""},
      {"another token only (never stored)", [](Configuration& c) { c.JoinToken = "other"; }, ""},
      {"corrected join URL", [](Configuration& c) { c.JoinURL = "nats://server:4222"; }, "join_url"},
      {"agent id and role, and the old URL again",
       [](Configuration& c) { c.AgentID = "node-2", c.NodeRole = "db"; }, "agent_id,node_role,join_url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configuration given = wrong;
    c.change(given);
    steps_.configure = steps_.validate = 0;
    steps_.configure_result = std::optional<Configuration>(given);
    given_ = given;
    const int again_before = logs_->Count("bootstrap: configuring again");
    const RunResult r = Run();
    EXPECT_EQ(r.err.message(), "validate: one or more checks failed");
    EXPECT_EQ(steps_.configure, *c.reason ? 1 : 0);
    ASSERT_TRUE(steps_.validated);
    EXPECT_EQ(steps_.validated->JoinURL, given.JoinURL);
    EXPECT_EQ(logs_->Count("bootstrap: configuring again"), again_before + (*c.reason ? 1 : 0));
    if (*c.reason) {
      EXPECT_EQ(logs_->Count(std::string("the given inputs differ from the stored configuration: ") + c.reason + "\""),
                1);
    }
  }

  // Corrected, the run completes. A finished host is not installed again
  // (that would replace hand-made changes): other inputs get a warning.
  given_ = Demo();
  steps_.configure_result = std::optional<Configuration>(Demo());
  steps_.validate_result = std::optional<ValidationResult>(ValidationResult{});
  ASSERT_TRUE(Run().err.ok());
  const std::string done = ReadAll(path_);
  EXPECT_NE(done.find("\"phase\": \"done\""), std::string::npos);
  steps_.install = 0;
  for (bool dry_run : {false, true}) {
    given_->DryRun = dry_run;
    ASSERT_TRUE(Run().err.ok());
  }
  EXPECT_EQ(logs_->Count("the given inputs were not used"), 0);
  given_->ClusterName = "prod";
  ASSERT_TRUE(Run().err.ok());
  EXPECT_EQ(steps_.install, 0);
  EXPECT_EQ(ReadAll(path_), done);
  EXPECT_EQ(logs_->Count("\"level\":\"WARN\",\"msg\":\"bootstrap: already complete; the given inputs were not "
                         "used\",\"state_path\":\"" + path_ + "\",\"differing\":\"cluster_name,dry_run\""),
            0);
  EXPECT_EQ(logs_->Count("\"differing\":\"cluster_name\",\"hint\":\"remove the state file to bootstrap again\""), 1);
}

TEST_F(EngineTest, UncreatableStateDirectory) {
  // Nobody, root included, can create a directory at the top of /proc.
  const std::string top = "/proc/ombrix-test-" + std::to_string(getpid());
  const std::string path = top + "/state/bootstrap.json";
  const std::string save_err =
      "bootstrap: persist state: bootstrap: state dir: mkdir " + top + ": No such file or directory";

  RunResult r = MakeEngine(path)->Run(Context());
  EXPECT_EQ(r.err.message(), save_err);
  ASSERT_TRUE(r.state);
  EXPECT_EQ(r.state->Phase, "configure");  // moved on in memory only

  steps_.detect_result = Fail("no host");
  r = MakeEngine(path)->Run(Context());
  EXPECT_EQ(r.err.message(), "detect: no host (also: persist after failure: " + save_err + ")");
  EXPECT_EQ(r.err.cause().message(), "detect: no host");
}

TEST_F(EngineTest, AnEndedContextFailsTheNextPhase) {
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  const RunResult r = Run(ctx);
  EXPECT_EQ(r.err.message(), "detect: context canceled");
  EXPECT_TRUE(Is(r.err, ErrCanceled()));
  EXPECT_EQ(Calls(), 0);
  auto stored = LoadState(path_);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->LastError, "detect: context canceled");
}

TEST(NewEngineTest, StepsAreCheckedInOrder) {
  Steps s;
  EngineConfig cfg;
  EXPECT_EQ(NewEngine(cfg).error().message(), "bootstrap: EngineConfig.Detector is required");
  cfg.Detector = std::make_shared<FakeDetector>(s);
  cfg.Configurer = std::make_shared<FakeConfigurer>(s);
  cfg.Validator = std::make_shared<FakeValidator>(s);
  cfg.Installer = std::make_shared<FakeInstaller>(s);
  EXPECT_EQ(NewEngine(cfg).error().message(), "bootstrap: EngineConfig.Verifier is required");
  cfg.Verifier = std::make_shared<FakeVerifier>(s);
  auto e = NewEngine(cfg);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->state_path(), "/var/lib/ombrix-agent/bootstrap.json");
}

}  // namespace
}  // namespace ombrix::bootstrap
