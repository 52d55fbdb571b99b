// The outbox's memory bound: with the broker gone, responses published far
// beyond nats.outbox's bounds (default 10,000 records, 8 MiB) must not grow
// the process by more than the bound. Starts its own nats-server (the test
// helpers), stops it, publishes 50,000 responses of 4 KiB (about 200 MiB)
// and reports the resident set's growth, the bound, and how many records
// the outbox dropped (each logged with its message id). The argument is
// nats.outbox.maxbytes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <string>

#include "config/defaults.h"
#include "envelope/envelope.h"
#include "logging/logger.h"
#include "logging/sink.h"
#include "nats/manager.h"
#include "tests/support/nats_server.h"

namespace {

using namespace ombrix;

// Resident set size in bytes, from /proc/self/statm.
int64_t RSSBytes() {
  std::ifstream f("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * 4096;
}

// Counts log lines that name a dropped record; keeps nothing.
class CountingSink : public logging::Sink {
 public:
  void WriteLine(std::string_view line) override {
    if (line.find("record dropped") != std::string_view::npos) dropped.fetch_add(1);
  }
  std::atomic<int64_t> dropped{0};
};

void BM_OutboxMemoryWithTheBrokerGone(benchmark::State& state) {
  constexpr int kRecords = 50000;
  const std::string output(4096, 'x');
  for (auto _ : state) {
    testing::NatsServerOptions o;
    o.jetstream = false;
    auto server = testing::NatsServer::Start(o);
    if (!server) {
      state.SkipWithError("no nats-server");
      return;
    }
    auto sink = std::make_shared<CountingSink>();
    auto log = logging::New("info", "json", sink);
    config::NATSConfig cfg = config::defaultConfig().NATS;
    cfg.Mode = "external";
    cfg.URLs = {(*server)->url()};
    cfg.ClusterName = "bench";
    cfg.JetStream.Enabled = false;
    cfg.MaxReconnects = -1;
    cfg.Outbox.MaxBytes = state.range(0);
    auto m = nats::Manager::New(*log, cfg);
    if (!m || (*m)->Start(Context())) {
      state.SkipWithError("manager did not start");
      return;
    }
    (void)(*server)->Stop();
    while (!(*m)->Health(Context())) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int64_t before = RSSBytes();
    const std::string subject = (*m)->Subjects().AgentResponse("a");
    for (int i = 0; i < kRecords; ++i) {
      // A response body with 4 KiB of output, as JSON text.
      envelope::Envelope env = envelope::New("{\"stdout\":\"" + output + "\"}", "ombrix.bench",
                                             {envelope::WithCorrelationID("cmd-" + std::to_string(i))});
      (void)(*m)->PublishEnvelope(Context(), subject, env);
    }
    const int64_t after = RSSBytes();
    state.counters["rss_growth_MiB"] = static_cast<double>(after - before) / (1 << 20);
    state.counters["bound_MiB"] = static_cast<double>(cfg.Outbox.MaxBytes) / (1 << 20);
    state.counters["published_MiB"] = static_cast<double>(kRecords) * 4.1 / 1024;
    state.counters["dropped_logged"] = static_cast<double>(sink->dropped.load());
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(100));
    (*m)->Shutdown(ctx);
  }
}
// The default bound, and a small and a large one: the growth follows the bound.
BENCHMARK(BM_OutboxMemoryWithTheBrokerGone)
    ->Arg(8 << 20)
    ->Arg(1 << 20)
    ->Arg(32 << 20)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
