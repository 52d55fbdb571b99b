// The library's tear-down when a message handler outlives its deadline: the
// state the handler's delivery thread uses must stay alive.
#include "nats/library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "nats/testing_test.h"

namespace ombrix::nats {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBrokerVar = "OMBRIX_TEST_LATE_HANDLER_BROKER";

// Runs in a process of its own, which it ends with _exit: a handler is still
// running when the library is shut down with a short deadline (it outlasts
// the wait of the subscription's end, too), and later returns an error that
// is logged through the subscription's state.
void LateHandlerScenario(const std::string& url) {
  config::NATSConfig cfg = TestConfig({url});
  cfg.JetStream.Enabled = false;
  auto m = Manager::New(nullptr, cfg);
  if (!m || (*m)->Start(Context())) _exit(2);
  std::atomic<bool> entered{false};
  auto sub = (*m)->Subscribe("ombrix.prod.late", [&entered](const Context&, const std::string&,
                                                            const envelope::Envelope&) {
    entered = true;
    std::this_thread::sleep_for(3s);
    return Error::New("finished late");
  });
  if (!sub || (*m)->PublishEnvelope(Context(), "ombrix.prod.late", envelope::New("{}", "ombrix.prod"))) _exit(3);
  for (int i = 0; i < 3000 && !entered; ++i) std::this_thread::sleep_for(10ms);
  if (!entered) _exit(4);
  sub->reset();
  (*m)->Shutdown(Context());
  m->reset();
  const Error err = LibraryShutdown(50ms);
  std::this_thread::sleep_for(2s);  // the handler returns and logs through its state
  _exit(err ? 0 : 5);               // it cannot have closed while the handler ran
}

TEST(LibraryShutdownDeathTest, LeavesHandlerStateAliveWhenTheLibraryDoesNotClose) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death-test child runs this body again: it uses the parent's broker.
  std::unique_ptr<testing::NatsServer> server;
  std::string url;
  if (const char* inherited = std::getenv(kBrokerVar)) {
    url = inherited;
  } else {
    server = StartServer(ServerOptions(false));
    ASSERT_NE(server, nullptr);
    url = server->url();
    setenv(kBrokerVar, url.c_str(), 1);
  }
  EXPECT_EXIT(LateHandlerScenario(url), ::testing::ExitedWithCode(0), "");
  unsetenv(kBrokerVar);
}

}  // namespace
}  // namespace ombrix::nats
