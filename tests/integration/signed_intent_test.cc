// The second signed form end to end: the built daemon and ombrix-cmd against
// a real broker. A request captured on the wire runs once, only on its
// target and only before it expires, a restart reopens nothing, forged and
// stretched requests are refused each with its own reason, keys rotate
// without a refused command, and a host that trusts only an operator's
// public key refuses everything else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/encoding.h"
#include "common/mutex.h"
#include "config/test_support.h"
#include "messages/ed25519.h"
#include "messages/signing.h"
#include "tests/integration/agent_process.h"
#include "tests/integration/control_plane.h"
#include "tests/support/nats_server.h"

namespace ombrix::testing {
namespace {

using namespace std::chrono_literals;
using config::testing::TempDir;

const std::string kCluster = "intent";
const std::string kOldHex = "00112233445566778899aabbccddeeff";
const std::string kNewHex = "ffeeddccbbaa99887766554433221100";

std::string Bytes(const std::string& hex) { return *HexDecode(hex); }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

messages::Ed25519PrivateKey NewKey() {
  auto k = messages::Ed25519PrivateKey::Generate();
  if (!k) std::abort();
  return std::move(*k);
}

// Writes key as a private key file ombrix-cmd accepts.
std::string WriteKey(const TempDir& dir, const std::string& name, const messages::Ed25519PrivateKey& key) {
  const std::string path = dir.Write(name, key.PEM());
  chmod(path.c_str(), 0600);
  return path;
}

// An agent's file: the cluster, no clock skew (signers share the host's
// clock), requests valid for a minute at most; security lines appended.
std::string AgentYAML(const std::string& url, const std::string& id, const std::string& security) {
  return "logging:\n  level: info\n"
         "nats:\n  mode: external\n  urls: [\"" + url + "\"]\n  clustername: " + kCluster + "\n"
         "agent:\n  id: " + id + "\n  heartbeatinterval: 1h\n  metadatainterval: 1h\n  commandtimeout: 10s\n"
         "security:\n  principalallowlist: [ops, admin]\n  commandallowglobs: [\"/bin/*\", echo]\n"
         "  clockskew: 0s\n  maxrequestage: 1m\n" + security;
}

// How a test signs the second form by hand.
struct Key {
  std::string id;
  std::string algorithm;
  std::function<std::string(const std::string& form)> sign;  // the hex signature
};
Key Ed(const messages::Ed25519PrivateKey& k, std::string id) {
  return {std::move(id), "ed25519", [k](const std::string& f) { return HexEncode(k.Sign(f)); }};
}
Key Hmac(const std::string& bytes) {
  return {messages::HMACKeyID(bytes), "hmac-sha256",
          [bytes](const std::string& f) { return HexEncode(messages::HmacSha256(bytes, f)); }};
}

struct Outcome {
  int status;
  std::string out, err;
};

// One broker and a control plane for the suite; each test starts the agents
// it needs.
class SignedIntentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = NatsServer::Start({});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s).release();
    cp_ = ControlPlane::Connect(server_->url(), kCluster).release();
    ASSERT_NE(cp_, nullptr);
  }
  static void TearDownTestSuite() {
    delete cp_;
    delete server_;
  }

  void TearDown() override {
    for (auto& [id, a] : agents_) Stop(id);
  }

  // Starts (or restarts) agent id with the security lines given.
  void Start(const std::string& id, const std::string& security) {
    Stop(id);
    const std::string cfg = dir_.Write(id + ".yaml", AgentYAML(server_->url(), id, security));
    auto a = AgentProcess::Start({"--config", cfg});
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->out().WaitFor("agent: started", 1, 60s)) << a->out().Contents() << a->err().Contents();
    agents_[id] = std::move(a);
  }
  void Stop(const std::string& id) {
    auto it = agents_.find(id);
    if (it == agents_.end() || !it->second) return;
    it->second->Signal(SIGTERM);
    EXPECT_EQ(it->second->Wait(60s), std::optional<int>(0)) << it->second->out().Contents();
    it->second.reset();
  }

  // A second-form request for agent, signed by key, issued now unless told.
  static envelope::Envelope V2(const std::string& agent, messages::CommandRequest req, const Key& key,
                               std::optional<Time> issued = std::nullopt, std::chrono::seconds ttl = 60s,
                               const std::function<void(messages::CommandRequest&)>& tamper = nullptr) {
    envelope::Envelope env = envelope::New("", cp_->subjects().Prefix());
    const Time at = issued.value_or(SystemNow());
    req.MessageID = env.MessageID;
    req.TargetCluster = kCluster;
    req.TargetAgentID = agent;
    req.IssuedAt = messages::FormatRequestTime(at);
    req.ExpiresAt = messages::FormatRequestTime(at.Add(ttl));
    req.KeyID = key.id;
    req.Algorithm = key.algorithm;
    req.Signature = key.sign(messages::CanonicalFormV2(req));
    if (tamper) tamper(req);
    env.Payload = *messages::Marshal(req);
    return env;
  }

  // The next answer of agent to the envelope id, after the `seen` it gave before.
  static std::optional<messages::CommandResponse> Answer(const std::string& agent, const std::string& id,
                                                         size_t seen = 0) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      size_t n = 0;
      for (const auto& r : cp_->On(cp_->subjects().AgentResponse(agent))) {
        if (r.env.CorrelationID == id && n++ == seen) return *messages::UnmarshalCommandResponse(r.env.Payload);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // Publishes env to agent and returns its answer.
  static messages::CommandResponse Send(const std::string& agent, const envelope::Envelope& env, size_t seen = 0) {
    EXPECT_FALSE(cp_->Publish(agent, env));
    auto r = Answer(agent, env.MessageID, seen);
    EXPECT_TRUE(r.has_value()) << "no answer from " << agent << " to " << env.Payload;
    return r.value_or(messages::CommandResponse{});
  }

  static Outcome Cmd(std::vector<std::string> args) {
    std::vector<std::string> all = {"--server", server_->url(), "--cluster", kCluster, "--principal", "ops"};
    all.insert(all.end(), args.begin(), args.end());
    auto p = AgentProcess::StartBinary(OMBRIX_CMD_BINARY, all);
    if (!p) return {-1, "", "spawn failed"};
    const auto status = p->Wait(120s);
    return {status.value_or(-1), p->out().Contents(), p->err().Contents()};
  }

  // The command envelope ombrix-cmd sent to agent whose payload holds text.
  static std::optional<envelope::Envelope> Captured(const std::string& agent, const std::string& text) {
    for (const auto& r : cp_->On(cp_->subjects().AgentCommand(agent))) {
      if (r.env.Payload.find(text) != std::string::npos) return r.env;
    }
    return std::nullopt;
  }

  static NatsServer* server_;
  static ControlPlane* cp_;
  TempDir dir_;
  std::map<std::string, std::unique_ptr<AgentProcess>> agents_;
};
NatsServer* SignedIntentTest::server_ = nullptr;
ControlPlane* SignedIntentTest::cp_ = nullptr;

