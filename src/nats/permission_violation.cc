#include "nats/permission_violation.h"

namespace ombrix::nats {
namespace {

constexpr std::string_view kLead = "Permissions Violation for ";

// The quoted text at the start of s, with \" and \\ undone; nullopt without
// a closing quote.
std::optional<std::string> Unquote(std::string_view s) {
  if (s.empty() || s.front() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') return out;
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
      out += s[++i];
      continue;
    }
    out += c;
  }
  return std::nullopt;
}

}  // namespace

std::optional<PermissionViolation> ParsePermissionViolation(std::string_view text) {
  const size_t at = text.find(kLead);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + kLead.size());
  PermissionViolation v;
  if (rest.starts_with("Publish to ")) {
    v.operation = "publish";
    rest.remove_prefix(11);
  } else if (rest.starts_with("Subscription to ")) {
    v.operation = "subscribe";
    rest.remove_prefix(16);
  } else {
    return std::nullopt;
  }
  std::optional<std::string> subject = Unquote(rest);
  if (!subject) return std::nullopt;
  v.subject = std::move(*subject);
  return v;
}

}  // namespace ombrix::nats
