#include "tools/ombrix-cmd/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "config/defaults.h"
#include "tests/support/nats_server.h"

#if defined(__SANITIZE_ADDRESS__)
// Stack frames live on after return, so a handler that touches the locals of
// a returned call is reported instead of reading whatever the stack holds.
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }
#endif

namespace ombrix::cmd {
namespace {

using namespace std::chrono_literals;

// A one-shot signal with a bounded wait.
class Latch {
 public:
  void Open() {
    MutexLock lock(mu_);
    open_ = true;
    cv_.NotifyAll();
  }
  bool Wait(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mu_);
    while (!open_ && std::chrono::steady_clock::now() < until) cv_.WaitUntil(lock, until);
    return open_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
};

// A connection of the control plane's or an agent's side.
std::unique_ptr<nats::Manager> Peer(const std::string& url, const std::string& cluster) {
  config::NATSConfig nc = config::defaultConfig().NATS;
  nc.Mode = "external";
  nc.URLs = {url};
  nc.ClusterName = cluster;
  nc.JetStream.Enabled = false;
  auto m = nats::Manager::New(*logging::New("error", "text"), nc);
  EXPECT_TRUE(m) << m.error().message();
  EXPECT_FALSE((*m)->Start(Context()));
  return std::move(*m);
}

envelope::Envelope Answer(const nats::Manager& m, const std::string& correlation_id, int64_t exit_code) {
  messages::CommandResponse resp;
  resp.MessageID = correlation_id;
  resp.ExitCode = exit_code;
  envelope::Envelope out = envelope::New("", m.Subjects().Prefix());
  out.CorrelationID = correlation_id;
  out.Payload = *messages::Marshal(resp);
  return out;
}

// Answers every command for agent_id at once, as an agent would, with exit
// code 7. A forger first sends an answer with exit code 99 on the response
// subject of forge_as (when set).
class Responder {
 public:
  Responder(const std::string& url, const std::string& cluster, const std::string& agent_id,
            const std::string& forge_as = "")
      : manager_(Peer(url, cluster)) {
    nats::Manager* m = manager_.get();
    sub_ = std::move(*manager_->Subscribe(
        m->Subjects().AgentCommand(agent_id),
        [m, agent_id, forge_as](const Context&, const std::string&, const envelope::Envelope& in) {
          if (!forge_as.empty()) {
            m->PublishEnvelope(Context(), m->Subjects().AgentResponse(forge_as), Answer(*m, in.MessageID, 99));
          }
          return m->PublishEnvelope(Context(), m->Subjects().AgentResponse(agent_id), Answer(*m, in.MessageID, 7));
        }));
  }
  ~Responder() {
    sub_->Unsubscribe();
    manager_->Shutdown(Context());
  }

 private:
  std::unique_ptr<nats::Manager> manager_;
  std::unique_ptr<nats::Subscription> sub_;
};

Result<std::unique_ptr<testing::NatsServer>> Broker() {
  testing::NatsServerOptions opts;
  opts.jetstream = false;
  return testing::NatsServer::Start(opts);
}

// The client's broker settings for a plain broker at url.
cmd::Broker Plain(const std::string& url, const std::string& cluster) {
  cmd::Broker b;
  b.server = url;
  b.cluster = cluster;
  return b;
}

// Holds every delivery until released, and lets an unsubscribe go ahead
// only once a delivery is being held: an answer that lands as the client
// gives up waiting, its handler still running when the client returns.
class HoldingTransport : public Transport {
 public:
  explicit HoldingTransport(std::unique_ptr<Transport> inner) : inner_(std::move(inner)) {}
  const nats::SubjectBuilder& Subjects() const override { return inner_->Subjects(); }
  Error Publish(const std::string& subject, const envelope::Envelope& env) override {
    return inner_->Publish(subject, env);
  }
  Result<std::unique_ptr<nats::Subscription>> Subscribe(const std::string& subject,
                                                        nats::MessageHandler handler) override {
    auto sub = inner_->Subscribe(subject, [this, handler](const Context& ctx, const std::string& s,
                                                          const envelope::Envelope& env) {
      held.Open();
      release.Wait(60s);
      Error err = handler(ctx, s, env);
      finished.Open();
      return err;
    });
    if (!sub) return sub;
    return std::unique_ptr<nats::Subscription>(std::make_unique<HeldSubscription>(this, std::move(*sub)));
  }