TEST_F(SignedIntentTest, ACapturedRequestRunsOnceOnlyOnItsTargetAndOnlyBeforeItExpires) {
  const messages::Ed25519PrivateKey ops = NewKey();
  const std::string key_file = WriteKey(dir_, "ops.key", ops);
  const std::string trust = "  trustedkeys:\n    - {id: ops-1, principals: [ops], publickey: " +
                            ops.PublicKey().Base64() + "}\n";
  Start("web-01", trust);
  Start("web-02", trust);

  const std::string marker = dir_.path() + "/ran";
  const Outcome first = Cmd({"--key-file", key_file, "--key-id", "ops-1", "--agent", "web-01", "--", "/bin/sh",
                             "-c", "echo run >> " + marker});
  ASSERT_EQ(first.status, 0) << first.err;
  const auto captured = Captured("web-01", marker);
  ASSERT_TRUE(captured.has_value());
  const auto request = messages::UnmarshalCommandRequest(captured->Payload);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->TargetAgentID, "web-01");

  const auto elsewhere = Send("web-02", *captured);
  EXPECT_TRUE(elsewhere.Rejected);
  EXPECT_EQ(elsewhere.RejectReason, "security: request addressed to another agent");
  const auto again = Send("web-01", *captured, 1);
  EXPECT_TRUE(again.Rejected);
  EXPECT_EQ(again.RejectReason, "security: replayed message id");

  // A restart forgets what ran, but refuses what was issued before it. The
  // start must fall in a later second than issued_at, which has no fraction.
  const Time issued = *messages::ParseRequestTime(request->IssuedAt);
  while (SystemNow() < issued.Add(1s)) std::this_thread::sleep_for(20ms);
  Start("web-01", trust);
  const auto after_restart = Send("web-01", *captured, 2);
  EXPECT_TRUE(after_restart.Rejected);
  EXPECT_EQ(after_restart.RejectReason, "security: request issued before the agent started");

  // A short-lived request, captured, and sent again once it has expired.
  const std::string short_marker = dir_.path() + "/short";
  const Outcome brief = Cmd({"--key-file", key_file, "--key-id", "ops-1", "--ttl", "1", "--agent", "web-01", "--",
                             "/bin/sh", "-c", "echo run >> " + short_marker});
  ASSERT_EQ(brief.status, 0) << brief.err;
  const auto brief_env = Captured("web-01", short_marker);
  ASSERT_TRUE(brief_env.has_value());
  const Time expires = *messages::ParseRequestTime(messages::UnmarshalCommandRequest(brief_env->Payload)->ExpiresAt);
  while (SystemNow() <= expires) std::this_thread::sleep_for(20ms);
  const auto expired = Send("web-01", *brief_env, 1);
  EXPECT_TRUE(expired.Rejected);
  EXPECT_EQ(expired.RejectReason, "security: request expired");

  EXPECT_EQ(ReadAll(marker), "run\n");
  EXPECT_EQ(ReadAll(short_marker), "run\n");
}

