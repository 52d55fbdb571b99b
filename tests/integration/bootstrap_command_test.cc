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

// The agent id bootstrap offers: the host name up to its first dot.
std::string ShortHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  gethostname(name, sizeof name - 1);
  const std::string host = name;
  return host.substr(0, host.find('.'));
}

const std::string kTokenRule =
    " must be one subject token (ASCII letters, digits and punctuation other than '.', '*' and '>')";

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
  EXPECT_EQ(ReadAll(config_), "mode: development\nagent:\n    id: " + ShortHostname() +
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

// A dry run writes no configuration, so its verify phase fails; it saves
// nothing either, so the real run after it is not held to the dry run.
TEST_F(BootstrapCommandTest, ADryRunThenARealRunInstalls) {
  const auto [status, err] = Bootstrap({"--non-interactive", "--mode", "demo", "--join", broker_.url(), "--dry-run"});
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("bootstrap: Install (dry run \xe2\x80\x94 no side effects)"), std::string::npos) << err;
  EXPECT_NE(err.find("\"msg\":\"bootstrap: check failed\",\"step\":\"verify\",\"name\":\"config_file_parses\","
                     "\"detail\":\"config file \\\"" + config_ + "\\\" does not exist after Install\"}"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("error: bootstrap: verify: one or more checks failed\n"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(config_));
  const std::string after_dry = ReadAll(state_);
  EXPECT_NE(after_dry.find("\"phase\": \"configure\""), std::string::npos) << after_dry;
  EXPECT_EQ(after_dry.find("dry_run"), std::string::npos) << after_dry;

  const auto [real, real_err] = Bootstrap({"--non-interactive", "--mode", "demo", "--join", broker_.url()});
  ASSERT_EQ(real, 0) << real_err;
  EXPECT_NE(ReadAll(config_).find("    id: " + ShortHostname() + "\n"), std::string::npos);
  EXPECT_NE(ReadAll(state_).find("\"phase\": \"done\""), std::string::npos);
}

// What the daemon refuses fails the validate phase, naming the value, with
// nothing written; config check and the daemon refuse the same file with the
// same line. The valid spellings pass all three.
TEST_F(BootstrapCommandTest, ValuesTheDaemonRefusesFailTheValidatePhase) {
  struct Case {
    std::string agent_id, cluster, refusal;  // refusal empty: accepted
  };
  const Case cases[] = {
      {"web.01", "lab-east", "agent: agent id \"web.01\"" + kTokenRule},
      {"a*b", "lab-east", "agent: agent id \"a*b\"" + kTokenRule},
      {"w\u00e9b-01", "lab-east", "agent: agent id \"w\u00e9b-01\"" + kTokenRule},
      {"a b", "lab-east", "agent: agent id \"a b\"" + kTokenRule},
      {"web-01", "lab.east", "nats: cluster name \"lab.east\"" + kTokenRule},
      {"web-01", "a>b", "nats: cluster name \"a>b\"" + kTokenRule},
      {"web-01", "lab-east", ""},
  };
  const std::string down = "nats://127.0.0.1:" + std::to_string(FreePort());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent_id + " / " + c.cluster);
    fs::remove(state_);
    fs::remove(config_);
    const auto [status, err] = Bootstrap({"--non-interactive", "--mode", "demo", "--join", broker_.url(), "--agent-id",
                                          c.agent_id, "--cluster-name", c.cluster});
    // The file the daemon is then given: the one bootstrap wrote, or the same
    // text by hand where bootstrap refused to write it.
    const std::string file = dir_.Write("by-hand.yaml", "agent:\n    id: \"" + c.agent_id +
                                                           "\"\nnats:\n    mode: external\n    urls: [\"" + down +
                                                           "\"]\n    clustername: \"" + c.cluster + "\"\n");
    const auto [check, check_err] = RunAgent({"--config", file, "config", "check"});
    if (c.refusal.empty()) {
      EXPECT_EQ(status, 0) << err;
      EXPECT_TRUE(fs::exists(config_));
      EXPECT_EQ(check, 0) << check_err;
      // The daemon starts on the written file once a broker is there.
      auto server = NatsServer::Start({});
      ASSERT_TRUE(server.has_value()) << server.error().message();
      const std::string running =
          dir_.Write("running.yaml", std::string(ReadAll(config_)).replace(ReadAll(config_).find(broker_.url()),
                                                                           broker_.url().size(), (*server)->url()));
      auto agent = AgentProcess::Start({"--config", running});
      ASSERT_TRUE(agent);
      EXPECT_TRUE(agent->out().WaitFor("agent: started", 1, 60s)) << agent->out().Contents();
      agent->Signal(SIGTERM);
      EXPECT_EQ(agent->Wait(60s), std::optional<int>(0));
      continue;
    }
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find("error: bootstrap: validate: one or more checks failed\n"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(config_));
    const std::string state = ReadAll(state_);
    EXPECT_NE(state.find("\"name\": \"agent_config\",\n        \"ok\": false,\n        \"detail\": \"" +
                         [&] {
                           std::string escaped;
                           for (char ch : c.refusal) escaped += ch == '"' ? std::string("\\\"") : std::string(1, ch);
                           return escaped;
                         }()),
              std::string::npos)
        << state;
    EXPECT_EQ(check, 1);
    EXPECT_EQ(check_err, "error: " + c.refusal + "\n");
    const auto [daemon, daemon_err] = RunAgent({"--config", file});
    EXPECT_EQ(daemon, 1);
    EXPECT_NE(daemon_err.find("error: " + c.refusal + "\n"), std::string::npos) << daemon_err;
  }
}

