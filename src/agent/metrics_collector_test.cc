#include "agent/metrics_collector.h"

#include <limits.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <utility>

#include "messages/messages.h"
#include "platform/host_info.h"
#include "platform/mounts.h"

namespace ombrix::agent {
namespace {

using platform::FsUsage;
using platform::Interface;
using platform::Partition;

// A host made of fixtures. Single-threaded use only.
class FakeHost : public platform::HostSource {
 public:
  Result<double> cpu = 12.5;
  Result<platform::MemoryStats> mem = platform::MemoryStats{8000, 2000, 6000, 75.0};
  Result<std::vector<Partition>> parts = std::vector<Partition>{};
  std::map<std::string, Result<FsUsage>> usage;  // by mount point; absent: 1000 bytes, 10 %
  Result<platform::HostInfo> host = platform::HostInfo{"web-01", "linux", "debian", "12", "6.1.0-18-amd64",
                                                       "x86_64", "kvm", "guest"};
  Result<int> cpus = 4;
  Result<std::vector<Interface>> ifaces = std::vector<Interface>{};
  std::vector<std::string> usage_calls;

  Result<double> CPUPercent() override { return cpu; }
  Result<platform::MemoryStats> Memory() override { return mem; }
  Result<std::vector<Partition>> Partitions() override { return parts; }
  Result<FsUsage> Usage(const std::string& mountpoint) override {
    usage_calls.push_back(mountpoint);
    const auto it = usage.find(mountpoint);
    return it != usage.end() ? it->second : FsUsage{1000, 100, 900, 10.0};
  }
  Result<platform::HostInfo> Host() override { return host; }
  Result<int> CPUCount() override { return cpus; }
  Result<std::vector<Interface>> Interfaces() override { return ifaces; }
};

const Time kNow = Time::FromUnix(1767323045, 500000000);  // 2026-01-02T03:04:05.5Z

class MetricsCollectorTest : public ::testing::Test {
 protected:
  std::shared_ptr<MetricsCollector> Make(std::string boot_id_path = "/nonexistent/boot_id") {
    auto log = logging::New("debug", "json", sink_);
    EXPECT_TRUE(log);
    return NewHostMetricsCollector(*log, HostMetricsOptions{host_, [] { return kNow; }, std::move(boot_id_path)});
  }

