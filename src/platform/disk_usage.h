// Space usage of a mounted filesystem from statvfs.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace ombrix::platform {

struct FsUsage {
  uint64_t TotalBytes = 0;      // blocks x fragment size
  uint64_t UsedBytes = 0;       // (blocks - free blocks) x fragment size
  uint64_t AvailableBytes = 0;  // blocks available to unprivileged users x fragment size
  // used / (used + available) x 100, the share an unprivileged user sees
  // (blocks reserved for root count as neither); 0 when that sum is 0.
  double UsedPercent = 0;
};

// The figures from raw statvfs fields. Products saturate rather than wrap.
FsUsage ComputeUsage(uint64_t blocks, uint64_t bfree, uint64_t bavail, uint64_t frsize);

// statvfs of the mount point; fails with "statvfs <path>: <OS text>".
Result<FsUsage> Usage(const std::string& mountpoint);

}  // namespace ombrix::platform
