// Agent lifecycle and command handling against fake transport, subjects and
// metrics, with the real executor and security enforcer.
#include "agent/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "common/mutex.h"
#include "messages/signing.h"

namespace ombrix::agent {
namespace {

using namespace std::chrono_literals;

struct Published {
  std::string subject;
  envelope::Envelope env;
};

class FakeSubscription : public Subscription {
 public:
  explicit FakeSubscription(std::atomic<int>* unsubscribed) : unsubscribed_(unsubscribed) {}
  Error Unsubscribe() override {
    ++*unsubscribed_;
    return Error();
  }

 private:
  std::atomic<int>* unsubscribed_;
};

class FakeNATS : public NATSClient {
 public:
  Error Health(const Context&) override { return Error(); }
  Error PublishEnvelope(const Context&, const std::string& subject, const envelope::Envelope& env) override {
    MutexLock lock(mu_);
    if (!fail_prefix_.empty() && subject.rfind(fail_prefix_, 0) == 0) return Error::New("broker down");
    if (auto bytes = envelope::Marshal(env); bytes && max_payload_ > 0 &&
                                             static_cast<int64_t>(bytes->size()) > max_payload_) {
      return Error::New("nats: maximum payload exceeded");
    }
    published_.push_back({subject, env});
    cv_.NotifyAll();
    return Error();
  }
  Result<std::unique_ptr<Subscription>> Subscribe(const std::string& subject, MessageHandler handler) override {
    MutexLock lock(mu_);
    ++subscribes_;
    if (fail_subscribe_) return Fail("subscribe refused");
    subjects_.push_back(subject);
    handlers_[subject] = std::move(handler);
    return std::unique_ptr<Subscription>(std::make_unique<FakeSubscription>(&unsubscribed_));
  }
  int64_t MaxPayload() const override { return max_payload_; }

