// The agent on a broker that gives every identity only its own subjects:
// TLS with a private CA and client certificates required, one NKey user per
// agent with the rights "broker-permissions" prints, an operator identity,
// and no JetStream rights for the agents. Also the start errors of wrong TLS
// files, and that the seed shows up nowhere.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "common/encoding.h"
#include "config/defaults.h"
#include "config/test_support.h"
#include "messages/messages.h"
#include "tests/integration/agent_process.h"
#include "tests/integration/control_plane.h"
#include "tests/support/log_capture.h"
#include "tests/support/nats_server.h"
#include "tests/support/test_pki.h"
#include "tests/support/tsan_tls.h"

#ifdef OMBRIX_TEST_TSAN
extern "C" const char* __tsan_default_suppressions() { return ombrix::testing::kTLSRaceSuppressions; }
#endif

namespace ombrix::testing {
namespace {

using namespace std::chrono_literals;
using config::testing::TempDir;

const std::string kCluster = "lp";
const std::string kPrefix = "ombrix." + kCluster;
const std::string kKey = "00112233445566778899aabbccddeeff";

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

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class LeastPrivilegeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The broker's authority comes from the configuration alone.
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    dir_ = new TempDir();
    tsan_ = new ChildTLSRaceSuppression(dir_->path());
    auto pki = MakeTestPKI(dir_->path());
    ASSERT_TRUE(pki.has_value()) << pki.error().message();
    pki_ = new TestPKI(*pki);

    // An identity per agent and one for the operator, made as an operator would.
    for (const std::string name : {"a", "b", "c", "ops"}) {
      const Ran made = RunBinary(OMBRIX_AGENT_BINARY, {"identity", "create", "--out", Seed(name)});
      ASSERT_EQ(made.status, 0) << made.err;
      (*publics_)[name] = Trimmed(made.out);
    }
    std::string entries;
    for (const std::string id : {"a", "b"}) {
      const Ran entry = RunBinary(OMBRIX_AGENT_BINARY, {"broker-permissions", "--cluster", kCluster, "--agent-id", id,
                                                        "--nkey", (*publics_)[id]});
      ASSERT_EQ(entry.status, 0) << entry.err;
      entries += entry.out;
    }
    // c keeps provisioning on: it alone may manage the cluster's streams.
    const Ran c = RunBinary(OMBRIX_AGENT_BINARY, {"broker-permissions", "--cluster", kCluster, "--agent-id", "c",
                                                  "--provision", "--nkey", (*publics_)["c"]});
    ASSERT_EQ(c.status, 0) << c.err;
    entries += c.out;
    const Ran ops = RunBinary(OMBRIX_AGENT_BINARY,
                              {"broker-permissions", "--cluster", kCluster, "--operator", "--nkey", (*publics_)["ops"]});
    ASSERT_EQ(ops.status, 0) << ops.err;
    entries += ops.out;
    // A handshake slowed down by the sanitizers must not hit the broker's TLS time limit.
    *broker_conf_ = dir_->Write(
        "broker.conf", "tls {\n  cert_file: \"" + pki_->server_cert + "\"\n  key_file: \"" + pki_->server_key +
                           "\"\n  ca_file: \"" + pki_->ca_cert + "\"\n  verify: true\n  timeout: 10\n}\n"
                           "authorization {\n  users = [\n" + entries + "  ]\n}\n");

    NatsServerOptions o;
    o.extra_args = {"-c", *broker_conf_};
    auto s = NatsServer::Start(o);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s).release();

