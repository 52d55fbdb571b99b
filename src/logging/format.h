// Number formatting shared by the handlers.
#pragma once

#include <string>

namespace ombrix::logging {

// A float as a JSON number: the shortest text that reads back, in plain
// decimal form unless its magnitude is below 1e-6 or at least 1e21; NaN and
// infinities, which JSON lacks, as strings.
void AppendJSONNumber(std::string& out, double v);

}  // namespace ombrix::logging
