#include "bootstrap/tui/url.h"

#include <algorithm>
#include <cctype>

#include "common/gotext.h"

namespace ombrix::bootstrap::tui {

namespace {

enum class Part { kHost, kUserPassword, kPath, kFragment };

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters a host may hold without escaping: letters, digits, the
// sub-delimiters, ':' and the IPv6 brackets, and every non-ASCII byte.
bool hostByteAllowed(unsigned char c) {
  if (c >= 0x80 || isAlnum(static_cast<char>(c))) return true;
  return std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Decodes percent escapes of one part of the URL, checking them as it goes.
Result<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        return Fail("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      // In a host only %25 (the zone separator) may stand for a byte below
      // 0x80; anything else would smuggle a delimiter past the checks.
      if (part == Part::kHost && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 2;
      continue;
    }
    if (part == Part::kHost && !hostByteAllowed(static_cast<unsigned char>(c))) {
      return Fail("invalid character " + Quote(s.substr(i, 1)) + " in host name");
    }
    out.push_back(c);
  }
  return out;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool validUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return isAlnum(c) || std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
  });
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    const std::string_view colon_port = host.substr(close + 1);
    if (!validOptionalPort(colon_port)) return Fail("invalid port " + Quote(colon_port) + " after host");
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colon_port = host.substr(colon);
    if (!validOptionalPort(colon_port)) return Fail("invalid port " + Quote(colon_port) + " after host");
  }
  return unescape(host, Part::kHost);
}

// The scheme and the rest; no scheme when the text does not start with one.
Result<std::pair<std::string_view, std::string_view>> splitScheme(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      return std::pair{s.substr(0, i), s.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string_view(), s};
}

Result<URL> parse(std::string_view s) {
  if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return Fail("net/url: invalid control character in URL");
  }
  auto split = splitScheme(s);
  if (!split) return Fail(split.error());
  URL url;
  url.scheme = std::string(split->first);
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = split->second;
  rest = rest.substr(0, rest.find('?'));
  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) return url;  // opaque: "nats:server:4222" has no host
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }
  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    const size_t at = authority.rfind('@');
    auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return Fail(host.error());
    url.host = std::move(*host);
    if (at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo)) return Fail("net/url: invalid userinfo");
      if (auto u = unescape(userinfo, Part::kUserPassword); !u) return Fail(u.error());
      url.has_user = true;
    }
  }
  if (auto p = unescape(rest, Part::kPath); !p) return Fail(p.error());
  return url;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    const size_t close = h.find(']');
    return std::string(close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1));
  }
  const size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  return std::string(h);
}

Result<URL> ParseURL(std::string_view text) {
  const size_t hash = text.find('#');
  const std::string_view u = text.substr(0, hash);
  auto url = parse(u);
  if (!url) return Fail(Error::Wrapped("parse " + Quote(u) + ": " + url.error().message(), url.error()));
  if (hash != std::string_view::npos) {
    if (auto f = unescape(text.substr(hash + 1), Part::kFragment); !f) {
      return Fail(Error::Wrapped("parse " + Quote(text) + ": " + f.error().message(), f.error()));
    }
  }
  return url;
}

}  // namespace ombrix::bootstrap::tui
