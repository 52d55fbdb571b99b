// Transport costs: PublishEnvelope against a raw nats.c publish loop over the
// same kind of connection (send-as-soon-as-possible, as the manager's), the
// request/reply round trip with and without that option, and the
// de-duplication check and record with 100k remembered messages. The broker
// is OMBRIX_BENCH_NATS_URL when set; otherwise, when the binary links the
// test helpers (ombrix_test_support), a nats-server started on a free
// loopback port for the run; otherwise the broker benchmarks are skipped.
#include <benchmark/benchmark.h>

#include <chrono>
#include <nats/nats.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/defaults.h"
#include "envelope/envelope.h"
#include "nats/dedup.h"
#include "nats/library.h"
#include "nats/manager.h"
#if __has_include("tests/support/nats_server.h")
#include "tests/support/nats_server.h"
#define OMBRIX_BENCH_HAS_SERVER 1
#endif

namespace {

using namespace ombrix;

// The broker's URL, or "" when there is none.
const std::string& BrokerURL() {
  static const std::string url = []() -> std::string {
    if (const char* env = std::getenv("OMBRIX_BENCH_NATS_URL")) return env;
#ifdef OMBRIX_BENCH_HAS_SERVER
    testing::NatsServerOptions o;
    o.jetstream = false;
    static auto server = testing::NatsServer::Start(o);
    if (server) return (*server)->url();
    fprintf(stderr, "nats-server: %s\n", server.error().message().c_str());
#endif
    return "";
  }();
  return url;
}

config::NATSConfig Config() {
  config::NATSConfig c = config::defaultConfig().NATS;
  c.Mode = "external";
  c.URLs = {BrokerURL()};
  c.ClusterName = "bench";
  c.JetStream.Enabled = false;
  return c;
}

natsConnection* RawConnect(bool sendAsap) {
  natsOptions* o = nullptr;
  natsOptions_Create(&o);
  natsOptions_SetURL(o, BrokerURL().c_str());
  natsOptions_SetSendAsap(o, sendAsap);
  natsConnection* nc = nullptr;
  if (natsConnection_Connect(&nc, o) != NATS_OK) nc = nullptr;
  natsOptions_Destroy(o);
  return nc;
}

// A small envelope, as a heartbeat or a short command response.
envelope::Envelope SmallEnvelope() {
  return envelope::New(R"({"exit_code":0,"stdout":"aGVsbG8K","duration_ms":3})", "ombrix.bench");
}

// Argument 0 turns de-duplication off, to show its share.
void BM_PublishEnvelope(benchmark::State& state) {
  if (BrokerURL().empty()) return state.SkipWithError("no broker");
  config::NATSConfig cfg = Config();
  cfg.Dedup.Enabled = state.range(0) != 0;
  auto m = nats::Manager::New(nullptr, cfg);
  if (!m || (*m)->Start(Context())) {
    state.SkipWithError("manager start failed");
    return;
  }
  const std::string subject = (*m)->Subjects().AgentResponse("bench");
  envelope::Envelope env = SmallEnvelope();
  const std::string base = env.MessageID;
  uint64_t n = 0;
  for (auto _ : state) {
    env.MessageID = base + std::to_string(n++);  // a fresh id: no duplicate refusals
    if (Error err = (*m)->PublishEnvelope(Context(), subject, env)) state.SkipWithError(err.message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  (*m)->Shutdown(Context());
}
BENCHMARK(BM_PublishEnvelope)->Arg(1)->Arg(0)->UseRealTime();

// The same bytes (envelope already encoded, fresh id text appended the same
// way) straight through nats.c.
void BM_RawPublish(benchmark::State& state) {
  natsConnection* nc = BrokerURL().empty() ? nullptr : RawConnect(true);
  if (nc == nullptr) return state.SkipWithError("no broker");
  envelope::Envelope env = SmallEnvelope();
  const std::string base = env.MessageID;
  const std::string subject = "ombrix.bench.agent.bench.response";
  uint64_t n = 0;
  for (auto _ : state) {
    env.MessageID = base + std::to_string(n++);
    const std::string data = *envelope::Marshal(env);
    natsConnection_Publish(nc, subject.c_str(), data.data(), static_cast<int>(data.size()));
  }
  state.SetItemsProcessed(state.iterations());
  natsConnection_FlushTimeout(nc, 10000);
  natsConnection_Destroy(nc);
}
BENCHMARK(BM_RawPublish)->UseRealTime();

// Both sides in one loop, alternating, each timed on its own: load that
// comes and goes on a shared machine hits both alike. The counter "ratio"
// is raw time over PublishEnvelope time (1 means as fast as raw).
void BM_PublishPaired(benchmark::State& state) {
  if (BrokerURL().empty()) return state.SkipWithError("no broker");
  config::NATSConfig cfg = Config();
  cfg.Dedup.Enabled = state.range(0) != 0;
  auto m = nats::Manager::New(nullptr, cfg);
  natsConnection* nc = RawConnect(true);
  if (!m || (*m)->Start(Context()) || nc == nullptr) {
    if (nc != nullptr) natsConnection_Destroy(nc);
    state.SkipWithError("connect failed");
    return;
  }
  const std::string subject = (*m)->Subjects().AgentResponse("bench");
  envelope::Envelope env = SmallEnvelope();
  const std::string base = env.MessageID;
  uint64_t n = 0;
  std::chrono::nanoseconds ours{0}, raw{0};
  for (auto _ : state) {
    env.MessageID = base + std::to_string(n++);
    auto t0 = std::chrono::steady_clock::now();
    (*m)->PublishEnvelope(Context(), subject, env);
    auto t1 = std::chrono::steady_clock::now();
    env.MessageID = base + std::to_string(n++);
    const std::string data = *envelope::Marshal(env);
    natsConnection_Publish(nc, subject.c_str(), data.data(), static_cast<int>(data.size()));
    auto t2 = std::chrono::steady_clock::now();
    ours += t1 - t0;
    raw += t2 - t1;
  }
  state.counters["ratio"] = static_cast<double>(raw.count()) / static_cast<double>(ours.count());
  state.counters["ours_ns"] = static_cast<double>(ours.count()) / static_cast<double>(state.iterations());
  state.counters["raw_ns"] = static_cast<double>(raw.count()) / static_cast<double>(state.iterations());
  natsConnection_FlushTimeout(nc, 10000);
  natsConnection_Destroy(nc);
  (*m)->Shutdown(Context());
}
BENCHMARK(BM_PublishPaired)->Arg(1)->Arg(0);

void OnRequest(natsConnection* nc, natsSubscription*, natsMsg* msg, void*) {
  natsConnection_Publish(nc, natsMsg_GetReply(msg), "ok", 2);
  natsMsg_Destroy(msg);
}

// Request/reply round trip; argument 1 sets send-as-soon-as-possible on both
// sides.
void BM_RoundTrip(benchmark::State& state) {
  const bool asap = state.range(0) != 0;
  if (BrokerURL().empty()) return state.SkipWithError("no broker");
  natsConnection* responder = RawConnect(asap);
  natsConnection* requester = RawConnect(asap);
  if (responder == nullptr || requester == nullptr) {
    natsConnection_Destroy(responder);
    natsConnection_Destroy(requester);
    return state.SkipWithError("connect failed");
  }
  natsSubscription* sub = nullptr;
  natsConnection_Subscribe(&sub, responder, "bench.rtt", OnRequest, nullptr);
  natsConnection_FlushTimeout(responder, 10000);
  for (auto _ : state) {
    natsMsg* reply = nullptr;
    if (natsStatus s = natsConnection_RequestString(&reply, requester, "bench.rtt", "ping", 5000); s != NATS_OK) {
      state.SkipWithError(natsStatus_GetText(s));
      break;
    }
    natsMsg_Destroy(reply);
  }
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(requester);
  natsConnection_Destroy(responder);
}
BENCHMARK(BM_RoundTrip)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Argument: how many messages are remembered before timing starts (the
// filter then holds at most 100k: every new record evicts the oldest).
void BM_DedupCheckAndRecord(benchmark::State& state) {
  config::DedupConfig cfg = config::defaultConfig().NATS.Dedup;
  cfg.MaxEntries = 100000;
  nats::Dedup d(cfg);
  const std::string subject = "ombrix.prod.agent.web-01.response";
  std::vector<std::string> ids;
  for (int i = 0; i < 400000; ++i) ids.push_back("0f8fad5b-d9cb-469f-a165-" + std::to_string(100000000000 + i));
  const size_t prefill = static_cast<size_t>(state.range(0));
  for (size_t i = 0; i < prefill; ++i) d.Record(subject, ids[i]);
  size_t i = prefill;
  for (auto _ : state) {
    const std::string& id = ids[i];
    if (++i == ids.size()) i = 0;
    if (!d.IsDuplicate(subject, id)) d.Record(subject, id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DedupCheckAndRecord)->Arg(100000)->Arg(0);

void BM_DedupKey(benchmark::State& state) {
  const std::string subject = "ombrix.prod.agent.web-01.response";
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (auto _ : state) benchmark::DoNotOptimize(nats::Dedup::keyOf(subject, id));
}
BENCHMARK(BM_DedupKey);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ombrix::nats::LibraryShutdown(std::chrono::seconds(10));
  return 0;
}