TEST_F(SignedIntentTest, ForgedAndStretchedRequestsAreRefusedEachWithItsReason) {
  const messages::Ed25519PrivateKey ops = NewKey(), stranger = NewKey();
  Start("web-01", "  hmacsecret: " + kOldHex + "\n  trustedkeys:\n    - {id: ops-1, principals: [ops], publickeyfile: " +
                      dir_.Write("ops-1.pub", ops.PublicKey().PEM()) + "}\n");
  const Key good = Ed(ops, "ops-1");
  messages::CommandRequest as_admin = Req("echo", {"x"});
  as_admin.Principal = "admin";
  const struct {
    const char* name;
    envelope::Envelope env;
    std::string want;
  } cases[] = {
      {"a key trusted for ops signing as admin", V2("web-01", as_admin, good), "security: key not trusted for this principal"},
      {"an untrusted key id", V2("web-01", Req("echo", {"x"}), Ed(ops, "ops-9")), "security: unknown key id"},
      {"a wrong signature", V2("web-01", Req("echo", {"x"}), Ed(stranger, "ops-1")), "security: invalid Ed25519 signature"},
      {"expires_at beyond the maximum age", V2("web-01", Req("echo", {"x"}), good, std::nullopt, 61s),
       "security: request valid for longer than maxrequestage"},
      {"issued_at beyond the skew", V2("web-01", Req("echo", {"x"}), good, SystemNow().Add(5s)),
       "security: request issued in the future"},
      {"a shared key the agent does not hold", V2("web-01", Req("echo", {"x"}), Hmac(Bytes(kNewHex))),
       "security: unknown key id"},
      {"a wrong shared-key signature",
       V2("web-01", Req("echo", {"x"}), Key{messages::HMACKeyID(Bytes(kOldHex)), "hmac-sha256", Hmac(Bytes(kNewHex)).sign}),
       "security: invalid HMAC signature"},
  };
  for (const auto& c : cases) {
    const auto r = Send("web-01", c.env);
    EXPECT_TRUE(r.Rejected) << c.name;
    EXPECT_EQ(r.RejectReason, c.want) << c.name;
    EXPECT_EQ(r.Stdout, "") << c.name;
  }
  // Signed for web-02, readdressed to web-01.
  const auto tampered = Send("web-01", V2("web-02", Req("echo", {"x"}), good, std::nullopt, 60s,
                                          [](auto& r) { r.TargetAgentID = "web-01"; }));
  EXPECT_TRUE(tampered.Rejected);
  EXPECT_EQ(tampered.RejectReason, "security: invalid Ed25519 signature");

  // The genuine articles run, signed by either kind of key.
  for (const Key& k : {good, Hmac(Bytes(kOldHex))}) {
    const auto ok = Send("web-01", V2("web-01", Req("echo", {"signed", k.algorithm}), k));
    EXPECT_FALSE(ok.Rejected) << k.algorithm << ": " << ok.RejectReason;
    EXPECT_EQ(ok.Stdout, "signed " + k.algorithm + "\n");
  }
}

