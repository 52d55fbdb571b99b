// A small parser of the generic URI syntax (scheme, "//" authority, path,
// query, fragment), enough to check broker URLs: it finds the scheme and the
// host:port part and rejects malformed authorities, non-numeric ports, bad
// percent escapes and control characters. Used by the config module and by
// bootstrap's join URL checks.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace ombrix::config {

struct ParsedURL {
  std::string Scheme;  // lower case; empty when the text has none
  std::string Opaque;  // the part after "scheme:" when no "/" follows
  std::string User;    // user information before "@", as written
  std::string Host;    // host and optional ":port", as written
  std::string Path;
  std::string RawQuery;
  std::string Fragment;
};

// Parses a URL reference. A text without a scheme whose first path segment
// holds a colon (such as 127.0.0.1:4222) does not parse; "host:4222" parses
// as scheme "host" with an opaque part and no host.
Result<ParsedURL> ParseURL(std::string_view raw);

}  // namespace ombrix::config
