// The default Detector: describes the host before anything is configured
// (operating system, distribution, kernel, architecture, init system,
// package manager, and whether an agent configuration is already in place).
//
// Detection is best effort and never fails: a probe that fails leaves its
// field at its default. Only a failed host-information query and an
// unexpected failure to look up the agent configuration are logged (as
// warnings). Detect keeps no state; several may run at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bootstrap/bootstrap.h"
#include "common/error.h"
#include "logging/logger.h"
#include "platform/host_info.h"

namespace ombrix::bootstrap {

// Where the probes look; the defaults describe the real host.
struct DetectorOptions {
  // Prefixed to every probed path (/etc/os-release, /run/systemd/system,
  // /sbin/openrc-run, /proc/1/comm, /etc/ombrix/agent.yaml); "" for the real
  // file system. The reported AgentConfigPath stays the unprefixed default.
  std::string Root;
  // The executable search path (a PATH value); nullopt reads PATH at Detect.
  std::optional<std::string> SearchPath;
  // The host-information query; null for platform::ReadHostInfo.
  std::function<Result<platform::HostInfo>()> HostInfo;
};

std::shared_ptr<Detector> NewDefaultDetector(logging::LoggerPtr log, DetectorOptions opts = {});

// "systemd" when <root>/run/systemd/system exists, "openrc" when
// <root>/sbin/openrc-run exists, else by the name in <root>/proc/1/comm
// ("systemd" or "openrc-init"); "unknown" otherwise.
std::string DetectInitSystem(const std::string& root);

// The first of apt-get, dnf, yum, apk, pacman, zypper found as an executable
// file in the directories of search_path (colon-separated, an empty entry
// meaning the current directory); "none" when there is none.
std::string DetectPackageManager(std::string_view search_path);

}  // namespace ombrix::bootstrap
