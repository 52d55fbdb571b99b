// Creating a directory and its missing ancestors.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/error.h"

namespace ombrix {

// Creates dir and its missing ancestors with mode (less the umask). A
// directory already there, or made by someone else meanwhile, is success.
// Errors read "mkdir <dir>: <reason>"; something other than a directory in
// the way gives "mkdir <that path>: Not a directory".
Error MkdirAll(const std::string& dir, mode_t mode);

}  // namespace ombrix
