// The executor's cost against the bare system calls, measured in one run:
//   ExecuteTrue vs BareSpawnTrue: starting /bin/true with both output streams
//     captured and reaping it (the executor's share of a command's round trip).
//   ExecuteFlood vs RawPipeRead: a child writing 1 GiB to standard output while
//     the executor's cap discards all but 1 MiB, against a plain blocking read
//     loop on a pipe from the same writer.
// The Paired benchmarks run both sides of one comparison alternately and
// report their ratio (executor time over bare time) as a counter.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/executor.h"

extern char** environ;

namespace {

using ombrix::Context;
using ombrix::agent::ExecRequest;
using ombrix::agent::ExecResult;
using ombrix::agent::NewExecutor;

constexpr long long kFloodBytes = 1LL << 30;
// The writer of both flood measurements: 1 MiB writes of zeros.
const std::vector<std::string> kFloodArgv = {"/usr/bin/dd", "if=/dev/zero", "bs=1M", "count=1024", "status=none"};

// posix_spawn of argv with standard output and error on pipes; reads both to
// their end and reaps the child. Returns the bytes read.
long long BareSpawn(const std::vector<std::string>& args, size_t chunk) {
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  std::string buf(chunk, '\0');
  long long total = 0;
  ssize_t n;
  while ((n = read(out[0], buf.data(), buf.size())) > 0) total += n;
  while ((n = read(err[0], buf.data(), buf.size())) > 0) total += n;
  close(out[0]);
  close(err[0]);
  int status;
  waitpid(pid, &status, 0);
  return total;
}

void BM_BareSpawnTrue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(BareSpawn({"/bin/true"}, 4096));
}
BENCHMARK(BM_BareSpawnTrue)->Unit(benchmark::kMicrosecond);

void BM_ExecuteTrue(benchmark::State& state) {
  auto exec = NewExecutor({});
  ExecRequest req;
  req.Command = "/bin/true";
  for (auto _ : state) {
    ExecResult r = exec->Execute(Context::Background(), req);
    if (r.ExitCode != 0) state.SkipWithError(r.Error.c_str());
  }
}
BENCHMARK(BM_ExecuteTrue)->Unit(benchmark::kMicrosecond);

void BM_RawPipeRead(benchmark::State& state) {
  for (auto _ : state) {
    if (BareSpawn(kFloodArgv, 64 * 1024) != kFloodBytes) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(state.iterations() * kFloodBytes);
}
BENCHMARK(BM_RawPipeRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ExecuteFlood(benchmark::State& state) {
  auto exec = NewExecutor({});
  ExecRequest req;
  req.Command = kFloodArgv[0];
  req.Args.assign(kFloodArgv.begin() + 1, kFloodArgv.end());
  for (auto _ : state) {
    ExecResult r = exec->Execute(Context::Background(), req);
    if (r.ExitCode != 0 || !r.StdoutTruncated) state.SkipWithError("flood did not run through");
  }
  state.SetBytesProcessed(state.iterations() * kFloodBytes);
}
BENCHMARK(BM_ExecuteFlood)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The two sides of a comparison run alternately in one loop, so that load
// drifting on a shared machine hits both alike; the counters give each side's
// mean wall time and their ratio (executor over bare).
template <typename Bare, typename Exec>
void Paired(benchmark::State& state, Bare bare, Exec exec) {
  using Clock = std::chrono::steady_clock;
  Clock::duration bare_total{};
  Clock::duration exec_total{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    bare();
    const auto t1 = Clock::now();
    exec();
    exec_total += Clock::now() - t1;
    bare_total += t1 - t0;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bare_us"] = std::chrono::duration<double, std::micro>(bare_total).count() / n;
  state.counters["exec_us"] = std::chrono::duration<double, std::micro>(exec_total).count() / n;
  state.counters["ratio"] = std::chrono::duration<double>(exec_total) / std::chrono::duration<double>(bare_total);
}

void BM_PairedTrue(benchmark::State& state) {
  auto executor = NewExecutor({});
  ExecRequest req;
  req.Command = "/bin/true";
  Paired(
      state, [] { BareSpawn({"/bin/true"}, 4096); },
      [&] { benchmark::DoNotOptimize(executor->Execute(Context::Background(), req)); });
}
BENCHMARK(BM_PairedTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PairedFlood(benchmark::State& state) {
  auto executor = NewExecutor({});
  ExecRequest req;
  req.Command = kFloodArgv[0];
  req.Args.assign(kFloodArgv.begin() + 1, kFloodArgv.end());
  Paired(
      state, [] { BareSpawn(kFloodArgv, 64 * 1024); },
      [&] { benchmark::DoNotOptimize(executor->Execute(Context::Background(), req)); });
}
BENCHMARK(BM_PairedFlood)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
