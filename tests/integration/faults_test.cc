// The built daemon under load and abuse: a flood of commands, garbage
// between valid ones, tampered requests, a shutdown while a command's
// descendants hold its pipes, and secrets kept out of the log.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "messages/signing.h"
#include "common/encoding.h"
#include "messages/messages.h"
#include "config/test_support.h"
#include "tests/integration/agent_process.h"
#include "tests/integration/control_plane.h"
#include "tests/support/nats_server.h"
#include "tests/support/raw_publisher.h"

namespace ombrix::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kCluster = "faults";
// The key's bytes are text, so a leak in either form would be seen.
const std::string kKeyBytes = "hmac-key-never-logged-0123456789";
const std::string kKeyHex = HexEncode(kKeyBytes);

std::string ResponseSubject(const std::string& agent) { return "ombrix." + kCluster + ".agent." + agent + ".response"; }

using config::testing::TempDir;

std::string AgentYAML(const std::string& url, const std::string& id, const std::string& extra = "") {
  return "logging:\n  level: info\n"
         "nats:\n  mode: external\n  urls: [\"" + url + "\"]\n  clustername: " + kCluster + "\n" +
         "agent:\n  id: " + id + "\n  commandtimeout: 30s\n" +
         "security:\n  hmacsecret: " + kKeyHex + "\n  principalallowlist: [ops]\n"
         "  commandallowglobs: [\"/bin/true\", \"/bin/sh\", \"/bin/echo\"]\n" + extra;
}

// The agent's peak resident memory in KiB, from /proc.
long PeakRSSKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

std::unique_ptr<AgentProcess> StartAgent(const std::string& config_path) {
  auto agent = AgentProcess::Start({"--config", config_path});
  if (agent && !agent->out().WaitFor("agent: started", 1, 60s)) {
    ADD_FAILURE() << agent->out().Contents() << agent->err().Contents();
    return nullptr;
  }
  return agent;
}

// The responses among those received that answer ids, in arrival order.
std::vector<messages::CommandResponse> ResponsesTo(ControlPlane& cp, const std::string& agent,
                                                    const std::set<std::string>& ids) {
  std::vector<messages::CommandResponse> out;
  for (const Received& r : cp.On(ResponseSubject(agent))) {
    if (ids.count(r.env.CorrelationID) == 0) continue;
    auto resp = messages::UnmarshalCommandResponse(r.env.Payload);
    if (resp) out.push_back(*resp);
  }
  return out;
}

// Waits until n responses to ids have arrived.
bool WaitForResponses(ControlPlane& cp, const std::string& agent, const std::set<std::string>& ids, size_t n,
                      std::chrono::seconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (ResponsesTo(cp, agent, ids).size() < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    cp.WaitFor(ResponseSubject(agent), cp.On(ResponseSubject(agent)).size() + 1, 1s);
  }
  return true;
}

class FaultsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = NatsServer::Start({});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s).release();
    dir_ = new TempDir();
    agent_ = StartAgent(dir_->Write("agent.yaml", AgentYAML(server_->url(), kAgent))).release();
    ASSERT_NE(agent_, nullptr);
  }
  static void TearDownTestSuite() {
    if (agent_) {
      agent_->Signal(SIGTERM);
      EXPECT_EQ(agent_->Wait(60s), 0);
    }
    delete agent_;
    delete dir_;
    delete server_;
  }
  void SetUp() override {
    cp_ = ControlPlane::Connect(server_->url(), kCluster);
    ASSERT_NE(cp_, nullptr);
  }

  static inline const std::string kAgent = "fault-node";
  static inline NatsServer* server_ = nullptr;
  static inline TempDir* dir_ = nullptr;
  static inline AgentProcess* agent_ = nullptr;
  std::unique_ptr<ControlPlane> cp_;
};

TEST_F(FaultsTest, FloodOfCommandsIsAnsweredOnceEachInArrivalOrder) {
  constexpr size_t kCommands = 2000;
  std::vector<std::string> sent;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < kCommands; ++i) sent.push_back(cp_->Send(kAgent, Req("/bin/true"), kKeyBytes).MessageID);
  const std::set<std::string> ids(sent.begin(), sent.end());
  ASSERT_TRUE(WaitForResponses(*cp_, kAgent, ids, kCommands, 600s));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Nothing more may come: each command is answered exactly once.
  cp_->WaitFor(ResponseSubject(kAgent), kCommands + 1, 2s);
  const auto answers = ResponsesTo(*cp_, kAgent, ids);
  ASSERT_EQ(answers.size(), kCommands);
  for (size_t i = 0; i < kCommands; ++i) {
    ASSERT_EQ(answers[i].MessageID, sent[i]) << "answer " << i << " out of order";
    EXPECT_EQ(answers[i].ExitCode, 0);
  }
  std::cout << "[ flood    ] " << kCommands << " commands answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms; agent peak RSS "
            << PeakRSSKiB(agent_->pid()) << " KiB\n";
}

