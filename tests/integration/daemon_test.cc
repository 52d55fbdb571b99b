// The built daemon end to end: a real nats-server, the agent binary, and the
// control plane's side sending signed commands.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "messages/signing.h"
#include "common/encoding.h"
#include "config/test_support.h"
#include "tests/integration/agent_process.h"
#include "tests/integration/control_plane.h"
#include "tests/support/nats_server.h"

namespace ombrix::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kKey = "0123456789abcdef0123456789abcdef";  // hex in the file; these bytes sign
const std::string kAgent = "e2e-node";
const std::string kCluster = "e2e";

std::string KeyBytes() { return *HexDecode(kKey); }

using config::testing::TempDir;

std::string AgentYAML(const std::string& url, const std::string& deny_regex = "--forbidden") {
  return "logging:\n  level: debug\n"
         "nats:\n  mode: external\n  urls: [\"" + url + "\"]\n  clustername: " + kCluster + "\n"
         "agent:\n  id: " + kAgent + "\n  heartbeatinterval: 300ms\n  metadatainterval: 300ms\n"
         "  commandtimeout: 1s\n  labels:\n    zone: z1\n"
         "security:\n  hmacsecret: " + kKey + "\n"
         "  principalallowlist: [ops]\n"
         "  commandallowglobs: [\"/bin/*\", \"/usr/bin/*\", env, head, sleep, echo]\n"
         "  commanddenyregexes: [\"" + deny_regex + "\"]\n"
         "  envvarallowlist: [ALLOWED_VAR]\n"
         "  maxargsbytes: 200\n";
}

// One broker and one agent for the whole suite; each test uses its own
// message ids.
class DaemonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = NatsServer::Start({});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s).release();
    dir_ = new TempDir();
    const std::string cfg = dir_->Write("agent.yaml", AgentYAML(server_->url()));
    agent_ = AgentProcess::Start({"--config", cfg}, {{"OMBRIX_INHERITED_SECRET", "s3cret"}, {"VISIBLE_VAR", "v"}})
                 .release();
    ASSERT_NE(agent_, nullptr);
    ASSERT_TRUE(agent_->out().WaitFor("agent: started", 1, 60s)) << agent_->out().Contents() << agent_->err().Contents();
    cp_ = ControlPlane::Connect(server_->url(), kCluster).release();
    ASSERT_NE(cp_, nullptr);
  }
  static void TearDownTestSuite() {
    delete cp_;
    if (agent_) {
      agent_->Signal(SIGTERM);
      agent_->Wait(60s);
    }
    delete agent_;
    delete dir_;
    delete server_;
  }

  static messages::CommandResponse Run(messages::CommandRequest req, const std::string& key = KeyBytes(),
                                       envelope::Envelope* sent = nullptr, Received* got = nullptr) {
    const envelope::Envelope env = cp_->Send(kAgent, std::move(req), key);
    auto r = cp_->Response(env.MessageID, 30s);
    EXPECT_TRUE(r.has_value()) << "no response to " << env.Payload;
    if (sent) *sent = env;
    if (!r) return {};
    if (got) *got = *r;
    return *messages::UnmarshalCommandResponse(r->env.Payload);
  }

  static NatsServer* server_;
  static TempDir* dir_;
  static AgentProcess* agent_;
  static ControlPlane* cp_;
};
NatsServer* DaemonTest::server_ = nullptr;
TempDir* DaemonTest::dir_ = nullptr;
AgentProcess* DaemonTest::agent_ = nullptr;
ControlPlane* DaemonTest::cp_ = nullptr;

TEST_F(DaemonTest, SignedCommandIsExecutedAndAnsweredWithCorrelation) {
  envelope::Envelope sent;
  Received got;
  const auto resp = Run(Req("/bin/sh", {"-c", "printf 'ok\\n'; exit 3"}), KeyBytes(), &sent, &got);
  EXPECT_EQ(got.subject, "ombrix.e2e.agent.e2e-node.response");
  EXPECT_EQ(got.env.CorrelationID, sent.MessageID);
  EXPECT_NE(got.env.MessageID, sent.MessageID);
  EXPECT_EQ(got.env.Priority, "normal");
  EXPECT_NE(got.env.Payload.find("\"stdout\":\"b2sK\""), std::string::npos);  // Base64 of "ok\n"
  EXPECT_EQ(resp.MessageID, sent.MessageID);
  EXPECT_EQ(resp.AgentID, kAgent);
  EXPECT_EQ(resp.ExitCode, 3);
  EXPECT_EQ(resp.Stdout, "ok\n");
  EXPECT_GE(resp.DurationMs, 0);
  EXPECT_LT(resp.DurationMs, 10000);
  EXPECT_FALSE(resp.Rejected);
  EXPECT_FALSE(resp.TimedOut);
}

