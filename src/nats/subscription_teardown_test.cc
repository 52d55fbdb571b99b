// Ending a subscription while messages keep arriving: the client library's
// reader thread may be delivering to it at that very moment. A real broker,
// a publisher flooding the subject, and many subscriptions ended under it;
// the sanitizer builds turn any use of freed memory into a failure.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "nats/manager.h"
#include "nats/testing_test.h"
#include "tests/support/raw_publisher.h"

namespace ombrix::nats {
namespace {

using namespace std::chrono_literals;

constexpr int kIterations = 200;

// Publishes one valid envelope on subject as fast as the socket takes it,
// until destroyed.
class Flood {
 public:
  Flood(const std::string& url, const std::string& subject) {
    auto pub = testing::RawPublisher::Connect(url);
    EXPECT_TRUE(pub) << pub.error().message();
    if (!pub) return;
    const std::string body = *envelope::Marshal(envelope::New(R"({"n":1})", "ombrix.prod"));
    thread_ = std::jthread([p = std::move(*pub), subject, body](std::stop_token stop) {
      while (!stop.stop_requested()) {
        for (int i = 0; i < 64; ++i) {
          if (p->Publish(subject, body)) return;
        }
      }
    });
  }

 private:
  std::jthread thread_;
};

// A count the handler bumps and a test can wait on.
struct Deliveries {
  Mutex mu;
  CondVar cv;
  int count GUARDED_BY(mu) = 0;

  bool WaitFor(int n, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mu);
    while (count < n) {
      if (!cv.WaitUntil(lock, until)) return count >= n;
    }
    return true;
  }
};

TEST(SubscriptionTeardownTest, EndingUnderAFloodIsSafe) {
  auto server = StartServer(ServerOptions(false));
  ASSERT_TRUE(server);
  config::NATSConfig cfg = TestConfig({server->url()});
  cfg.JetStream.Enabled = false;
  auto m = Manager::New(*logging::New("error", "text"), cfg);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_FALSE((*m)->Start(Context()));
  const std::string subject = "ombrix.prod.agent.heartbeat";
  Flood flood(server->url(), subject);

  for (int i = 0; i < kIterations; ++i) {
    // Owned by the handler alone, as the operator's client does: whatever
    // the handler touches lives as long as the handler.
    auto seen = std::make_shared<Deliveries>();
    auto sub = (*m)->Subscribe(subject, [seen](const Context&, const std::string&, const envelope::Envelope&) {
      MutexLock lock(seen->mu);
      ++seen->count;
      seen->cv.NotifyAll();
      return Error();
    });
    ASSERT_TRUE(sub) << sub.error().message();
    ASSERT_TRUE(seen->WaitFor(1, 30s)) << "no delivery in iteration " << i;
    // Every other one is destroyed without an explicit Unsubscribe.
    if (i % 2 == 0) {
      EXPECT_FALSE((*sub)->Unsubscribe()) << "iteration " << i;
    }
    sub->reset();
  }
  EXPECT_FALSE((*m)->Shutdown(Context()));
}

TEST(SubscriptionTeardownTest, NoHandlerCallStartsAfterUnsubscribe) {
  auto server = StartServer(ServerOptions(false));
  ASSERT_TRUE(server);
  config::NATSConfig cfg = TestConfig({server->url()});
  cfg.JetStream.Enabled = false;
  auto m = Manager::New(*logging::New("error", "text"), cfg);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_FALSE((*m)->Start(Context()));
  const std::string subject = "ombrix.prod.flood";
  Flood flood(server->url(), subject);

  auto calls = std::make_shared<std::atomic<int>>(0);
  auto seen = std::make_shared<Deliveries>();
  auto sub = (*m)->Subscribe(subject, [=](const Context&, const std::string&, const envelope::Envelope&) {
    calls->fetch_add(1);
    MutexLock lock(seen->mu);
    ++seen->count;
    seen->cv.NotifyAll();
    return Error();
  });
  ASSERT_TRUE(sub) << sub.error().message();
  ASSERT_TRUE(seen->WaitFor(100, 30s));
  // Messages already queued in the client are dropped, not delivered: once
  // a call that was running when Unsubscribe returned has had time to end,
  // no further call starts, while the flood goes on.
  EXPECT_FALSE((*sub)->Unsubscribe());
  std::this_thread::sleep_for(50ms);
  const int before = calls->load();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls->load(), before);
  sub->reset();
  EXPECT_FALSE((*m)->Shutdown(Context()));
}

TEST(SubscriptionTeardownTest, ASubscriptionOutlivingItsManagerEndsQuietly) {
  auto server = StartServer(ServerOptions(false));
  ASSERT_TRUE(server);
  config::NATSConfig cfg = TestConfig({server->url()});
  cfg.JetStream.Enabled = false;
  auto m = Manager::New(*logging::New("error", "text"), cfg);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_FALSE((*m)->Start(Context()));
  const std::string subject = "ombrix.prod.flood";
  Flood flood(server->url(), subject);
  auto seen = std::make_shared<Deliveries>();
  auto sub = (*m)->Subscribe(subject, [seen](const Context&, const std::string&, const envelope::Envelope&) {
    MutexLock lock(seen->mu);
    ++seen->count;
    seen->cv.NotifyAll();
    return Error();
  });
  ASSERT_TRUE(sub) << sub.error().message();
  ASSERT_TRUE(seen->WaitFor(1, 30s));
  // The connection closes first (the daemon's order when a handler outlives
  // the shutdown deadline); ending the subscription afterwards is harmless.
  EXPECT_FALSE((*m)->Shutdown(Context()));
  EXPECT_EQ((*sub)->Unsubscribe().message().rfind("nats: unsubscribe: ", 0), 0u);
  sub->reset();
}

}  // namespace
}  // namespace ombrix::nats
