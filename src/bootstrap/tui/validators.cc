#include "bootstrap/tui/validators.h"

#include <algorithm>
#include <string>

#include "bootstrap/trusted_key.h"
#include "bootstrap/tui/url.h"
#include "common/gotext.h"
#include "common/utf8.h"
#include "config/start_check.h"

namespace ombrix::bootstrap::tui {

namespace {

constexpr size_t kMaxNameLength = 253;  // a DNS name's limit

bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The width of the space rune ending at end, or 0 when the last rune is not one.
size_t trailingSpace(std::string_view s) {
  for (size_t width = 1; width <= 4 && width <= s.size(); ++width) {
    const auto d = utf8::DecodeRune(s.substr(s.size() - width));
    if (d.width == width && d.rune != utf8::kRuneError) return isSpace(d.rune) ? width : 0;
  }
  return 0;
}

Error checkName(std::string_view text, const char* what) {
  const std::string_view t = TrimSpace(text);
  if (t.empty()) return Error::New(std::string(what) + " is required");
  if (t.size() > kMaxNameLength) {
    return Error::New(std::string(what) + " is " + std::to_string(t.size()) + " chars; keep it under " +
                      std::to_string(kMaxNameLength));
  }
  return Error();
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const auto d = utf8::DecodeRune(s);
    if (d.rune == utf8::kRuneError || !isSpace(d.rune)) break;
    s.remove_prefix(d.width);
  }
  while (const size_t w = trailingSpace(s)) s.remove_suffix(w);
  return s;
}

// The token rule judges the text as typed: that is the value stored, and
// the one the daemon will refuse.
Error validateClusterName(std::string_view text) {
  if (Error err = checkName(text, "cluster name")) return err;
  return config::CheckClusterName(text);
}

Error validateAgentID(std::string_view text) {
  if (Error err = checkName(text, "agent id")) return err;
  return config::CheckAgentID(text);
}

Error validateConfigPath(std::string_view text) {
  if (TrimSpace(text).empty()) return Error::New("config path is required");
  // Judged as typed: " /etc/agent.yaml" would be written below the working
  // directory.
  if (text[0] != '/') return Error::New("config path must be absolute (got " + Quote(text) + ")");
  return Error();
}

Error validateTrustedKeyFile(std::string_view text) {
  if (TrimSpace(text).empty()) return Error();
  auto key = ReadTrustedKeyFile(std::string(text));
  return key ? Error() : key.error();
}

Error validateTrustedPrincipal(std::string_view text) {
  if (TrimSpace(text).empty()) return Error::New("principal is required");
  return CheckTrustedPrincipal(text);
}

bool unbracketedIPv6(std::string_view rest) {
  if (!rest.empty() && rest[0] == '[') return false;
  rest = rest.substr(0, rest.find_first_of("/?#"));
  return std::count(rest.begin(), rest.end(), ':') > 1;
}

Error validateJoinURL(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  if (t.empty()) return Error::New("nats join url is required");
  if (t.starts_with("nats://") && unbracketedIPv6(t.substr(7))) {
    return Error::New("ipv6 hosts must be bracketed: nats://[::1]:4222");
  }
  if (t.starts_with("tls://") && unbracketedIPv6(t.substr(6))) {
    return Error::New("ipv6 hosts must be bracketed: tls://[::1]:4443");
  }
  auto url = ParseURL(t);
  if (!url) return Error::Wrapped("not a valid url: " + url.error().message(), url.error());
  if (url->scheme != "nats" && url->scheme != "tls") {
    return Error::New("scheme must be nats:// or tls:// (got " + Quote(url->scheme) + ")");
  }
  if (url->Hostname().empty()) return Error::New("missing host (example: nats://server:4222)");
  return Error();
}

}  // namespace ombrix::bootstrap::tui
