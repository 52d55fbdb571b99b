// A strict reading of a URL into scheme and authority, with the error texts
// operators know from other tools ("parse %q: invalid port %q after host").
// Only what the join URL check needs: the path, query and fragment are
// checked for bad escapes and otherwise ignored.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace ombrix::bootstrap::tui {

struct URL {
  std::string scheme;  // lower case; empty when the text has none
  std::string host;    // the authority's host and port as written, escapes decoded
  bool has_user = false;

  // host without its port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
};

// Fails on control characters, a text starting with ':', bad percent escapes,
// bad user information, a host character that is never allowed, an unclosed
// '[' or a port that is not all digits; the message is
// "parse <quoted text>: <reason>". A text without "//" after the scheme has no
// host.
Result<URL> ParseURL(std::string_view text);

}  // namespace ombrix::bootstrap::tui
