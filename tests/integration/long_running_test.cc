// Long-running commands end to end: a real nats-server, the agent binary,
// the control plane's side and the built ombrix-cmd. Commands side by side,
// a bounded queue, cancels, the whole process tree ended, live output.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "common/encoding.h"
#include "common/time.h"
#include "config/test_support.h"
#include "messages/signing.h"
#include "tests/integration/agent_process.h"
#include "tests/integration/control_plane.h"
#include "tests/support/nats_server.h"
#include "tests/support/process_scan.h"

namespace ombrix::testing {
namespace {

using namespace std::chrono_literals;
using config::testing::TempDir;
using Steady = std::chrono::steady_clock;

const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kCluster = "lr";
const std::string kWide = "lr-wide";    // four commands at once
const std::string kQueued = "lr-queue";  // one at a time, two waiting
const std::string kSerial = "lr-serial";  // the defaults: one at a time, no queue of its own

std::string KeyBytes() { return *HexDecode(kKey); }

std::string AgentYAML(const std::string& url, const std::string& id, const std::string& commands) {
  return "logging:\n  level: debug\n"
         "nats:\n  mode: external\n  urls: [\"" + url + "\"]\n  clustername: " + kCluster + "\n"
         "agent:\n  id: " + id + "\n  heartbeatinterval: 10s\n  metadatainterval: 10s\n" + commands +
         "security:\n  hmacsecret: " + kKey + "\n"
         "  principalallowlist: [ops, deploy]\n"
         "  cancelprincipals: [admin]\n"
         "  commandallowglobs: [\"/bin/*\", \"/usr/bin/*\"]\n";
}

messages::CommandRequest Req(std::string command, std::vector<std::string> args, int64_t timeout = 0) {
  messages::CommandRequest r;
  r.Principal = "ops";
  r.Command = std::move(command);
  r.Args = std::move(args);
  r.TimeoutSeconds = timeout;
  return r;
}

struct Outcome {
  int status;
  std::string out, err;
};

class LongRunningTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = NatsServer::Start({});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s).release();
    dir_ = new TempDir();
    key_file_ = dir_->Write("hmac.key", kKey + "\n");
    const std::pair<std::string, std::string> agents[] = {
        {kWide, "  maxconcurrentcommands: 4\n"},
        {kQueued, "  maxconcurrentcommands: 1\n  commandqueue: 2\n"},
        {kSerial, ""},
    };
    for (const auto& [id, commands] : agents) {
      const std::string cfg = dir_->Write(id + ".yaml", AgentYAML(server_->url(), id, commands));
      agents_[id] = AgentProcess::Start({"--config", cfg}).release();
      ASSERT_NE(agents_[id], nullptr);
    }
    for (const auto& [id, a] : agents_) {
      ASSERT_TRUE(a->out().WaitFor("agent: started", 1, 60s)) << a->out().Contents() << a->err().Contents();
    }
    cp_ = ControlPlane::Connect(server_->url(), kCluster).release();
    ASSERT_NE(cp_, nullptr);
  }
  static void TearDownTestSuite() {
    delete cp_;
    for (auto& [id, a] : agents_) {
      a->Signal(SIGTERM);
      a->Wait(60s);
      delete a;
    }
    agents_.clear();
    delete dir_;
    delete server_;
  }

  static envelope::Envelope Send(const std::string& agent, messages::CommandRequest req) {
    return cp_->Send(agent, std::move(req), KeyBytes());
  }
  static std::optional<messages::CommandResponse> Answer(const std::string& id, std::chrono::milliseconds wait = 30s) {
    auto r = cp_->Response(id, wait);
    if (!r) return std::nullopt;
    return *messages::UnmarshalCommandResponse(r->env.Payload);
  }
  // A cancel of command_id from principal, signed with the shared key
  // unless unsigned; returns its envelope.
  static envelope::Envelope Cancel(const std::string& agent, const std::string& command_id,
                                   const std::string& principal, bool sign = true) {
    envelope::Envelope env = envelope::New("", cp_->subjects().Prefix());
    messages::CancelRequest c;
    c.MessageID = env.MessageID;
    c.Principal = principal;
    c.CommandID = command_id;
    if (sign) {
      const Time now = SystemNow();
      c.TargetCluster = kCluster;
      c.TargetAgentID = agent;
      c.IssuedAt = messages::FormatRequestTime(now);
      c.ExpiresAt = messages::FormatRequestTime(now.Add(60s));
      c.KeyID = messages::HMACKeyID(KeyBytes());
      c.Algorithm = messages::kAlgorithmHMACSHA256;
      c.Signature = messages::SignCancelHMAC(KeyBytes(), c);
    }
    env.Payload = *messages::Marshal(c);
    EXPECT_TRUE(cp_->PublishOn(cp_->subjects().AgentCancel(agent), env).ok());
    return env;
  }
  // Waits until the agent has started the command.
  static bool Running(const std::string& agent, const envelope::Envelope& cmd) {
    return agents_[agent]->out().WaitFor(
        "\"msg\":\"agent: command started\",\"message_id\":\"" + cmd.MessageID + "\"", 1, 30s);
  }
  static std::unique_ptr<AgentProcess> StartCmd(std::vector<std::string> args) {
    std::vector<std::string> all = {"--server", server_->url(), "--cluster", kCluster, "--principal", "ops",
                                    "--secret-file", key_file_};
    all.insert(all.end(), args.begin(), args.end());
    return AgentProcess::StartBinary(OMBRIX_CMD_BINARY, all);
  }

  static NatsServer* server_;
  static TempDir* dir_;
  static std::string key_file_;
  static std::map<std::string, AgentProcess*> agents_;
  static ControlPlane* cp_;
};
NatsServer* LongRunningTest::server_ = nullptr;
TempDir* LongRunningTest::dir_ = nullptr;
std::string LongRunningTest::key_file_;
std::map<std::string, AgentProcess*> LongRunningTest::agents_;
ControlPlane* LongRunningTest::cp_ = nullptr;

