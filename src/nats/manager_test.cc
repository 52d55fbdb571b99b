#include "nats/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "nats/client.h"
#include "nats/testing_test.h"

namespace ombrix::nats {
namespace {

using testing::CapturingLogger;

envelope::Envelope Env(std::string payload = R"({"n":1})") { return envelope::New(std::move(payload), "ombrix.prod"); }

// ---- without a broker ----

TEST(ManagerTest, NewValidatesConfig) {
  config::NATSConfig cfg = TestConfig({"nats://127.0.0.1:1"});
  cfg.ClusterName = "";
  auto m = Manager::New(nullptr, cfg);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "nats: invalid config: clustername: must not be empty");
  cfg.ClusterName = "a.b";
  EXPECT_EQ(Manager::New(nullptr, cfg).error().message(),
            "nats: cluster name: token \"a.b\" contains forbidden character");
}

TEST(ManagerTest, OnlyExternalModeConnects) {
  config::NATSConfig cfg = TestConfig({});
  cfg.Mode = "embedded";
  auto m = Manager::New(nullptr, cfg);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ((*m)->Start(Context()).message(), "nats: unknown mode \"embedded\"");
  EXPECT_EQ(ConnectionManager::New(nullptr, cfg).error().message(),
            "nats: ConnectionManager requires mode=external, got \"embedded\"");
}

TEST(ManagerTest, ChecksBeforeAndAfterLifecycle) {
  auto m = Manager::New(nullptr, TestConfig({"nats://127.0.0.1:1"}));
  ASSERT_TRUE(m.has_value());
  Manager& mgr = **m;
  const Context ctx;
  EXPECT_EQ(mgr.Subjects().Prefix(), "ombrix.prod");
  EXPECT_EQ(mgr.PublishEnvelope(ctx, "ombrix.prod.agent.a.response", Env()).message(), "nats: not started");
  EXPECT_EQ(mgr.PublishEnvelope(ctx, "other.x", Env()).message(),
            "nats: subject \"other.x\" must start with \"ombrix.prod.\"");
  envelope::Envelope foreign = envelope::New("{}", "ombrix.dev");
  EXPECT_EQ(mgr.PublishEnvelope(ctx, "ombrix.prod.x", foreign).message(),
            "nats: envelope cluster_prefix \"ombrix.dev\" does not match manager prefix \"ombrix.prod\"");
  foreign.ClusterPrefix = "";
  EXPECT_EQ(mgr.PublishEnvelope(ctx, "ombrix.prod.x", foreign).message(),
            "nats: envelope cluster_prefix \"\" does not match manager prefix \"ombrix.prod\"");
  EXPECT_EQ(mgr.Subscribe("", [](auto&&...) { return Error(); }).error().message(),
            "nats: Subscribe: subject must not be empty");
  EXPECT_EQ(mgr.Subscribe("x", nullptr).error().message(), "nats: Subscribe: handler must not be nil");
  EXPECT_EQ(mgr.Subscribe("x", [](auto&&...) { return Error(); }).error().message(), "nats: not started");
  EXPECT_EQ(mgr.Health(ctx).message(), "nats: not started");
  EXPECT_EQ(mgr.MaxPayload(), 0);

  EXPECT_FALSE(mgr.Shutdown(ctx));  // never started: only marks it stopped
  EXPECT_EQ(mgr.Start(ctx).message(), "nats: manager already shut down");
  EXPECT_EQ(mgr.PublishEnvelope(ctx, "ombrix.prod.x", Env()).message(), "nats: shut down");
  EXPECT_EQ(mgr.Subscribe("x", [](auto&&...) { return Error(); }).error().message(), "nats: shut down");
  EXPECT_EQ(mgr.Health(ctx).message(), "nats: shut down");
  EXPECT_FALSE(mgr.Shutdown(ctx));
}

TEST(ManagerTest, ConnectFailureMarksEndpointsFailedAndStartCanBeRetried) {
  const int port = testing::FreePort();
  const std::string url = "nats://127.0.0.1:" + std::to_string(port);
  auto [log, sink] = CapturingLogger();
  config::NATSConfig cfg = TestConfig({url});
  cfg.JetStream.Enabled = false;
  auto m = Manager::New(log, cfg);
  ASSERT_TRUE(m.has_value());
  Error err = (*m)->Start(Context());
  EXPECT_EQ(err.message(), "nats: connect [" + url + "]: direct connect \"" + url +
                               "\": No server available for connection");

  // The connection manager itself keeps the statuses of the failed attempt.
  auto cm = ConnectionManager::New(log, cfg);
  ASSERT_TRUE(cm.has_value());
  EXPECT_EQ((*cm)->Health(Context()).message(), "nats: connection manager not started");
  EXPECT_EQ((*cm)->publishBytes(Context(), "s", "x").message(), "nats: connection manager not started");
  ASSERT_TRUE((*cm)->Start(Context()));
  std::vector<natsstatus::EndpointSnapshot> snap = (*cm)->Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].Status, "failed");
  EXPECT_EQ(snap[0].FailureCount, 1);
  EXPECT_EQ(snap[0].LastError, "direct connect \"" + url + "\": No server available for connection");
  EXPECT_EQ(snap[0].Circuit, "closed");
  EXPECT_TRUE(snap[0].LastDisconnect.has_value());

  // A broker that comes up later: the same manager may start now.
  auto server = StartServer(ServerOptions(false, "", port));
  ASSERT_TRUE(server);
  ASSERT_FALSE((*m)->Start(Context()));
  EXPECT_FALSE((*m)->Health(Context()));
  EXPECT_FALSE((*cm)->Shutdown(Context()));
  EXPECT_EQ((*cm)->Start(Context()).message(), "nats: connection manager already shut down");
  EXPECT_EQ((*cm)->publishBytes(Context(), "s", "x").message(), "nats: connection manager shut down");
  EXPECT_EQ((*cm)->Health(Context()).message(), "nats: connection manager shut down");
}

