#include "config/yaml_text.h"

#include "common/gotext.h"
#include "common/utf8.h"
#include "config/yaml_reader.h"

namespace ombrix::config {

bool YAMLNeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) return true;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return true;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return true;
  for (std::string_view rest = s; !rest.empty();) {
    const utf8::Decoded d = utf8::DecodeRune(rest);
    if (d.rune == utf8::kRuneError && d.width <= 1) return true;
    if (!utf8::IsPrint(d.rune)) return true;
    rest.remove_prefix(d.width);
  }
  const Node resolved = ResolvePlainScalar(std::string(s));
  return !(resolved.IsScalar() && resolved.type == Node::Type::Text && resolved.text == s);
}

std::string YAMLText(std::string_view s) { return YAMLNeedsQuoting(s) ? Quote(s) : std::string(s); }

}  // namespace ombrix::config