TEST_F(DaemonTest, TheEnvelopeIDIsTheSignedOne) {
  // Signed with the envelope's id, while the payload claims another one.
  envelope::Envelope env = envelope::New("", cp_->subjects().Prefix());
  auto req = Req("echo", {"hi"});
  req.MessageID = env.MessageID;
  req.Signature = messages::SignRequest(KeyBytes(), req);
  req.MessageID = "forged-id";
  env.Payload = *messages::Marshal(req);
  ASSERT_TRUE(cp_->Publish(kAgent, env).ok());
  auto r = cp_->Response(env.MessageID, 30s);
  ASSERT_TRUE(r.has_value());
  const auto resp = *messages::UnmarshalCommandResponse(r->env.Payload);
  EXPECT_FALSE(resp.Rejected) << resp.RejectReason;
  EXPECT_EQ(resp.MessageID, env.MessageID);
  EXPECT_EQ(resp.Stdout, "hi\n");
}

TEST_F(DaemonTest, EachRejectionWithItsReason) {
  auto unsigned_req = Req("echo");
  EXPECT_EQ(Run(unsigned_req, "wrong key").RejectReason, "security: invalid HMAC signature");
  auto stranger = Req("echo");
  stranger.Principal = "mallory";
  EXPECT_EQ(Run(stranger).RejectReason, "security: principal not in allowlist");
  EXPECT_EQ(Run(Req("rm", {"-rf", "/tmp/x"})).RejectReason, "security: command blocked by policy");
  EXPECT_EQ(Run(Req("echo", {"--forbidden"})).RejectReason, "security: command blocked by policy");
  const auto big = Run(Req("echo", {std::string(201, 'x')}));
  EXPECT_TRUE(big.Rejected);
  EXPECT_EQ(big.RejectReason, "security: command args exceed MaxArgsBytes");
  EXPECT_EQ(big.ExitCode, -1);
  EXPECT_TRUE(big.Stdout.empty());
}

TEST_F(DaemonTest, EnvironmentAllowlistAndNoAgentSecrets) {
  auto req = Req("env");
  req.Env = {{"ALLOWED_VAR", "yes"}, {"OTHER_VAR", "no"}};
  const auto resp = Run(req);
  EXPECT_NE(resp.Stdout.find("ALLOWED_VAR=yes\n"), std::string::npos);
  EXPECT_EQ(resp.Stdout.find("OTHER_VAR"), std::string::npos);
  EXPECT_NE(resp.Stdout.find("VISIBLE_VAR=v\n"), std::string::npos);  // the agent's own environment
  EXPECT_EQ(resp.Stdout.find("OMBRIX_"), std::string::npos);          // but not its configuration
}

TEST_F(DaemonTest, TimeLimitFromTheRequestOrTheConfiguration) {
  for (int64_t t : {0, -5}) {
    auto req = Req("sleep", {"10"});
    req.TimeoutSeconds = t;
    const auto resp = Run(req);
    EXPECT_TRUE(resp.TimedOut) << t;
    EXPECT_EQ(resp.ExitCode, -1);
    EXPECT_GE(resp.DurationMs, 900) << t;  // the configured 1s
    EXPECT_LT(resp.DurationMs, 4000) << t;  // not the 10 s of the sleep
  }
  auto req = Req("sleep", {"10"});
  req.TimeoutSeconds = 2;
  const auto resp = Run(req);
  EXPECT_TRUE(resp.TimedOut);
  EXPECT_GE(resp.DurationMs, 1900);
  EXPECT_LT(resp.DurationMs, 6000);
}