// ---- against a broker ----

class ManagerBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = StartServer();
    ASSERT_TRUE(server_);
    std::tie(log_, sink_) = CapturingLogger();
  }

  std::unique_ptr<Manager> Started(config::NATSConfig cfg) {
    auto m = Manager::New(log_, cfg);
    if (!m) {
      ADD_FAILURE() << m.error().message();
      return nullptr;
    }
    if (Error err = (*m)->Start(Context())) {
      ADD_FAILURE() << err.message();
      return nullptr;
    }
    return std::move(*m);
  }

  std::unique_ptr<testing::NatsServer> server_;
  logging::LoggerPtr log_;
  std::shared_ptr<testing::LogCapture> sink_;
};

TEST_F(ManagerBrokerTest, PublishAndSubscribeEndToEnd) {
  auto m = Started(TestConfig({server_->url()}));
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->Start(Context())) << "a second Start does nothing";
  EXPECT_EQ(sink_->Count("nats connection manager started"), 1);
  EXPECT_FALSE(m->Health(Context()));
  EXPECT_EQ(m->MaxPayload(), 1048576);

  Inbox inbox;
  const std::string subject = m->Subjects().AgentCommand("web-01");
  auto sub = m->Subscribe(subject, inbox.Handler());
  ASSERT_TRUE(sub.has_value()) << sub.error().message();
  envelope::Envelope env = envelope::New(R"({"cmd":["ls","-l"]})", "ombrix.prod",
                                         {envelope::WithPriority("high"), envelope::WithCorrelationID("c-1")});
  env.TTLMillis = 500;
  ASSERT_FALSE(m->PublishEnvelope(Context(), subject, env));
  ASSERT_TRUE(inbox.Wait(1));
  EXPECT_EQ(inbox.envs()[0], env);
  EXPECT_EQ(inbox.subjects()[0], subject);

  // A wildcard subscription sees the same subject space.
  Inbox all;
  auto wild = m->Subscribe("ombrix.prod.agent.*.command", all.Handler());
  ASSERT_TRUE(wild.has_value());
  ASSERT_FALSE(m->PublishEnvelope(Context(), subject, Env()));
  ASSERT_TRUE(all.Wait(1));
  ASSERT_TRUE(inbox.Wait(2));

  // After Unsubscribe nothing more arrives (a later message on the other
  // subscription proves the broker delivered past it).
  ASSERT_FALSE((*sub)->Unsubscribe());
  ASSERT_FALSE(m->PublishEnvelope(Context(), subject, Env()));
  ASSERT_TRUE(all.Wait(2));
  EXPECT_EQ(inbox.envs().size(), 2u);

  std::vector<natsstatus::EndpointSnapshot> snap = m->Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].Status, "connected");
  EXPECT_GE(snap[0].SuccessCount, 4) << "the connect and three publishes";
  EXPECT_FALSE(m->Shutdown(Context()));
  EXPECT_EQ(m->PublishEnvelope(Context(), subject, Env()).message(), "nats: shut down");
}