// The three documented steps of a shared-key rotation, under a command every
// quarter second in both forms: no command is refused at any step.
TEST_F(SignedIntentTest, TheSharedKeyRotatesWithoutARefusedCommand) {
  Start("rot-01", "  hmacsecret: " + kOldHex + "\n");
  std::atomic<int> step{0};
  std::atomic<bool> signers_switched{false}, stop{false};
  Mutex mu;
  std::vector<int> answered(4, 0);  // per step
  int unanswered = 0;
  std::vector<std::string> refusals;
  std::jthread loop([&] {
    for (int i = 0; !stop; ++i) {
      const auto tick = std::chrono::steady_clock::now() + 250ms;
      const int at_step = step.load();
      const std::string key = Bytes(signers_switched ? kNewHex : kOldHex);
      envelope::Envelope env;
      if (i % 2 == 0) {
        env = V2("rot-01", Req("echo", {"v2"}), Hmac(key));
      } else {
        env = envelope::New("", cp_->subjects().Prefix());
        messages::CommandRequest req = Req("echo", {"v1"});
        req.MessageID = env.MessageID;
        req.Signature = messages::SignRequest(key, req);
        env.Payload = *messages::Marshal(req);
      }
      cp_->Publish("rot-01", env);
      // An agent restarting misses what is published meanwhile; that is no refusal.
      if (auto r = cp_->Response(env.MessageID, 2s)) {
        const auto resp = *messages::UnmarshalCommandResponse(r->env.Payload);
        MutexLock lock(mu);
        if (resp.Rejected) refusals.push_back(resp.RejectReason);
        ++answered[static_cast<size_t>(at_step)];
      } else {
        MutexLock lock(mu);
        ++unanswered;
      }
      std::this_thread::sleep_until(tick);
    }
  });
  auto wait_answers = [&](int s) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      {
        MutexLock lock(mu);
        if (answered[static_cast<size_t>(s)] >= 4 || std::chrono::steady_clock::now() > until) return;
      }
      std::this_thread::sleep_for(50ms);
    }
  };
  wait_answers(0);
  step = 1;  // trust the new key everywhere
  Start("rot-01", "  hmacsecret: " + kOldHex + "\n  hmacsecretnext: " + kNewHex + "\n");
  wait_answers(1);
  step = 2;  // switch the signers
  signers_switched = true;
  wait_answers(2);
  step = 3;  // remove the old key
  Start("rot-01", "  hmacsecret: " + kNewHex + "\n");
  wait_answers(3);
  stop = true;
  loop.join();
  MutexLock lock(mu);
  RecordProperty("unanswered_during_restarts", unanswered);
  EXPECT_TRUE(refusals.empty()) << refusals.front();
  for (int s = 0; s < 4; ++s) EXPECT_GE(answered[static_cast<size_t>(s)], 4) << "step " << s;
}

