// Which virtualisation the host runs under, or hosts.
//
// Containers are looked for first, because a container inside a VM is what
// the agent actually lives in; then virtual machines; last, whether this
// machine is itself a KVM or VirtualBox host. The role of a host is only
// claimed when nothing says guest: /dev/kvm alone does not make a host.
#pragma once

#include <string>
#include <string_view>

namespace ombrix::platform {

struct Virtualization {
  // "docker", "podman", "lxc", "openvz", "kvm", "qemu", "vmware",
  // "virtualbox", "xen", "hyperv", "parallels", "bhyve", ... (or the value of
  // the container= variable); empty when unknown.
  std::string System;
  std::string Role;  // "guest", "host", or empty when unknown
};

// Probes the files below root ("" for the real file system): /.dockerenv,
// /run/.containerenv, /run/systemd/container, /proc/1/environ ("container="),
// /proc/1/cgroup, /proc/vz, /proc/xen, /sys/hypervisor/type,
// /sys/class/dmi/id/{product_name,sys_vendor}, /proc/cpuinfo ("hypervisor"
// flag) and /proc/modules. hypervisor_vendor is the processor's hypervisor
// signature (HypervisorVendor()). A guest whose hypervisor cannot be named
// gets the role "guest" and an empty system.
Virtualization DetectVirtualization(const std::string& root, std::string_view hypervisor_vendor);

// The real host.
Virtualization DetectVirtualization();

// The 12-character hypervisor signature of CPUID leaf 0x40000000 (such as
// "KVMKVMKVM"), trailing NULs removed; empty when the processor reports no
// hypervisor or is not x86.
std::string HypervisorVendor();

}  // namespace ombrix::platform
