#include "bootstrap/detector.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/os_release.h"
#include "platform/read_file.h"
#include "platform/sys_error.h"
#include "platform/text.h"

namespace ombrix::bootstrap {
namespace {

constexpr std::string_view kPackageManagers[] = {"apt-get", "dnf", "yum", "apk", "pacman", "zypper"};

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

class DefaultDetector : public Detector {
 public:
  DefaultDetector(logging::LoggerPtr log, DetectorOptions opts) : log_(std::move(log)), opts_(std::move(opts)) {
    if (!opts_.HostInfo) opts_.HostInfo = platform::ReadHostInfo;
  }

  Result<std::optional<DetectionResult>> Detect(const Context& ctx) override {
    DetectionResult r;
    r.OS = "linux";
    r.Architecture = std::string(platform::BuildArchitecture());
    r.AgentConfigPath = std::string(kDefaultConfigPath);

    if (auto host = opts_.HostInfo()) {
      if (!host->OS.empty()) r.OS = host->OS;
      r.Distro = host->Platform;
      r.DistroVersion = host->PlatformVersion;
      r.KernelVersion = host->KernelVersion;
      if (!host->KernelArch.empty()) r.Architecture = host->KernelArch;
    } else {
      log_->Warn(ctx, "bootstrap: host information query failed", {{"err", host.error()}});
    }

    // The distribution's own file has the last word on its name and version.
    if (auto rel = platform::ReadOSRelease(opts_.Root + std::string(platform::kOSReleasePath))) {
      if (!rel->ID.empty()) r.Distro = rel->ID;
      if (!rel->VersionID.empty()) r.DistroVersion = rel->VersionID;
    }

    r.InitSystem = DetectInitSystem(opts_.Root);
    if (opts_.SearchPath) {
      r.PackageManager = DetectPackageManager(*opts_.SearchPath);
    } else {
      const char* path = std::getenv("PATH");
      r.PackageManager = DetectPackageManager(path != nullptr ? path : "");
    }

    const std::string agent_config = opts_.Root + std::string(kDefaultConfigPath);
    struct stat st {};
    if (stat(agent_config.c_str(), &st) == 0) {
      r.AgentInstalled = true;
    } else if (const int err = errno; err != ENOENT) {
      log_->Warn(ctx, "bootstrap: stat agent config",
                 {{"path", kDefaultConfigPath}, {"err", platform::SysError("stat", agent_config, err)}});
    }
    return std::optional<DetectionResult>(std::move(r));
  }

 private:
  logging::LoggerPtr log_;
  DetectorOptions opts_;
};

}  // namespace

std::shared_ptr<Detector> NewDefaultDetector(logging::LoggerPtr log, DetectorOptions opts) {
  return std::make_shared<DefaultDetector>(logging::OrDefault(std::move(log)), std::move(opts));
}

std::string DetectInitSystem(const std::string& root) {
  if (Exists(root + "/run/systemd/system")) return "systemd";
  if (Exists(root + "/sbin/openrc-run")) return "openrc";
  if (auto comm = platform::ReadFile(root + "/proc/1/comm", 4096)) {
    const std::string_view name = platform::TrimSpace(*comm);
    if (name == "systemd") return "systemd";
    if (name == "openrc-init") return "openrc";
  }
  return "unknown";
}

std::string DetectPackageManager(std::string_view search_path) {
  for (std::string_view name : kPackageManagers) {
    std::string_view rest = search_path;
    if (rest.empty()) break;  // no search path: nothing is found
    for (;;) {
      const size_t colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      if (dir.empty()) dir = ".";
      if (IsExecutableFile(dir + "/" + std::string(name))) return std::string(name);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return "none";
}

}  // namespace ombrix::bootstrap
