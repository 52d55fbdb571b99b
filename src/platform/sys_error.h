// The error of a failed system call, in the form "<op> <path>: <OS text>".
#pragma once

#include <string_view>

#include "common/error.h"

namespace ombrix::platform {

// op names the call ("open", "statvfs"); path is left out when empty.
Error SysError(std::string_view op, std::string_view path, int err);

}  // namespace ombrix::platform