TEST_F(SignedIntentTest, TwoOperatorKeysDuringARotationThenOnlyTheNewOne) {
  const messages::Ed25519PrivateKey old_key = NewKey(), new_key = NewKey();
  const std::string old_file = WriteKey(dir_, "old.key", old_key), new_file = WriteKey(dir_, "new.key", new_key);
  const std::string old_entry = "    - {id: ops-old, principals: [ops], publickey: " + old_key.PublicKey().Base64() + "}\n";
  const std::string new_entry = "    - {id: ops-new, principals: [ops], publickey: " + new_key.PublicKey().Base64() + "}\n";
  Start("keys-01", "  signedform: v2\n  trustedkeys:\n" + old_entry + new_entry);
  for (const auto& [file, id] : {std::pair{old_file, "ops-old"}, {new_file, "ops-new"}}) {
    const Outcome r = Cmd({"--key-file", file, "--key-id", id, "--agent", "keys-01", "--", "echo", id});
    EXPECT_EQ(r.status, 0) << id << ": " << r.err;
    EXPECT_EQ(r.out, std::string(id) + "\n");
  }
  Start("keys-01", "  signedform: v2\n  trustedkeys:\n" + new_entry);
  const Outcome removed = Cmd({"--key-file", old_file, "--key-id", "ops-old", "--agent", "keys-01", "--", "echo", "x"});
  EXPECT_EQ(removed.status, 125);
  EXPECT_EQ(removed.err, "ombrix-cmd: rejected: security: unknown key id\n");
  const Outcome kept = Cmd({"--key-file", new_file, "--key-id", "ops-new", "--agent", "keys-01", "--", "echo", "y"});
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(kept.out, "y\n");
}

// A host configured from `ombrix-cmd keygen`'s lines trusts the operator's
// public key only: it holds nothing that can sign, and refuses every request
// that is not in the second form.
TEST_F(SignedIntentTest, AHostTrustingOnlyAnOperatorKeyRefusesEverythingElse) {
  TempDir operator_dir;
  const std::string key_file = operator_dir.path() + "/op.key";
  auto p = AgentProcess::StartBinary(OMBRIX_CMD_BINARY, {"keygen", "--out", key_file, "--key-id", "op-1",
                                                         "--principal", "ops"});
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->Wait(60s), std::optional<int>(0)) << p->err().Contents();
  const std::string printed = p->out().Contents();
  const size_t from = printed.find("security:\n");
  ASSERT_NE(from, std::string::npos) << printed;
  const std::string lines = printed.substr(from + 10, printed.find("\n\n", from) - from - 9);
  Start("v2-01", lines);

  const std::string host_file = ReadAll(dir_.path() + "/v2-01.yaml");
  EXPECT_EQ(host_file.find("PRIVATE"), std::string::npos) << host_file;
  EXPECT_EQ(host_file.find("hmacsecret"), std::string::npos) << host_file;
  EXPECT_NE(host_file.find("signedform: v2"), std::string::npos) << host_file;

  const Outcome ok = Cmd({"--key-file", key_file, "--key-id", "op-1", "--agent", "v2-01", "--", "echo", "hello"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "hello\n");

  const envelope::Envelope unsigned_env = cp_->Send("v2-01", Req("echo", {"x"}), "");
  const auto unsigned_v1 = Answer("v2-01", unsigned_env.MessageID).value_or(messages::CommandResponse{});
  EXPECT_TRUE(unsigned_v1.Rejected);
  EXPECT_EQ(unsigned_v1.RejectReason, "security: signed form v2 required");
  const std::string hmac_file = dir_.Write("hmac.key", kOldHex + "\n");
  const Outcome v1 = Cmd({"--secret-file", hmac_file, "--agent", "v2-01", "--", "echo", "x"});
  EXPECT_EQ(v1.status, 125);
  EXPECT_EQ(v1.err, "ombrix-cmd: rejected: security: signed form v2 required\n");
  const Outcome v2_hmac =
      Cmd({"--secret-file", hmac_file, "--signed-form", "v2", "--agent", "v2-01", "--", "echo", "x"});
  EXPECT_EQ(v2_hmac.status, 125);
  EXPECT_EQ(v2_hmac.err, "ombrix-cmd: rejected: security: unknown key id\n");
}

}  // namespace
}  // namespace ombrix::testing