TEST_F(DaemonTest, UndecodablePayloadGetsNoResponse) {
  const int before = agent_->out().Count("agent: command unmarshal");
  envelope::Envelope env = envelope::New(R"("echo hi")", cp_->subjects().Prefix());
  ASSERT_TRUE(cp_->Publish(kAgent, env).ok());
  EXPECT_TRUE(agent_->out().WaitFor("agent: command unmarshal", before + 1, 30s));
  // A later command is answered, and nothing answered the string.
  Run(Req("echo"));
  EXPECT_FALSE(cp_->Response(env.MessageID, 0ms).has_value());
}

TEST_F(DaemonTest, MebibyteOfOutputIsStillAnsweredCutAndFlagged) {
  const auto resp = Run(Req("head", {"-c", "1048576", "/dev/urandom"}));
  EXPECT_EQ(resp.ExitCode, 0);
  EXPECT_TRUE(resp.StdoutTruncated);
  EXPECT_GT(resp.Stdout.size(), 500000u);
  EXPECT_LT(resp.Stdout.size(), 1048576u);
  EXPECT_TRUE(agent_->out().WaitFor("agent: response output cut to fit the broker's maximum payload", 1, 5s));
}

TEST_F(DaemonTest, TheSameCommandDeliveredTwiceRunsTwice) {
  const std::string marker = (fs::temp_directory_path() / ("ombrix-e2e-twice-" + std::to_string(getpid()))).string();
  envelope::Envelope env = envelope::New("", cp_->subjects().Prefix());
  auto req = Req("/bin/sh", {"-c", "echo run >> " + marker});
  req.MessageID = env.MessageID;
  req.Signature = messages::SignRequest(KeyBytes(), req);
  env.Payload = *messages::Marshal(req);
  ASSERT_TRUE(cp_->Publish(kAgent, env).ok());
  ASSERT_TRUE(cp_->Publish(kAgent, env).ok());
  ASSERT_TRUE(cp_->WaitFor(cp_->subjects().AgentResponse(kAgent), 1, 30s));
  const auto until = std::chrono::steady_clock::now() + 30s;
  size_t answers = 0;
  while (std::chrono::steady_clock::now() < until) {
    answers = 0;
    for (const auto& r : cp_->On(cp_->subjects().AgentResponse(kAgent))) answers += r.env.CorrelationID == env.MessageID;
    if (answers == 2) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(answers, 2u);
  std::ifstream in(marker);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "run\nrun\n");
  fs::remove(marker);
}

TEST_F(DaemonTest, HeartbeatsAndMetadataArriveWithTheirKeys) {
  const std::string hb_subject = cp_->subjects().AgentHeartbeat();
  const std::string state_subject = cp_->subjects().AgentState(kAgent);
  ASSERT_TRUE(cp_->WaitFor(hb_subject, 2, 30s));
  ASSERT_TRUE(cp_->WaitFor(state_subject, 1, 30s));
  const auto hb_env = cp_->On(hb_subject).back().env;
  EXPECT_EQ(hb_env.Priority, "normal");
  EXPECT_EQ(hb_env.CorrelationID, "");
  EXPECT_TRUE(RE2::PartialMatch(hb_env.Payload, R"(^\{"agent_id":"e2e-node","ts":"[0-9T:.-]+Z","cpu_percent":[0-9.e+-]+,)"
                                                R"("mem_percent":[0-9.e+-]+)"))
      << hb_env.Payload;
  const auto hb = *messages::UnmarshalHeartbeat(hb_env.Payload);
  EXPECT_GE(hb.CPUPercent, 0);
  EXPECT_LE(hb.CPUPercent, 100);
  EXPECT_GT(hb.MemPercent, 0);

  const auto md_env = cp_->On(state_subject).back().env;
  const auto md = *messages::UnmarshalMetadata(md_env.Payload);
  EXPECT_EQ(md.AgentID, kAgent);
  EXPECT_EQ(md.OS, "linux");
  EXPECT_GT(md.CPUCount, 0);
  EXPECT_EQ(md.Labels.at("zone"), "z1");
  bool saw_lo = false;
  for (const auto& nic : md.NICs) {
    if (nic.Name != "lo") continue;
    saw_lo = true;
    EXPECT_EQ(nic.MACAddr, "");
    EXPECT_NE(std::find(nic.IPv4.begin(), nic.IPv4.end(), "127.0.0.1/8"), nic.IPv4.end());
  }
  EXPECT_TRUE(saw_lo);
  const size_t lo = md_env.Payload.find("{\"name\":\"lo\"");
  ASSERT_NE(lo, std::string::npos);
  EXPECT_EQ(md_env.Payload.substr(lo, md_env.Payload.find('}', lo) - lo).find("mac_addr"), std::string::npos);
}

