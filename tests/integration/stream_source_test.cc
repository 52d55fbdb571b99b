// The daemon reading its commands from the commands stream: commands sent
// while it is stopped run once when it returns, in order; a command the
// stream delivers again after a crash is answered "duplicate" and not run
// again; one older than the age limit is answered "expired".
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/encoding.h"
#include "config/test_support.h"
#include "messages/signing.h"
#include "tests/integration/agent_process.h"
#include "tests/integration/control_plane.h"
#include "tests/support/nats_server.h"

namespace ombrix::testing {
namespace {

using namespace std::chrono_literals;
using config::testing::TempDir;

const std::string kKey = "0123456789abcdef0123456789abcdef";
const std::string kAgent = "stream-node";
const std::string kCluster = "e2e";

std::string KeyBytes() { return *HexDecode(kKey); }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class StreamSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NatsServer::Start({});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s);
    ledger_ = dir_.path() + "/state/command-ledger";
    marks_ = dir_.path() + "/marks";
  }

  // Starts the agent with maxcommandage age and waits until it reads.
  void StartAgent(const std::string& age = "1m", const std::string& nats_extra = "") {
    const std::string yaml =
        "logging:\n  level: debug\n"
        "nats:\n  mode: external\n  urls: [\"" + server_->url() + "\"]\n  clustername: " + kCluster + "\n" +
        nats_extra +
        "agent:\n  id: " + kAgent + "\n  commandtimeout: 5s\n  commandsource: stream\n"
        "  maxcommandage: " + age + "\n  commandackwait: 1s\n  commandledger: " + ledger_ + "\n"
        "security:\n  hmacsecret: " + kKey + "\n  principalallowlist: [ops]\n"
        "  commandallowglobs: [\"/bin/*\"]\n";
    agent_ = AgentProcess::Start({"--config", dir_.Write("agent.yaml", yaml)});
    ASSERT_NE(agent_, nullptr);
    // The broker's log names a refused login's user.
    ASSERT_TRUE(agent_->out().WaitFor("agent: started", 1, 60s))
        << agent_->out().Contents() << agent_->err().Contents() << "broker log:\n" << server_->Log();
    if (!cp_) {
      cp_ = ControlPlane::Connect(server_->url(), kCluster, cp_opts_);
      ASSERT_NE(cp_, nullptr);
    }
  }

  void StopAgent(int sig = SIGTERM) {
    agent_->Signal(sig);
    ASSERT_TRUE(agent_->Wait(60s).has_value());
  }

  // A signed request whose envelope id is known before it is sent.
  envelope::Envelope Command(const std::string& script) {
    envelope::Envelope env = envelope::New("", cp_->subjects().Prefix());
    auto req = Req("/bin/sh", {"-c", script});
    req.MessageID = env.MessageID;
    req.Signature = messages::SignRequest(KeyBytes(), req);
    env.Payload = *messages::Marshal(req);
    return env;
  }

  messages::CommandResponse ResponseTo(const envelope::Envelope& sent) {
    auto r = cp_->Response(sent.MessageID, 30s);
    EXPECT_TRUE(r.has_value()) << "no response to " << sent.MessageID << "\n" << agent_->out().Contents();
    if (!r) return {};
    return *messages::UnmarshalCommandResponse(r->env.Payload);
  }

  size_t ResponsesTo(const envelope::Envelope& sent) {
    size_t n = 0;
    for (const Received& r : cp_->On(cp_->subjects().AgentResponse(kAgent))) n += r.env.CorrelationID == sent.MessageID;
    return n;
  }

  std::unique_ptr<NatsServer> server_;
  TempDir dir_;
  std::string ledger_, marks_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<ControlPlane> cp_;
  ControlPlaneOptions cp_opts_;
};

struct Ran {
  int status = -1;
  std::string out, err;
};

