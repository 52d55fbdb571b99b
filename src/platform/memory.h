// Virtual memory figures from the kernel's /proc/meminfo.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ombrix::platform {

struct MemoryStats {
  uint64_t TotalBytes = 0;      // MemTotal
  uint64_t AvailableBytes = 0;  // MemAvailable, the kernel's estimate
  uint64_t UsedBytes = 0;       // total minus available (0 if available exceeds total)
  double UsedPercent = 0;       // used / total x 100; 0 when total is 0
};

// Parses /proc/meminfo text. Both MemTotal and MemAvailable are required:
// kernels older than 3.14 lack MemAvailable, and no estimate of ours replaces
// the kernel's, so such a host reports an error rather than a guessed figure.
Result<MemoryStats> ParseMeminfo(std::string_view text);

Result<MemoryStats> ReadMemory(const std::string& path = "/proc/meminfo");

}  // namespace ombrix::platform
