// A command still running when the daemon's shutdown deadline passes: the
// daemon's run function returns, and the command's late answer must find the
// transport shut down, not freed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "app/daemon.h"
#include "common/encoding.h"
#include "config/defaults.h"
#include "nats/library.h"
#include "tests/integration/control_plane.h"
#include "tests/support/log_capture.h"
#include "tests/support/nats_server.h"

namespace ombrix::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBrokerVar = "OMBRIX_TEST_SHUTDOWN_DEADLINE_BROKER";
const std::string kKeyHex = "00112233445566778899aabbccddeeff";

config::Config DaemonConfig(const std::string& url) {
  config::Config cfg = config::defaultConfig();
  cfg.NATS.Mode = "external";
  cfg.NATS.URLs = {url};
  cfg.NATS.ClusterName = "late";
  cfg.NATS.JetStream.Enabled = false;
  cfg.Agent.ID = "late-node";
  cfg.Security.HMACSecret = kKeyHex;
  cfg.Security.CommandAllowGlobs = {"/bin/sh"};
  return cfg;
}

// Runs in a process of its own and ends it with _exit.
void LateAnswerScenario(const std::string& url) {
  const auto [log, sink] = CapturingLogger();
  const auto [ctx, cancel] = WithCancel(Context::Background());
  Error run_err;
  std::thread daemon([&run_err, url, ctx = ctx, log = log] {
    run_err = app::runDaemon(ctx, DaemonConfig(url), log, {.ShutdownTimeout = 1s});
  });
  if (!sink->WaitFor("agent: started", 1, 60s)) _exit(2);
  auto cp = ControlPlane::Connect(url, "late");
  if (!cp) _exit(3);
  // The shell ignores SIGTERM and its sleep holds the output pipes, so the
  // command ends only after the kill grace and the drain grace: well after
  // the 1 s deadline.
  messages::CommandRequest req;
  req.Command = "/bin/sh";
  req.Args = {"-c", "trap '' TERM; echo started; sleep 30"};
  cp->Send("late-node", req, *HexDecode(kKeyHex));
  if (!sink->WaitFor("security: command allowed", 1, 60s)) _exit(4);
  std::this_thread::sleep_for(300ms);  // let the child start
  cancel();
  daemon.join();
  if (run_err.message().find("agent shutdown: ") != 0) _exit(5);
  // The command finishes now, with run() gone: its answer is dropped.
  if (!sink->WaitFor("agent: response publish", 1, 60s)) _exit(6);
  if (sink->Contents().find("nats: shut down") == std::string::npos) _exit(7);
  cp.reset();
  _exit(nats::LibraryShutdown(30s) ? 8 : 0);
}

TEST(ShutdownDeadlineDeathTest, CommandOutlivingTheDeadlineIsDroppedNotCrashed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death-test child runs this body again: it uses the parent's broker.
  std::unique_ptr<NatsServer> server;
  std::string url;
  if (const char* inherited = std::getenv(kBrokerVar)) {
    url = inherited;
  } else {
    auto s = NatsServer::Start({});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server = std::move(*s);
    url = server->url();
    setenv(kBrokerVar, url.c_str(), 1);
  }
  EXPECT_EXIT(LateAnswerScenario(url), ::testing::ExitedWithCode(0), "");
  unsetenv(kBrokerVar);
}

}  // namespace
}  // namespace ombrix::testing