// A daemon of its own, stopped by signals.
class DaemonSignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NatsServer::Start({});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s);
    const std::string cfg = dir_.Write("agent.yaml", AgentYAML(server_->url()));
    agent_ = AgentProcess::Start({"--config", cfg});
    ASSERT_NE(agent_, nullptr);
    ASSERT_TRUE(agent_->out().WaitFor("agent: started", 1, 60s)) << agent_->out().Contents() << agent_->err().Contents();
    cp_ = ControlPlane::Connect(server_->url(), kCluster);
    ASSERT_NE(cp_, nullptr);
  }
  // Starts a long command and waits until the agent runs it.
  envelope::Envelope StartLong(const std::string& script) {
    auto req = Req("/bin/sh", {"-c", script});
    req.TimeoutSeconds = 60;
    const int before = agent_->out().Count("security: command allowed");
    envelope::Envelope env = cp_->Send(kAgent, req, KeyBytes());
    EXPECT_TRUE(agent_->out().WaitFor("security: command allowed", before + 1, 30s));
    std::this_thread::sleep_for(200ms);  // let the child start
    return env;
  }
  // "agent: stopped" comes before the final "stopped".
  void ExpectOrderlyStop() {
    const std::string out = agent_->out().Contents();
    const size_t agent_stopped = out.find("\"msg\":\"agent: stopped\"");
    const size_t stopped = out.find("\"msg\":\"stopped\"");
    ASSERT_NE(agent_stopped, std::string::npos) << out;
    ASSERT_NE(stopped, std::string::npos) << out;
    EXPECT_LT(agent_stopped, stopped);
  }

  TempDir dir_;
  std::unique_ptr<NatsServer> server_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<ControlPlane> cp_;
};

// Monitoring pages on warnings: the connection the stop closes is no loss.
TEST_F(DaemonSignalTest, AnIdleStopLogsNoWarning) {
  const size_t before = agent_->out().Contents().size();
  agent_->Signal(SIGTERM);
  ASSERT_EQ(agent_->Wait(60s), std::optional<int>(0)) << agent_->err().Contents();
  const std::string stop = agent_->out().Contents().substr(before);
  EXPECT_EQ(stop.find("\"level\":\"WARN\""), std::string::npos) << stop;
  EXPECT_NE(stop.find("\"level\":\"INFO\",\"msg\":\"nats connection closed\",\"reason\":\"shutdown\""),
            std::string::npos)
      << stop;
  ExpectOrderlyStop();
}

TEST_F(DaemonSignalTest, SigtermDuringACommandAnswersItAndExitsZero) {
  const envelope::Envelope env = StartLong("sleep 30");
  agent_->Signal(SIGTERM);
  const auto status = agent_->Wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << agent_->err().Contents();
  auto r = cp_->Response(env.MessageID, 10s);
  ASSERT_TRUE(r.has_value());
  const auto resp = *messages::UnmarshalCommandResponse(r->env.Payload);
  EXPECT_TRUE(resp.TimedOut);
  EXPECT_EQ(resp.ExitCode, -1);
  ExpectOrderlyStop();
}

