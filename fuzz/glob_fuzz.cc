// The command rules' glob matcher on arbitrary patterns and names. Besides
// not crashing or hanging, it checks two properties: a pattern is reported
// malformed for every name exactly when it is malformed on its own, and a name
// with every byte escaped is a pattern that matches that name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "security/glob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The pattern and the name are separated by the first NUL byte.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  const std::string_view pattern = input.substr(0, cut);
  const std::string_view name = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  const auto m = ombrix::security::GlobMatch(pattern, name);
  const bool malformed = static_cast<bool>(ombrix::security::CheckGlob(pattern));
  if (m.has_value() == malformed) std::abort();

  std::string escaped;
  for (const char c : name) escaped.append(1, '\\').append(1, c);
  const auto self = ombrix::security::GlobMatch(escaped, name);
  if (!self.has_value() || !*self) std::abort();
  return 0;
}