// The value as typed is the one judged: a path that is not absolute is
// refused before any phase, and nothing is written anywhere.
TEST_F(BootstrapCommandTest, ARelativeOrSpaceLedPathIsRefusedBeforeAnyPhase) {
  for (const std::string path : {" /tmp/x/agent.yaml", "rel/agent.yaml"}) {
    const auto [status, err] = RunAgent({"bootstrap", "--non-interactive", "--mode", "demo", "--join", broker_.url(),
                                         "--state-path", state_, "--config-path", path});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "error: --non-interactive: config_path: must be absolute (got \"" + path + "\")\n");
    EXPECT_FALSE(fs::exists(state_));
    EXPECT_FALSE(fs::exists(fs::current_path() / path));
  }
  const auto [status, err] = RunAgent({"bootstrap", "--non-interactive", "--mode", "demo", "--join", broker_.url(),
                                       "--config-path", config_, "--state-path", "rel/state.json"});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "error: --state-path must be absolute (got \"rel/state.json\")\n");
  EXPECT_FALSE(fs::exists(fs::current_path() / "rel"));
}

// A named pipe at either path gets one clear error at once; the pipe is left
// as it was.
TEST_F(BootstrapCommandTest, ANamedPipeIsRefusedWithoutWaitingOnIt) {
  fs::create_directories(dir_.Path("var"));
  fs::create_directories(dir_.Path("etc/ombrix"));
  for (const std::string& pipe : {state_, config_}) {
    SCOPED_TRACE(pipe);
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const auto started = std::chrono::steady_clock::now();
    const auto [status, err] = Bootstrap({"--non-interactive", "--mode", "demo", "--join", broker_.url()});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // a blocked run would hit RunAgent's limit
    EXPECT_EQ(status, 1);
    if (pipe == state_) {
      EXPECT_EQ(err, "error: bootstrap: bootstrap: load state: bootstrap: read state \"" + state_ + "\": open " +
                         state_ + ": not a regular file\n");
    } else {
      EXPECT_NE(err.find("\"name\":\"config_path\",\"detail\":\"\\\"" + config_ +
                         "\\\" exists but is not a regular file\"}"),
                std::string::npos)
          << err;
      EXPECT_NE(err.find("error: bootstrap: validate: one or more checks failed\n"), std::string::npos) << err;
    }
    struct stat st {};
    ASSERT_EQ(stat(pipe.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    fs::remove(pipe);
    fs::remove(state_);
  }
}

// The password of a broker URL shows nowhere: not in the errors, the log,
// the state file, config check or the daemon's output.
TEST_F(BootstrapCommandTest, ThePasswordOfAURLIsNeverShown) {
  const std::string url = "nats://alice:S3cretPw@" + broker_.Address();
  const auto [status, err] = Bootstrap({"--non-interactive", "--mode", "demo", "--join", url});
  EXPECT_EQ(status, 1);  // the broker URL rule refuses a password, as the daemon would
  EXPECT_NE(err.find("nats://alice:***@" + broker_.Address()), std::string::npos) << err;
  EXPECT_EQ(err.find("S3cretPw"), std::string::npos) << err;
  const std::string state = ReadAll(state_);
  EXPECT_NE(state.find("\"join_url\": \"nats://alice:***@"), std::string::npos) << state;
  EXPECT_EQ(state.find("S3cretPw"), std::string::npos) << state;

  const std::string file =
      dir_.Write("password.yaml", "agent:\n    id: web-01\nnats:\n    mode: external\n    urls: [\"" + url + "\"]\n");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--config", file, "config", "check"},
                                               std::vector<std::string>{"--config", file, "config", "show"},
                                               std::vector<std::string>{"--config", file}}) {
    auto p = AgentProcess::Start(args);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Wait(60s), std::optional<int>(1));
    EXPECT_EQ(p->out().Contents().find("S3cretPw"), std::string::npos) << p->out().Contents();
    EXPECT_EQ(p->err().Contents().find("S3cretPw"), std::string::npos) << p->err().Contents();
    EXPECT_NE(p->err().Contents().find("nats://alice:***@"), std::string::npos) << p->err().Contents();
  }
}

