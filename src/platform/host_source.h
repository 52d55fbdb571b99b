// One interface over every host figure the agent reports, so the logic above
// it can be tested with fixture partitions and interfaces.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/disk_usage.h"
#include "platform/host_info.h"
#include "platform/interfaces.h"
#include "platform/memory.h"
#include "platform/mounts.h"

namespace ombrix::platform {

// Implementations must be safe for concurrent calls.
class HostSource {
 public:
  virtual ~HostSource() = default;
  // Overall busy percentage since the previous call (the first call compares
  // with a sample taken when the source was made); never waits.
  virtual Result<double> CPUPercent() = 0;
  virtual Result<MemoryStats> Memory() = 0;
  // Device-backed partitions in mount-table order, bind mounts left out.
  virtual Result<std::vector<Partition>> Partitions() = 0;
  virtual Result<FsUsage> Usage(const std::string& mountpoint) = 0;
  virtual Result<HostInfo> Host() = 0;
  virtual Result<int> CPUCount() = 0;
  virtual Result<std::vector<Interface>> Interfaces() = 0;
};

// The real machine. Takes its first CPU sample now.
std::shared_ptr<HostSource> NewSystemHostSource();

}  // namespace ombrix::platform
