// ombrix-cmd on a real terminal: what an agent sends cannot steer the
// operator's screen. A fake agent on a real broker answers with escape
// sequences; the client runs in tmux, and its screen is read back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "config/defaults.h"
#include "messages/messages.h"
#include "nats/manager.h"
#include "tests/support/nats_server.h"
#include "tests/tui/tmux.h"

namespace ombrix::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCluster = "tty";
constexpr const char* kAgent = "esc";
// A line the agent writes over its own start, then a coloured word; on
// standard error a line forged over another.
const std::string kStdout = "AAAA\rBB\x1b[31mred\x1b[0m\n";
const std::string kStderr = "rejected\rFORGED\n";

// Answers every command for kAgent with kStdout and kStderr.
class EscapingAgent {
 public:
  explicit EscapingAgent(const std::string& url) {
    config::NATSConfig nc = config::defaultConfig().NATS;
    nc.Mode = "external";
    nc.URLs = {url};
    nc.ClusterName = kCluster;
    nc.JetStream.Enabled = false;
    auto m = nats::Manager::New(*logging::New("error", "text"), nc);
    EXPECT_TRUE(m) << m.error().message();
    manager_ = std::move(*m);
    EXPECT_FALSE(manager_->Start(Context()));
    nats::Manager* mgr = manager_.get();
    auto sub = manager_->Subscribe(mgr->Subjects().AgentCommand(kAgent), [mgr](const Context&, const std::string&,
                                                                                const envelope::Envelope& in) {
      messages::CommandResponse resp;
      resp.MessageID = in.MessageID;
      resp.AgentID = kAgent;
      resp.Stdout = kStdout;
      resp.Stderr = kStderr;
      envelope::Envelope out = envelope::New(*messages::Marshal(resp), mgr->Subjects().Prefix());
      out.CorrelationID = in.MessageID;
      return mgr->PublishEnvelope(Context(), mgr->Subjects().AgentResponse(kAgent), out);
    });
    EXPECT_TRUE(sub) << sub.error().message();
    sub_ = std::move(*sub);
  }
  ~EscapingAgent() {
    sub_.reset();
    manager_->Shutdown(Context());
  }

 private:
  std::unique_ptr<nats::Manager> manager_;
  std::unique_ptr<nats::Subscription> sub_;
};

class CmdTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NatsServerOptions opts;
    opts.jetstream = false;
    auto s = NatsServer::Start(opts);
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    agent_ = std::make_unique<EscapingAgent>(server_->url());
  }
  std::vector<std::string> Cmd(std::vector<std::string> extra) const {
    std::vector<std::string> argv = {OMBRIX_CMD_BINARY, "--server", server_->url(), "--cluster", kCluster,
                                     "--agent", kAgent, "--wait", "30"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"--", "anything"});
    return argv;
  }
  // The screen once the client has exited. The client starts when the pane
  // is ready (a line typed into it): output written before may be lost.
  std::string ScreenOf(std::vector<std::string> extra) {
    std::vector<std::string> argv = {"sh", "-c", "read go; exec \"$0\" \"$@\""};
    for (std::string& word : Cmd(std::move(extra))) argv.push_back(std::move(word));
    auto tmux = TmuxSession::Start(argv, {{"LANG", "C.UTF-8"}});
    if (tmux == nullptr) {
      ADD_FAILURE() << "tmux did not start";
      return "";
    }
    tmux->Keys({"Enter"});
    EXPECT_EQ(tmux->WaitExit(60s), 0) << tmux->Screen();
    return tmux->Screen();
  }

  std::unique_ptr<NatsServer> server_;
  std::unique_ptr<EscapingAgent> agent_;
};

TEST_F(CmdTerminalTest, ControlCharactersAreShownNotObeyed) {
  const std::string screen = ScreenOf({});
  EXPECT_NE(screen.find("AAAA^MBB^[[31mred^[[0m"), std::string::npos) << screen;
  EXPECT_NE(screen.find("rejected^MFORGED"), std::string::npos) << screen;
}

TEST_F(CmdTerminalTest, RawWritesTheBytesAsTheyAre) {
  const std::string screen = ScreenOf({"--raw"});
  // The carriage returns took the cursor back: what followed overwrote the start.
  EXPECT_NE(screen.find("BBred"), std::string::npos) << screen;
  EXPECT_NE(screen.find("FORGEDed"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("^M"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("^["), std::string::npos) << screen;
}

TEST_F(CmdTerminalTest, OutputToAPipeAndJSONAreUnchanged) {
  int status = -1;
  const std::string piped = RunCommand(Cmd({}), &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(piped.find(kStdout), std::string::npos) << piped;
  const std::string json = RunCommand(Cmd({"--json"}), &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(json.find("\"stdout\":\"" + Base64Encode(kStdout) + "\""), std::string::npos) << json;
}

}  // namespace
}  // namespace ombrix::testing
