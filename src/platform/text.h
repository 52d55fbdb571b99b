// Small helpers for the kernel's line-oriented text files.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ombrix::platform {

// s without ASCII white space at either end.
std::string_view TrimSpace(std::string_view s);

// The lines of text, split at line feeds; a last line without one counts.
std::vector<std::string_view> SplitLines(std::string_view text);

// The fields of a line separated by runs of spaces and tabs.
std::vector<std::string_view> SplitFields(std::string_view line);

// Plain decimal digits only (no sign, no base prefix); nullopt on overflow.
std::optional<uint64_t> ParseDecimal(std::string_view s);

}  // namespace ombrix::platform
