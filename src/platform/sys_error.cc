#include "platform/sys_error.h"

#include <cstring>

#include <fmt/format.h>

namespace ombrix::platform {

Error SysError(std::string_view op, std::string_view path, int err) {
  if (path.empty()) return Error::New(fmt::format("{}: {}", op, std::strerror(err)));
  return Error::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

}  // namespace ombrix::platform
