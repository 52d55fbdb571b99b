// Facts that identify the host: name, operating system, distribution,
// kernel, machine architecture and virtualisation.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace ombrix::platform {

struct HostInfo {
  std::string Hostname;
  std::string OS;               // "linux"
  std::string Platform;         // os-release ID; empty when no os-release file is readable
  std::string PlatformVersion;  // os-release VERSION_ID
  std::string KernelVersion;    // uname release, "6.1.0-18-amd64"
  std::string KernelArch;       // uname machine, "x86_64"
  std::string VirtSystem;       // see Virtualization
  std::string VirtRole;
};

// Gathers the facts. Fails only when the host name or uname cannot be had;
// a missing os-release file (/etc/os-release, else /usr/lib/os-release)
// leaves Platform and PlatformVersion empty.
Result<HostInfo> ReadHostInfo();

// The processor architecture this program was built for, in the names the
// control plane uses: "amd64", "arm64", "386", "arm", "riscv64", "ppc64le",
// "s390x", ... ("unknown" for anything else).
std::string_view BuildArchitecture();

}  // namespace ombrix::platform
