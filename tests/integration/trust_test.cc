// The trust boundary of the built daemon, tried as a sender without the key
// would: hostile bytes on the command subject, stretched signatures, other
// spellings of a program, re-sent envelopes, and agent ids that are no
// single subject token.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "messages/signing.h"
#include "common/encoding.h"
#include "common/gotext.h"
#include "tests/integration/agent_process.h"
#include "tests/integration/control_plane.h"
#include "tests/support/nats_server.h"

namespace ombrix::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kKey = "00112233445566778899aabbccddeeff";
const std::string kAgent = "web-01";
const std::string kCluster = "trust";

std::string KeyBytes() { return *HexDecode(kKey); }

// Publishes bytes as they are over the broker's text protocol: the envelope
// encoder would refuse what a hostile sender sends.
Error PublishRaw(int port, const std::string& subject, const std::string& bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New("socket");
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Error::New("connect");
  const std::string out = "CONNECT {\"verbose\":false,\"pedantic\":false}\r\nPUB " + subject + " " +
                          std::to_string(bytes.size()) + "\r\n" + bytes + "\r\nPING\r\n";
  for (size_t sent = 0; sent < out.size();) {
    const ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return Error::New("send");
    sent += static_cast<size_t>(n);
  }
  // The server answers the PING after it has taken the message (INFO comes first).
  std::string in;
  char buf[4096];
  while (in.find("PONG\r\n") == std::string::npos) {
    if (in.find("-ERR") != std::string::npos) return Error::New("server: " + in);
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return Error::New("no PONG; got: " + in);
    in.append(buf, static_cast<size_t>(n));
  }
  return Error();
}

std::string AgentYAML(const std::string& url, const std::string& id, const std::string& extra_security = "") {
  return "logging:\n  level: info\n"
         "nats:\n  mode: external\n  urls: [\"" + url + "\"]\n  clustername: " + kCluster + "\n"
         "agent:\n  id: " + id + "\n  heartbeatinterval: 1h\n  metadatainterval: 1h\n  commandtimeout: 10s\n"
         "security:\n  hmacsecret: " + kKey + "\n"
         "  principalallowlist: [ops]\n"
         "  commandallowglobs: [\"/bin/*\", echo]\n"
         "  commanddenyglobs: [\"/bin/rm\"]\n" + extra_security;
}

// One broker and one agent, "web-01", with a one-minute replay window.
class TrustTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = NatsServer::Start({});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s).release();
    dir_ = new fs::path(fs::temp_directory_path() / ("ombrix-trust-" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    const std::string cfg = (*dir_ / "agent.yaml").string();
    std::ofstream(cfg) << AgentYAML(server_->url(), kAgent, "  replaywindow: 1m\n");
    agent_ = AgentProcess::Start({"--config", cfg}).release();
    ASSERT_NE(agent_, nullptr);
    ASSERT_TRUE(agent_->out().WaitFor("agent: started", 1, 60s)) << agent_->out().Contents() << agent_->err().Contents();
    cp_ = ControlPlane::Connect(server_->url(), kCluster).release();
    ASSERT_NE(cp_, nullptr);
  }
  static void TearDownTestSuite() {
    delete cp_;
    if (agent_) {
      agent_->Signal(SIGTERM);
      EXPECT_EQ(agent_->Wait(60s), std::optional<int>(0));
    }
    delete agent_;
    if (dir_) fs::remove_all(*dir_);
    delete dir_;
    delete server_;
  }

  // Signs req under a fresh envelope; the payload is then edited by tamper.
  static envelope::Envelope Signed(messages::CommandRequest req,
                                   const std::function<void(messages::CommandRequest&)>& tamper = nullptr) {
    envelope::Envelope env = envelope::New("", cp_->subjects().Prefix());
    req.MessageID = env.MessageID;
    req.Signature = messages::SignRequest(KeyBytes(), req);
    if (tamper) tamper(req);
    env.Payload = *messages::Marshal(req);
    return env;
  }

  static messages::CommandResponse Run(const envelope::Envelope& env) {
    EXPECT_TRUE(cp_->Publish(kAgent, env).ok());
    auto r = cp_->Response(env.MessageID, 30s);
    EXPECT_TRUE(r.has_value()) << "no response to " << env.Payload;
    if (!r) return {};
    return *messages::UnmarshalCommandResponse(r->env.Payload);
  }

  static NatsServer* server_;
  static fs::path* dir_;
  static AgentProcess* agent_;
  static ControlPlane* cp_;
};
NatsServer* TrustTest::server_ = nullptr;
fs::path* TrustTest::dir_ = nullptr;
AgentProcess* TrustTest::agent_ = nullptr;
ControlPlane* TrustTest::cp_ = nullptr;