    // One agent by a tls:// URL, the other by nats:// with the broker's name checked.
    a_ = StartAgent("a", AgentYAML("a", "tls://127.0.0.1:" + Port(), "")).release();
    b_ = StartAgent("b", AgentYAML("b", "nats://127.0.0.1:" + Port(), "    servername: broker.test\n")).release();
    ASSERT_NE(a_, nullptr);
    ASSERT_NE(b_, nullptr);
    for (AgentProcess* p : {a_, b_}) {
      // The broker's log names a refused login's user.
      ASSERT_TRUE(p->out().WaitFor("agent: started", 1, 60s))
          << p->out().Contents() << p->err().Contents() << "broker log:\n" << server_->Log();
    }
    ControlPlaneOptions cp;
    cp.adjust = [](config::NATSConfig& nc) { OperatorLogin(nc); };
    cp.subjects = {kPrefix + ".agent.*.response", kPrefix + ".agent.*.state", kPrefix + ".agent.heartbeat"};
    cp_ = ControlPlane::Connect("nats://127.0.0.1:" + Port(), kCluster, cp).release();
    ASSERT_NE(cp_, nullptr);
  }

  static void TearDownTestSuite() {
    delete cp_;
    for (AgentProcess* p : {a_, b_}) {
      if (p == nullptr) continue;
      p->Signal(SIGTERM);
      p->Wait(60s);
      delete p;
    }
    delete server_;
    delete pki_;
    delete tsan_;
    delete dir_;
  }

  static std::string Seed(const std::string& name) { return dir_->path() + "/" + name + ".nk"; }
  static std::string Port() { return std::to_string(server_->port()); }

  static std::string TLSYAML(const std::string& ca, const std::string& cert, const std::string& key) {
    return "  tls:\n    cafile: \"" + ca + "\"\n    certfile: \"" + cert + "\"\n    keyfile: \"" + key + "\"\n";
  }

  static std::string AgentYAML(const std::string& id, const std::string& url, const std::string& tls_extra,
                               const std::string& tls = "", bool provision = false) {
    return "logging:\n  level: debug\n"
           "nats:\n  mode: external\n  urls: [\"" + url + "\"]\n  clustername: " + kCluster + "\n"
           "  maxreconnects: 0\n"
           "  nkeyseedfile: \"" + Seed(id) + "\"\n" +
           (tls.empty() ? TLSYAML(pki_->ca_cert, pki_->client_cert, pki_->client_key) : tls) + tls_extra +
           "  jetstream:\n    provision: " + (provision ? "true" : "false") + "\n"
           "agent:\n  id: " + id + "\n  heartbeatinterval: 300ms\n  metadatainterval: 300ms\n  commandtimeout: 10s\n"
           "security:\n  hmacsecret: " + kKey + "\n  principalallowlist: [ops]\n  commandallowglobs: [echo]\n"
           "  defaultpolicy: deny\n";
  }

  static std::unique_ptr<AgentProcess> StartAgent(const std::string& id, const std::string& yaml) {
    return AgentProcess::Start({"--config", dir_->Write(id + ".yaml", yaml)});
  }

  static void OperatorLogin(config::NATSConfig& nc) {
    nc.NKeySeedFile = Seed("ops");
    nc.TLS = {pki_->ca_cert, pki_->client_cert, pki_->client_key, ""};
  }

  static messages::CommandResponse Run(const std::string& agent, const std::string& word, Received* got) {
    const envelope::Envelope env = cp_->Send(agent, Req("echo", {word}), *HexDecode(kKey));
    auto r = cp_->Response(env.MessageID, 30s);
    EXPECT_TRUE(r.has_value()) << "no answer from " << agent;
    if (!r) return {};
    *got = *r;
    return *messages::UnmarshalCommandResponse(r->env.Payload);
  }

  static TempDir* dir_;
  static ChildTLSRaceSuppression* tsan_;
  static TestPKI* pki_;
  static std::map<std::string, std::string>* publics_;
  static std::string* broker_conf_;
  static NatsServer* server_;
  static AgentProcess* a_;
  static AgentProcess* b_;
  static ControlPlane* cp_;
};
TempDir* LeastPrivilegeTest::dir_ = nullptr;
ChildTLSRaceSuppression* LeastPrivilegeTest::tsan_ = nullptr;
TestPKI* LeastPrivilegeTest::pki_ = nullptr;
std::map<std::string, std::string>* LeastPrivilegeTest::publics_ = new std::map<std::string, std::string>;
std::string* LeastPrivilegeTest::broker_conf_ = new std::string;
NatsServer* LeastPrivilegeTest::server_ = nullptr;
AgentProcess* LeastPrivilegeTest::a_ = nullptr;
AgentProcess* LeastPrivilegeTest::b_ = nullptr;
ControlPlane* LeastPrivilegeTest::cp_ = nullptr;

TEST_F(LeastPrivilegeTest, TheGeneratedEntriesPassTheBrokersConfigurationTest) {
  const Ran t = RunBinary(NatsServerPath(), {"--config", *broker_conf_, "-t"});
  EXPECT_EQ(t.status, 0) << t.out << t.err;
  const std::string conf = Slurp(*broker_conf_);
  for (const std::string name : {"a", "b", "c", "ops"}) {
    EXPECT_NE(conf.find("nkey: \"" + (*publics_)[name] + "\""), std::string::npos) << name;
  }
}

