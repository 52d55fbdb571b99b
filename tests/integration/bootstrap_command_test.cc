// The bootstrap sub-command of the built binary, run in temporary
// directories; a loopback listener stands in for the broker, and a real
// nats-server shows that the daemon runs on the file bootstrap writes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/integration/agent_process.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/nats_server.h"

namespace ombrix::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Dir {
 public:
  Dir() {
    std::string tmpl = (fs::temp_directory_path() / "ombrix-bootstrap-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& content) const {
    std::ofstream(Path(name)) << content;
    return Path(name);
  }

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Accepts connections into its backlog; nothing more is needed of a broker
// that is only probed.
class Listener : public LoopbackListener {
 public:
  std::string url() const { return "nats://" + Address(); }
};

std::string Hostname() {
  char name[HOST_NAME_MAX + 1] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

class BootstrapCommandTest : public ::testing::Test {
 protected:
  // bootstrap with the paths in the temporary directory and env.
  std::pair<int, std::string> Bootstrap(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> all = {"bootstrap", "--config-path", config_, "--state-path", state_};
    all.insert(all.end(), args.begin(), args.end());
    return RunAgent(all, env, 60s);
  }

  Dir dir_;
  Listener broker_;
  const std::string config_ = dir_.Path("etc/ombrix/agent.yaml");
  const std::string state_ = dir_.Path("var/bootstrap.json");
};

TEST_F(BootstrapCommandTest, NonInteractiveRunCompletesAndASecondRunIsANoOp) {
  const auto [status, err] = Bootstrap({"--mode", "demo", "--join", broker_.url(), "--join-token", "t0k3n-secret"},
                                       {{"OMBRIX_BOOTSTRAP_NON_INTERACTIVE", "1"}});
  ASSERT_EQ(status, 0) << err;
  EXPECT_NE(err.find("\"msg\":\"bootstrap complete\",\"phase\":\"done\",\"config_path\":\"" + config_ + "\""),
            std::string::npos)
      << err;
  // The operator is told what the installed policy allows.
  EXPECT_NE(err.find("set security.hmacsecret and security.defaultpolicy"), std::string::npos);
  EXPECT_EQ(ReadAll(config_), "mode: development\nagent:\n    id: " + Hostname() +
                                  "\nnats:\n    mode: external\n    urls:\n        - " + broker_.url() +
                                  "\n    clustername: default\nsecurity:\n    defaultpolicy: allow\n");
  const std::string state = ReadAll(state_);
  EXPECT_NE(state.find("\"phase\": \"done\""), std::string::npos);
  EXPECT_NE(state.find("\"node_role\": \"worker\""), std::string::npos);
  // The token is a secret: neither stored nor logged.
  EXPECT_EQ(state.find("t0k3n"), std::string::npos);
  EXPECT_EQ(err.find("t0k3n"), std::string::npos);

  struct stat before {};
  ASSERT_EQ(stat(config_.c_str(), &before), 0);
  const auto [again, again_err] = Bootstrap({}, {{"OMBRIX_BOOTSTRAP_NON_INTERACTIVE", "1"},
                                                 {"OMBRIX_BOOTSTRAP_MODE", "demo"},
                                                 {"OMBRIX_BOOTSTRAP_JOIN", broker_.url()}});
  EXPECT_EQ(again, 0) << again_err;
  EXPECT_NE(again_err.find("bootstrap: already complete; nothing to do"), std::string::npos);
  EXPECT_NE(again_err.find("\"msg\":\"bootstrap complete\",\"phase\":\"done\""), std::string::npos);
  EXPECT_EQ(ReadAll(state_), state);
  struct stat after {};
  ASSERT_EQ(stat(config_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(BootstrapCommandTest, InputErrorsLeaveNothingBehind) {
  const std::string loaded =
      dir_.Write("loaded.yaml", "nats:\n  mode: external\n  urls: [\"" + broker_.url() + "\"]\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  };
  const Case cases[] = {
      {"no mode",
       {"--non-interactive", "--join", broker_.url()},
       {},
       "error: --non-interactive requires --mode (or OMBRIX_BOOTSTRAP_MODE)\n"},
      {"no join, though the loaded configuration lists a broker",
       {"--config", loaded, "--non-interactive", "--mode", "demo"},
       {},
       "error: --non-interactive requires --join (or OMBRIX_BOOTSTRAP_JOIN)\n"},
      {"production",
       {"--non-interactive", "--mode", "production", "--join", broker_.url()},
       {},
       "error: bootstrap: production mode is reserved for v1.x (see docs/project/ROADMAP.md); use demo mode for "
       "v1.0\n"},
      {"staging",
       {"--non-interactive", "--join", broker_.url()},
       {{"OMBRIX_BOOTSTRAP_MODE", "staging"}},
       "error: bootstrap: staging mode is reserved for v1.x (see docs/project/ROADMAP.md); use demo mode for v1.0\n"},
      {"dry-run variable before any configuration is read",
       {"--config", dir_.Path("missing.yaml")},
       {{"OMBRIX_BOOTSTRAP_DRY_RUN", "yes"}},
       "error: OMBRIX_BOOTSTRAP_DRY_RUN: parsing \"yes\": invalid syntax\n"},
      {"empty non-interactive variable",
       {},
       {{"OMBRIX_BOOTSTRAP_NON_INTERACTIVE", ""}},
       "error: OMBRIX_BOOTSTRAP_NON_INTERACTIVE: parsing \"\": invalid syntax\n"},
      {"bad flag value",
       {"--dry-run=on"},
       {},
       "error: invalid argument \"on\" for \"--dry-run\" flag: parsing \"on\": invalid syntax\n"},
      {"a flag given as false wins over its variable",
       {"--non-interactive=false", "--mode", "demo"},
       {{"OMBRIX_BOOTSTRAP_NON_INTERACTIVE", "1"}, {"OMBRIX_BOOTSTRAP_JOIN", broker_.url()}},
       "error: tui: standard input is not a terminal; run bootstrap in a terminal or pass --non-interactive\n"},
      {"an unknown flag", {"--dry-runn"}, {}, "error: The following argument was not expected: --dry-runn\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [status, err] = Bootstrap(c.args, c.env);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, c.err);
    EXPECT_FALSE(fs::exists(state_));
    EXPECT_FALSE(fs::exists(config_));
  }
}

TEST_F(BootstrapCommandTest, FlagsWinOverVariablesAndVariablesFillTheRest) {
  const auto [status, err] =
      Bootstrap({"--agent-id", "node-7", "--node-role", ""}, {{"OMBRIX_BOOTSTRAP_NON_INTERACTIVE", "true"},
                                                              {"OMBRIX_BOOTSTRAP_MODE", "demo"},
                                                              {"OMBRIX_BOOTSTRAP_JOIN", broker_.url()},
                                                              {"OMBRIX_BOOTSTRAP_AGENT_ID", "from-env"},
                                                              {"OMBRIX_BOOTSTRAP_NODE_ROLE", "db"},
                                                              {"OMBRIX_BOOTSTRAP_CLUSTER_NAME", "blue"}});
  ASSERT_EQ(status, 0) << err;
  const std::string file = ReadAll(config_);
  EXPECT_NE(file.find("    id: node-7\n"), std::string::npos) << file;
  EXPECT_NE(file.find("    clustername: blue\n"), std::string::npos) << file;
  // An empty flag still wins over its variable; the role falls to its default.
  EXPECT_NE(ReadAll(state_).find("\"node_role\": \"worker\""), std::string::npos);
}

TEST_F(BootstrapCommandTest, TheConfigurationInEffectSuppliesDefaults) {
  const std::string loaded =
      dir_.Write("loaded.yaml",
                 "nats:\n  mode: external\n  urls: [\"nats://elsewhere:4222\"]\n  clustername: green\n"
                 "agent:\n  id: cfg-agent\n");
  const auto [status, err] =
      Bootstrap({"--config", loaded, "--non-interactive", "--mode", "demo", "--join", broker_.url()});
  ASSERT_EQ(status, 0) << err;
  const std::string file = ReadAll(config_);
  EXPECT_NE(file.find("    id: cfg-agent\n"), std::string::npos) << file;
  EXPECT_NE(file.find("    clustername: green\n"), std::string::npos) << file;
}

TEST_F(BootstrapCommandTest, DryRunWritesNoConfigSoVerifyFails) {
  const auto [status, err] = Bootstrap({"--non-interactive", "--mode", "demo", "--join", broker_.url(), "--dry-run"});
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("bootstrap: Install (dry run \xe2\x80\x94 no side effects)"), std::string::npos) << err;
  EXPECT_NE(err.find("error: bootstrap: verify: one or more checks failed\n"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(config_));
  EXPECT_NE(ReadAll(state_).find("does not exist after Install"), std::string::npos);
}

TEST_F(BootstrapCommandTest, UnreachableBrokerFailsValidationAndTheRerunResumes) {
  std::string url;
  {
    Listener gone;
    url = gone.url();
  }
  const auto [status, err] = Bootstrap({"--non-interactive", "--mode", "demo", "--join", url});
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("error: bootstrap: validate: one or more checks failed\n"), std::string::npos) << err;
  EXPECT_NE(ReadAll(state_).find("connect: Connection refused"), std::string::npos);
  EXPECT_FALSE(fs::exists(config_));

  // The stored configuration is used again; this run's flags do not matter.
  const auto [again, again_err] = Bootstrap({"--non-interactive", "--mode", "demo", "--join", broker_.url()});
  EXPECT_EQ(again, 1);
  EXPECT_NE(again_err.find("bootstrap: resuming from checkpoint"), std::string::npos);
}

TEST(BootstrapHelpTest, RootHelpListsTheSubCommand) {
  auto p = AgentProcess::Start({"--help"});
  ASSERT_TRUE(p->Wait(30s).has_value());
  EXPECT_NE(p->out().Contents().find(
                "  bootstrap                   Bootstrap the agent (interactive wizard or --non-interactive flags)\n"),
            std::string::npos)
      << p->out().Contents();
}

// The file bootstrap writes is one the daemon runs on, and the daemon says
// that it accepts unsigned commands.
TEST(BootstrapThenDaemonTest, TheDaemonRunsOnTheInstalledFileAndWarnsOfItsPolicy) {
  auto server = NatsServer::Start({});
  ASSERT_TRUE(server.has_value()) << server.error().message();
  Dir dir;
  const std::string config = dir.Path("agent.yaml");
  const auto [status, err] =
      RunAgent({"bootstrap", "--non-interactive", "--mode", "demo", "--join", (*server)->url(), "--agent-id", "boot-1",
                "--config-path", config, "--state-path", dir.Path("state.json")});
  ASSERT_EQ(status, 0) << err;

  auto agent = AgentProcess::Start({"--config", config});
  ASSERT_TRUE(agent);
  EXPECT_TRUE(agent->out().WaitFor("agent: started", 1, 60s)) << agent->out().Contents();
  EXPECT_EQ(agent->out().Count("security: accepting unsigned commands under default policy allow"), 1);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(60s), std::optional<int>(0));
}

}  // namespace
}  // namespace ombrix::testing