TEST_F(ManagerBrokerTest, DuplicatesAreRefusedAndFailuresRecordNothing) {
  auto m = Started(TestConfig({server_->url()}));
  ASSERT_TRUE(m);
  const std::string subject = m->Subjects().AgentResponse("a");
  envelope::Envelope env = Env();
  ASSERT_FALSE(m->PublishEnvelope(Context(), subject, env));
  Error dup = m->PublishEnvelope(Context(), subject, env);
  EXPECT_TRUE(Is(dup, envelope::ErrDuplicateMessage()));
  EXPECT_EQ(dup.message(), "envelope: duplicate message");
  EXPECT_FALSE(m->PublishEnvelope(Context(), m->Subjects().AgentState("a"), env)) << "another subject";

  // Too large for the broker: the publish fails and is not recorded.
  envelope::Envelope big = Env("\"" + std::string(2 << 20, 'x') + "\"");
  Error err = m->PublishEnvelope(Context(), subject, big);
  EXPECT_EQ(err.message().rfind("nats: publish \"" + subject + "\": ", 0), 0u) << err.message();
  EXPECT_FALSE(Is(err, envelope::ErrDuplicateMessage()));
  big.Payload = "{}";
  EXPECT_FALSE(m->PublishEnvelope(Context(), subject, big));

  // An invalid envelope is neither published nor recorded.
  envelope::Envelope bad = Env();
  bad.TTLMillis = -1;
  EXPECT_EQ(m->PublishEnvelope(Context(), subject, bad).message(), "envelope: ttl_ms must not be negative, got -1");
  bad.TTLMillis = 0;
  EXPECT_FALSE(m->PublishEnvelope(Context(), subject, bad));

  // With de-duplication disabled every publish goes out.
  config::NATSConfig cfg = TestConfig({server_->url()});
  cfg.Dedup.Enabled = false;
  auto plain = Started(cfg);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->PublishEnvelope(Context(), subject, env));
  EXPECT_FALSE(plain->PublishEnvelope(Context(), subject, env));
}

// Publishes raw bytes on a connection of the test's own.
void PublishRaw(const std::string& url, const std::string& subject, const std::vector<std::string>& bodies) {
  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, url.c_str()), NATS_OK);
  Connection conn(nc);
  for (const std::string& b : bodies) {
    ASSERT_EQ(natsConnection_Publish(nc, subject.c_str(), b.data(), static_cast<int>(b.size())), NATS_OK);
  }
  ASSERT_EQ(natsConnection_FlushTimeout(nc, 10000), NATS_OK);
}

TEST_F(ManagerBrokerTest, UndecodableBodiesAreDroppedWithAWarning) {
  auto m = Started(TestConfig({server_->url()}));
  ASSERT_TRUE(m);
  Inbox inbox;
  const std::string subject = m->Subjects().AgentCommand("a");
  auto sub = m->Subscribe(subject, inbox.Handler());
  ASSERT_TRUE(sub.has_value());
  auto good = envelope::Marshal(Env());
  ASSERT_TRUE(good.has_value());
  PublishRaw(server_->url(), subject, {"not json", R"({"priority":"normal","cluster_prefix":"ombrix.prod"})", *good});
  ASSERT_TRUE(inbox.Wait(1));  // delivered in order: the bad ones came first
  EXPECT_EQ(inbox.envs().size(), 1u);
  EXPECT_EQ(sink_->Count("nats: subscriber decode failed"), 2);
  EXPECT_EQ(sink_->Count("envelope: message_id must not be empty"), 1);
}

