#include "platform/host_info.h"

#include <limits.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_release.h"
#include "platform/sys_error.h"
#include "platform/virtualization.h"

namespace ombrix::platform {

Result<HostInfo> ReadHostInfo() {
  HostInfo h;
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return Fail(SysError("gethostname", "", errno));
  h.Hostname = name;
  struct utsname u {};
  if (uname(&u) != 0) return Fail(SysError("uname", "", errno));
  h.OS = "linux";
  h.KernelVersion = u.release;
  h.KernelArch = u.machine;
  auto rel = ReadOSRelease(std::string(kOSReleasePath));
  if (!rel) rel = ReadOSRelease(std::string(kOSReleaseFallbackPath));
  if (rel) {
    h.Platform = rel->ID;
    h.PlatformVersion = rel->VersionID;
  }
  const Virtualization v = DetectVirtualization();
  h.VirtSystem = v.System;
  h.VirtRole = v.Role;
  return h;
}

std::string_view BuildArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__powerpc64__)
  return "ppc64";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__loongarch64)
  return "loong64";
#elif defined(__mips64) && defined(__MIPSEL__)
  return "mips64le";
#elif defined(__mips64)
  return "mips64";
#else
  return "unknown";
#endif
}

}  // namespace ombrix::platform
