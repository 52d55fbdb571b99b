// The reader of the broker's permissions-violation texts on arbitrary bytes
// (the text comes from the broker). Besides not crashing, a subject it
// reads comes from inside the text's quotes, so it is never longer than the
// text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nats/permission_violation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto v = ombrix::nats::ParsePermissionViolation(text);
  if (v && (v->subject.size() >= text.size() || (v->operation != "publish" && v->operation != "subscribe"))) {
    std::abort();
  }
  return 0;
}