TEST_F(ManagerBrokerTest, HandlerErrorsAreLoggedAndDeliveryIsSequential) {
  auto m = Started(TestConfig({server_->url()}));
  ASSERT_TRUE(m);
  std::atomic<int> running{0}, maxRunning{0}, calls{0};
  std::vector<std::string> order;
  Mutex mu;
  const std::thread::id subscriber = std::this_thread::get_id();
  std::atomic<bool> sameThread{false};
  auto sub = m->Subscribe(m->Subjects().AgentCommand("a"), [&](const Context& ctx, const std::string&,
                                                                 const envelope::Envelope& env) {
    const int now = ++running;
    maxRunning = std::max(maxRunning.load(), now);
    if (std::this_thread::get_id() == subscriber) sameThread = true;
    EXPECT_FALSE(ctx.Deadline().has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // widen any overlap
    {
      MutexLock lock(mu);
      order.push_back(env.Payload);
    }
    --running;
    ++calls;
    return Error::New("handler says no");
  });
  ASSERT_TRUE(sub.has_value());
  for (int i = 0; i < 30; ++i) {
    ASSERT_FALSE(m->PublishEnvelope(Context(), m->Subjects().AgentCommand("a"), Env(std::to_string(i))));
  }
  ASSERT_TRUE(sink_->WaitFor("nats: subscriber handler failed", 30));
  EXPECT_EQ(maxRunning.load(), 1);
  EXPECT_FALSE(sameThread.load());
  MutexLock lock(mu);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(order[i], std::to_string(i));
}

TEST_F(ManagerBrokerTest, StreamsAreCreatedThenUpdated) {
  config::NATSConfig cfg = TestConfig({server_->url()});
  cfg.JetStream.StreamMaxAge = std::chrono::hours(1);
  cfg.JetStream.StreamMaxBytes = 1 << 20;
  cfg.JetStream.StreamMaxMsgs = 1000;
  auto m = Started(cfg);
  ASSERT_TRUE(m);
  EXPECT_EQ(sink_->Count("\"msg\":\"nats jetstream ensured\",\"stream\":\"OMBRIX_COMMANDS_prod\","
                         "\"subjects\":[\"ombrix.prod.agent.*.command\"]"),
            1);
  EXPECT_EQ(sink_->Count("\"stream\":\"OMBRIX_EVENTS_prod\",\"subjects\":[\"ombrix.prod.events.>\"]"), 1);

  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, server_->url().c_str()), NATS_OK);
  Connection conn(nc);
  jsCtx* rawjs = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&rawjs, nc, nullptr), NATS_OK);
  JetStreamPtr js(rawjs);
  auto info = [&](const char* name) {
    jsStreamInfo* si = nullptr;
    jsErrCode code{};
    EXPECT_EQ(js_GetStreamInfo(&si, js.get(), name, nullptr, &code), NATS_OK) << name;
    return StreamInfoPtr(si);
  };
  for (const auto& [name, subject, description] :
       {std::tuple<const char*, const char*, const char*>{"OMBRIX_COMMANDS_prod", "ombrix.prod.agent.*.command",
                                                          "Ombrix commands stream (Epic 05 task 8)"},
        {"OMBRIX_EVENTS_prod", "ombrix.prod.events.>",
         "Ombrix events stream (Epic 11 task 3) \xE2\x80\x94 ombrix.<cluster>.events.>"}}) {
    StreamInfoPtr si = info(name);
    ASSERT_TRUE(si);
    const jsStreamConfig* c = si->Config;
    EXPECT_STREQ(c->Name, name);
    EXPECT_STREQ(c->Description, description);
    ASSERT_EQ(c->SubjectsLen, 1);
    EXPECT_STREQ(c->Subjects[0], subject);
    EXPECT_EQ(c->Retention, js_LimitsPolicy);
    EXPECT_EQ(c->Discard, js_DiscardNew);
    EXPECT_EQ(c->Storage, js_FileStorage);
    EXPECT_EQ(c->MaxAge, int64_t{3600} * 1000000000);
    EXPECT_EQ(c->MaxBytes, 1 << 20);
    EXPECT_EQ(c->MaxMsgs, 1000);
    EXPECT_EQ(c->Replicas, 1);
  }

  // A second start updates both streams to the new limits.
  cfg.JetStream.StreamMaxMsgs = 5000;
  auto again = Started(cfg);
  ASSERT_TRUE(again);
  EXPECT_EQ(info("OMBRIX_COMMANDS_prod")->Config->MaxMsgs, 5000);
  EXPECT_EQ(info("OMBRIX_EVENTS_prod")->Config->MaxMsgs, 5000);
}