TEST_F(DaemonSignalTest, SecondSigintDoesNotCutTheShutdownShort) {
  // The child ignores SIGTERM, so shutdown waits the 5 s kill grace.
  const envelope::Envelope env = StartLong("trap '' TERM; sleep 30");
  const auto start = std::chrono::steady_clock::now();
  agent_->Signal(SIGINT);
  std::this_thread::sleep_for(1s);
  agent_->Signal(SIGINT);
  const auto status = agent_->Wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << agent_->err().Contents();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
  auto r = cp_->Response(env.MessageID, 10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(messages::UnmarshalCommandResponse(r->env.Payload)->TimedOut);
  ExpectOrderlyStop();
}

TEST(DaemonConnectionTest, ConnectionClosedForGoodEndsTheRunWithStatusOne) {
  // Two reconnect attempts against a broker that stays away: the daemon
  // exits 1 (its unit restarts it) instead of staying offline for ever.
  TempDir dir;
  auto s = NatsServer::Start({});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  std::unique_ptr<NatsServer> server = std::move(*s);
  std::string yaml = AgentYAML(server->url());
  const std::string cluster_line = "clustername: " + kCluster + "\n";
  yaml.insert(yaml.find(cluster_line) + cluster_line.size(),
              "  maxreconnects: 2\n  reconnectwait: 50ms\n  maxreconnectdelay: 100ms\n");
  const std::string cfg = dir.Write("agent.yaml", yaml);
  auto agent = AgentProcess::Start({"--config", cfg});
  ASSERT_TRUE(agent->out().WaitFor("\"msg\":\"agent: started\"", 1, 30s)) << agent->err().Contents();
  ASSERT_FALSE(server->Stop());
  const auto status = agent->Wait(60s);
  ASSERT_TRUE(status.has_value()) << agent->out().Contents();
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(agent->err().Contents(),
            "error: nats: connection closed after 2 reconnect attempts; exiting so that the service manager "
            "restarts the agent\n");
  EXPECT_EQ(agent->out().Count("nats connection closed for good: reconnect attempts exhausted"), 1);
  EXPECT_EQ(agent->out().Count("\"msg\":\"agent: stopped\""), 1);
}

TEST(DaemonStartTest, StartErrorsAreReportedWithExitStatusOne) {
  TempDir dir;
  const int down_port = FreePort();  // nothing listens there
  const std::string down_url = "nats://127.0.0.1:" + std::to_string(down_port);
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want;  // the whole error line, or its start when it ends with "..."
  } cases[] = {
      {"unknown flag", {"--bogus"}, {}, "error: The following argument was not expected: --bogus\n"},
      {"missing file", {"--config", "/nonexistent/agent.yaml"}, {}, "error: config: load yaml \"/nonexistent/agent.yaml\": ..."},
      {"invalid config", {}, {{"OMBRIX_LOGGING_LEVEL", "verbose"}},
       "error: config: validate: logging: level: \"verbose\" (must be debug, info, warn, or error)\n"},
      {"no agent id", {}, {{"OMBRIX_NATS_MODE", "external"}, {"OMBRIX_NATS_URLS", down_url}},
       "error: agent: cfg.Agent.AgentID is required (set via config or bootstrap \xe2\x80\x94 Task 6)\n"},
      {"embedded mode", {}, {{"OMBRIX_AGENT_ID", "a"}}, "error: agent: NATS mode must be external, got \"embedded\"\n"},
      {"broker down", {}, {{"OMBRIX_AGENT_ID", "a"}, {"OMBRIX_NATS_MODE", "external"}, {"OMBRIX_NATS_URLS", down_url}},
       "error: nats start: nats: connect [" + down_url + "]: ..."},
  };
  for (const auto& c : cases) {
    const auto [status, err] = RunAgent(c.args, c.env);
    EXPECT_EQ(status, 1) << c.name;
    if (c.want.ends_with("...")) {
      EXPECT_EQ(err.rfind(c.want.substr(0, c.want.size() - 3), 0), 0u) << c.name << ": " << err;
    } else {
      EXPECT_EQ(err, c.want) << c.name;
    }
  }
}

TEST(DaemonStartTest, BadSecurityPolicyStopsTheStartBeforeConnecting) {
  // No broker listens there: the policy is refused before any connection.
  TempDir dir;
  const std::string cfg = dir.Write("agent.yaml", AgentYAML("nats://127.0.0.1:" + std::to_string(FreePort()), "("));
  const auto [status, err] = RunAgent({"--config", cfg});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "error: security enforcer: security: DenyRegexes: compile \"(\": missing ): (\n");
}

TEST(DaemonStartTest, VersionFlagPrintsThreeLines) {
  auto p = AgentProcess::Start({"--version"});
  ASSERT_TRUE(p->Wait(30s).has_value());
  EXPECT_TRUE(RE2::FullMatch(p->out().Contents(), "ombrix-agent [^\n]+\ncommit: [^\n]+\nbuilt:  [^\n]+\n"))
      << p->out().Contents();
}

}  // namespace
}  // namespace ombrix::testing
