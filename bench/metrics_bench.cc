// Cost of gathering one heartbeat and one metadata record on this machine,
// and of the host queries behind them. Wall time includes the kernel's work
// behind each read; CPU time is what the agent's thread spends.
#include <benchmark/benchmark.h>

#include "agent/metrics_collector.h"
#include "logging/logger.h"
#include "platform/cpu.h"
#include "platform/host_info.h"
#include "platform/interfaces.h"
#include "platform/memory.h"
#include "platform/mounts.h"

namespace {

std::shared_ptr<ombrix::agent::MetricsCollector> Collector() {
  // Warnings (none expected) go to memory, not the terminal.
  auto log = ombrix::logging::New("warn", "json", std::make_shared<ombrix::logging::MemorySink>());
  return ombrix::agent::NewHostMetricsCollector(*log);
}

void BM_Heartbeat(benchmark::State& state) {
  auto c = Collector();
  for (auto _ : state) benchmark::DoNotOptimize(c->Heartbeat(ombrix::Context(), "bench"));
}
BENCHMARK(BM_Heartbeat);

void BM_Metadata(benchmark::State& state) {
  auto c = Collector();
  const std::map<std::string, std::string> labels = {{"env", "prod"}, {"role", "db"}};
  for (auto _ : state) benchmark::DoNotOptimize(c->Metadata(ombrix::Context(), "bench", labels));
}
BENCHMARK(BM_Metadata);

void BM_CPUSample(benchmark::State& state) {
  ombrix::platform::CPUSampler s;
  for (auto _ : state) benchmark::DoNotOptimize(s.Sample());
}
BENCHMARK(BM_CPUSample);

void BM_ReadMemory(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ombrix::platform::ReadMemory());
}
BENCHMARK(BM_ReadMemory);

void BM_ReadPartitions(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ombrix::platform::ReadPartitions());
}
BENCHMARK(BM_ReadPartitions);

void BM_ReadHostInfo(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ombrix::platform::ReadHostInfo());
}
BENCHMARK(BM_ReadHostInfo);

void BM_ListInterfaces(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ombrix::platform::ListInterfaces());
}
BENCHMARK(BM_ListInterfaces);

}  // namespace

BENCHMARK_MAIN();
