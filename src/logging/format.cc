#include "logging/format.h"

#include <charconv>
#include <cmath>

namespace ombrix::logging {

void AppendJSONNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return;
  }
  char buf[64];
  const double abs = std::fabs(v);
  const auto fmt = (abs != 0 && (abs < 1e-6 || abs >= 1e21)) ? std::chars_format::scientific
                                                              : std::chars_format::fixed;
  const auto res = std::to_chars(buf, buf + sizeof(buf), v, fmt);
  out.append(buf, res.ptr);
}

}  // namespace ombrix::logging
