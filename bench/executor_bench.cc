// The executor's cost against the bare system calls, measured in one run:
//   ExecuteTrue vs BareSpawnTrue: starting /bin/true with both output streams
//     captured and reaping it (the executor's share of a command's round trip).
//   ExecuteFlood vs RawPipeRead: a child writing 1 GiB to standard output while
//     the executor's cap discards all but 1 MiB, against a plain blocking read
//     loop on a pipe from the same writer.
//   PairedGroupVsCgroup: /bin/true in a process group of its own against the
//     same in a cgroup of its own (where one can be had).
//   CloseInherited/<way>: starting /bin/true with each way a child can close
//     the descriptors it inherited: close_range, the walk of /proc/self/fd it
//     falls back to where close_range is refused (a seccomp profile), and
//     the close of every number below the descriptor limit.
// The Paired benchmarks run both sides of one comparison alternately and
// report their ratio (executor time over bare time) as a counter.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bare_spawn.h"
#include "exec/executor.h"
#include "exec/spawn_testing.h"

namespace {

using ombrix::Context;
using ombrix::exec::ExecRequest;
using ombrix::exec::ExecResult;
using ombrix::exec::NewExecutor;
using ombrix::bench::BareSpawn;

constexpr long long kFloodBytes = 1LL << 30;
// The writer of both flood measurements: 1 MiB writes of zeros.
const std::vector<std::string> kFloodArgv = {"/usr/bin/dd", "if=/dev/zero", "bs=1M", "count=1024", "status=none"};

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

// Arg(0) descriptors open in this process, the open-files limit at Arg(1)
// (raised past the hard limit where this process may, as root), the child
// closing what it inherited as how.
void BM_CloseInherited(benchmark::State& state, ombrix::exec::DescriptorClosing how) {
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  const auto want = static_cast<rlim_t>(state.range(1));
  rlimit lim{want, std::max(want, saved.rlim_max)};
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    lim = rlimit{std::min(want, saved.rlim_max), saved.rlim_max};
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::vector<int> open_fds;
  for (int64_t i = 0; i < state.range(0); ++i) open_fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ombrix::exec::testing::ForceDescriptorClosing(how);
  auto exec = NewExecutor({});
  ExecRequest req;
  req.Command = "/bin/true";
  for (auto _ : state) {
    ExecResult r = exec->Execute(Context::Background(), req);
    if (r.ExitCode != 0) state.SkipWithError(r.Error.c_str());
  }
  ombrix::exec::testing::ForceDescriptorClosing(std::nullopt);
  for (int fd : open_fds) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  state.counters["limit"] = static_cast<double>(lim.rlim_cur);
}
void CloseInheritedArgs(benchmark::internal::Benchmark* b) {
  b->Args({16, 1024})->Args({256, 1024})->Args({16, 65536})->Args({16, 1 << 20})->Unit(benchmark::kMicrosecond);
}
BENCHMARK_CAPTURE(BM_CloseInherited, close_range, ombrix::exec::DescriptorClosing::kCloseRange)
    ->Apply(CloseInheritedArgs);
BENCHMARK_CAPTURE(BM_CloseInherited, proc_fd_walk, ombrix::exec::DescriptorClosing::kProcFdWalk)
    ->Apply(CloseInheritedArgs);
BENCHMARK_CAPTURE(BM_CloseInherited, one_by_one, ombrix::exec::DescriptorClosing::kOneByOne)
    ->Apply(CloseInheritedArgs);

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

// A command's own cgroup (exec side: the child started in it, the look at
// its population at the end, a spare cgroup reused or mkdir and
// rmdir) against its own process group only (bare side), where this process
// may manage a cgroup subtree (ProcessTracking::Detect); skipped elsewhere.
void BM_PairedGroupVsCgroup(benchmark::State& state) {
  std::string why;
  auto cgroups = ombrix::exec::ProcessTracking::Detect(&why);
  if (cgroups->mechanism() != ombrix::exec::TreeMechanism::kCgroup) {
    state.SkipWithError(("no cgroup: " + why).c_str());
    return;
  }
  ombrix::exec::ExecutorOptions group_opts;
  group_opts.Tracking = ombrix::exec::ProcessTracking::ProcessGroups();
  ombrix::exec::ExecutorOptions cgroup_opts;
  cgroup_opts.Tracking = cgroups;
  auto group = NewExecutor(group_opts);
  auto cgroup = NewExecutor(cgroup_opts);
  ExecRequest req;
  req.Command = "/bin/true";
  Paired(
      state, [&] { benchmark::DoNotOptimize(group->Execute(Context::Background(), req)); },
      [&] { benchmark::DoNotOptimize(cgroup->Execute(Context::Background(), req)); });
}
BENCHMARK(BM_PairedGroupVsCgroup)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The /proc/self/fd walk (bare side) against close_range (exec side), with
// Arg(0) descriptors open: ratio below 1 means the walk costs more.
void BM_PairedCloseRangeVsWalk(benchmark::State& state) {
  using ombrix::exec::DescriptorClosing;
  namespace t = ombrix::exec::testing;
  std::vector<int> open_fds;
  for (int64_t i = 0; i < state.range(0); ++i) open_fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto executor = NewExecutor({});
  ExecRequest req;
  req.Command = "/bin/true";
  Paired(
      state,
      [&] {
        t::ForceDescriptorClosing(DescriptorClosing::kProcFdWalk);
        benchmark::DoNotOptimize(executor->Execute(Context::Background(), req));
      },
      [&] {
        t::ForceDescriptorClosing(DescriptorClosing::kCloseRange);
        benchmark::DoNotOptimize(executor->Execute(Context::Background(), req));
      });
  t::ForceDescriptorClosing(std::nullopt);
  for (int fd : open_fds) close(fd);
}
BENCHMARK(BM_PairedCloseRangeVsWalk)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
