// Reads a whole small file, such as the kernel's text files under /proc and
// /sys, whose reported size is 0 and which must be read until end of file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/error.h"

namespace ombrix::platform {

// The file's bytes. Fails with "open <path>: ..." or "read <path>: ..."; a
// file longer than limit fails too, so a runaway file cannot exhaust memory.
Result<std::string> ReadFile(const std::string& path, size_t limit = 16u << 20);

// The same, with nullopt when nothing exists at path; any other failure is
// still an error. Only a regular file (or a link to one) is read: anything
// else at path (a directory, a named pipe, a device) fails at once with
// "open <path>: not a regular file", without blocking on it.
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path, size_t limit = 16u << 20);

}  // namespace ombrix::platform
