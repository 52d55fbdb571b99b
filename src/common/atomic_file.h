// Replaces a file so that readers see the old or the new content, never a mix.
#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

#include "common/error.h"

namespace ombrix {

// Writes data to "<path>.tmp.<pid>.<unix-ns>" next to path with the given
// mode, flushes it to disk, and renames it over path. The temporary file is
// removed on every failure. Errors carry the failing step and the OS text.
Error ReplaceFileAtomically(const std::string& path, std::string_view data, mode_t mode);

// Where a replacement stands, for callers that word each step's failure
// themselves: the temporary file's path, and whether the failure came from
// the final rename (the data was written) or from the temporary file.
struct ReplaceOutcome {
  std::string TempPath;
  bool RenameFailed = false;
};

// The same, filling *outcome (which may be null).
Error ReplaceFileAtomically(const std::string& path, std::string_view data, mode_t mode, ReplaceOutcome* outcome);

}  // namespace ombrix
