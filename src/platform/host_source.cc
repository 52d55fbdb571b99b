#include "platform/host_source.h"

#include "platform/cpu.h"

namespace ombrix::platform {
namespace {

class SystemHostSource final : public HostSource {
 public:
  Result<double> CPUPercent() override { return cpu_.Sample(); }
  Result<MemoryStats> Memory() override { return ReadMemory(); }
  Result<std::vector<Partition>> Partitions() override { return ReadPartitions(); }
  Result<FsUsage> Usage(const std::string& mountpoint) override { return platform::Usage(mountpoint); }
  Result<HostInfo> Host() override { return ReadHostInfo(); }
  Result<int> CPUCount() override { return LogicalCPUCount(); }
  Result<std::vector<Interface>> Interfaces() override { return ListInterfaces(); }

 private:
  CPUSampler cpu_;
};

}  // namespace

std::shared_ptr<HostSource> NewSystemHostSource() { return std::make_shared<SystemHostSource>(); }

}  // namespace ombrix::platform