  // Delivers a message on the command subject (or another subscribed one)
  // as the transport would.
  void Deliver(const envelope::Envelope& env, const std::string& subject = "ombrix.prod.agent.web-01.command") {
    MessageHandler h;
    {
      MutexLock lock(mu_);
      if (auto it = handlers_.find(subject); it != handlers_.end()) h = it->second;
    }
    ASSERT_TRUE(h) << subject;
    h(Context(), subject, env);
  }
  std::vector<Published> On(const std::string& subject) {
    MutexLock lock(mu_);
    std::vector<Published> out;
    for (const auto& p : published_) {
      if (p.subject == subject) out.push_back(p);
    }
    return out;
  }
  bool WaitFor(const std::string& subject, size_t n, Duration limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    MutexLock lock(mu_);
    for (;;) {
      size_t count = 0;
      for (const auto& p : published_) count += p.subject == subject;
      if (count >= n) return true;
      if (!cv_.WaitUntil(lock, until) && std::chrono::steady_clock::now() >= until) return false;
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::vector<Published> published_ GUARDED_BY(mu_);
  std::map<std::string, MessageHandler> handlers_ GUARDED_BY(mu_);
  std::vector<std::string> subjects_ GUARDED_BY(mu_);  // in the order subscribed
  std::string fail_prefix_ GUARDED_BY(mu_);
  bool fail_subscribe_ GUARDED_BY(mu_) = false;
  int subscribes_ GUARDED_BY(mu_) = 0;
  std::atomic<int> unsubscribed_{0};
  int64_t max_payload_ = 0;
};

class FakeSubjects : public Subjects {
 public:
  std::string AgentCommand(std::string_view id) const override { return P() + ".agent." + std::string(id) + ".command"; }
  std::string AgentHeartbeat() const override { return P() + ".agent.heartbeat"; }
  std::string AgentResponse(std::string_view id) const override { return P() + ".agent." + std::string(id) + ".response"; }
  std::string AgentState(std::string_view id) const override { return P() + ".agent." + std::string(id) + ".state"; }
  std::string AgentOutput(std::string_view id) const override { return P() + ".agent." + std::string(id) + ".output"; }
  std::string AgentCancel(std::string_view id) const override { return P() + ".agent." + std::string(id) + ".cancel"; }
  std::string BootstrapRegister(std::string_view id) const override {
    return P() + ".bootstrap." + std::string(id) + ".register";
  }
  std::string Cluster() const override { return "prod"; }
  std::string Prefix() const override { return P(); }

 private:
  static std::string P() { return "ombrix.prod"; }
};

class FakeMetrics : public MetricsCollector {
 public:
  messages::HeartbeatMetrics Heartbeat(const Context&, const std::string& id) override {
    messages::HeartbeatMetrics h;
    h.AgentID = id;
    h.CPUPercent = 1.5;
    return h;
  }
  messages::AgentMetadata Metadata(const Context&, const std::string& id,
                                   const std::map<std::string, std::string>& labels) override {
    messages::AgentMetadata m;
    m.AgentID = id;
    m.Labels = labels;
    return m;
  }
};

const std::string kKey = "secret-key";

class AgentTest : public ::testing::Test {
 protected:
  std::shared_ptr<Agent> Make(Config cfg = {}, security::SecurityPolicy policy = {}) {
    if (cfg.AgentID.empty()) cfg.AgentID = "web-01";
    if (policy.DefaultPolicy.empty()) policy.DefaultPolicy = "allow";
    sink_ = std::make_shared<logging::MemorySink>();
    log_ = *logging::New("debug", "json", sink_);
    auto enforcer = security::NewSecurityEnforcer(policy, log_);
    EXPECT_TRUE(enforcer.has_value());
    exec::ExecutorOptions eo;
    eo.Logger = log_;
    eo.KillGrace = 1s;
    auto agent = Agent::New(cfg, exec::NewExecutor(eo), nats_, subjects_,
                            std::make_shared<FakeMetrics>(), *enforcer, log_);
    EXPECT_TRUE(agent.has_value()) << agent.error().message();
    return *agent;
  }
  envelope::Envelope Command(messages::CommandRequest req, const std::string& key = "") {
    envelope::Envelope env = envelope::New("", "ombrix.prod");
    req.MessageID = env.MessageID;
    if (!key.empty()) req.Signature = SignRequest(key, req);
    env.Payload = *messages::Marshal(req);
    return env;
  }
  messages::CommandResponse OnlyResponse() {
    EXPECT_TRUE(nats_->WaitFor(subjects_->AgentResponse("web-01"), 1));
    auto got = nats_->On(subjects_->AgentResponse("web-01"));
    EXPECT_EQ(got.size(), 1u);
    if (got.empty()) return {};
    return *messages::UnmarshalCommandResponse(got[0].env.Payload);
  }
  int Count(std::string_view needle) {
    const std::string log = sink_->Contents();
    int n = 0;
    for (size_t p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) ++n;
    return n;
  }

  std::shared_ptr<FakeNATS> nats_ = std::make_shared<FakeNATS>();
  std::shared_ptr<FakeSubjects> subjects_ = std::make_shared<FakeSubjects>();
  std::shared_ptr<logging::MemorySink> sink_;
  logging::LoggerPtr log_;
};

TEST_F(AgentTest, ConstructorChecksCollaboratorsInOrder) {
  auto enforcer = *security::NewSecurityEnforcer({}, nullptr);
  auto exec = exec::NewExecutor({});
  auto metrics = std::make_shared<FakeMetrics>();
  EXPECT_EQ(Agent::New({}, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr).error().message(),
            "agent: AgentID is required");
  Config c;
  c.AgentID = "a";
  EXPECT_EQ(Agent::New(c, exec, nullptr, subjects_, metrics, enforcer, nullptr).error().message(),
            "agent: NATSClient is required");
  EXPECT_EQ(Agent::New(c, exec, nats_, nullptr, metrics, enforcer, nullptr).error().message(),
            "agent: Subjects is required");
  EXPECT_EQ(Agent::New(c, exec, nats_, subjects_, nullptr, enforcer, nullptr).error().message(),
            "agent: MetricsCollector is required");
  EXPECT_EQ(Agent::New(c, nullptr, nats_, subjects_, metrics, enforcer, nullptr).error().message(),
            "agent: Executor is required");
  EXPECT_EQ(Agent::New(c, exec, nats_, subjects_, metrics, nullptr, nullptr).error().message(),
            "agent: SecurityEnforcer is required");
  EXPECT_TRUE(Agent::New(c, exec, nats_, subjects_, metrics, enforcer, nullptr).has_value());
}

TEST_F(AgentTest, StartShutdownStates) {
  auto agent = Make();
  EXPECT_TRUE(agent->Shutdown(Context()).ok());  // before Start: no effect
  ASSERT_TRUE(agent->Start(Context()).ok());
  ASSERT_TRUE(agent->Start(Context()).ok());
  {
    MutexLock lock(nats_->mu_);
    EXPECT_EQ(nats_->subscribes_, 2);
    EXPECT_EQ(nats_->subjects_,
              (std::vector<std::string>{"ombrix.prod.agent.web-01.command", "ombrix.prod.agent.web-01.cancel"}));
  }
  EXPECT_TRUE(agent->Shutdown(Context()).ok());
  EXPECT_EQ(nats_->unsubscribed_.load(), 2);
  EXPECT_TRUE(agent->Shutdown(Context()).ok());
  EXPECT_EQ(agent->Start(Context()).message(), "agent: already shut down");
  EXPECT_EQ(Count("\"msg\":\"agent: stopped\""), 1);
}

TEST_F(AgentTest, FailedSubscribeLeavesTheAgentStartable) {
  auto agent = Make();
  {
    MutexLock lock(nats_->mu_);
    nats_->fail_subscribe_ = true;
  }
  EXPECT_EQ(agent->Start(Context()).message(),
            "agent: subscribe \"ombrix.prod.agent.web-01.command\": subscribe refused");
  {
    MutexLock lock(nats_->mu_);
    nats_->fail_subscribe_ = false;
  }
  EXPECT_TRUE(agent->Start(Context()).ok());
  EXPECT_TRUE(agent->Shutdown(Context()).ok());
}

TEST_F(AgentTest, ZeroIntervalsTakeDefaultsAndAreLogged) {
  auto agent = Make();
  ASSERT_TRUE(agent->Start(Context()).ok());
  EXPECT_EQ(Count(R"("msg":"agent: started","agent_id":"web-01","cluster":"prod",)"
                  R"("heartbeat_interval":30000000000,"metadata_interval":60000000000})"),
            1);
  EXPECT_EQ(agent->config().CommandTimeout, 300s);
  EXPECT_TRUE(agent->Shutdown(Context()).ok());
}

TEST_F(AgentTest, LoopsPublishEveryIntervalAndStopOnShutdown) {
  Config cfg;
  cfg.HeartbeatInterval = 20ms;
  cfg.MetadataInterval = 30ms;
  cfg.Labels = {{"zone", "a"}};
  auto agent = Make(cfg);
  ASSERT_TRUE(agent->Start(Context()).ok());
  ASSERT_TRUE(nats_->WaitFor("ombrix.prod.agent.heartbeat", 2));
  ASSERT_TRUE(nats_->WaitFor("ombrix.prod.agent.web-01.state", 2));
  ASSERT_TRUE(agent->Shutdown(Context()).ok());
  const auto hb = nats_->On("ombrix.prod.agent.heartbeat");
  EXPECT_EQ(hb[0].env.Priority, "normal");
  EXPECT_EQ(messages::UnmarshalHeartbeat(hb[0].env.Payload)->CPUPercent, 1.5);
  const auto md = nats_->On("ombrix.prod.agent.web-01.state");
  EXPECT_EQ(messages::UnmarshalMetadata(md[0].env.Payload)->Labels.at("zone"), "a");
  const size_t after = nats_->On("ombrix.prod.agent.heartbeat").size();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(nats_->On("ombrix.prod.agent.heartbeat").size(), after);
}

TEST_F(AgentTest, RegistrationOnlyWithAKeyAndExactlyOnce) {
  {
    auto agent = Make();
    ASSERT_TRUE(agent->Start(Context()).ok());
    EXPECT_TRUE(nats_->On("ombrix.prod.bootstrap.web-01.register").empty());
    agent->Shutdown(Context());
  }
  Config cfg;
  cfg.BootstrapPSK = "psk-1";
  cfg.Labels = {{"b", "2"}, {"a", "1"}};
  auto agent = Make(cfg);
  ASSERT_TRUE(agent->Start(Context()).ok());
  ASSERT_TRUE(agent->Start(Context()).ok());
  const auto reg = nats_->On("ombrix.prod.bootstrap.web-01.register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].env.Payload, R"({"agent_id":"web-01","proof":"psk-1","agent":{"labels":{"a":"1","b":"2"}}})");
  EXPECT_EQ(Count("agent: bootstrap register published"), 1);
  agent->Shutdown(Context());
}

TEST_F(AgentTest, FailedRegistrationWarnsOnceAndKeepsRunning) {
  {
    MutexLock lock(nats_->mu_);
    nats_->fail_prefix_ = "ombrix.prod.bootstrap.";
  }
  Config cfg;
  cfg.BootstrapPSK = "psk-1";
  cfg.HeartbeatInterval = 10ms;
  auto agent = Make(cfg);
  ASSERT_TRUE(agent->Start(Context()).ok());
  EXPECT_EQ(Count(R"("level":"WARN","msg":"agent: bootstrap register publish","agent_id":"web-01",)"
                  R"("err":"agent: bootstrap publish \"ombrix.prod.bootstrap.web-01.register\": broker down"})"),
            1);
  EXPECT_TRUE(nats_->WaitFor("ombrix.prod.agent.heartbeat", 2));
  agent->Shutdown(Context());
}

TEST_F(AgentTest, CommandRunsUnderTheEnvelopeIDAndIsAnsweredWithCorrelation) {
  security::SecurityPolicy policy;
  policy.HMACSecret = kKey;
  policy.DefaultPolicy = "allow";
  auto agent = Make({}, policy);
  ASSERT_TRUE(agent->Start(Context()).ok());
  messages::CommandRequest req;
  req.Command = "/bin/echo";
  req.Args = {"hi"};
  envelope::Envelope env = Command(req, kKey);
  // The payload claims another id; the envelope's is the one that is signed.
  auto claimed = *messages::UnmarshalCommandRequest(env.Payload);
  claimed.MessageID = "someone-else";
  env.Payload = *messages::Marshal(claimed);
  nats_->Deliver(env);
  const auto got = nats_->On("ombrix.prod.agent.web-01.response");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].env.CorrelationID, env.MessageID);
  EXPECT_NE(got[0].env.MessageID, env.MessageID);
  const auto resp = *messages::UnmarshalCommandResponse(got[0].env.Payload);
  EXPECT_EQ(resp.MessageID, env.MessageID);
  EXPECT_EQ(resp.ExitCode, 0);
  EXPECT_EQ(resp.Stdout, "hi\n");
  EXPECT_FALSE(resp.Rejected);
  agent->Shutdown(Context());
}

TEST_F(AgentTest, RejectedUndecodableAndLateCommands) {
  security::SecurityPolicy policy;
  policy.HMACSecret = kKey;
  auto agent = Make({}, policy);
  ASSERT_TRUE(agent->Start(Context()).ok());

  messages::CommandRequest req;
  req.Command = "/bin/true";
  nats_->Deliver(Command(req, "wrong-key"));
  const auto resp = OnlyResponse();
  EXPECT_TRUE(resp.Rejected);
  EXPECT_EQ(resp.ExitCode, -1);
  EXPECT_EQ(resp.RejectReason, "security: invalid HMAC signature");

  envelope::Envelope bad = envelope::New(R"("ls -l")", "ombrix.prod");
  nats_->Deliver(bad);
  EXPECT_EQ(Count("\"msg\":\"agent: command unmarshal\""), 1);
  EXPECT_EQ(nats_->On("ombrix.prod.agent.web-01.response").size(), 1u);

  agent->Shutdown(Context());
  nats_->Deliver(Command(req, kKey));
  EXPECT_EQ(Count("agent: command rejected; agent shut down"), 1);
  EXPECT_EQ(nats_->On("ombrix.prod.agent.web-01.response").size(), 1u);
}

TEST_F(AgentTest, ShutdownStopsARunningCommandAndStillAnswersIt) {
  auto agent = Make();
  ASSERT_TRUE(agent->Start(Context()).ok());
  messages::CommandRequest req;
  req.Command = "/bin/sleep";
  req.Args = {"30"};
  std::jthread delivery([&] { nats_->Deliver(Command(req)); });
  // Wait until the child is running: the audit record precedes the spawn.
  for (int i = 0; i < 500 && Count("security: command allowed") == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  auto [ctx, cancel] = WithTimeout(Context(), 10s);
  EXPECT_TRUE(agent->Shutdown(ctx).ok());
  const auto resp = OnlyResponse();
  EXPECT_TRUE(resp.TimedOut);
  EXPECT_EQ(resp.ExitCode, -1);
}

TEST_F(AgentTest, DrainTimeoutIsReportedAndLogged) {
  auto agent = Make();
  ASSERT_TRUE(agent->Start(Context()).ok());
  messages::CommandRequest req;
  req.Command = "/bin/sh";
  req.Args = {"-c", "trap '' TERM; sleep 3"};
  std::jthread delivery([&] { nats_->Deliver(Command(req)); });
  for (int i = 0; i < 500 && Count("security: command allowed") == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  auto [ctx, cancel] = WithTimeout(Context(), 100ms);
  const Error err = agent->Shutdown(ctx);
  EXPECT_EQ(err.message(), "agent: shutdown wait: context deadline exceeded");
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded()));
  EXPECT_EQ(Count(R"("msg":"agent: command drain timed out","agent_id":"web-01","err":"context deadline exceeded")"), 1);
  EXPECT_EQ(Count("\"msg\":\"agent: stopped\""), 1);
  delivery.join();  // the grace ends with SIGKILL and the command is answered
  EXPECT_TRUE(OnlyResponse().TimedOut);
}

TEST_F(AgentTest, TimeoutComesFromTheRequestOrTheAgent) {
  Config cfg;
  cfg.CommandTimeout = 200ms;
  auto agent = Make(cfg);
  ASSERT_TRUE(agent->Start(Context()).ok());
  messages::CommandRequest req;
  req.Command = "/bin/sleep";
  req.Args = {"5"};
  req.TimeoutSeconds = -5;  // the agent's limit
  nats_->Deliver(Command(req));
  const auto resp = OnlyResponse();
  EXPECT_TRUE(resp.TimedOut);
  EXPECT_LT(resp.DurationMs, 4000) << "the agent's 200ms, not the 5 s of the sleep";
  agent->Shutdown(Context());
}

TEST_F(AgentTest, OversizedResponseIsCutToFitNotLost) {
  nats_->max_payload_ = 4096;
  auto agent = Make();
  ASSERT_TRUE(agent->Start(Context()).ok());
  messages::CommandRequest req;
  req.Command = "/bin/sh";
  req.Args = {"-c", "head -c 10000 /dev/zero; head -c 3000 /dev/zero >&2; exit 7"};
  nats_->Deliver(Command(req));
  const auto got = nats_->On("ombrix.prod.agent.web-01.response");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_LE(envelope::Marshal(got[0].env)->size(), 4096u);
  const auto resp = *messages::UnmarshalCommandResponse(got[0].env.Payload);
  EXPECT_EQ(resp.ExitCode, 7);
  EXPECT_TRUE(resp.StdoutTruncated);
  EXPECT_TRUE(resp.StderrTruncated);
  EXPECT_GT(resp.Stdout.size(), 1000u);
  EXPECT_GT(resp.Stderr.size(), 1000u);
  EXPECT_EQ(Count("agent: response output cut to fit the broker's maximum payload"), 1);
  agent->Shutdown(Context());
}

// The worked example of docs/protocol.md, which control-plane implementers check against.
TEST(ProtocolDocTest, WorkedSignatureExample) {
  messages::CommandRequest req;
  req.MessageID = "m1";
  req.Principal = "ops";
  req.Command = "ls";
  req.Args = {"-l"};
  req.TimeoutSeconds = 5;
  std::string key;
  for (int i = 0; i < 32; ++i) key += static_cast<char>(i);
  EXPECT_EQ(CanonicalForm(req).size(), 100u);
  EXPECT_EQ(SignRequest(key, req), "c5d156a878db917b298868a8c2cfebd476975a93f32b2573c8dfcce5e8b09400");
}

}  // namespace
}  // namespace ombrix::agent