TEST_F(FaultsTest, GarbageBetweenCommandsCostsALogLineEach) {
  auto raw = RawPublisher::Connect(server_->url());
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  const std::string subject = cp_->subjects().AgentCommand(kAgent);
  const std::string prefix = cp_->subjects().Prefix();
  const std::vector<std::string> garbage = {
      "",
      "not json",
      "{",
      std::string("\x00\xff\xfe{\"", 5),
      "[1,2,3]",
      R"({"id":"x","cluster_prefix":")" + prefix + R"(","priority":"normal","payload":)",
      // Valid envelopes whose payloads are no command request.
      R"({"message_id":"g1","cluster_prefix":")" + prefix + R"(","priority":"normal","payload":{"command":5}})",
      R"({"message_id":"g2","cluster_prefix":")" + prefix + R"(","priority":"normal","payload":[]})",
      std::string(100000, '['),
  };
  std::set<std::string> ids;
  for (int round = 0; round < 5; ++round) {
    for (const std::string& g : garbage) {
      ASSERT_FALSE((*raw)->Publish(subject, g));
      ids.insert(cp_->Send(kAgent, Req("/bin/echo", {"alive"}), kKeyBytes).MessageID);
    }
  }
  ASSERT_FALSE((*raw)->Flush());
  ASSERT_TRUE(WaitForResponses(*cp_, kAgent, ids, ids.size(), 120s));
  for (const auto& r : ResponsesTo(*cp_, kAgent, ids)) EXPECT_EQ(r.Stdout, "alive\n");
}

// One byte changed in what the signature covers, or in the signature itself.
TEST_F(FaultsTest, TamperedRequestsAreAllRejected) {
  constexpr int kRequests = 10000;
  std::mt19937 rng(20261215);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  // A different printable character at one position.
  auto flip = [&](std::string& s) {
    if (s.empty()) {
      s = "x";
      return;
    }
    const size_t i = pick(s.size());
    const char before = s[i];
    do s[i] = static_cast<char>(' ' + pick(95)); while (s[i] == before);
  };
  auto flip_hex = [&](std::string& s) {
    const size_t i = pick(s.size());
    const char* digits = "0123456789abcdef";
    const char before = s[i];
    do s[i] = digits[pick(16)]; while (s[i] == before);
  };
  std::set<std::string> ids;
  for (int n = 0; n < kRequests; ++n) {
    envelope::Envelope env = envelope::New("", cp_->subjects().Prefix());
    messages::CommandRequest req = Req("/bin/echo", {"tampered", "args"});
    req.MessageID = env.MessageID;
    req.WorkingDir = "/tmp";
    req.User = "";
    req.TimeoutSeconds = 5;
    req.Env = {{"ALLOWED", "yes"}};
    req.Signature = messages::SignRequest(kKeyBytes, req);
    switch (n % 9) {
      case 0: flip(req.Principal); break;
      case 1: flip(req.Command); break;
      case 2: flip(req.Args[pick(req.Args.size())]); break;
      case 3: flip(req.WorkingDir); break;
      case 4: flip(req.User); break;
      case 5: req.TimeoutSeconds += 1 + static_cast<int64_t>(pick(100)); break;
      case 6: flip(req.Env.begin()->second); break;
      case 7: flip_hex(req.Signature); break;
      case 8: flip_hex(env.MessageID); break;  // the envelope's id is the signed one
    }
    env.Payload = *messages::Marshal(req);
    ASSERT_FALSE(cp_->Publish(kAgent, env));
    ids.insert(env.MessageID);
  }
  // No signature at all, while the agent has a key.
  envelope::Envelope unsigned_env = envelope::New("", cp_->subjects().Prefix());
  messages::CommandRequest unsigned_req = Req("/bin/echo", {"unsigned"});
  unsigned_req.MessageID = unsigned_env.MessageID;
  unsigned_env.Payload = *messages::Marshal(unsigned_req);
  ASSERT_FALSE(cp_->Publish(kAgent, unsigned_env));
  ids.insert(unsigned_env.MessageID);

  ASSERT_TRUE(WaitForResponses(*cp_, kAgent, ids, ids.size(), 600s));
  for (const auto& r : ResponsesTo(*cp_, kAgent, ids)) {
    ASSERT_TRUE(r.Rejected) << r.MessageID << " ran: " << r.Stdout;
    EXPECT_EQ(r.RejectReason, "security: invalid HMAC signature");
  }
}

