// Splits "host:port" texts: the last colon separates host and port, an IPv6
// host is written in square brackets, and a text without a port, with
// several unbracketed colons or with stray brackets does not split.
// Used by the config module and by bootstrap's TCP probe.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace ombrix::config {

struct HostPort {
  std::string Host;  // without the brackets of an IPv6 address
  std::string Port;
};

// Errors read "address %s: missing port in address", "... too many colons
// in address", "... missing ']' in address", "... unexpected '[' in address"
// and "... unexpected ']' in address".
Result<HostPort> SplitHostPort(std::string_view hostport);

}  // namespace ombrix::config
