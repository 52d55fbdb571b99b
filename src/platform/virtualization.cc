#include "platform/virtualization.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "platform/read_file.h"
#include "platform/text.h"

namespace ombrix::platform {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

class Probe {
 public:
  explicit Probe(const std::string& root) : root_(root) {}
  bool Exists(std::string_view path) const {
    struct stat st {};
    return lstat(Path(path).c_str(), &st) == 0;
  }
  // The file's text, or "" when it cannot be read.
  std::string Read(std::string_view path) const {
    auto text = ReadFile(Path(path), 1u << 20);
    return text ? std::move(*text) : std::string();
  }

 private:
  std::string Path(std::string_view path) const { return root_ + std::string(path); }
  const std::string& root_;
};

std::string ContainerSystem(const Probe& p) {
  if (p.Exists("/.dockerenv")) return "docker";
  if (p.Exists("/run/.containerenv")) return "podman";
  // systemd and most container managers write the manager's name here.
  if (std::string v(TrimSpace(p.Read("/run/systemd/container"))); !v.empty()) return v;
  // The environment of init is NUL-separated.
  const std::string env = p.Read("/proc/1/environ");
  for (size_t start = 0; start < env.size();) {
    size_t end = env.find('\0', start);
    if (end == std::string::npos) end = env.size();
    const std::string_view var(env.data() + start, end - start);
    if (var.starts_with("container=") && var.size() > 10) return std::string(var.substr(10));
    start = end + 1;
  }
  const std::string cgroup = p.Read("/proc/1/cgroup");
  for (std::string_view line : SplitLines(cgroup)) {
    // hierarchy-id:controllers:path
    const size_t colon = line.rfind(':');
    const std::string_view path = colon == std::string_view::npos ? line : line.substr(colon + 1);
    if (path.find("docker") != std::string_view::npos) return "docker";
    if (path.find("libpod") != std::string_view::npos) return "podman";
    if (path.find("/lxc") != std::string_view::npos) return "lxc";
  }
  // OpenVZ shows /proc/vz in containers and the host; only the host has /proc/bc.
  if (p.Exists("/proc/vz") && !p.Exists("/proc/bc")) return "openvz";
  return "";
}

// A hypervisor named by the firmware's DMI strings.
std::string DMISystem(const Probe& p) {
  const std::string product = Lower(TrimSpace(p.Read("/sys/class/dmi/id/product_name")));
  const std::string vendor = Lower(TrimSpace(p.Read("/sys/class/dmi/id/sys_vendor")));
  const std::string both = product + "\n" + vendor;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kNames = {{
      {"kvm", "kvm"},
      {"qemu", "qemu"},
      {"vmware", "vmware"},
      {"virtualbox", "virtualbox"},
      {"innotek", "virtualbox"},
      {"xen", "xen"},
      {"parallels", "parallels"},
      {"bochs", "bochs"},
  }};
  for (const auto& [needle, name] : kNames) {
    if (both.find(needle) != std::string::npos) return std::string(name);
  }
  if (vendor == "microsoft corporation" && product == "virtual machine") return "hyperv";
  return "";
}

std::string VendorSystem(std::string_view vendor) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kVendors = {{
      {"KVMKVMKVM", "kvm"},
      {"Linux KVM Hv", "kvm"},
      {"Microsoft Hv", "hyperv"},
      {"VMwareVMware", "vmware"},
      {"XenVMMXenVMM", "xen"},
      {"VBoxVBoxVBox", "virtualbox"},
      {"TCGTCGTCGTCG", "qemu"},
      {" lrpepyh  vr", "parallels"},
      {"bhyve bhyve ", "bhyve"},
  }};
  for (const auto& [sig, name] : kVendors) {
    if (vendor == sig) return std::string(name);
  }
  return "";
}

bool CPUInfoHasHypervisorFlag(const Probe& p) {
  const std::string cpuinfo = p.Read("/proc/cpuinfo");
  for (std::string_view line : SplitLines(cpuinfo)) {
    if (!line.starts_with("flags")) continue;
    for (std::string_view f : SplitFields(line)) {
      if (f == "hypervisor") return true;
    }
  }
  return false;
}

bool HasModule(const std::string& modules, std::string_view name) {
  for (std::string_view line : SplitLines(modules)) {
    const auto fields = SplitFields(line);
    if (!fields.empty() && fields[0] == name) return true;
  }
  return false;
}

}  // namespace

Virtualization DetectVirtualization(const std::string& root, std::string_view hypervisor_vendor) {
  const Probe p(root);
  if (std::string c = ContainerSystem(p); !c.empty()) return {std::move(c), "guest"};

  if (p.Exists("/proc/xen")) {
    // dom0 administers the other domains.
    const bool dom0 = p.Read("/proc/xen/capabilities").find("control_d") != std::string::npos;
    return {"xen", dom0 ? "host" : "guest"};
  }
  if (TrimSpace(p.Read("/sys/hypervisor/type")) == "xen") return {"xen", "guest"};
  if (std::string d = DMISystem(p); !d.empty()) return {std::move(d), "guest"};
  if (!hypervisor_vendor.empty()) return {VendorSystem(hypervisor_vendor), "guest"};
  if (CPUInfoHasHypervisorFlag(p)) return {"", "guest"};

  const std::string modules = p.Read("/proc/modules");
  if (HasModule(modules, "kvm")) return {"kvm", "host"};
  if (HasModule(modules, "vboxdrv")) return {"virtualbox", "host"};
  return {};
}

Virtualization DetectVirtualization() { return DetectVirtualization("", HypervisorVendor()); }

std::string HypervisorVendor() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & (1u << 31)) == 0) return "";
  __cpuid(0x40000000, eax, ebx, ecx, edx);
  char sig[13] = {};
  const unsigned regs[3] = {ebx, ecx, edx};
  for (int i = 0; i < 3; ++i) {
    for (int b = 0; b < 4; ++b) sig[i * 4 + b] = static_cast<char>((regs[i] >> (8 * b)) & 0xFF);
  }
  std::string out(sig, 12);
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
#else
  return "";
#endif
}

}  // namespace ombrix::platform