// A command whose descendant ignores SIGTERM and keeps its output pipes:
// the agent, told to stop, still answers it and exits cleanly in time.
TEST_F(FaultsTest, StopWhileADescendantHoldsThePipes) {
  const std::string id = "stopping-node";
  auto agent = StartAgent(dir_->Write("stopping.yaml", AgentYAML(server_->url(), id)));
  ASSERT_NE(agent, nullptr);
  const envelope::Envelope env =
      cp_->Send(id, Req("/bin/sh", {"-c", "(trap '' TERM; exec sleep 120) & echo $!; sleep 120"}), kKeyBytes);
  ASSERT_TRUE(agent->out().WaitFor("security: command allowed", 1, 60s));
  std::this_thread::sleep_for(500ms);  // the shell starts its background sleep
  agent->Signal(SIGTERM);
  const auto response = cp_->Response(env.MessageID, 60s);
  ASSERT_TRUE(response.has_value()) << agent->out().Contents();
  EXPECT_EQ(agent->Wait(60s), 0) << agent->err().Contents();
  const auto resp = messages::UnmarshalCommandResponse(response->env.Payload);
  ASSERT_TRUE(resp.has_value());
  EXPECT_TRUE(resp->TimedOut);
  // The descendant outlived the command (only the child is signalled); it is
  // the test's to end. The agent itself is gone, its child reaped.
  const pid_t descendant = static_cast<pid_t>(std::atol(resp->Stdout.c_str()));
  ASSERT_GT(descendant, 0) << resp->Stdout;
  EXPECT_EQ(kill(descendant, 0), 0) << "the descendant was expected to survive SIGTERM";
  kill(descendant, SIGKILL);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(agent->pid())));
}

TEST(SecretsTest, DebugLogHoldsNoSecret) {
  const std::string token = "broker-token-never-logged";
  const std::string psk = "bootstrap-psk-never-logged";
  NatsServerOptions opts;
  opts.token = token;
  auto s = NatsServer::Start(opts);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  NatsServer& server = **s;
  TempDir dir;
  std::string yaml = AgentYAML(server.url(), "secret-node",
                               "  commanddenyregexes: [\"forbidden\"]\n");
  auto replace = [&yaml](const std::string& from, const std::string& to) {
    yaml.replace(yaml.find(from), from.size(), to);
  };
  replace("level: info", "level: debug");
  replace("  commandtimeout: 30s\n", "  commandtimeout: 30s\n  heartbeatinterval: 200ms\n  metadatainterval: 200ms\n"
                                     "  bootstrappsk: " + psk + "\n");
  replace("  clustername:", "  token: " + token + "\n  clustername:");
  auto agent = StartAgent(dir.Write("agent.yaml", yaml));
  ASSERT_NE(agent, nullptr);
  auto cp = ControlPlane::Connect("nats://" + token + "@127.0.0.1:" + std::to_string(server.port()), kCluster);
  ASSERT_NE(cp, nullptr);
  const auto ok = cp->Send("secret-node", Req("/bin/echo", {"fine"}), kKeyBytes);
  const auto blocked = cp->Send("secret-node", Req("/bin/echo", {"forbidden"}), kKeyBytes);
  const auto forged = cp->Send("secret-node", Req("/bin/echo", {"forged"}), "wrong key");
  for (const auto* env : {&ok, &blocked, &forged}) ASSERT_TRUE(cp->Response(env->MessageID, 60s).has_value());
  ASSERT_TRUE(agent->out().WaitFor("agent: bootstrap register published", 1, 60s));
  ASSERT_TRUE(cp->WaitFor("ombrix." + kCluster + ".agent.heartbeat", 2, 60s));
  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->Wait(60s), 0);
  const std::string log = agent->out().Contents() + agent->err().Contents();
  ASSERT_NE(log.find("security: command rejected"), std::string::npos) << log;
  for (const std::string& secret : {token, psk, kKeyHex, kKeyBytes}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "leaked: " << secret;
  }
}

}  // namespace
}  // namespace ombrix::testing