  Latch held, release, finished;

 private:
  class HeldSubscription : public nats::Subscription {
   public:
    HeldSubscription(HoldingTransport* t, std::unique_ptr<nats::Subscription> inner)
        : t_(t), inner_(std::move(inner)) {}
    Error Unsubscribe() override {
      t_->held.Wait(60s);
      return inner_->Unsubscribe();
    }

   private:
    HoldingTransport* t_;
    std::unique_ptr<nats::Subscription> inner_;
  };

  std::unique_ptr<Transport> inner_;
};

TEST(ClientTest, AnAnswerLandingAsRunReturnsIsHarmless) {
  auto server = Broker();
  ASSERT_TRUE(server) << server.error().message();
  Responder agent((*server)->url(), "late", "late-agent");

  auto inner = Connect(Plain((*server)->url(), "late"), *logging::New("error", "text"));
  ASSERT_TRUE(inner) << inner.error().message();
  HoldingTransport transport(std::move(*inner));

  Command cmd;
  cmd.command = "true";
  std::vector<Outcome> seen;
  // The answer is held back, so the wait always ends first.
  const auto outcomes = RunOn(transport, cmd, {"late-agent"}, 100ms, [&](const Outcome& o) { seen.push_back(o); });
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].response);
  EXPECT_TRUE(Is(outcomes[0].error, ErrNoAnswer())) << outcomes[0].error.message();
  EXPECT_EQ(seen.size(), 1u);
  // RunOn has returned; its handler now sees the answer.
  transport.release.Open();
  EXPECT_TRUE(transport.finished.Wait(60s)) << "the held handler did not finish";
}

TEST(ClientTest, AnAnswerCountsOnlyOnItsAgentsSubject) {
  auto server = Broker();
  ASSERT_TRUE(server) << server.error().message();
  Responder forger((*server)->url(), "fan", "a", "b");  // answers for a on b's subject first
  Responder b((*server)->url(), "fan", "b");
  auto t = Connect(Plain((*server)->url(), "fan"), *logging::New("error", "text"));
  ASSERT_TRUE(t) << t.error().message();

  Command cmd;
  cmd.command = "true";
  std::vector<std::string> order;
  const auto outcomes = RunOn(**t, cmd, {"a", "b"}, 60s, [&](const Outcome& o) { order.push_back(o.agent_id); });
  ASSERT_EQ(outcomes.size(), 2u);
  for (const Outcome& o : outcomes) {
    ASSERT_TRUE(o.response) << o.agent_id << ": " << o.error.message();
    EXPECT_EQ(o.response->ExitCode, 7) << o.agent_id;
  }
  EXPECT_EQ(outcomes[0].agent_id, "a");
  EXPECT_EQ(outcomes[1].agent_id, "b");
  EXPECT_EQ(order.size(), 2u);
  EXPECT_EQ(CombinedStatus(outcomes), 7);
}

