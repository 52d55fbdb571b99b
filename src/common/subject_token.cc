#include "common/subject_token.h"

namespace ombrix {

bool IsSubjectToken(std::string_view token) {
  if (token.empty() || token.size() > kMaxSubjectTokenBytes) return false;
  for (const char c : token) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 33 || b > 126 || b == '.' || b == '*' || b == '>') return false;
  }
  return true;
}

}  // namespace ombrix
