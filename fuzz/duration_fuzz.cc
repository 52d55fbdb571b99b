// The duration parser on arbitrary text (durations come from the
// configuration file and the environment). Besides not crashing, a parsed
// duration's own text must parse back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/gotext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto d = ombrix::ParseDuration(text);
  if (!d) return 0;
  const auto again = ombrix::ParseDuration(ombrix::FormatDuration(*d));
  if (!again || *again != *d) std::abort();
  return 0;
}
