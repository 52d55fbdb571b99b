#include "platform/os_release.h"

#include <fmt/format.h>

#include "common/gotext.h"
#include "platform/read_file.h"
#include "platform/text.h"

namespace ombrix::platform {

std::string TrimQuotes(std::string_view s) {
  s = TrimSpace(s);
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    s = s.substr(1, s.size() - 2);
  }
  return std::string(s);
}

Result<OSRelease> ParseOSRelease(std::string_view text) {
  OSRelease r;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    if (len > kOSReleaseMaxLine || (nl == std::string_view::npos && len >= kOSReleaseMaxLine)) {
      return Fail("token too long");
    }
    std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl);
    text.remove_prefix(len);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("ID=")) {
      r.ID = TrimQuotes(line.substr(3));
    } else if (line.starts_with("VERSION_ID=")) {
      r.VersionID = TrimQuotes(line.substr(11));
    }
  }
  return r;
}

Result<OSRelease> ReadOSRelease(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  auto r = ParseOSRelease(*text);
  if (!r) return Fail(Error::Wrapped(fmt::format("scan {}: {}", Quote(path), r.error().message()), r.error()));
  return r;
}

}  // namespace ombrix::platform
