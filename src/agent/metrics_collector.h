// The host metrics collector: the agent's MetricsCollector over the real
// machine (through platform::HostSource).
//
// A heartbeat carries CPU and memory utilisation, the usage of the five
// largest device filesystems and the boot id; a metadata record carries the
// host facts, every device filesystem in mount order and every network
// interface. Each failed query is logged as a warning ("agent: ...", with
// err) and leaves its fields empty; the record is returned anyway.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/metrics.h"
#include "common/time.h"
#include "logging/logger.h"
#include "platform/host_source.h"

namespace ombrix::agent {

inline constexpr std::string_view kBootIDPath = "/proc/sys/kernel/random/boot_id";

struct HostMetricsOptions {
  std::shared_ptr<platform::HostSource> source;  // null: the real machine
  Clock now;                                     // null: SystemNow
  std::string boot_id_path = std::string(kBootIDPath);
};

// The boot id is read once, here. A null logger selects the default logger.
std::shared_ptr<MetricsCollector> NewHostMetricsCollector(logging::LoggerPtr log);
std::shared_ptr<MetricsCollector> NewHostMetricsCollector(logging::LoggerPtr log, HostMetricsOptions opts);

}  // namespace ombrix::agent