TEST_F(LongRunningTest, ALongCommandDoesNotDelayShortOnes) {
  const envelope::Envelope slow = Send(kWide, Req("/bin/sleep", {"10"}, 30));
  ASSERT_TRUE(Running(kWide, slow));
  std::vector<std::pair<envelope::Envelope, Steady::time_point>> quick;
  for (int i = 0; i < 4; ++i) quick.emplace_back(Send(kWide, Req("/bin/true", {})), Steady::now());
  for (const auto& [env, sent] : quick) {
    auto r = Answer(env.MessageID);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ExitCode, 0);
    EXPECT_LT(Steady::now() - sent, 1s);
  }
  Cancel(kWide, slow.MessageID, "ops");
  auto r = Answer(slow.MessageID);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Status, "cancelled");
}

TEST_F(LongRunningTest, ACancelledSleepIsAnsweredCancelledWithinTheKillGrace) {
  const envelope::Envelope cmd = Send(kWide, Req("/bin/sleep", {"60"}, 120));
  ASSERT_TRUE(Running(kWide, cmd));
  std::this_thread::sleep_for(1s);
  const auto cancelled_at = Steady::now();
  Cancel(kWide, cmd.MessageID, "ops");
  auto r = Answer(cmd.MessageID);
  ASSERT_TRUE(r.has_value());
  EXPECT_LT(Steady::now() - cancelled_at, 5s);
  EXPECT_EQ(r->Status, "cancelled");
  EXPECT_EQ(r->CancelledBy, "ops");
  EXPECT_FALSE(r->TimedOut);
  EXPECT_FALSE(r->Rejected);
  EXPECT_EQ(r->ExitCode, -1);
  EXPECT_GE(r->DurationMs, 1000);
  EXPECT_TRUE(agents_[kWide]->out().WaitFor("\"msg\":\"security: cancel allowed\"", 1, 5s));
}

TEST_F(LongRunningTest, ACancelReachesACommandOfASerialAgentAndTheNextOneRuns) {
  const envelope::Envelope cmd = Send(kSerial, Req("/bin/sleep", {"60"}, 120));
  const envelope::Envelope next = Send(kSerial, Req("/bin/echo", {"next"}));
  ASSERT_TRUE(Running(kSerial, cmd));
  EXPECT_FALSE(Answer(next.MessageID, 200ms).has_value()) << "one at a time";
  Cancel(kSerial, cmd.MessageID, "ops");
  auto r = Answer(cmd.MessageID);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Status, "cancelled");
  auto n = Answer(next.MessageID);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->Stdout, "next\n");
}

