// Processor facts: overall busy percentage between two samples of the
// kernel's /proc/stat counters, and the number of online logical CPUs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/mutex.h"

namespace ombrix::platform {

// The aggregate "cpu" line of /proc/stat, in clock ticks.
struct CPUTimes {
  // user + nice + system + idle + iowait + irq + softirq + steal. guest and
  // guest_nice are left out: the kernel already counts them in user and nice.
  uint64_t Total = 0;
  uint64_t Idle = 0;  // idle + iowait
};

// Parses the aggregate "cpu" line of /proc/stat text. It needs at least the
// four oldest columns (user nice system idle); later columns are optional.
Result<CPUTimes> ParseProcStat(std::string_view text);

// Busy share of the interval between two samples, 0 to 100, where busy is
// total minus idle minus iowait. 0 when no time passed; nullopt when a counter
// went backwards (CPU hot-unplug, a reset), so the interval means nothing.
std::optional<double> BusyPercent(const CPUTimes& prev, const CPUTimes& cur);

// Keeps the previous sample so each call reports utilisation since the last
// one without ever sleeping. The first sample is taken at construction. Safe
// for concurrent use; callers normally call it from one thread only.
class CPUSampler {
 public:
  explicit CPUSampler(std::string stat_path = "/proc/stat");

  // Busy percentage since the previous successful sample. A call with no
  // usable previous sample (the constructor's read failed, or the counters
  // went backwards) starts a new baseline and reports 0. Read and parse
  // failures are returned and keep the previous sample.
  Result<double> Sample();

 private:
  const std::string path_;
  Mutex mu_;
  std::optional<CPUTimes> prev_ GUARDED_BY(mu_);
};

// The number of online logical CPUs.
Result<int> LogicalCPUCount();

}  // namespace ombrix::platform