  // Each record as "msg key=value ...", without time and level (checked to be WARN).
  std::vector<std::string> Warnings() {
    std::vector<std::string> out;
    const std::string all = sink_->Contents();
    size_t start = 0;
    while (start < all.size()) {
      const size_t nl = all.find('\n', start);
      rapidjson::Document d;
      d.Parse(all.data() + start, nl - start);
      start = nl + 1;
      EXPECT_FALSE(d.HasParseError());
      if (d.HasParseError()) continue;
      EXPECT_STREQ(d["level"].GetString(), "WARN");
      std::string rec = d["msg"].GetString();
      for (const auto& m : std::as_const(d).GetObject()) {
        const std::string key = m.name.GetString();
        if (key == "time" || key == "level" || key == "msg") continue;
        rec += " " + key + "=" + (m.value.IsString() ? m.value.GetString() : "?");
      }
      out.push_back(rec);
    }
    return out;
  }

  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  std::shared_ptr<logging::MemorySink> sink_ = std::make_shared<logging::MemorySink>();
};

std::vector<std::string> Mountpoints(const std::vector<messages::DiskUsage>& disks) {
  std::vector<std::string> out;
  for (const auto& d : disks) out.push_back(d.Mountpoint);
  return out;
}

TEST_F(MetricsCollectorTest, HeartbeatFromTheHost) {
  host_->parts = std::vector<Partition>{{"/dev/vda1", "/", "ext4"}};
  host_->usage["/"] = FsUsage{5000, 1000, 3000, 25.0};
  auto hb = Make()->Heartbeat(Context(), "agent-1");
  EXPECT_EQ(hb.AgentID, "agent-1");
  EXPECT_EQ(hb.TS, kNow);
  EXPECT_EQ(hb.CPUPercent, 12.5);
  EXPECT_EQ(hb.MemPercent, 75.0);
  EXPECT_EQ(hb.Disks, (std::vector<messages::DiskUsage>{{"/", 25.0}}));
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(MetricsCollectorTest, DuplicateMountPointsAndPseudoFilesystems) {
  host_->parts = std::vector<Partition>{
      {"/dev/sda1", "/", "ext4"},      {"/dev/sdb1", "/", "xfs"},  // the second "/" is dropped
      {"tmpfs", "/run", "tmpfs"},      {"/dev/sdc1", "/data", "xfs"},
      {"proc", "/proc", "proc"},       {"/dev/sdd1", "/data", "ext4"},
  };
  auto md = Make()->Metadata(Context(), "a", {});
  ASSERT_EQ(md.Disks.size(), 2u);
  EXPECT_EQ(md.Disks[0], (messages::DiskInfo{"/", "ext4", 1000, 100, 10.0}));
  EXPECT_EQ(md.Disks[1].Mountpoint, "/data");
  EXPECT_EQ(md.Disks[1].Filesystem, "xfs");
  // Pseudo filesystems and repeats are never even queried.
  EXPECT_EQ(host_->usage_calls, (std::vector<std::string>{"/", "/data"}));
}

TEST_F(MetricsCollectorTest, HeartbeatKeepsTheFiveLargestInStableOrder) {
  struct Case {
    std::vector<uint64_t> sizes;  // disk i is mounted at /d<i>
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{7, 7, 7}, {"/d0", "/d1", "/d2"}},
      {{1, 5, 3, 7, 2, 6, 4}, {"/d3", "/d5", "/d1", "/d6", "/d2"}},
      {{5, 9, 5, 9, 5, 9}, {"/d1", "/d3", "/d5", "/d0", "/d2"}},
  };
  for (const Case& c : cases) {
    host_ = std::make_shared<FakeHost>();
    std::vector<Partition> parts;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      const std::string mp = "/d" + std::to_string(i);
      parts.push_back({"/dev/x" + std::to_string(i), mp, "ext4"});
      host_->usage[mp] = FsUsage{c.sizes[i], 0, c.sizes[i], static_cast<double>(i)};
    }
    host_->parts = parts;
    auto collector = Make();
    auto hb = collector->Heartbeat(Context(), "a");
    EXPECT_EQ(Mountpoints(hb.Disks), c.want);
    if (!hb.Disks.empty()) {
      EXPECT_EQ(hb.Disks[0].UsedPercent, static_cast<double>(hb.Disks[0].Mountpoint[2] - '0'));
    }
    // Metadata lists them all, in mount order.
    auto md = collector->Metadata(Context(), "a", {});
    ASSERT_EQ(md.Disks.size(), c.sizes.size());
    EXPECT_EQ(md.Disks.back().Mountpoint, "/d" + std::to_string(c.sizes.size() - 1));
  }
}

TEST_F(MetricsCollectorTest, FailedUsageQueriesWarnAndSkip) {
  host_->parts = std::vector<Partition>{{"/dev/a", "/mnt/a", "ext4"}, {"/dev/b", "/mnt/b", "ext4"},
                                        {"/dev/c", "/mnt/a", "ext4"}};
  host_->usage["/mnt/a"] = Fail("statvfs /mnt/a: Permission denied");
  host_->usage["/mnt/b"] = Fail("statvfs /mnt/b: Stale file handle");
  auto hb = Make()->Heartbeat(Context(), "a");
  EXPECT_TRUE(hb.Disks.empty());
  EXPECT_EQ(host_->usage_calls, (std::vector<std::string>{"/mnt/a", "/mnt/b"}));  // the repeat stays out
  EXPECT_EQ(Warnings(), (std::vector<std::string>{
                            "agent: disk usage mountpoint=/mnt/a err=statvfs /mnt/a: Permission denied",
                            "agent: disk usage mountpoint=/mnt/b err=statvfs /mnt/b: Stale file handle",
                        }));
  auto json = messages::Marshal(hb);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("\"disks\""), std::string::npos) << *json;
}

