// The one rule for a name that becomes a token of a broker subject (an agent
// id, a cluster name): what every subject built from it will pass when it is
// published on or subscribed to.
#pragma once

#include <string_view>

namespace ombrix {

// The longest token accepted; subjects stay far below the broker's limits.
inline constexpr size_t kMaxSubjectTokenBytes = 255;

// True for 1 to kMaxSubjectTokenBytes bytes of printable ASCII (33 to 126)
// without '.', '*' or '>': exactly one token, no wildcard, nothing a subject
// check refuses later.
bool IsSubjectToken(std::string_view token);

}  // namespace ombrix
