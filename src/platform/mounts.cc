#include "platform/mounts.h"

#include <set>

#include "platform/read_file.h"
#include "platform/text.h"

namespace ombrix::platform {
namespace {

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

}  // namespace

std::string UnescapeMountField(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && IsOctal(s[i + 1]) && IsOctal(s[i + 2]) && IsOctal(s[i + 3])) {
      const int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
      if (v <= 0xFF) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> entries;
  for (std::string_view line : SplitLines(text)) {
    // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
    const auto f = SplitFields(line);
    if (f.size() < 9) continue;
    size_t sep = 6;
    while (sep < f.size() && f[sep] != "-") ++sep;
    if (sep + 2 >= f.size()) continue;
    MountEntry e;
    e.Device = std::string(f[2]);
    e.Root = UnescapeMountField(f[3]);
    e.Mountpoint = UnescapeMountField(f[4]);
    e.FSType = UnescapeMountField(f[sep + 1]);
    e.Source = UnescapeMountField(f[sep + 2]);
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<Partition> DevicePartitions(const std::vector<MountEntry>& mounts) {
  std::vector<Partition> parts;
  std::set<std::string> devices;
  for (const MountEntry& m : mounts) {
    if (!m.Source.starts_with("/dev/")) continue;
    if (m.Root != "/" && devices.contains(m.Device)) continue;
    devices.insert(m.Device);
    parts.push_back(Partition{m.Source, m.Mountpoint, m.FSType});
  }
  return parts;
}

Result<std::vector<Partition>> ReadPartitions(const std::string& mountinfo_path) {
  auto text = ReadFile(mountinfo_path);
  if (!text) return Fail(text.error());
  return DevicePartitions(ParseMountInfo(*text));
}

}  // namespace ombrix::platform