TEST(ClientTest, DiscoveryKeepsTheValidIDsOfHeartbeats) {
  auto server = Broker();
  ASSERT_TRUE(server) << server.error().message();
  auto peer = Peer((*server)->url(), "hb");
  std::atomic<bool> stop{false};
  std::thread beats([&] {
    while (!stop) {
      for (const char* id : {"h-b", "h-a", "bad.id", "*", ""}) {
        messages::HeartbeatMetrics hb;
        hb.AgentID = id;
        envelope::Envelope env = envelope::New("", peer->Subjects().Prefix());
        env.Payload = *messages::Marshal(hb);
        peer->PublishEnvelope(Context(), peer->Subjects().AgentHeartbeat(), env);
      }
      envelope::Envelope junk = envelope::New("", peer->Subjects().Prefix());
      junk.Payload = "[1]";
      peer->PublishEnvelope(Context(), peer->Subjects().AgentHeartbeat(), junk);
      Context().WaitFor(20ms);
    }
  });
  auto t = Connect(Plain((*server)->url(), "hb"), *logging::New("error", "text"));
  ASSERT_TRUE(t) << t.error().message();
  auto found = DiscoverAgents(**t, 2s);
  stop = true;
  beats.join();
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->agents, (std::vector<std::string>{"h-a", "h-b"}));
  EXPECT_GE(found->forged_looking, 4u) << "three bad ids and the junk, every 20 ms";
  EXPECT_EQ(found->ignored, 0u);
}

TEST(ClientTest, DiscoveryOpensHalfItsPlacesAtOnceAndTheRestOverTheWindow) {
  using std::chrono::seconds;
  EXPECT_EQ(DiscoveryShare(seconds(0), seconds(10)), kMaxDiscoveredAgents / 2);
  EXPECT_EQ(DiscoveryShare(seconds(5), seconds(10)), kMaxDiscoveredAgents * 3 / 4);
  EXPECT_EQ(DiscoveryShare(seconds(10), seconds(10)), kMaxDiscoveredAgents);
  EXPECT_EQ(DiscoveryShare(seconds(11), seconds(10)), kMaxDiscoveredAgents);
  EXPECT_EQ(DiscoveryShare(seconds(-1), seconds(10)), kMaxDiscoveredAgents / 2);
  EXPECT_EQ(DiscoveryShare(seconds(1), seconds(0)), kMaxDiscoveredAgents);
}

// Lets a test know when the client's subscription is in place.
class SignallingTransport : public Transport {
 public:
  explicit SignallingTransport(std::unique_ptr<Transport> inner) : inner_(std::move(inner)) {}
  const nats::SubjectBuilder& Subjects() const override { return inner_->Subjects(); }
  Error Publish(const std::string& subject, const envelope::Envelope& env) override {
    return inner_->Publish(subject, env);
  }
  Result<std::unique_ptr<nats::Subscription>> Subscribe(const std::string& subject,
                                                        nats::MessageHandler handler) override {
    auto sub = inner_->Subscribe(subject, std::move(handler));
    subscribed.Open();
    return sub;
  }
  Latch subscribed;

 private:
  std::unique_ptr<Transport> inner_;
};

// Every subject published in a cluster, as a control plane with the
// widest interest would see it.
class Spy {
 public:
  Spy(const std::string& url, const std::string& cluster) : manager_(Peer(url, cluster)) {
    auto record = [this](const Context&, const std::string& subject, const envelope::Envelope&) {
      MutexLock lock(mu_);
      subjects_.push_back(subject);
      return Error();
    };
    sub_ = std::move(*manager_->Subscribe(manager_->Subjects().Prefix() + ".>", record));
  }
  ~Spy() {
    sub_.reset();
    manager_->Shutdown(Context());
  }
  std::vector<std::string> subjects() {
    MutexLock lock(mu_);
    return subjects_;
  }

 private:
  Mutex mu_;
  std::vector<std::string> subjects_ GUARDED_BY(mu_);
  std::unique_ptr<nats::Manager> manager_;
  std::unique_ptr<nats::Subscription> sub_;
};

void Heartbeat(nats::Manager& m, const std::string& id) {
  messages::HeartbeatMetrics hb;
  hb.AgentID = id;
  envelope::Envelope env = envelope::New("", m.Subjects().Prefix());
  env.Payload = *messages::Marshal(hb);
  m.PublishEnvelope(Context(), m.Subjects().AgentHeartbeat(), env);
}

