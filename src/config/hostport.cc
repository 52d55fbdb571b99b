#include "config/hostport.h"

namespace ombrix::config {

Result<HostPort> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) {
    return Fail("address " + std::string(hp) + ": " + std::string(why));
  };
  const size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  HostPort out;
  size_t j = 0;  // where a '[' may no longer appear
  size_t k = 0;  // where a ']' may no longer appear
  if (hp[0] == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    if (end + 1 != colon) {
      return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    out.Host.assign(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.Host.assign(hp.substr(0, colon));
    if (out.Host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (hp.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  out.Port.assign(hp.substr(colon + 1));
  return out;
}

}  // namespace ombrix::config
