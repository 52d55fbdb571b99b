#include "platform/memory.h"

#include <optional>

#include "platform/read_file.h"
#include "platform/text.h"

namespace ombrix::platform {
namespace {

// "MemTotal:       24683544 kB" -> bytes. Values without a unit are counts.
Result<uint64_t> ParseValue(std::string_view key, std::string_view rest) {
  const auto fields = SplitFields(rest);
  auto bad = [&] { return Fail("meminfo: malformed " + std::string(key) + " value"); };
  if (fields.empty() || fields.size() > 2) return bad();
  const auto v = ParseDecimal(fields[0]);
  if (!v) return bad();
  if (fields.size() == 1) return *v;
  if (fields[1] != "kB") return bad();
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(*v, uint64_t{1024}, &bytes)) return bad();
  return bytes;
}

}  // namespace

Result<MemoryStats> ParseMeminfo(std::string_view text) {
  std::optional<uint64_t> total, available;
  for (std::string_view line : SplitLines(text)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    std::optional<uint64_t>* slot = key == "MemTotal" ? &total : key == "MemAvailable" ? &available : nullptr;
    if (slot == nullptr) continue;
    auto v = ParseValue(key, line.substr(colon + 1));
    if (!v) return Fail(v.error());
    *slot = *v;
  }
  if (!total) return Fail("meminfo: MemTotal missing");
  if (!available) return Fail("meminfo: MemAvailable missing");
  MemoryStats m;
  m.TotalBytes = *total;
  m.AvailableBytes = *available;
  m.UsedBytes = *available < *total ? *total - *available : 0;
  if (m.TotalBytes > 0) {
    m.UsedPercent = static_cast<double>(m.UsedBytes) / static_cast<double>(m.TotalBytes) * 100.0;
  }
  return m;
}

Result<MemoryStats> ReadMemory(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  return ParseMeminfo(*text);
}

}  // namespace ombrix::platform
