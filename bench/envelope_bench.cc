// Envelope and message-body encoding costs.
#include <benchmark/benchmark.h>

#include "envelope/envelope.h"
#include "messages/messages.h"

namespace {

using ombrix::envelope::Envelope;

// A heartbeat-like body of about 300 bytes.
std::string Payload300() {
  std::string p = R"({"agent_id":"web-01","ts":"2026-01-02T03:04:05.123456789Z",)"
                  R"("cpu_percent":12.5,"mem_percent":41.25,"disks":[{"mountpoint":"/","used_percent":41.2},)"
                  R"({"mountpoint":"/var","used_percent":77.7}],)"
                  R"("boot_id":"8d7f0a52-6c8e-4c2c-9f35-0d0c7e0e1b2a","pad":")";
  p.append(300 - p.size() - 2, 'x');
  p += "\"}";
  return p;
}

void BM_EnvelopeMarshal(benchmark::State& state) {
  const Envelope env = ombrix::envelope::New(Payload300(), "ombrix.prod");
  for (auto _ : state) benchmark::DoNotOptimize(ombrix::envelope::Marshal(env));
}
BENCHMARK(BM_EnvelopeMarshal);

void BM_EnvelopeUnmarshal(benchmark::State& state) {
  const std::string bytes = *ombrix::envelope::Marshal(ombrix::envelope::New(Payload300(), "ombrix.prod"));
  state.SetLabel(std::to_string(bytes.size()) + " bytes");
  for (auto _ : state) benchmark::DoNotOptimize(ombrix::envelope::Unmarshal(bytes));
}
BENCHMARK(BM_EnvelopeUnmarshal);

ombrix::messages::CommandResponse BigResponse() {
  ombrix::messages::CommandResponse r;
  r.MessageID = "8d7f0a52-6c8e-4c2c-9f35-0d0c7e0e1b2a";
  r.AgentID = "web-01";
  r.Stdout.assign(1 << 20, 'a');
  for (size_t i = 0; i < r.Stdout.size(); ++i) r.Stdout[i] = static_cast<char>(i * 131);
  r.DurationMs = 12;
  return r;
}

void BM_CommandResponse1MiBMarshal(benchmark::State& state) {
  const auto r = BigResponse();
  for (auto _ : state) benchmark::DoNotOptimize(ombrix::messages::Marshal(r));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_CommandResponse1MiBMarshal)->Unit(benchmark::kMicrosecond);

// The whole encoding a response goes through before publishing.
void BM_CommandResponse1MiBEnvelope(benchmark::State& state) {
  const auto r = BigResponse();
  for (auto _ : state) {
    auto body = ombrix::messages::Marshal(r);
    auto env = ombrix::envelope::New(std::move(*body), "ombrix.prod");
    benchmark::DoNotOptimize(ombrix::envelope::Marshal(env));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_CommandResponse1MiBEnvelope)->Unit(benchmark::kMicrosecond);

// One piece of live output with the default 32 KiB of bytes: its body and
// its envelope, as the agent encodes each one it publishes.
void BM_CommandOutput32KiBEnvelope(benchmark::State& state) {
  ombrix::messages::CommandOutput out;
  out.MessageID = "5c8a4f1e-3a55-4d7e-9d59-2f6c0e4b1a77";
  out.AgentID = "web-01";
  out.Seq = 12345;
  out.Stream = "stdout";
  out.Data.assign(32 * 1024, 'x');
  for (auto _ : state) {
    auto body = ombrix::messages::Marshal(out);
    const Envelope env = ombrix::envelope::New(std::move(*body), "ombrix.prod", {ombrix::envelope::WithCorrelationID(out.MessageID)});
    benchmark::DoNotOptimize(ombrix::envelope::Marshal(env));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 32 * 1024);
}
BENCHMARK(BM_CommandOutput32KiBEnvelope)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
