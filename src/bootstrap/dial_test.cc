#include "bootstrap/dial.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/loopback_listener.h"

namespace ombrix::bootstrap {
namespace {

using namespace std::chrono_literals;
using ombrix::testing::LoopbackListener;

// A loopback listener that never accepts and whose queue is full, so a
// further connection attempt gets no answer at all.
class Unanswered {
 public:
  Unanswered() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(listener_.port()));
    // Fill the accept queue with connections that are never accepted.
    for (int i = 0; i < 4; ++i) {
      const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      clients_.push_back(c);
    }
  }
  ~Unanswered() {
    for (int c : clients_) close(c);
  }
  std::string address() const { return listener_.Address(); }

 private:
  LoopbackListener listener_{0};
  std::vector<int> clients_;
};

TEST(DialTCPTest, BoundedByTheTimeout) {
  Unanswered peer;
  const Error err = DialTCP(Context(), peer.address(), 200ms);
  EXPECT_EQ(err.message(), "dial tcp " + peer.address() + ": i/o timeout");
}

TEST(DialTCPTest, EndsWhenTheContextEnds) {
  Unanswered peer;
  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  // The timeout is far longer than any wait here: only the cancellation ends it.
  const Error err = DialTCP(ctx, peer.address(), std::chrono::minutes(10));
  canceller.join();
  EXPECT_EQ(err.message(), "dial tcp " + peer.address() + ": operation was canceled");
}

TEST(DialTCPTest, LookupsGivenUpFinishOnTheirOwn) {
  // No time at all: the wait ends before, or just after, the lookup does;
  // either way the probe fails and an abandoned lookup cleans up after itself.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(DialTCP(Context(), "localhost:1", Duration(0)).ok());
}

TEST(DialTCPTest, Lookups) {
  EXPECT_EQ(
      DialTCP(Context(), "no-such-host.invalid:4222", 5s).message().rfind("dial tcp: lookup no-such-host.invalid: ", 0),
      0u);
  EXPECT_EQ(DialTCP(Context(), "[::1", 1s).message(), "dial tcp: address [::1: missing ']' in address");
}

}  // namespace
}  // namespace ombrix::bootstrap
