#include "platform/cpu.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/read_file.h"
#include "platform/sys_error.h"
#include "platform/text.h"

namespace ombrix::platform {

Result<CPUTimes> ParseProcStat(std::string_view text) {
  for (std::string_view line : SplitLines(text)) {
    const auto fields = SplitFields(line);
    if (fields.empty() || fields[0] != "cpu") continue;
    // user nice system idle iowait irq softirq steal [guest guest_nice]
    if (fields.size() < 5) return Fail("stat: cpu line has fewer than four counters");
    CPUTimes t;
    const size_t n = std::min<size_t>(fields.size() - 1, 8);
    for (size_t i = 0; i < n; ++i) {
      const auto v = ParseDecimal(fields[i + 1]);
      if (!v) return Fail("stat: malformed cpu counter \"" + std::string(fields[i + 1]) + "\"");
      if (__builtin_add_overflow(t.Total, *v, &t.Total)) return Fail("stat: cpu counters overflow");
      if (i == 3 || i == 4) t.Idle += *v;  // idle, iowait: no overflow, both are in Total
    }
    return t;
  }
  return Fail("stat: no aggregate cpu line");
}

std::optional<double> BusyPercent(const CPUTimes& prev, const CPUTimes& cur) {
  const uint64_t prev_busy = prev.Total - std::min(prev.Idle, prev.Total);
  const uint64_t cur_busy = cur.Total - std::min(cur.Idle, cur.Total);
  if (cur.Total < prev.Total || cur_busy < prev_busy) return std::nullopt;
  const uint64_t total = cur.Total - prev.Total;
  if (total == 0) return 0.0;
  const double pct = static_cast<double>(cur_busy - prev_busy) / static_cast<double>(total) * 100.0;
  return pct > 100.0 ? 100.0 : pct;
}

CPUSampler::CPUSampler(std::string stat_path) : path_(std::move(stat_path)) {
  auto text = ReadFile(path_);
  if (!text) return;
  auto t = ParseProcStat(*text);
  if (!t) return;
  MutexLock lock(mu_);
  prev_ = *t;
}

Result<double> CPUSampler::Sample() {
  auto text = ReadFile(path_);
  if (!text) return Fail(text.error());
  auto cur = ParseProcStat(*text);
  if (!cur) return Fail(cur.error());
  MutexLock lock(mu_);
  if (!prev_) {
    prev_ = *cur;
    return 0.0;
  }
  const auto pct = BusyPercent(*prev_, *cur);
  // An empty interval keeps the old baseline, so the next call measures a
  // real one.
  if (!pct || cur->Total != prev_->Total) prev_ = *cur;
  return pct.value_or(0.0);
}

Result<int> LogicalCPUCount() {
  errno = 0;
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n < 1) return Fail(SysError("sysconf _SC_NPROCESSORS_ONLN", "", errno != 0 ? errno : EINVAL));
  return static_cast<int>(n);
}

}  // namespace ombrix::platform
