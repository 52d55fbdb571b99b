// The mount table (/proc/self/mountinfo) and the device-backed partitions in it.
//
// mountinfo is read rather than /proc/mounts because its root field tells a
// bind mount (a subtree of a filesystem mounted elsewhere) from the
// filesystem's own mount.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ombrix::platform {

// One line of mountinfo, with the octal escapes of its path fields decoded.
struct MountEntry {
  std::string Device;      // "major:minor"
  std::string Root;        // the subtree of the filesystem mounted here; "/" for all of it
  std::string Mountpoint;
  std::string FSType;
  std::string Source;      // "/dev/vda1", "tmpfs", "server:/export", ...
};

// Decodes the kernel's backslash-octal escapes ("\040" is a space); other
// text is kept as it is.
std::string UnescapeMountField(std::string_view s);

// Parses mountinfo text in table order. Lines that do not have the kernel's
// shape are skipped: one odd line must not hide every other filesystem.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

struct Partition {
  std::string Device;  // the source, e.g. "/dev/vda1"
  std::string Mountpoint;
  std::string FSType;
};

// The entries whose source is a device path (under /dev/), in table order,
// without bind mounts: an entry whose root is not "/" and whose device was
// already listed is another view of a filesystem that is already there.
std::vector<Partition> DevicePartitions(const std::vector<MountEntry>& mounts);

// DevicePartitions of the mount table at path.
Result<std::vector<Partition>> ReadPartitions(const std::string& mountinfo_path = "/proc/self/mountinfo");

}  // namespace ombrix::platform
