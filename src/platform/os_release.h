// The distribution identity from an os-release file (ID and VERSION_ID).
//
// The reading rules are deliberately plain and fixed: a key matches only at
// the very start of a line, the last occurrence wins, one pair of matching
// quotes is removed and nothing is unescaped.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace ombrix::platform {

inline constexpr std::string_view kOSReleasePath = "/etc/os-release";
inline constexpr std::string_view kOSReleaseFallbackPath = "/usr/lib/os-release";
// The longest line, line feed included, the reader accepts.
inline constexpr size_t kOSReleaseMaxLine = 64 * 1024;

struct OSRelease {
  std::string ID;         // "debian"; empty when absent
  std::string VersionID;  // "12"; empty when absent
};

// White space removed at both ends, then one pair of matching double or
// single quotes around the rest, if there is one.
std::string TrimQuotes(std::string_view s);

// Lines end at a line feed (a carriage return before it is dropped); a last
// line without one counts. Fails with "token too long" for a line longer than
// kOSReleaseMaxLine.
Result<OSRelease> ParseOSRelease(std::string_view text);

// Reads and parses the file. Fails with the open/read error, or with
// "scan <quoted path>: <cause>" when a line is too long.
Result<OSRelease> ReadOSRelease(const std::string& path);

}  // namespace ombrix::platform
