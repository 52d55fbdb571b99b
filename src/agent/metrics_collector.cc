#include "agent/metrics_collector.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/cidr.h"
#include "platform/host_info.h"
#include "platform/read_file.h"
#include "platform/text.h"

namespace ombrix::agent {
namespace {

// Filesystem types that are never disks.
constexpr std::array<std::string_view, 22> pseudoFilesystems = {
    "autofs",  "binfmt_misc", "bpf",     "cgroup",   "cgroup2", "configfs", "debugfs",    "devpts",
    "devtmpfs", "fuse.lxcfs", "fusectl", "hugetlbfs", "mqueue",  "nsfs",     "proc",       "pstore",
    "ramfs",   "rpc_pipefs",  "securityfs", "sysfs",  "tmpfs",   "tracefs",
};

bool isPseudoFilesystem(std::string_view fstype) {
  return std::find(pseudoFilesystems.begin(), pseudoFilesystems.end(), fstype) != pseudoFilesystems.end();
}

// The trimmed content of the file; empty when it cannot be read, which is
// not worth a warning (containers often hide it).
std::string readBootID(const std::string& path) {
  auto text = platform::ReadFile(path, 4096);
  if (!text) return "";
  return std::string(platform::TrimSpace(*text));
}

// Partitions in mount order, pseudo filesystems and repeated mount points
// left out; a mount point whose usage cannot be read is warned about and skipped.
std::vector<messages::DiskInfo> collectDiskInfos(const Context& /*ctx*/, const logging::Logger& log,
                                                 platform::HostSource& source,
                                                 const std::vector<platform::Partition>& parts) {
  std::vector<messages::DiskInfo> disks;
  std::set<std::string, std::less<>> seen;
  for (const platform::Partition& p : parts) {
    if (isPseudoFilesystem(p.FSType)) continue;
    // Marked before the query, so a later duplicate stays out even when this one fails.
    if (!seen.insert(p.Mountpoint).second) continue;
    auto usage = source.Usage(p.Mountpoint);
    if (!usage) {
      log.Warn("agent: disk usage", {{"mountpoint", p.Mountpoint}, {"err", usage.error()}});
      continue;
    }
    disks.push_back(messages::DiskInfo{p.Mountpoint, p.FSType, usage->TotalBytes, usage->UsedBytes,
                                       usage->UsedPercent});
  }
  return disks;
}

// The n largest by total size; equal sizes keep their mount order.
std::vector<messages::DiskUsage> topNDisksByTotal(const std::vector<messages::DiskInfo>& disks, size_t n) {
  std::vector<messages::DiskInfo> sorted = disks;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const messages::DiskInfo& a, const messages::DiskInfo& b) { return a.TotalBytes > b.TotalBytes; });
  std::vector<messages::DiskUsage> top;
  for (size_t i = 0; i < std::min(n, sorted.size()); ++i) {
    top.push_back(messages::DiskUsage{sorted[i].Mountpoint, sorted[i].UsedPercent});
  }
  return top;
}

// Every interface in the host's order. The platform lists each interface
// with its addresses in one snapshot, so there is no separate address query
// per interface that could fail on its own.
std::vector<messages::NIC> collectNICs(const logging::Logger& log, platform::HostSource& source) {
  auto ifaces = source.Interfaces();
  if (!ifaces) {
    log.Warn("agent: net interfaces", {{"err", ifaces.error()}});
    return {};
  }
  std::vector<messages::NIC> nics;
  nics.reserve(ifaces->size());
  for (const platform::Interface& iface : *ifaces) {
    messages::NIC nic;
    nic.Name = iface.Name;
    nic.MACAddr = iface.MACAddr;
    nic.MTU = iface.MTU;
    nic.Up = iface.Up;
    for (const std::string& addr : iface.Addrs) {
      const auto prefix = platform::ParseCIDR(addr);
      if (!prefix) continue;
      if (prefix->IsIPv4()) {
        nic.IPv4.push_back(addr);
      } else if (addr.find(':') != std::string::npos) {
        nic.IPv6.push_back(addr);
      }
    }
    nic.DualStack = !nic.IPv4.empty() && !nic.IPv6.empty();
    nics.push_back(std::move(nic));
  }
  return nics;
}