TEST_F(MetricsCollectorTest, BootIDReadOnceAndLeftOutWhenMissing) {
  auto missing = messages::Marshal(Make()->Heartbeat(Context(), "a"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->find("boot_id"), std::string::npos) << *missing;
  EXPECT_TRUE(Warnings().empty());  // a missing boot id is not worth a warning

  const auto path = std::filesystem::temp_directory_path() / ("ombrix-boot-id-" + std::to_string(getpid()));
  std::ofstream(path) << "  9c56b8fa-7926-4a0b-8778-b24bbc69f8cb\n";
  auto collector = Make(path.string());
  std::filesystem::remove(path);  // read at construction: later heartbeats still carry it
  auto hb = collector->Heartbeat(Context(), "a");
  EXPECT_EQ(hb.BootID, "9c56b8fa-7926-4a0b-8778-b24bbc69f8cb");
  auto json = messages::Marshal(hb);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("boot_id":"9c56b8fa-7926-4a0b-8778-b24bbc69f8cb")"), std::string::npos) << *json;
}

TEST_F(MetricsCollectorTest, NICsSortedIntoFamilies) {
  Interface lo{"lo", "", 65536, true, {"127.0.0.1/8", "::1/128"}};
  Interface eth{"eth0", "02:42:ac:11:00:02", 1500, true, {"172.17.0.2/16"}};
  Interface mapped{"m0", "aa:bb:cc:dd:ee:ff", 9000, false, {"::ffff:192.0.2.7/120", "fe80::1/64", "junk", "10.0.0.1"}};
  Interface bare{"dummy0", "", 1500, false, {}};
  host_->ifaces = std::vector<Interface>{lo, eth, mapped, bare};
  auto md = Make()->Metadata(Context(), "a", {});
  ASSERT_EQ(md.NICs.size(), 4u);
  EXPECT_EQ(md.NICs[0], (messages::NIC{"lo", "", {"127.0.0.1/8"}, {"::1/128"}, true, 65536, true}));
  EXPECT_EQ(md.NICs[1], (messages::NIC{"eth0", "02:42:ac:11:00:02", {"172.17.0.2/16"}, {}, false, 1500, true}));
  // The mapped address under ipv4 as the host wrote it; texts that are not CIDR are dropped.
  EXPECT_EQ(md.NICs[2], (messages::NIC{"m0", "aa:bb:cc:dd:ee:ff", {"::ffff:192.0.2.7/120"}, {"fe80::1/64"}, true,
                                       9000, false}));
  EXPECT_EQ(md.NICs[3].Name, "dummy0");

  auto json = messages::Marshal(md);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"({"name":"lo","ipv4":["127.0.0.1/8"],"ipv6":["::1/128"],"dual_stack":true,)"),
            std::string::npos)
      << *json;
  EXPECT_NE(json->find(R"({"name":"dummy0","dual_stack":false,"mtu":1500,"up":false})"), std::string::npos) << *json;
}

TEST_F(MetricsCollectorTest, MetadataFromTheHost) {
  auto md = Make()->Metadata(Context(), "agent-1", {{"role", "db"}});
  EXPECT_EQ(md.AgentID, "agent-1");
  EXPECT_EQ(md.TS, kNow);
  EXPECT_EQ(md.Hostname, "web-01");
  EXPECT_EQ(md.OS, "linux");
  EXPECT_EQ(md.Platform, "debian");
  EXPECT_EQ(md.PlatformVersion, "12");
  EXPECT_EQ(md.KernelVersion, "6.1.0-18-amd64");
  EXPECT_EQ(md.Architecture, "x86_64");  // the kernel's name, when it gives one
  EXPECT_EQ(md.VirtSystem, "kvm");
  EXPECT_EQ(md.VirtRole, "guest");
  EXPECT_EQ(md.CPUCount, 4);
  EXPECT_EQ(md.MemTotalBytes, 8000u);
  EXPECT_EQ(md.Labels, (std::map<std::string, std::string>{{"role", "db"}}));

  host_->host->KernelArch = "";
  EXPECT_EQ(Make()->Metadata(Context(), "a", {}).Architecture, platform::BuildArchitecture());
}

