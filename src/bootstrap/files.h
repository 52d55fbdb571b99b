// The file-system steps of the bootstrap: reading small files that may be
// absent, creating directories with a given mode, and the parent of a path.
// Errors read "<op> <path>: <OS text>".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ombrix::bootstrap {

// The file's bytes; nullopt when nothing exists at path. Any other failure
// is an error: opening, reading (a directory reads as an error), or a file
// longer than limit, so a runaway file cannot exhaust memory.
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path, size_t limit);

// Creates dir and every missing ancestor with mode (reduced by the umask).
// An existing directory is success; an existing non-directory fails with
// "mkdir <path>: Not a directory".
Error MkdirAll(const std::string& dir, mode_t mode);

// The directory part of a path: everything before the last slash, cleaned
// (CleanPath); "." for a bare file name, "/" for a file in the root.
std::string ParentDir(std::string_view path);

}  // namespace ombrix::bootstrap
