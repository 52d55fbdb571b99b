// The os-release reader on arbitrary file contents. Besides not crashing, the
// values it returns hold no line break (each comes from one line).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/os_release.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto r = ombrix::platform::ParseOSRelease(text);
  if (!r) return 0;
  if (r->ID.find('\n') != std::string::npos || r->VersionID.find('\n') != std::string::npos) std::abort();
  return 0;
}