Ran RunBinary(const std::string& binary, const std::vector<std::string>& args) {
  auto p = AgentProcess::StartBinary(binary, args);
  if (!p) return {};
  const auto status = p->Wait(60s);
  return {status.value_or(-1), p->out().Contents(), p->err().Contents()};
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST_F(StreamSourceTest, CommandsSentWhileStoppedRunOnceInOrderWhenItReturns) {
  StartAgent();
  StopAgent();
  std::vector<envelope::Envelope> sent;
  for (int i = 1; i <= 3; ++i) {
    sent.push_back(Command("echo " + std::to_string(i) + " >> " + marks_));
    ASSERT_FALSE(cp_->Publish(kAgent, sent.back()));
  }
  std::this_thread::sleep_for(1s);
  StartAgent();
  for (const envelope::Envelope& env : sent) {
    const auto resp = ResponseTo(env);
    EXPECT_EQ(resp.ExitCode, 0) << resp.Error << resp.RejectReason;
    EXPECT_FALSE(resp.Duplicate);
  }
  EXPECT_EQ(ReadAll(marks_), "1\n2\n3\n");
  // Acknowledged: a later start runs none of them again.
  StopAgent();
  StartAgent();
  const envelope::Envelope probe = Command("echo 4 >> " + marks_);
  ASSERT_FALSE(cp_->Publish(kAgent, probe));
  EXPECT_EQ(ResponseTo(probe).ExitCode, 0);
  EXPECT_EQ(ReadAll(marks_), "1\n2\n3\n4\n");
  for (const envelope::Envelope& env : sent) EXPECT_EQ(ResponsesTo(env), 1u);
}

TEST_F(StreamSourceTest, ACommandDeliveredAgainAfterACrashIsAnsweredDuplicateAndNotRunAgain) {
  StartAgent();
  // The agent dies while the command runs: accepted on record, never
  // acknowledged, so the stream delivers it again to the next start.
  const envelope::Envelope crash = Command("echo ran >> " + marks_ + "; kill -9 $PPID; sleep 5");
  ASSERT_FALSE(cp_->Publish(kAgent, crash));
  ASSERT_TRUE(agent_->Wait(30s).has_value());
  EXPECT_EQ(ReadAll(marks_), "ran\n");
  StartAgent();
  const auto unknown = ResponseTo(crash);
  EXPECT_TRUE(unknown.Duplicate);
  EXPECT_EQ(unknown.ExitCode, -1);
  EXPECT_EQ(unknown.Error, "agent: duplicate: already started; how it ended is unknown");

  // Died after the run was recorded with its exit code: the ledger as that
  // crash leaves it.
  StopAgent();
  const envelope::Envelope done = Command("echo again >> " + marks_);
  {
    std::string text = ReadAll(ledger_);
    std::ofstream(ledger_, std::ios::trunc) << text << done.MessageID << " 3\n";
  }
  ASSERT_FALSE(cp_->Publish(kAgent, done));
  StartAgent();
  const auto known = ResponseTo(done);
  EXPECT_TRUE(known.Duplicate);
  EXPECT_EQ(known.ExitCode, 3);
  EXPECT_EQ(known.Error, "agent: duplicate: already run");
  EXPECT_EQ(ReadAll(marks_), "ran\n");
}

TEST_F(StreamSourceTest, ACommandOlderThanTheAgeLimitIsAnsweredExpiredAndNotRun) {
  StartAgent("1s");
  StopAgent();
  const envelope::Envelope late = Command("echo ran >> " + marks_);
  ASSERT_FALSE(cp_->Publish(kAgent, late));
  std::this_thread::sleep_for(1500ms);
  StartAgent("1s");
  const auto resp = ResponseTo(late);
  EXPECT_TRUE(resp.Expired);
  EXPECT_FALSE(resp.Duplicate);
  EXPECT_EQ(resp.ExitCode, -1);
  EXPECT_EQ(resp.Error, "agent: expired: older than maxcommandage 1s");
  EXPECT_FALSE(std::filesystem::exists(marks_));
}

TEST_F(StreamSourceTest, TheRightsBrokerPermissionsPrintsAreAllItNeeds) {
  // The agent's identity with the command and responses stream rights
  // only; an administrator with every right makes the streams and sends
  // commands.
  std::map<std::string, std::string> pub;
  for (const std::string name : {"agent", "admin"}) {
    const Ran made = RunBinary(OMBRIX_AGENT_BINARY, {"identity", "create", "--out", dir_.path() + "/" + name + ".nk"});
    ASSERT_EQ(made.status, 0) << made.err;
    pub[name] = Trimmed(made.out);
  }
  const Ran entry = RunBinary(OMBRIX_AGENT_BINARY, {"broker-permissions", "--cluster", kCluster, "--agent-id", kAgent,
                                                    "--command-stream", "--response-stream", "--nkey", pub["agent"]});
  ASSERT_EQ(entry.status, 0) << entry.err;
  const std::string conf = dir_.Write("broker.conf", "authorization {\n  users = [\n" + entry.out +
                                                         "    { nkey: \"" + pub["admin"] + "\" }\n  ]\n}\n");
  const Ran checked = RunBinary(NatsServerPath(), {"-t", "-c", conf});
  ASSERT_EQ(checked.status, 0) << checked.out << checked.err;

  NatsServerOptions o;
  o.extra_args = {"-c", conf};
  auto s = NatsServer::Start(o);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  server_ = std::move(*s);
  const std::string admin_seed = dir_.path() + "/admin.nk";
  cp_opts_.adjust = [admin_seed](config::NATSConfig& nc) {
    nc.NKeySeedFile = admin_seed;
    nc.JetStream.Enabled = true;  // the administrator provisions the streams
    nc.JetStream.ResponseStream = true;
  };
  cp_ = ControlPlane::Connect(server_->url(), kCluster, cp_opts_);
  ASSERT_NE(cp_, nullptr);
  const std::string login = "  nkeyseedfile: \"" + dir_.path() + "/agent.nk\"\n  jetstream:\n    provision: false\n"
                            "    responsestream: true\n";
  StartAgent("1m", login);
  const envelope::Envelope first = Command("echo 1 >> " + marks_);
  ASSERT_FALSE(cp_->Publish(kAgent, first));
  EXPECT_EQ(ResponseTo(first).ExitCode, 0);
  // Again, now that its consumer exists.
  StopAgent();
  const envelope::Envelope second = Command("echo 2 >> " + marks_);
  ASSERT_FALSE(cp_->Publish(kAgent, second));
  StartAgent("1m", login);
  EXPECT_EQ(ResponseTo(second).ExitCode, 0);
  EXPECT_EQ(ReadAll(marks_), "1\n2\n");
  EXPECT_EQ(agent_->out().Count("permissions violation"), 0) << agent_->out().Contents();
  // Both responses were acknowledged by the responses stream.
  StopAgent();
  EXPECT_EQ(agent_->out().Count("nats outbox"), 0) << agent_->out().Contents();
}

}  // namespace
}  // namespace ombrix::testing
