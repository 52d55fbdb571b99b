// The outbox against a real broker that goes away and comes back: what was
// published meanwhile arrives once, in order, within the bound; what could
// not be sent by shutdown is named in the log.
#include <gtest/gtest.h>

#include <thread>

#include "nats/client.h"
#include "nats/testing_test.h"

namespace ombrix::nats {
namespace {

using testing::CapturingLogger;

// A stream that keeps everything the agent publishes, so nothing depends
// on a subscriber being back before the publisher.
class Capture {
 public:
  explicit Capture(const std::string& url) {
    natsConnection* nc = nullptr;
    EXPECT_EQ(natsConnection_ConnectTo(&nc, url.c_str()), NATS_OK);
    conn_ = std::make_unique<Connection>(nc);
    jsCtx* js = nullptr;
    EXPECT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
    js_.reset(js);
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = "CAPTURE";
    const char* subjects[] = {"ombrix.prod.agent.>"};
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_FileStorage;
    jsStreamInfo* si = nullptr;
    EXPECT_EQ(js_AddStream(&si, js, &cfg, nullptr, nullptr), NATS_OK);
    jsStreamInfo_Destroy(si);
  }

  // The correlation ids (else message ids) of the stored records, in
  // order, once at least n are stored; fewer after the time ran out.
  std::vector<std::string> Ids(uint64_t n, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    uint64_t stored = 0;
    while (std::chrono::steady_clock::now() < until) {
      jsStreamInfo* si = nullptr;
      if (js_GetStreamInfo(&si, js_.get(), "CAPTURE", nullptr, nullptr) == NATS_OK) {
        stored = si->State.Msgs;
        jsStreamInfo_Destroy(si);
        if (stored >= n) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<std::string> ids;
    for (uint64_t seq = 1; seq <= stored; ++seq) {
      natsMsg* msg = nullptr;
      if (js_GetMsg(&msg, js_.get(), "CAPTURE", seq, nullptr, nullptr) != NATS_OK) continue;
      auto env = envelope::Unmarshal(std::string_view(natsMsg_GetData(msg), natsMsg_GetDataLength(msg)));
      natsMsg_Destroy(msg);
      if (env) ids.push_back(env->CorrelationID.empty() ? env->Payload : env->CorrelationID);
    }
    return ids;
  }

 private:
  std::unique_ptr<Connection> conn_;
  JetStreamPtr js_;
};

envelope::Envelope Response(const std::string& id) {
  return envelope::New("{}", "ombrix.prod", {envelope::WithCorrelationID(id)});
}
// A heartbeat whose body names it, since heartbeats answer nothing.
envelope::Envelope Heartbeat(const std::string& name) { return envelope::New(name, "ombrix.prod"); }
// The name a heartbeat's body holds.
std::string Named(const std::string& name) { return "\"" + name + "\""; }

struct Rig {
  std::unique_ptr<testing::NatsServer> server;
  logging::LoggerPtr log;
  std::shared_ptr<testing::LogCapture> sink;
  std::unique_ptr<Manager> manager;
};

Rig StartRig(int64_t max_messages) {
  Rig r;
  r.server = StartServer(ServerOptions(true));
  if (!r.server) return r;
  std::tie(r.log, r.sink) = CapturingLogger();
  config::NATSConfig cfg = TestConfig({r.server->url()});
  cfg.JetStream.Enabled = false;
  cfg.Dedup.Enabled = false;
  cfg.Outbox.MaxMessages = max_messages;
  auto m = Manager::New(r.log, cfg);
  EXPECT_TRUE(m.has_value());
  if (!m) return r;
  r.manager = std::move(*m);
  EXPECT_FALSE(r.manager->Start(Context()));
  return r;
}

TEST(OutboxTest, WhatWasPublishedWhileTheBrokerWasDownArrivesOnceInOrderAfterItsRestart) {
  Rig r = StartRig(100);
  ASSERT_TRUE(r.manager);
  Manager& m = *r.manager;
  const std::string resp = m.Subjects().AgentResponse("a");
  const std::string hb = m.Subjects().AgentHeartbeat();
  {
    Capture cap(r.server->url());
    ASSERT_FALSE(m.PublishEnvelope(Context(), resp, Response("r1")));
    ASSERT_EQ(cap.Ids(1), std::vector<std::string>{"r1"});
  }

  ASSERT_FALSE(r.server->Stop());
  ASSERT_TRUE(r.sink->WaitFor("nats endpoint disconnected"));
  // While it is down: responses all kept, heartbeats only the newest.
  for (const char* p : {"r2", "hb1", "r3", "hb2", "r4", "hb3"}) {
    const bool is_hb = std::string_view(p).starts_with("hb");
    EXPECT_FALSE(m.PublishEnvelope(Context(), is_hb ? hb : resp, is_hb ? Heartbeat(Named(p)) : Response(p))) << p;
  }
  ASSERT_FALSE(r.server->Restart());
  ASSERT_TRUE(r.sink->WaitFor("nats endpoint reconnected"));
  ASSERT_FALSE(m.PublishEnvelope(Context(), resp, Response("r5")));

  Capture cap(r.server->url());  // the stream survived the restart in its store
  EXPECT_EQ(cap.Ids(6), (std::vector<std::string>{"r1", "r2", "r3", "r4", Named("hb3"), "r5"}));
  // And nothing arrives twice later on.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(cap.Ids(6).size(), 6u);
  EXPECT_EQ(r.sink->Count("nats outbox"), 0) << r.sink->Contents();
}

TEST(OutboxTest, OverTheBoundTheOldestAreDroppedAndNamed) {
  Rig r = StartRig(3);
  ASSERT_TRUE(r.manager);
  Manager& m = *r.manager;
  { Capture cap(r.server->url()); }
  ASSERT_FALSE(r.server->Stop());
  ASSERT_TRUE(r.sink->WaitFor("nats endpoint disconnected"));
  for (const char* id : {"r1", "r2", "r3", "r4", "r5"}) {
    EXPECT_FALSE(m.PublishEnvelope(Context(), m.Subjects().AgentResponse("a"), Response(id)));
  }
  for (const char* id : {"r1", "r2"}) {
    EXPECT_EQ(r.sink->Count(std::string(
                  R"("msg":"nats outbox: record dropped to stay within the outbox bound","message_id":")") +
                  id + "\""),
              1)
        << r.sink->Contents();
  }
  ASSERT_FALSE(r.server->Restart());
  Capture cap(r.server->url());
  EXPECT_EQ(cap.Ids(3), (std::vector<std::string>{"r3", "r4", "r5"}));
}

TEST(OutboxTest, ShutdownWaitsWithinItsDeadlineAndNamesWhatItCouldNotSend) {
  Rig r = StartRig(100);
  ASSERT_TRUE(r.manager);
  Manager& m = *r.manager;
  ASSERT_FALSE(r.server->Stop());
  ASSERT_TRUE(r.sink->WaitFor("nats endpoint disconnected"));
  for (const char* id : {"r1", "r2"}) {
    EXPECT_FALSE(m.PublishEnvelope(Context(), m.Subjects().AgentResponse("a"), Response(id)));
  }
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(m.Shutdown(ctx));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  for (const char* id : {"r1", "r2"}) {
    EXPECT_EQ(r.sink->Count(std::string(R"("msg":"nats outbox: not sent","message_id":")") + id + "\""), 1)
        << r.sink->Contents();
  }
  EXPECT_EQ(r.sink->Count(R"("msg":"nats outbox: records not sent at shutdown","count":2)"), 1);
}

// The records of a stream, as "<Nats-Msg-Id header> <correlation id>", once
// it holds n (or the time ran out).
std::vector<std::string> StreamRecords(const std::string& url, const std::string& stream, uint64_t n) {
  natsConnection* nc = nullptr;
  EXPECT_EQ(natsConnection_ConnectTo(&nc, url.c_str()), NATS_OK);
  Connection conn(nc);
  jsCtx* raw = nullptr;
  EXPECT_EQ(natsConnection_JetStream(&raw, nc, nullptr), NATS_OK);
  JetStreamPtr js(raw);
  uint64_t stored = 0;
  for (int i = 0; i < 1500 && stored < n; ++i) {
    jsStreamInfo* si = nullptr;
    if (js_GetStreamInfo(&si, js.get(), stream.c_str(), nullptr, nullptr) == NATS_OK) {
      stored = si->State.Msgs;
      jsStreamInfo_Destroy(si);
    }
    if (stored < n) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<std::string> out;
  for (uint64_t seq = 1; seq <= stored; ++seq) {
    natsMsg* msg = nullptr;
    if (js_GetMsg(&msg, js.get(), stream.c_str(), seq, nullptr, nullptr) != NATS_OK) continue;
    const char* id = nullptr;
    natsMsgHeader_Get(msg, "Nats-Msg-Id", &id);
    auto env = envelope::Unmarshal(std::string_view(natsMsg_GetData(msg), natsMsg_GetDataLength(msg)));
    out.push_back(std::string(id != nullptr ? id : "-") + " " + (env ? env->CorrelationID : "?"));
    natsMsg_Destroy(msg);
  }
  return out;
}

TEST(OutboxTest, WithTheResponsesStreamAResponseIsHeldUntilTheStreamHasItAndStoredOnce) {
  auto server = StartServer(ServerOptions(true));
  ASSERT_TRUE(server);
  auto [log, sink] = CapturingLogger();
  config::NATSConfig cfg = TestConfig({server->url()});
  cfg.Dedup.Enabled = false;  // the same envelope twice reaches the stream twice
  cfg.JetStream.ResponseStream = true;
  cfg.JetStream.Provision = false;  // no stream yet: the broker has no taker
  auto m = Manager::New(log, cfg);
  ASSERT_TRUE(m.has_value());
  ASSERT_FALSE((*m)->Start(Context()));
  const std::string resp = (*m)->Subjects().AgentResponse("a");
  ASSERT_FALSE((*m)->PublishEnvelope(Context(), resp, Response("r1")));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its "no responders" came back

  // The stream appears; the outbox's next try stores the record.
  cfg.JetStream.Provision = true;
  auto provisioner = Manager::New(CapturingLogger().first, cfg);
  ASSERT_TRUE(provisioner.has_value());
  ASSERT_FALSE((*provisioner)->Start(Context()));
  ASSERT_FALSE((*provisioner)->Shutdown(Context()));
  const std::string stream = "OMBRIX_RESPONSES_prod";
  EXPECT_EQ(StreamRecords(server->url(), stream, 1), std::vector<std::string>{"r1 r1"});
  EXPECT_EQ(sink->Count(R"("msg":"nats outbox: sending again what the stream did not acknowledge","unacknowledged":1,)"
                        R"("waited":"2s","reason":"no stream takes the subject")"),
            1)
      << sink->Contents();

  // A copy sent again, and a second answer to the same request, are
  // dropped by the stream; heartbeats stay out of it.
  const envelope::Envelope r2 = Response("r2");
  ASSERT_FALSE((*m)->PublishEnvelope(Context(), resp, r2));
  ASSERT_FALSE((*m)->PublishEnvelope(Context(), resp, r2));
  ASSERT_FALSE((*m)->PublishEnvelope(Context(), resp, Response("r2")));
  ASSERT_FALSE((*m)->PublishEnvelope(Context(), (*m)->Subjects().AgentHeartbeat(), Heartbeat(Named("hb"))));
  ASSERT_FALSE((*m)->PublishEnvelope(Context(), resp, Response("r3")));
  EXPECT_EQ(StreamRecords(server->url(), stream, 3), (std::vector<std::string>{"r1 r1", "r2 r2", "r3 r3"}));
  EXPECT_FALSE((*m)->Shutdown(Context()));
  EXPECT_EQ(sink->Count("not sent"), 0) << sink->Contents();
}

TEST(OutboxTest, DisabledAPublishWhileDisconnectedGoesToTheClientAsBefore) {
  auto server = StartServer(ServerOptions(false));
  ASSERT_TRUE(server);
  auto [log, sink] = CapturingLogger();
  config::NATSConfig cfg = TestConfig({server->url()});
  cfg.JetStream.Enabled = false;
  cfg.Outbox.Enabled = false;
  auto m = Manager::New(log, cfg);
  ASSERT_TRUE(m.has_value());
  ASSERT_FALSE((*m)->Start(Context()));
  ASSERT_FALSE(server->Stop());
  ASSERT_TRUE(sink->WaitFor("nats endpoint disconnected"));
  // The client's own reconnect buffer takes it.
  EXPECT_FALSE((*m)->PublishEnvelope(Context(), (*m)->Subjects().AgentResponse("a"), Response("r1")));
  EXPECT_FALSE((*m)->Shutdown(Context()));
  EXPECT_EQ(sink->Count("nats outbox"), 0);
}

}  // namespace
}  // namespace ombrix::nats