TEST_F(TrustTest, DeeplyNestedEnvelopesCostOneLogRecordEach) {
  constexpr size_t kDepth = 500000;
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  const std::string head = R"({"message_id":"hostile","priority":"normal","cluster_prefix":"ombrix.trust",)";
  const struct {
    const char* where;
    std::string bytes;
  } cases[] = {
      {"the envelope, first", R"({"a":)" + deep + "}"},
      {"an unknown envelope key", head + R"("extra":)" + deep + R"(,"payload":{}})"},
      {"the payload", head + R"("payload":)" + deep + "}"},
      {"the request's env", head + R"("payload":{"principal":"ops","command":"echo","env":)" + deep + "}}"},
  };
  for (const auto& c : cases) {
    const int records = agent_->out().Count("\"msg\":");
    const int failures = agent_->out().Count("nats: subscriber decode failed");
    const int allowed = agent_->out().Count("security: command allowed");
    ASSERT_TRUE(PublishRaw(server_->port(), cp_->subjects().AgentCommand(kAgent), c.bytes).ok()) << c.where;
    ASSERT_TRUE(agent_->out().WaitFor("nats: subscriber decode failed", failures + 1, 30s)) << c.where;

    // The agent goes on answering, and the hostile message cost that one record.
    const auto resp = Run(Signed(Req("echo", {"still", "here"})));
    EXPECT_FALSE(resp.Rejected) << c.where << ": " << resp.RejectReason;
    EXPECT_EQ(resp.Stdout, "still here\n") << c.where << ": exit_code " << resp.ExitCode << ", error "
                                          << Quote(resp.Error) << ", stderr " << Quote(resp.Stderr);
    ASSERT_TRUE(agent_->out().WaitFor("security: command allowed", allowed + 1, 30s));
    EXPECT_EQ(agent_->out().Count("\"msg\":") - records, 2) << c.where << ":\n" << agent_->out().Contents();
    EXPECT_EQ(agent_->out().Count("nats: subscriber decode failed"), failures + 1) << c.where;
    EXPECT_EQ(agent_->out().Count("nesting deeper than 64 levels"), failures + 1) << c.where;
  }
}

TEST_F(TrustTest, ASignatureCoversOneTimeout) {
  // Signed for 5 seconds, sent with 5 + 2^32: the low 32 bits agree.
  const auto stretched = Run(Signed(Req("echo", {"x"}), [](auto& r) { r.TimeoutSeconds = 4294967301; }));
  EXPECT_TRUE(stretched.Rejected);
  EXPECT_EQ(stretched.RejectReason, "security: timeout_seconds outside the signed 32-bit range");
  EXPECT_EQ(stretched.ExitCode, -1);

  for (const int64_t t : {int64_t{2147483647}, int64_t{-2147483648}}) {
    auto req = Req("echo", {"in range"});
    req.TimeoutSeconds = t;
    const auto resp = Run(Signed(req));
    EXPECT_FALSE(resp.Rejected) << t << ": " << resp.RejectReason;
    EXPECT_EQ(resp.Stdout, "in range\n") << t;
    EXPECT_FALSE(resp.TimedOut) << t;
  }
}

TEST_F(TrustTest, AnAbsoluteProgramHasOneSpelling) {
  for (const char* spelling : {"//bin/echo", "/bin/./echo", "/bin/../bin/echo", "/bin/echo/", "//bin/rm", "/bin/../bin/rm"}) {
    const auto resp = Run(Signed(Req(spelling, {"hi"})));
    EXPECT_TRUE(resp.Rejected) << spelling;
    EXPECT_EQ(resp.RejectReason, "security: command blocked by policy") << spelling;
    EXPECT_EQ(resp.Stdout, "") << spelling;
  }
  for (const char* spelling : {"/bin/echo", "echo"}) {
    const auto resp = Run(Signed(Req(spelling, {"hi"})));
    EXPECT_FALSE(resp.Rejected) << spelling << ": " << resp.RejectReason;
    EXPECT_EQ(resp.ExitCode, 0) << spelling;
    EXPECT_EQ(resp.Stdout, "hi\n") << spelling;
  }
  EXPECT_EQ(Run(Signed(Req("/bin/rm", {"-f", "/nonexistent"}))).RejectReason, "security: command blocked by policy");
}

TEST_F(TrustTest, AReSentEnvelopeRunsOnceWithinTheReplayWindow) {
  // (Without the window it runs twice: DaemonTest.TheSameCommandDeliveredTwiceRunsTwice.)
  const fs::path marker = *dir_ / "replayed";
  const envelope::Envelope env = Signed(Req("/bin/sh", {"-c", "echo run >> " + marker.string()}));
  ASSERT_TRUE(cp_->Publish(kAgent, env).ok());
  ASSERT_TRUE(cp_->Publish(kAgent, env).ok());
  std::vector<messages::CommandResponse> answers;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (answers.size() < 2 && std::chrono::steady_clock::now() < until) {
    answers.clear();
    for (const auto& r : cp_->On(cp_->subjects().AgentResponse(kAgent))) {
      if (r.env.CorrelationID == env.MessageID) answers.push_back(*messages::UnmarshalCommandResponse(r.env.Payload));
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_FALSE(answers[0].Rejected) << answers[0].RejectReason;
  EXPECT_TRUE(answers[1].Rejected);
  EXPECT_EQ(answers[1].RejectReason, "security: replayed message id");
  std::ifstream in(marker);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "run\n");
}

TEST(TrustStartTest, AnAgentIDMustBeOneSubjectToken) {
  const std::string down_url = "nats://127.0.0.1:" + std::to_string(FreePort());  // the check comes first
  for (const std::string id : {"*", ">", "web.01", "a b", "tab\there"}) {
    const auto [status, err] = RunAgent(
        {}, {{"OMBRIX_AGENT_ID", id}, {"OMBRIX_NATS_MODE", "external"}, {"OMBRIX_NATS_URLS", down_url}});
    EXPECT_EQ(status, 1) << id;
    EXPECT_EQ(err, "error: agent: agent id " + Quote(id) +
                       " must be one subject token (ASCII letters, digits and punctuation other than '.', '*' and "
                       "'>')\n")
        << id;
  }
  // "web-01" is the id TrustTest's agent starts with.
}

}  // namespace
}  // namespace ombrix::testing