TEST_F(LongRunningTest, RefusedCancelsSayWhyAndACancelPrincipalMayCancel) {
  const envelope::Envelope cmd = Send(kWide, Req("/bin/sleep", {"60"}, 120));
  ASSERT_TRUE(Running(kWide, cmd));
  const struct {
    const char* name;
    std::string command_id;
    std::string principal;
    bool sign;
    std::string reason;
  } cases[] = {
      {"another principal", cmd.MessageID, "deploy", true, "security: principal may not cancel this command"},
      {"unsigned", cmd.MessageID, "ops", false, "security: cancel not signed"},
      {"unknown id", "no-such-command", "ops", true, "agent: no running or queued command with this message id"},
  };
  for (const auto& c : cases) {
    const envelope::Envelope cancel = Cancel(kWide, c.command_id, c.principal, c.sign);
    auto r = Answer(cancel.MessageID);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_TRUE(r->Rejected) << c.name;
    EXPECT_EQ(r->RejectReason, c.reason) << c.name;
  }
  EXPECT_FALSE(Answer(cmd.MessageID, 100ms).has_value()) << "the command still runs";
  Cancel(kWide, cmd.MessageID, "admin");
  auto r = Answer(cmd.MessageID);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->CancelledBy, "admin");
  // A finished command can no longer be cancelled.
  auto late = Answer(Cancel(kWide, cmd.MessageID, "ops").MessageID);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->RejectReason, "agent: no running or queued command with this message id");
}

TEST_F(LongRunningTest, AFullQueueAnswersBusyAndEveryCommandIsAnsweredOnce) {
  std::vector<envelope::Envelope> sent;
  for (int i = 0; i < 10; ++i) sent.push_back(Send(kQueued, Req("/bin/sleep", {"0.5"})));
  int busy = 0;
  int ran = 0;
  for (const auto& env : sent) {
    auto r = Answer(env.MessageID);
    ASSERT_TRUE(r.has_value());
    if (r->Rejected) {
      EXPECT_EQ(r->RejectReason, "agent: busy");
      ++busy;
    } else {
      EXPECT_EQ(r->ExitCode, 0);
      ++ran;
    }
  }
  EXPECT_EQ(ran, 3) << "one running, two waiting";
  EXPECT_EQ(busy, 7);
  // Nothing is answered twice.
  std::this_thread::sleep_for(300ms);
  std::map<std::string, int> answers;
  for (const auto& r : cp_->On(cp_->subjects().AgentResponse(kQueued))) ++answers[r.env.CorrelationID];
  for (const auto& env : sent) EXPECT_EQ(answers[env.MessageID], 1);
}

TEST_F(LongRunningTest, NoProcessOfTheCommandOutlivesItsAnswer) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "time limit");
    const std::string t = "300." + std::to_string(getpid()) + (cancel ? "2" : "1");
    const envelope::Envelope cmd = Send(kWide, Req("/bin/sh", {"-c", "sleep " + t + " & sleep " + t}, cancel ? 60 : 1));
    if (cancel) {
      ASSERT_TRUE(Running(kWide, cmd));
      for (int i = 0; i < 200 && LiveWithToken(t).size() < 2; ++i) std::this_thread::sleep_for(10ms);
      Cancel(kWide, cmd.MessageID, "ops");
    }
    auto r = Answer(cmd.MessageID);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(LiveWithToken(t).size(), 0u);
    EXPECT_GE(r->ProcessesLeft, 1);
    EXPECT_EQ(r->TimedOut, !cancel);
  }
}

TEST_F(LongRunningTest, LiveOutputIsCountedAndEveryPieceFitsTheBroker) {
  messages::CommandRequest req = Req("/bin/sh", {"-c", "head -c 16777216 /dev/zero; echo done >&2"});
  req.StreamOutput = true;
  const envelope::Envelope cmd = Send(kWide, req);
  auto r = Answer(cmd.MessageID, 120s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_TRUE(r->StdoutTruncated) << "the response keeps its cap";
  int64_t bytes = 0;
  int64_t prev = 0;
  int64_t gaps = 0;
  std::optional<messages::CommandOutput> last;
  for (const auto& m : cp_->On(cp_->subjects().AgentOutput(kWide))) {
    if (m.env.CorrelationID != cmd.MessageID) continue;
    EXPECT_LE(envelope::Marshal(m.env)->size(), 1u << 20);
    auto out = messages::UnmarshalCommandOutput(m.env.Payload);
    ASSERT_TRUE(out.has_value());
    EXPECT_GT(out->Seq, prev);
    gaps += out->Seq - prev - 1;
    prev = out->Seq;
    bytes += static_cast<int64_t>(out->Data.size());
    if (out->Last) last = *out;
  }
  ASSERT_TRUE(last.has_value()) << "the last message comes before the response";
  EXPECT_EQ(gaps, last->DroppedChunks);
  EXPECT_EQ(bytes + last->DroppedBytes, (16 << 20) + 5) << "every byte of both streams, sent or counted";
}

TEST_F(LongRunningTest, FollowShowsEachLineAsItIsPrintedThenTheAnswer) {
  auto p = StartCmd({"--agent", kWide, "--follow", "--", "/bin/sh", "-c",
                     "for i in $(seq 1 30); do echo \"line $i $(date +%s.%N)\"; sleep 0.1; done"});
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->out().WaitFor("line 1 ", 1, 30s)) << p->err().Contents();
  const double seen = static_cast<double>(SystemNow().UnixNanos()) / 1e9;
  const std::string out = p->out().Contents();
  const double printed = std::stod(out.substr(out.find("line 1 ") + 7));
  EXPECT_LT(seen - printed, 0.5) << "the first line took too long";
  EXPECT_FALSE(p->out().WaitFor("line 30 ", 1, 1s)) << "the lines come one by one";
  ASSERT_EQ(p->Wait(60s), 0) << p->err().Contents();
  std::istringstream lines(p->out().Contents());
  int n = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("line " + std::to_string(++n) + " ")) << line;
  }
  EXPECT_EQ(n, 30) << "every line once: the answer does not repeat them";
  EXPECT_NE(p->err().Contents().find("ombrix-cmd: request "), std::string::npos);
}

