// Reconnection against real brokers: a three-node cluster losing the node
// the client uses, a broker restarted on the same port, and a broker that
// stops answering the latency probe.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "nats/testing_test.h"

namespace ombrix::nats {
namespace {

using testing::CapturingLogger;

envelope::Envelope Env() { return envelope::New("{}", "ombrix.prod"); }

// Waits, bounded, for a condition nothing signals (the probe writes no log).
template <typename F>
bool Eventually(F cond, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Publishes fresh envelopes until the inbox holds want of them: messages
// sent while the interest is being re-established may be lost.
bool PublishUntilDelivered(Manager& m, const std::string& subject, Inbox& inbox, size_t want) {
  return Eventually([&] {
    m.PublishEnvelope(Context(), subject, Env());
    return inbox.Wait(want, std::chrono::milliseconds(200));
  });
}

// Recovery times for the record; informational, never asserted.
void PrintElapsed(const char* what, std::chrono::steady_clock::time_point since) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
  std::cout << "[ recovery ] " << what << ": " << ms << " ms\n";
}

TEST(FailoverTest, ClusterNodeLossMovesTheClientToAnotherNode) {
  std::vector<int> ports, routePorts;
  for (int i = 0; i < 3; ++i) {
    ports.push_back(testing::FreePort());
    routePorts.push_back(testing::FreePort());
  }
  std::vector<std::unique_ptr<testing::NatsServer>> nodes;
  for (int i = 0; i < 3; ++i) {
    testing::NatsServerOptions o = ServerOptions(false, "", ports[i]);
    o.server_name = "n" + std::to_string(i);
    o.cluster_name = "ombrix-test";
    o.cluster_port = routePorts[i];
    for (int j = 0; j < 3; ++j) {
      if (j != i) o.routes.push_back("nats://127.0.0.1:" + std::to_string(routePorts[j]));
    }
    nodes.push_back(StartServer(o));
    ASSERT_TRUE(nodes.back());
  }
  for (auto& n : nodes) ASSERT_TRUE(n->WaitForLog("Route connection created", 2, std::chrono::seconds(60))) << n->Log();

  auto [log, sink] = CapturingLogger();
  std::vector<std::string> urls;
  for (auto& n : nodes) urls.push_back(n->url());
  config::NATSConfig cfg = TestConfig(urls);
  cfg.JetStream.Enabled = false;
  auto mr = Manager::New(log, cfg);
  ASSERT_TRUE(mr.has_value());
  Manager& m = **mr;
  ASSERT_FALSE(m.Start(Context()));
  Inbox inbox;
  const std::string subject = m.Subjects().AgentCommand("a");
  auto sub = m.Subscribe(subject, inbox.Handler());
  ASSERT_TRUE(sub.has_value());
  ASSERT_FALSE(m.PublishEnvelope(Context(), subject, Env()));
  ASSERT_TRUE(inbox.Wait(1));

  std::vector<natsstatus::EndpointSnapshot> before = m.Snapshot();
  int active = -1;
  for (int i = 0; i < 3; ++i) {
    if (before[i].Status == "connected") active = i;
  }
  ASSERT_GE(active, 0);
  EXPECT_EQ(before[active].SuccessCount, 2) << "the connect and one publish";
  for (int i = 0; i < 3; ++i) {
    if (i != active) {
      EXPECT_EQ(before[i].Status, "disconnected");
    }
  }

  // Snapshots follow the endpoint order (by URL), not the order of nodes.
  const std::string lostURL = before[active].URL;
  const auto lost_at = std::chrono::steady_clock::now();
  for (auto& n : nodes) {
    if (n->url() == lostURL) {
      ASSERT_FALSE(n->Stop());
    }
  }
  ASSERT_TRUE(sink->WaitFor("nats endpoint disconnected"));
  ASSERT_TRUE(sink->WaitFor("nats endpoint reconnected"));
  PrintElapsed("node lost -> reconnected to another node", lost_at);
  EXPECT_EQ(sink->Count("\"msg\":\"nats endpoint disconnected\",\"active\":\"" + lostURL + "\""), 1)
      << sink->Contents();
  ASSERT_TRUE(PublishUntilDelivered(m, subject, inbox, 2));
  EXPECT_FALSE(m.Health(Context()));

  // A publish made before the outbox heard of the reconnect is sent by the
  // outbox's thread, which counts the success just after the broker has
  // the message: the count may trail the delivery by a moment.
  std::vector<natsstatus::EndpointSnapshot> after;
  Eventually([&] {
    after = m.Snapshot();
    return std::any_of(after.begin(), after.end(), [](const natsstatus::EndpointSnapshot& e) {
      return e.Status == "connected" && e.SuccessCount >= 2;
    });
  });
  EXPECT_EQ(after[active].Status, "disconnected");
  EXPECT_EQ(after[active].FailureCount, 1);
  ASSERT_TRUE(after[active].LastDisconnect.has_value());
  EXPECT_EQ(after[active].Circuit, "closed");
  int now = -1;
  for (int i = 0; i < 3; ++i) {
    if (after[i].Status == "connected") now = i;
  }
  ASSERT_GE(now, 0);
  EXPECT_NE(now, active);
  EXPECT_GE(after[now].SuccessCount, 2) << "the reconnect and a publish";
  ASSERT_TRUE(sink->WaitFor("\"msg\":\"nats endpoint reconnected\",\"active\":\"" + after[now].URL + "\""));
  EXPECT_FALSE(m.Shutdown(Context()));
}

TEST(FailoverTest, BrokerRestartedOnTheSamePort) {
  auto server = StartServer(ServerOptions(false));
  ASSERT_TRUE(server);
  auto [log, sink] = CapturingLogger();
  config::NATSConfig cfg = TestConfig({server->url()});
  cfg.JetStream.Enabled = false;
  auto mr = Manager::New(log, cfg);
  ASSERT_TRUE(mr.has_value());
  Manager& m = **mr;
  ASSERT_FALSE(m.Start(Context()));
  Inbox inbox;
  const std::string subject = m.Subjects().AgentCommand("a");
  auto sub = m.Subscribe(subject, inbox.Handler());
  ASSERT_TRUE(sub.has_value());

  ASSERT_FALSE(server->Stop());
  ASSERT_TRUE(sink->WaitFor("nats endpoint disconnected"));
  // With the only server gone every pass fails, so the delay callback paces
  // the attempts: 50ms, 100ms, 200ms, 200ms... each within +-20%.
  ASSERT_TRUE(sink->WaitFor("\"msg\":\"nats reconnect attempt\",\"attempt\":2,", 1)) << sink->Contents();
  EXPECT_EQ(sink->Count("\"msg\":\"nats reconnect attempt\",\"attempt\":1,\"delay_ms\":"), 1);
  EXPECT_EQ(sink->Count("\"max_reconnects\":-1"), sink->Count("nats reconnect attempt\""));
  EXPECT_EQ(m.Health(Context()).message(), "nats: not connected (status=RECONNECTING)");
  EXPECT_EQ(m.Snapshot()[0].Status, "disconnected");

  const auto restarted_at = std::chrono::steady_clock::now();
  ASSERT_FALSE(server->Restart());
  ASSERT_TRUE(sink->WaitFor("nats endpoint reconnected"));
  ASSERT_TRUE(PublishUntilDelivered(m, subject, inbox, 1));
  PrintElapsed("broker restarted -> reconnected and delivering", restarted_at);
  EXPECT_EQ(m.Snapshot()[0].Status, "connected");
  EXPECT_FALSE(m.Health(Context()));
  EXPECT_FALSE(m.Shutdown(Context()));
}

// nats.c reports no failed reconnect attempt by itself; the authentication
// errors a server answers during one are what "nats reconnect attempt
// failed" shows.
TEST(FailoverTest, ReconnectRefusedByAuthenticationIsLogged) {
  auto server = StartServer(ServerOptions(false, "first-token"));
  ASSERT_TRUE(server);
  const int port = server->port();
  auto [log, sink] = CapturingLogger();
  config::NATSConfig cfg = TestConfig({server->url()});
  cfg.JetStream.Enabled = false;
  cfg.Token = "first-token";
  auto mr = Manager::New(log, cfg);
  ASSERT_TRUE(mr.has_value());
  ASSERT_FALSE((*mr)->Start(Context()));
  ASSERT_FALSE(server->Stop());
  ASSERT_TRUE(sink->WaitFor("nats endpoint disconnected"));
  auto other = StartServer(ServerOptions(false, "second-token", port));
  ASSERT_TRUE(other);
  ASSERT_TRUE(sink->WaitFor("\"msg\":\"nats reconnect attempt failed\",\"err\":\"Authorization Violation\""))
      << sink->Contents();
  EXPECT_EQ(sink->Contents().find("first-token"), std::string::npos);
  EXPECT_FALSE((*mr)->Shutdown(Context()));
}

TEST(FailoverTest, UnansweredProbeCountsAFailureAndOpensABreaker) {
  auto server = StartServer(ServerOptions(false));
  ASSERT_TRUE(server);
  config::NATSConfig cfg = TestConfig({server->url()});
  cfg.JetStream.Enabled = false;
  cfg.CircuitBreaker.FailureThreshold = 1;
  cfg.CircuitBreaker.SuccessThreshold = 1;
  cfg.CircuitBreaker.HalfOpenMaxAttempts = 1;
  auto mr = Manager::New(nullptr, cfg);
  ASSERT_TRUE(mr.has_value());
  Manager& m = **mr;
  ASSERT_FALSE(m.Start(Context()));
  server->Pause();
  ASSERT_TRUE(Eventually([&] { return m.Snapshot()[0].FailureCount >= 1; }));
  natsstatus::EndpointSnapshot s = m.Snapshot()[0];
  EXPECT_EQ(s.LastError, "rtt probe timeout");
  EXPECT_EQ(s.Circuit, "open");
  EXPECT_EQ(s.Status, "connected") << "the connection itself is still up";
  EXPECT_EQ(m.Health(Context()).message(), "nats: all endpoint circuit breakers are open");
  server->Resume();
  // Shutdown must not wait for the probe beyond closing the connection.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(m.Shutdown(Context()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

}  // namespace
}  // namespace ombrix::nats