TEST(ClientTest, ForgedHeartbeatsNeitherCrowdOutRealAgentsNorGetBadIdsPublishedTo) {
  auto server = Broker();
  ASSERT_TRUE(server) << server.error().message();
  const std::string url = (*server)->url();
  Spy spy(url, "forge");
  Responder real1(url, "forge", "real-1");
  Responder real2(url, "forge", "real-2");
  auto inner = Connect(Plain(url, "forge"), *logging::New("error", "text"));
  ASSERT_TRUE(inner) << inner.error().message();
  SignallingTransport t(std::move(*inner));

  constexpr int kForged = 10000;
  std::atomic<bool> stop{false};
  std::thread beats([&] {
    auto peer = Peer(url, "forge");
    if (!t.subscribed.Wait(60s)) return;
    for (const char* bad : {"*", ">", "a.b", "caf\xc3\xa9", "tab\tid", "", "sp ace"}) Heartbeat(*peer, bad);
    for (int i = 0; i < kForged; ++i) Heartbeat(*peer, "forged-" + std::to_string(i));
    while (!stop) {
      Heartbeat(*peer, "real-1");
      Heartbeat(*peer, "real-2");
      Context().WaitFor(50ms);
    }
  });
  auto found = DiscoverAgents(t, 3s);
  stop = true;
  beats.join();
  ASSERT_TRUE(found) << found.error().message();
  const std::set<std::string> kept(found->agents.begin(), found->agents.end());
  EXPECT_TRUE(kept.contains("real-1") && kept.contains("real-2")) << kept.size() << " kept";
  EXPECT_LT(kept.size(), static_cast<size_t>(kForged) + 2) << "the burst took every place";
  EXPECT_GT(found->ignored, 0u);
  EXPECT_EQ(found->forged_looking, 7u);

  Command cmd;
  cmd.command = "true";
  const auto outcomes = RunOn(t, cmd, found->agents, 1s, [](const Outcome&) {});
  for (const Outcome& o : outcomes) {
    if (o.agent_id.starts_with("real-")) {
      ASSERT_TRUE(o.response) << o.agent_id << ": " << o.error.message();
      EXPECT_EQ(o.response->ExitCode, 7);
    }
  }
  // Every command went to a kept id, on a subject of exactly its tokens.
  size_t commands = 0;
  for (const std::string& subject : spy.subjects()) {
    if (!subject.ends_with(".command")) continue;
    ++commands;
    const std::string id = subject.substr(std::string("ombrix.forge.agent.").size(),
                                          subject.size() - std::string("ombrix.forge.agent..command").size());
    EXPECT_TRUE(subject.starts_with("ombrix.forge.agent.") && ValidAgentID(id) && kept.contains(id)) << subject;
  }
  EXPECT_EQ(commands, kept.size());
}

TEST(ClientTest, OutcomeJSON) {
  Outcome answered{"a", messages::CommandResponse{}, Error()};
  answered.response->AgentID = "a";
  answered.response->ExitCode = 3;
  EXPECT_EQ(OutcomeJSON(answered),
            "{\"agent_id\":\"a\",\"exit_status\":3,\"response\":{\"message_id\":\"\",\"agent_id\":\"a\","
            "\"exit_code\":3,\"duration_ms\":0,\"timed_out\":false,\"stdout_truncated\":false,"
            "\"stderr_truncated\":false,\"rejected\":false}}");
  const Outcome silent{"b\"", std::nullopt, Error::Wrapped("no answer within 1s; the command may still run", ErrNoAnswer())};
  EXPECT_EQ(OutcomeJSON(silent),
            "{\"agent_id\":\"b\\\"\",\"exit_status\":69,\"error\":\"no answer within 1s; the command may still run\"}");
}

}  // namespace
}  // namespace ombrix::cmd
