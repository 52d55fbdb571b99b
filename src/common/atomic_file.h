// Replaces a file so that readers see the old or the new content, never a mix.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace ombrix {

// Writes data to "<path>.tmp.<pid>.<unix-ns>" next to path with the given
// mode, flushes it to disk (fsync), renames it over path, and flushes the
// directory, so that after a power failure path holds the old content or the
// new, never an empty file. The temporary file is removed on every failure
// before the rename. Errors carry the failing step and the OS text; "sync
// <dir>: ..." means path was replaced but may not survive a power failure.
Error ReplaceFileAtomically(const std::string& path, std::string_view data, mode_t mode);

// Whether the process umask reduces the mode of a replaced file.
enum class UmaskRule {
  kIgnore,  // the file gets exactly the given mode
  kApply,   // the file gets the mode less the umask, as open(2) gives it
};

// How a replacement went, for callers that word each step's failure
// themselves.
struct ReplaceOutcome {
  Error err;                   // success, or the error ReplaceFileAtomically gives
  std::string temp_path;       // the temporary file's name
  bool rename_failed = false;  // the temporary file was written whole; moving it over path failed
};

// ReplaceFileAtomically with the mode rule chosen and the outcome detailed.
ReplaceOutcome ReplaceFileAtomicallyDetailed(const std::string& path, std::string_view data, mode_t mode,
                                             UmaskRule umask_rule);

}  // namespace ombrix
