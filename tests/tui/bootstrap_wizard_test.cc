// `ombrix-agent bootstrap` in a terminal: the real binary's wizard typed into
// in tmux, with the state file and the configuration in temp directories and
// a real nats-server for the reachability checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/nats_server.h"
#include "tests/tui/tmux.h"

namespace ombrix::testing {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class BootstrapWizardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ombrix-bootstrap-tui-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    state_ = dir_ / "state" / "bootstrap.json";
    config_ = dir_ / "etc" / "agent.yaml";
  }
  void TearDown() override {
    tmux_.reset();
    fs::remove_all(dir_);
  }

  // `ombrix-agent bootstrap --state-path <state>` with no OMBRIX_ variables,
  // under a shell that reports the exit status.
  void Start() {
    tmux_.reset();
    tmux_ = TmuxSession::Start(
        {"sh", "-c",
         "for v in $(env | sed -n 's/^\\(OMBRIX_[A-Za-z0-9_]*\\)=.*/\\1/p'); do unset \"$v\"; done; "
         "\"$0\" \"$@\"; echo \"exit=$?\"; sleep 600",
         OMBRIX_AGENT_BINARY, "bootstrap", "--state-path", state_.string()},
        {{"LANG", "C.UTF-8"}, {"LC_ALL", ""}});
    ASSERT_NE(tmux_, nullptr) << "tmux did not start";
  }
  bool See(std::string_view text) {
    const bool seen = tmux_->WaitFor(text);
    EXPECT_TRUE(seen) << "waiting for \"" << text << "\", screen:\n" << tmux_->last_screen();
    return seen;
  }
  void Replace(std::string_view text) {
    tmux_->Keys(std::vector<std::string>(120, "BSpace"));
    tmux_->Type(text);
  }
  // From the first page to the security page: mode as chosen, the defaults
  // kept but the join URL and the configuration path.
  void FillIn(const std::string& join, bool production = false) {
    See("Ombrix agent bootstrap");
    if (production) {
      tmux_->Keys({"Down"});
      See("(*) production");
    }
    tmux_->Keys({"Enter"});
    See("page 2 of 7");
    tmux_->Keys({"Tab"});
    tmux_->Keys({"Tab"});
    See("page 3 of 7");
    tmux_->Keys({"Tab"});
    See("page 4 of 7");
    Replace(join);
    tmux_->Keys({"Tab"});
    tmux_->Keys({"Tab"});
    See("page 5 of 7");
    Replace(config_.string());
    tmux_->Keys({"Tab"});
    tmux_->Keys({"Tab"});
    See("page 6 of 7");
  }
  // The security page as it stands, on to the confirmation.
  void Confirmation() {
    tmux_->Press({"Tab", "Tab", "Tab"});
    See("page 7 of 7");
  }

  fs::path dir_, state_, config_;
  std::unique_ptr<TmuxSession> tmux_;
};

TEST_F(BootstrapWizardTest, TheHappyPathInstallsTheConfiguration) {
  NatsServerOptions opts;
  opts.jetstream = false;
  auto server = NatsServer::Start(opts);
  ASSERT_TRUE(server) << server.error().message();
  Start();
  See("Ombrix agent bootstrap");
  See("Init: ");
  EXPECT_NE(tmux_->last_screen().find("OS: linux   Distro: "), std::string::npos) << tmux_->last_screen();
  FillIn((*server)->url());
  Confirmation();
  tmux_->Keys({"y"});
  See("exit=0");
  const std::string yaml = readFile(config_);
  EXPECT_NE(yaml.find((*server)->url()), std::string::npos) << yaml;
  EXPECT_NE(readFile(state_).find("\"phase\": \"done\""), std::string::npos) << readFile(state_);
}

// An operator key and an identity chosen in the wizard: the installed file
// trusts the key and names the seed, and the broker's line is printed.
TEST_F(BootstrapWizardTest, AnOperatorKeyAndAnIdentityFromTheSecurityPage) {
  NatsServerOptions opts;
  opts.jetstream = false;
  auto server = NatsServer::Start(opts);
  ASSERT_TRUE(server) << server.error().message();
  const fs::path pub = dir_ / "ops.pub";
  std::ofstream(pub) << "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA3YFim4WxbwGIwpB+M3++4mevN4EJKczzAj0US5tWcZM=\n"
                        "-----END PUBLIC KEY-----\n";
  Start();
  FillIn((*server)->url());
  tmux_->Type(pub.string());
  tmux_->Press({"Tab", "Tab", "Right", "Tab"});
  See("page 7 of 7");
  See("Identity:     yes");
  tmux_->Keys({"y"});
  See("exit=0");
  See("the agent's NKey public key: U");
  See("ombrix-agent broker-permissions --cluster default --agent-id ");
  const std::string yaml = readFile(config_);
  EXPECT_NE(yaml.find("    nkeyseedfile: " + (dir_ / "etc" / "agent.nk").string() + "\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("    signedform: v2\n    trustedkeys:\n        - id: sha256:ad89c3f96d3f72305db3bdaa4946c78e\n"
                      "          principals:\n              - ops\n"),
            std::string::npos)
      << yaml;
  const std::string state = readFile(state_);
  EXPECT_NE(state.find("\"trusted_key_file\": \"" + pub.string() + "\""), std::string::npos) << state;
  EXPECT_NE(state.find("\"create_identity\": true"), std::string::npos) << state;
}

TEST_F(BootstrapWizardTest, ProductionEndsWithTheReservedModeErrorInTheConfigurePhase) {
  Start();
  FillIn("nats://127.0.0.1:1", /*production=*/true);
  Confirmation();
  tmux_->Keys({"y"});
  See("exit=1");
  See("production mode is reserved for v1.x");
  const std::string state = readFile(state_);
  EXPECT_NE(state.find("\"phase\": \"configure\""), std::string::npos) << state;
  EXPECT_NE(state.find("production mode is reserved for v1.x"), std::string::npos) << state;
  EXPECT_FALSE(fs::exists(config_));
}

TEST_F(BootstrapWizardTest, CtrlCEndsWithStatusOneAndTheNextRunAsksAgain) {
  Start();
  See("Ombrix agent bootstrap");
  tmux_->Keys({"C-c"});
  See("exit=1");
  See("tui: user aborted");
  EXPECT_NE(readFile(state_).find("\"phase\": \"configure\""), std::string::npos) << readFile(state_);
  Start();
  See("Ombrix agent bootstrap");
  See("OS: linux");
  tmux_->Keys({"Escape"});
  See("exit=1");
}

}  // namespace
}  // namespace ombrix::testing