TEST(ManagerStreamsTest, BrokerWithoutJetStreamFailsStart) {
  auto server = StartServer(ServerOptions(false));
  ASSERT_TRUE(server);
  auto [log, sink] = CapturingLogger();
  auto m = Manager::New(log, TestConfig({server->url()}));
  ASSERT_TRUE(m.has_value());
  Error err = (*m)->Start(Context());
  EXPECT_EQ(err.message(),
            "nats: ensureStreams: stream \"OMBRIX_COMMANDS_prod\": info: No responders available for request "
            "(jetstream error 10076)");
  EXPECT_EQ(sink->Count("nats jetstream ensured"), 0);
  EXPECT_EQ((*m)->Health(Context()).message(), "nats: not started");
  EXPECT_EQ((*m)->Snapshot().size(), 1u) << "the connection stays up";
  // Retrying reuses the connection instead of opening a second one.
  EXPECT_TRUE((*m)->Start(Context()));
  EXPECT_EQ(sink->Count("nats connection manager started"), 1);
  EXPECT_FALSE((*m)->Shutdown(Context()));
  EXPECT_TRUE((*m)->Snapshot().empty());
}

TEST(ManagerAuthTest, TokenAuthentication) {
  auto server = StartServer(ServerOptions(false, "s3cret-token"));
  ASSERT_TRUE(server);
  auto [log, sink] = CapturingLogger();
  config::NATSConfig cfg = TestConfig({server->url()});
  cfg.JetStream.Enabled = false;

  auto without = Manager::New(log, cfg);
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ((*without)->Start(Context()).message(),
            "nats: connect [" + server->url() + "]: direct connect \"" + server->url() + "\": Authorization Violation");

  cfg.Token = "s3cret-token";
  auto with = Manager::New(log, cfg);
  ASSERT_TRUE(with.has_value());
  ASSERT_FALSE((*with)->Start(Context()));
  EXPECT_FALSE((*with)->PublishEnvelope(Context(), "ombrix.prod.x", Env()));

  // A token inside the URL works too and never reaches the log.
  cfg.Token = "";
  const std::string withToken = "nats://s3cret-token@127.0.0.1:" + std::to_string(server->port());
  cfg.URLs = {withToken};
  auto inURL = Manager::New(log, cfg);
  ASSERT_TRUE(inURL.has_value());
  ASSERT_FALSE((*inURL)->Start(Context()));
  EXPECT_EQ((*inURL)->Snapshot()[0].Status, "connected");
  EXPECT_EQ((*inURL)->Snapshot()[0].URL, "nats://***@127.0.0.1:" + std::to_string(server->port()));
  EXPECT_EQ(sink->Count("\"active\":\"nats://***@127.0.0.1:" + std::to_string(server->port()) + "\""), 1)
      << sink->Contents();
  EXPECT_EQ(sink->Contents().find("s3cret"), std::string::npos) << sink->Contents();
}

TEST(ManagerTLSTest, TLSSchemeRequiresTLS) {
  // A plain broker: a client that insists on TLS must refuse it.
  auto server = StartServer(ServerOptions(false));
  ASSERT_TRUE(server);
  // The TLS endpoint goes first, so TLS applies to the whole list.
  config::NATSConfig cfg = TestConfig({});
  cfg.Endpoints = {{"tls://127.0.0.1:" + std::to_string(server->port()), 10, 1, {}}, {server->url(), 0, 1, {}}};
  cfg.JetStream.Enabled = false;
  auto m = Manager::New(nullptr, cfg);
  ASSERT_TRUE(m.has_value());
  Error err = (*m)->Start(Context());
  EXPECT_EQ(err.message().rfind("nats: connect [tls://127.0.0.1:", 0), 0u) << err.message();
  EXPECT_NE(err.message().find("]: tls connect \"tls://127.0.0.1:"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace ombrix::nats
