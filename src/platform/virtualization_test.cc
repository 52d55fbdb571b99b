#include "platform/virtualization.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/test_tree.h"

namespace ombrix::platform {
namespace {

using namespace std::string_literals;

constexpr std::string_view kGuestCPU = "processor\t: 0\nflags\t\t: fpu vme hypervisor lahf_lm\n";
constexpr std::string_view kBareCPU = "processor\t: 0\nflags\t\t: fpu vme lahf_lm\n";

TEST(DetectVirtualization, FixtureTrees) {
  struct Case {
    std::string_view name;
    std::map<std::string, std::string> files;  // "" content with a trailing "/" makes a directory
    std::string_view vendor;
    std::string_view system, role;
  };
  const Case cases[] = {
      {"bare metal", {{"proc/cpuinfo", std::string(kBareCPU)}}, "", "", ""},
      {"docker env file", {{".dockerenv", ""}, {"proc/cpuinfo", std::string(kGuestCPU)}}, "KVMKVMKVM", "docker", "guest"},
      {"podman env file", {{"run/.containerenv", ""}}, "", "podman", "guest"},
      {"systemd container file", {{"run/systemd/container", "systemd-nspawn\n"}}, "", "systemd-nspawn", "guest"},
      {"init environment", {{"proc/1/environ", "PATH=/bin\0container=lxc\0"s}}, "", "lxc", "guest"},
      {"cgroup path", {{"proc/1/cgroup", "12:pids:/docker/0123abcd\n0::/\n"}}, "", "docker", "guest"},
      {"openvz container", {{"proc/vz/", ""}}, "", "openvz", "guest"},
      {"xen guest", {{"proc/xen/capabilities", ""}}, "", "xen", "guest"},
      {"xen dom0", {{"proc/xen/capabilities", "control_d\n"}}, "", "xen", "host"},
      {"dmi kvm", {{"sys/class/dmi/id/product_name", "KVM\n"}, {"proc/modules", "kvm 1 0 - Live\n"}}, "", "kvm", "guest"},
      {"dmi qemu vendor", {{"sys/class/dmi/id/product_name", "Standard PC (Q35 + ICH9, 2009)\n"}, {"sys/class/dmi/id/sys_vendor", "QEMU\n"}}, "", "qemu", "guest"},
      {"dmi vmware", {{"sys/class/dmi/id/product_name", "VMware Virtual Platform\n"}}, "", "vmware", "guest"},
      {"dmi virtualbox", {{"sys/class/dmi/id/product_name", "VirtualBox\n"}, {"sys/class/dmi/id/sys_vendor", "innotek GmbH\n"}}, "", "virtualbox", "guest"},
      {"dmi hyper-v", {{"sys/class/dmi/id/product_name", "Virtual Machine\n"}, {"sys/class/dmi/id/sys_vendor", "Microsoft Corporation\n"}}, "", "hyperv", "guest"},
      {"cpuid signature", {{"proc/cpuinfo", std::string(kGuestCPU)}}, "Microsoft Hv", "hyperv", "guest"},
      {"unknown signature", {}, "SomethingNew", "", "guest"},
      {"hypervisor flag only", {{"proc/cpuinfo", std::string(kGuestCPU)}}, "", "", "guest"},
      {"kvm host", {{"proc/modules", "kvm_intel 1 0 - Live\nkvm 2 1 kvm_intel, Live\n"}, {"proc/cpuinfo", std::string(kBareCPU)}}, "", "kvm", "host"},
      {"kvm module inside a guest", {{"proc/modules", "kvm 2 0 - Live\n"}, {"proc/cpuinfo", std::string(kGuestCPU)}}, "", "", "guest"},
      {"dev kvm alone", {{"dev/kvm", ""}}, "", "", ""},
      {"virtualbox host", {{"proc/modules", "vboxdrv 1 0 - Live\n"}}, "", "virtualbox", "host"},
  };
  for (const Case& c : cases) {
    TestTree tree;
    for (const auto& [path, content] : c.files) {
      if (path.ends_with('/')) {
        tree.MakeDir(path);
      } else {
        tree.Write(path, content);
      }
    }
    const Virtualization v = DetectVirtualization(tree.root(), c.vendor);
    EXPECT_EQ(v.System, c.system) << c.name;
    EXPECT_EQ(v.Role, c.role) << c.name;
  }
}

TEST(DetectVirtualization, RealMachineGivesAKnownRole) {
  const Virtualization v = DetectVirtualization();
  EXPECT_TRUE(v.Role.empty() || v.Role == "guest" || v.Role == "host") << v.Role;
  if (v.Role.empty()) {
    EXPECT_TRUE(v.System.empty());
  }
}

}  // namespace
}  // namespace ombrix::platform
