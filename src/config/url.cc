#include "config/url.h"

#include <cctype>

#include "common/gotext.h"

namespace ombrix::config {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool HasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Every "%" starts a two-digit hexadecimal escape.
Error CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      std::string_view bad = s.substr(i, 3);
      return Error::New("invalid URL escape " + Quote(bad));
    }
    i += 2;
  }
  return {};
}

// Characters a host name may hold besides letters and digits (the unreserved
// and sub-delimiter sets, the IPv6 brackets and the port colon).
bool HostCharOK(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':':
    case '[': case ']': case '<': case '>': case '"': case '%':
      return true;
    default:
      return false;
  }
}

bool UserinfoCharOK(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
      return true;
    default:
      return false;
  }
}

// "" or ":" followed by digits only.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

Error CheckHost(std::string_view host) {
  std::string_view port;
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in host");
    port = host.substr(close + 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
  }
  if (!ValidOptionalPort(port)) return Error::New("invalid port " + Quote(port) + " after host");
  if (Error err = CheckEscapes(host)) return err;
  for (char c : host) {
    if (!HostCharOK(c)) return Error::New("invalid character " + Quote(std::string(1, c)) + " in host name");
  }
  return {};
}

// Scheme: a letter, then letters, digits, "+", "-" or ".", ended by ":".
// Without one, scheme stays empty and rest is the whole text.
Error SplitScheme(std::string_view s, std::string& scheme, std::string_view& rest) {
  rest = s;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      scheme.assign(s.substr(0, i));
      for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = s.substr(i + 1);
    }
    return {};
  }
  return {};
}

}  // namespace

Result<ParsedURL> ParseURL(std::string_view raw) {
  ParsedURL u;
  if (HasControlByte(raw)) return Fail("invalid control character in URL");
  std::string_view rest = raw;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    std::string_view frag = rest.substr(hash + 1);
    if (Error err = CheckEscapes(frag)) return Fail(err);
    u.Fragment.assign(frag);
    rest = rest.substr(0, hash);
  }
  if (Error err = SplitScheme(rest, u.Scheme, rest)) return Fail(err);
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      u.Opaque.assign(rest);
      return u;
    }
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.Scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view host = authority;
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view user = authority.substr(0, at);
      for (char c : user) {
        if (!UserinfoCharOK(c)) return Fail("invalid userinfo");
      }
      u.User.assign(user);
      host = authority.substr(at + 1);
    }
    if (Error err = CheckHost(host)) return Fail(err);
    u.Host.assign(host);
  }
  if (Error err = CheckEscapes(rest)) return Fail(err);
  u.Path.assign(rest);
  return u;
}

}  // namespace ombrix::config