TEST_F(MetricsCollectorTest, EveryFailedQueryWarnsAndTheRecordStillComes) {
  host_->cpu = Fail("stat: no aggregate cpu line");
  host_->mem = Fail("meminfo: MemAvailable missing");
  host_->parts = Fail("open /proc/self/mountinfo: Permission denied");
  host_->host = Fail("uname: Operation not permitted");
  host_->cpus = Fail("sysconf _SC_NPROCESSORS_ONLN: Invalid argument");
  host_->ifaces = Fail("getifaddrs: Too many open files");
  auto collector = Make();
  // The run's correlation id must not reach these records.
  const Context ctx = WithCorrelationID(Context(), "0123456789abcdef0123456789abcdef");

  auto hb = collector->Heartbeat(ctx, "a");
  EXPECT_EQ(hb.CPUPercent, 0.0);
  EXPECT_EQ(hb.MemPercent, 0.0);
  EXPECT_TRUE(hb.Disks.empty());
  EXPECT_EQ(hb.TS, kNow);

  auto md = collector->Metadata(ctx, "a", {{"k", "v"}});
  EXPECT_EQ(md.Hostname, "");
  EXPECT_EQ(md.Architecture, platform::BuildArchitecture());
  EXPECT_EQ(md.CPUCount, 0);
  EXPECT_EQ(md.MemTotalBytes, 0u);
  EXPECT_TRUE(md.Disks.empty());
  EXPECT_TRUE(md.NICs.empty());
  EXPECT_EQ(md.Labels.size(), 1u);

  EXPECT_EQ(Warnings(), (std::vector<std::string>{
                            "agent: cpu percent err=stat: no aggregate cpu line",
                            "agent: virtual memory err=meminfo: MemAvailable missing",
                            "agent: disk partitions err=open /proc/self/mountinfo: Permission denied",
                            "agent: host info err=uname: Operation not permitted",
                            "agent: cpu count err=sysconf _SC_NPROCESSORS_ONLN: Invalid argument",
                            "agent: virtual memory err=meminfo: MemAvailable missing",
                            "agent: disk partitions err=open /proc/self/mountinfo: Permission denied",
                            "agent: net interfaces err=getifaddrs: Too many open files",
                        }));
}

// ---- The real machine ----

bool HasDeviceDisk() {
  auto parts = platform::ReadPartitions();
  if (!parts) return false;
  return std::any_of(parts->begin(), parts->end(), [](const Partition& p) { return p.FSType != "tmpfs"; });
}

TEST(HostMetricsCollector, RealMachineRecordsArePlausible) {
  auto sink = std::make_shared<logging::MemorySink>();
  auto collector = NewHostMetricsCollector(*logging::New("debug", "json", sink));
  const Time before = SystemNow();
  auto hb = collector->Heartbeat(Context(), "real");
  EXPECT_GE(hb.TS, before);
  EXPECT_GE(hb.CPUPercent, 0.0);
  EXPECT_LE(hb.CPUPercent, 100.0);
  EXPECT_GT(hb.MemPercent, 0.0);
  EXPECT_LE(hb.MemPercent, 100.0);
  EXPECT_LE(hb.Disks.size(), 5u);
  if (HasDeviceDisk()) {
    EXPECT_FALSE(hb.Disks.empty());
  }
  for (const auto& d : hb.Disks) {
    EXPECT_GE(d.UsedPercent, 0.0);
    EXPECT_LE(d.UsedPercent, 100.0);
  }

  auto md = collector->Metadata(Context(), "real", {});
  char name[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(md.Hostname, name);
  EXPECT_EQ(md.OS, "linux");
  EXPECT_FALSE(md.KernelVersion.empty());
  EXPECT_FALSE(md.Architecture.empty());
  EXPECT_EQ(md.CPUCount, sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_GT(md.MemTotalBytes, 0u);
  EXPECT_EQ(md.Disks.size() >= hb.Disks.size(), true);
  EXPECT_EQ(sink->Contents(), "");

  const auto lo = std::find_if(md.NICs.begin(), md.NICs.end(), [](const messages::NIC& n) { return n.Name == "lo"; });
  ASSERT_NE(lo, md.NICs.end());
  EXPECT_EQ(lo->MACAddr, "");
  EXPECT_NE(std::find(lo->IPv4.begin(), lo->IPv4.end(), "127.0.0.1/8"), lo->IPv4.end());
  auto json = messages::Marshal(md);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"({"name":"lo","ipv4":["127.0.0.1/8")"), std::string::npos) << *json;
}

TEST(HostMetricsCollector, HeartbeatAndMetadataConcurrently) {
  auto collector = NewHostMetricsCollector(*logging::New("error", "json", std::make_shared<logging::MemorySink>()));
  std::thread beats([&] {
    for (int i = 0; i < 20; ++i) collector->Heartbeat(Context(), "a");
  });
  for (int i = 0; i < 20; ++i) collector->Metadata(Context(), "a", {});
  beats.join();
}

}  // namespace
}  // namespace ombrix::agent