TEST_F(LongRunningTest, FollowingSeveralAgentsPrefixesTheirLines) {
  auto p = StartCmd({"--agent", kWide + "," + kSerial, "--follow", "--", "/bin/sh", "-c",
                     "printf 'one\\ntw'; sleep 0.3; printf 'o\\n'; echo err >&2"});
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->Wait(60s), 0) << p->err().Contents();
  const std::string out = p->out().Contents();
  for (const std::string& agent : {kWide, kSerial}) {
    EXPECT_NE(out.find(agent + ": one\n"), std::string::npos) << out;
    EXPECT_NE(out.find(agent + ": two\n"), std::string::npos) << "a line split across pieces stays whole\n" << out;
    EXPECT_NE(p->err().Contents().find(agent + ": err\n"), std::string::npos) << p->err().Contents();
  }
}

TEST_F(LongRunningTest, CtrlCCancelsAndWaitsForTheAnswerASecondLeavesAtOnce) {
  {
    auto p = StartCmd({"--agent", kWide, "--follow", "--", "/bin/sleep", "60"});
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->err().WaitFor("ombrix-cmd: request ", 1, 30s));
    const std::string err = p->err().Contents();
    const size_t at = err.find("ombrix-cmd: request ") + 20;
    envelope::Envelope sent;
    sent.MessageID = err.substr(at, err.find(' ', at) - at);
    ASSERT_TRUE(Running(kWide, sent)) << sent.MessageID;
    p->Signal(SIGINT);
    EXPECT_EQ(p->Wait(30s), 130) << p->err().Contents();
    EXPECT_NE(p->err().Contents().find("ombrix-cmd: cancelled by ops after "), std::string::npos) << p->err().Contents();
  }
  {
    // SIGTERM is ignored: the answer waits for the kill grace.
    auto p = StartCmd({"--agent", kWide, "--follow", "--", "/bin/sh", "-c", "trap '' TERM; echo ready; /bin/sleep 60"});
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->out().WaitFor("ready", 1, 30s)) << p->err().Contents();
    p->Signal(SIGINT);
    ASSERT_TRUE(p->err().WaitFor("ombrix-cmd: cancelling", 1, 10s));
    const auto second = Steady::now();
    p->Signal(SIGINT);
    EXPECT_EQ(p->Wait(30s), 131) << p->err().Contents();
    EXPECT_LT(Steady::now() - second, 2s);
  }
}

TEST_F(LongRunningTest, TheCancelSubcommand) {
  const envelope::Envelope cmd = Send(kWide, Req("/bin/sleep", {"60"}, 120));
  ASSERT_TRUE(Running(kWide, cmd));
  auto p = StartCmd({"cancel", "--agent", kWide, cmd.MessageID});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Wait(30s), 0) << p->err().Contents();
  EXPECT_EQ(p->err().Contents(), "ombrix-cmd: " + cmd.MessageID + " cancelled by ops\n");

  auto unknown = StartCmd({"cancel", "--agent", kWide, "no-such-command"});
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->Wait(30s), 125);
  EXPECT_EQ(unknown->err().Contents(),
            "ombrix-cmd: cancel refused: agent: no running or queued command with this message id\n");
}

}  // namespace
}  // namespace ombrix::testing