class hostMetricsCollector final : public MetricsCollector {
 public:
  hostMetricsCollector(logging::LoggerPtr log, std::shared_ptr<platform::HostSource> source, Clock now,
                       std::string boot_id)
      : log_(std::move(log)), now_(std::move(now)), bootID_(std::move(boot_id)), source_(std::move(source)) {}

  messages::HeartbeatMetrics Heartbeat(const Context& ctx, const std::string& agent_id) override {
    messages::HeartbeatMetrics hb;
    hb.AgentID = agent_id;
    hb.TS = now_();
    hb.BootID = bootID_;
    if (auto cpu = source_->CPUPercent(); !cpu) {
      log_->Warn("agent: cpu percent", {{"err", cpu.error()}});
    } else {
      hb.CPUPercent = *cpu;
    }
    if (auto mem = memory()) hb.MemPercent = mem->UsedPercent;
    if (auto disks = diskInfos(ctx); disks && !disks->empty()) hb.Disks = topNDisksByTotal(*disks, 5);
    return hb;
  }

  messages::AgentMetadata Metadata(const Context& ctx, const std::string& agent_id,
                                   const std::map<std::string, std::string>& labels) override {
    messages::AgentMetadata md;
    md.AgentID = agent_id;
    md.TS = now_();
    md.Architecture = std::string(platform::BuildArchitecture());
    md.Labels = labels;
    if (auto host = source_->Host(); !host) {
      log_->Warn("agent: host info", {{"err", host.error()}});
    } else {
      md.Hostname = host->Hostname;
      md.OS = host->OS;
      md.Platform = host->Platform;
      md.PlatformVersion = host->PlatformVersion;
      md.KernelVersion = host->KernelVersion;
      md.VirtSystem = host->VirtSystem;
      md.VirtRole = host->VirtRole;
      if (!host->KernelArch.empty()) md.Architecture = host->KernelArch;
    }
    if (auto n = source_->CPUCount(); !n) {
      log_->Warn("agent: cpu count", {{"err", n.error()}});
    } else {
      md.CPUCount = *n;
    }
    if (auto mem = memory()) md.MemTotalBytes = mem->TotalBytes;
    if (auto disks = diskInfos(ctx)) md.Disks = std::move(*disks);
    md.NICs = collectNICs(*log_, *source_);
    return md;
  }

 private:
  std::optional<platform::MemoryStats> memory() {
    auto mem = source_->Memory();
    if (!mem) {
      log_->Warn("agent: virtual memory", {{"err", mem.error()}});
      return std::nullopt;
    }
    return *mem;
  }

  // nullopt when the partitions cannot be listed.
  std::optional<std::vector<messages::DiskInfo>> diskInfos(const Context& ctx) {
    auto parts = source_->Partitions();
    if (!parts) {
      log_->Warn("agent: disk partitions", {{"err", parts.error()}});
      return std::nullopt;
    }
    return collectDiskInfos(ctx, *log_, *source_, *parts);
  }

  const logging::LoggerPtr log_;
  const Clock now_;
  const std::string bootID_;
  const std::shared_ptr<platform::HostSource> source_;
};

}  // namespace

std::shared_ptr<MetricsCollector> NewHostMetricsCollector(logging::LoggerPtr log) {
  return NewHostMetricsCollector(std::move(log), HostMetricsOptions{});
}

std::shared_ptr<MetricsCollector> NewHostMetricsCollector(logging::LoggerPtr log, HostMetricsOptions opts) {
  if (!opts.source) opts.source = platform::NewSystemHostSource();
  if (!opts.now) opts.now = SystemNow;
  return std::make_shared<hostMetricsCollector>(logging::OrDefault(std::move(log)), std::move(opts.source),
                                                std::move(opts.now), readBootID(opts.boot_id_path));
}

}  // namespace ombrix::agent
