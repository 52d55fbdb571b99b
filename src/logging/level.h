// Log levels and their names.
#pragma once

#include <string_view>

#include "common/error.h"

namespace ombrix::logging {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

// "debug", "info", "warn" or "error" in any letter case; otherwise
// "level: %q (must be debug, info, warn, or error)" quoting the text as given.
Result<Level> parseLevel(std::string_view text);

}  // namespace ombrix::logging