TEST_F(LeastPrivilegeTest, AgentsRunCommandsHeartbeatAndPublishState) {
  for (const std::string id : {"a", "b"}) {
    Received got;
    const messages::CommandResponse r = Run(id, "hello-" + id, &got);
    EXPECT_EQ(got.subject, kPrefix + ".agent." + id + ".response");
    EXPECT_EQ(r.AgentID, id);
    EXPECT_EQ(r.Stdout, "hello-" + id + "\n");
    EXPECT_TRUE(cp_->WaitFor(kPrefix + ".agent." + id + ".state", 1, 30s)) << id;
  }
  std::set<std::string> beating;
  for (size_t n = 1; beating.size() < 2 && cp_->WaitFor(kPrefix + ".agent.heartbeat", n, 30s); ++n) {
    beating.clear();
    for (const Received& r : cp_->On(kPrefix + ".agent.heartbeat")) {
      if (auto hb = messages::UnmarshalHeartbeat(r.env.Payload)) beating.insert(hb->AgentID);
    }
  }
  EXPECT_EQ(beating, (std::set<std::string>{"a", "b"}));
  for (AgentProcess* p : {a_, b_}) EXPECT_EQ(p->out().Count("permissions violation"), 0) << p->out().Contents();
}

TEST_F(LeastPrivilegeTest, TheOperatorClientReachesBothAgents) {
  const Ran r = RunBinary(OMBRIX_CMD_BINARY,
                          {"--server", "tls://127.0.0.1:" + Port(), "--cluster", kCluster, "--agent", "a,b",
                           "--nkey", Seed("ops"), "--tls-ca", pki_->ca_cert, "--tls-cert", pki_->client_cert,
                           "--tls-key", pki_->client_key, "--tls-server-name", "localhost", "--principal", "ops",
                           "--secret-file", dir_->Write("hmac.key", kKey), "--wait", "30", "--", "echo", "hi"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("a: hi\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("b: hi\n"), std::string::npos) << r.out;
}

TEST_F(LeastPrivilegeTest, AnAgentsSeedCannotReachAnotherAgentsSubjects) {
  auto [log, capture] = CapturingLogger();
  config::NATSConfig nc = config::defaultConfig().NATS;
  nc.Mode = "external";
  nc.URLs = {"tls://127.0.0.1:" + Port()};
  nc.ClusterName = kCluster;
  nc.MaxReconnects = 0;
  nc.JetStream.Enabled = false;
  nc.NKeySeedFile = Seed("a");
  nc.TLS = {pki_->ca_cert, pki_->client_cert, pki_->client_key, ""};
  auto thief = nats::Manager::New(log, nc);
  ASSERT_TRUE(thief.has_value()) << thief.error().message();
  ASSERT_FALSE((*thief)->Start(Context()));

  std::atomic<int> delivered{0};
  auto count = [&delivered](const Context&, const std::string&, const envelope::Envelope&) {
    ++delivered;
    return Error();
  };
  for (const std::string& subject : {kPrefix + ".agent.b.command", kPrefix + ".agent.*.command"}) {
    auto sub = (*thief)->Subscribe(subject, count);
    ASSERT_FALSE(sub.has_value()) << subject;
    EXPECT_EQ(sub.error().message(), "nats: subscribe \"" + subject +
                                         "\": Permissions Violation for Subscription to \"" + subject + "\"");
  }

  // A forged answer in b's name: the publish leaves, the broker drops it.
  const std::string b_response = kPrefix + ".agent.b.response";
  envelope::Envelope forged = envelope::New("{}", kPrefix);
  forged.CorrelationID = "forged-correlation";
  ASSERT_FALSE((*thief)->PublishEnvelope(Context(), b_response, forged));
  envelope::Envelope again = envelope::New("{}", kPrefix);
  again.CorrelationID = "forged-correlation";
  ASSERT_FALSE((*thief)->PublishEnvelope(Context(), b_response, again));
  ASSERT_TRUE(capture->WaitFor("Permissions Violation for Publish to", 1, 30s)) << capture->Contents();

  // b still answers, its real answer travels the same subject, and neither
  // the forgery nor b's command reached the thief.
  Received got;
  EXPECT_EQ(Run("b", "after", &got).Stdout, "after\n");
  for (const Received& r : cp_->On(b_response)) EXPECT_NE(r.env.CorrelationID, "forged-correlation");
  EXPECT_EQ(delivered.load(), 0);
  // Logged once, with the subject.
  EXPECT_EQ(capture->Count("nats permissions violation"), 3) << capture->Contents();
  EXPECT_EQ(capture->Count("\"subject\":\"" + b_response + "\""), 1) << capture->Contents();
  (*thief)->Shutdown(Context());
}

TEST_F(LeastPrivilegeTest, WrongTLSFilesAreClearStartErrors) {
  struct Case {
    std::string name, tls, want;
  };
  for (const Case& c : {
           Case{"wrong-ca", TLSYAML(pki_->other_ca_cert, pki_->client_cert, pki_->client_key),
                "SSL handshake error: 20:unable to get local issuer certificate"},
           Case{"expired", TLSYAML(pki_->ca_cert, pki_->expired_client_cert, pki_->expired_client_key),
                "error: nats: tls.certfile \"" + pki_->expired_client_cert + "\": certificate expired at "},
           Case{"mismatched", TLSYAML(pki_->ca_cert, pki_->client_cert, pki_->server_key),
                "error: nats: tls.keyfile \"" + pki_->server_key + "\": does not match the certificate in \"" +
                    pki_->client_cert + "\""},
       }) {
    const std::string cfg = dir_->Write(c.name + ".yaml", AgentYAML("a", "tls://127.0.0.1:" + Port(), "", c.tls));
    const auto [status, err] = RunAgent({"--config", cfg});
    EXPECT_EQ(status, 1) << c.name << ": " << err;
    EXPECT_NE(err.find(c.want), std::string::npos) << c.name << ": " << err;
  }
}

TEST_F(LeastPrivilegeTest, ProvisioningWithoutTheRightsNamesTheDeniedOperation) {
  const std::string cfg = dir_->Write("provision.yaml", AgentYAML("a", "tls://127.0.0.1:" + Port(), "", "", true));
  const auto [status, err] = RunAgent({"--config", cfg});
  EXPECT_EQ(status, 1) << err;
  EXPECT_EQ(err,
            "error: nats start: nats: ensureStreams: stream \"OMBRIX_COMMANDS_lp\": info: Timeout (Permissions "
            "Violation for Publish to \"$JS.API.STREAM.INFO.OMBRIX_COMMANDS_lp\"; an identity without the right to "
            "manage streams needs nats.jetstream.provision: false)\n");
}

TEST_F(LeastPrivilegeTest, TheIdentityWithProvisioningRightsEnsuresTheStreams) {
  for (int run = 0; run < 2; ++run) {  // creates them, then updates them
    auto c = StartAgent("c", AgentYAML("c", "tls://127.0.0.1:" + Port(), "", "", true));
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->out().WaitFor("agent: started", 1, 60s))
        << c->out().Contents() << c->err().Contents() << "broker log:\n" << server_->Log();
    EXPECT_EQ(c->out().Count("nats jetstream ensured"), 2) << c->out().Contents();
    EXPECT_EQ(c->out().Count("permissions violation"), 0) << c->out().Contents();
    Received got;
    EXPECT_EQ(Run("c", "provisioned", &got).Stdout, "provisioned\n");
    c->Signal(SIGTERM);
    EXPECT_EQ(c->Wait(60s), 0) << c->err().Contents();
  }
}

TEST_F(LeastPrivilegeTest, TheSeedShowsUpNowhere) {
  const std::string fresh = dir_->path() + "/fresh.nk";
  const Ran made = RunBinary(OMBRIX_AGENT_BINARY, {"identity", "create", "--out", fresh});
  ASSERT_EQ(made.status, 0) << made.err;
  struct stat st {};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string pub = Trimmed(made.out);
  EXPECT_EQ(made.out, pub + "\n");
  EXPECT_EQ(pub.size(), 56u);
  EXPECT_EQ(Trimmed(RunBinary(OMBRIX_AGENT_BINARY, {"identity", "show", "--seed", fresh}).out), pub);

  const Ran shown = RunBinary(OMBRIX_AGENT_BINARY, {"--config", dir_->path() + "/a.yaml", "config", "show"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("nkeyseedfile: " + Seed("a")), std::string::npos) << shown.out;
  const std::map<std::string, std::string> outputs = {
      {"identity create", made.out + made.err},
      {"config show", shown.out + shown.err},
      {"agent a", a_->out().Contents() + a_->err().Contents()},
      {"agent b", b_->out().Contents() + b_->err().Contents()},
  };
  for (const std::string& path : {fresh, Seed("a"), Seed("b")}) {
    const std::string seed = Trimmed(Slurp(path));
    ASSERT_EQ(seed.rfind("SU", 0), 0u);
    for (const auto& [what, text] : outputs) EXPECT_EQ(text.find(seed), std::string::npos) << what;
    // Not even a large part of it.
    for (const auto& [what, text] : outputs) EXPECT_EQ(text.find(seed.substr(8, 24)), std::string::npos) << what;
  }
}

}  // namespace
}  // namespace ombrix::testing
