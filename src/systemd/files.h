// The file steps of the unit operations, with their error texts.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ombrix::systemd {

// Replaces path with data through a temporary file beside it (mode perm
// less the umask), creating the parent directory first (0750 less the
// umask). Errors: "mkdir %q: %w" (the directory), "write temp %q: %w" (the
// temporary file's name), "rename temp into place: %w". A failure leaves no
// temporary file and the old content of path in place.
Error atomicWriteFile(const std::string& path, std::string_view data, mode_t perm);

// The first limit bytes of the file at path, or nullopt when it does not
// exist. Errors read "open <path>: <reason>" or "read <path>: <reason>".
Result<std::optional<std::string>> readFilePrefix(const std::string& path, size_t limit);

}  // namespace ombrix::systemd