// A failed validate names the failing check on standard error; the same
// inputs resume at the failed phase, and corrected ones are taken.
TEST_F(BootstrapCommandTest, AFailedValidateIsShownAndACorrectedJoinCompletes) {
  std::string url;
  {
    Listener gone;
    url = gone.url();
  }
  struct Case {
    std::string join, detail;
  };
  const std::string schemeless = url.substr(std::string("nats://").size());
  const Case cases[] = {
      {url, "\"name\":\"join_url\",\"detail\":\"dial \\\"" + schemeless + "\\\": dial tcp " + schemeless + ": connect: Connection refused\""},
      {schemeless, "\"name\":\"join_url\",\"detail\":\"parse \\\"" + schemeless +
                       "\\\": first path segment in URL cannot contain colon\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.join);
    fs::remove(state_);
    fs::remove(config_);
    const auto [status, err] = Bootstrap({"--non-interactive", "--mode", "demo", "--join", c.join});
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find("\"level\":\"WARN\",\"msg\":\"bootstrap: check failed\",\"step\":\"validate\""),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(c.detail), std::string::npos) << err;
    EXPECT_NE(err.find("error: bootstrap: validate: one or more checks failed\n"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(config_));

    const auto [same, same_err] = Bootstrap({"--non-interactive", "--mode", "demo", "--join", c.join});
    EXPECT_EQ(same, 1);
    EXPECT_NE(same_err.find("\"msg\":\"bootstrap: resuming from checkpoint\""), std::string::npos) << same_err;
    EXPECT_NE(same_err.find(c.detail), std::string::npos) << same_err;

    const auto [fixed, fixed_err] = Bootstrap({"--non-interactive", "--mode", "demo", "--join", broker_.url()});
    ASSERT_EQ(fixed, 0) << fixed_err;
    EXPECT_NE(fixed_err.find("\"msg\":\"bootstrap: configuring again\",\"state_path\":\"" + state_ +
                             "\",\"phase\":\"validate\",\"reason\":\"the given inputs differ from the stored "
                             "configuration: join_url\""),
              std::string::npos)
        << fixed_err;
    EXPECT_NE(ReadAll(config_).find(broker_.url()), std::string::npos);
    EXPECT_NE(ReadAll(state_).find("\"phase\": \"done\""), std::string::npos);
  }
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
