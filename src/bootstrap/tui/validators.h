// The checks the wizard runs when the operator leaves a text field. Each
// first judges the text without its leading and trailing white space (is it
// there, how long is it); the rules of the value itself then judge the text
// as typed, which is what is stored.
#pragma once

#include <string_view>

#include "common/error.h"

namespace ombrix::bootstrap::tui {

// Required, at most 253 bytes, then one subject token as typed
// (config::CheckClusterName).
Error validateClusterName(std::string_view text);
// Required, at most 253 bytes, then one subject token as typed
// (config::CheckAgentID).
Error validateAgentID(std::string_view text);
// Required, scheme nats:// or tls:// (any letter case), a host, IPv6 hosts in
// brackets. A port is not required here.
Error validateJoinURL(std::string_view text);
// Required, and absolute as typed: "config path must be absolute (got %q)".
Error validateConfigPath(std::string_view text);
// Optional (blank: no key); otherwise the file as typed must hold an
// operator's Ed25519 public key (ReadTrustedKeyFile's errors).
Error validateTrustedKeyFile(std::string_view text);
// Required ("principal is required"), then CheckTrustedPrincipal of the
// text as typed.
Error validateTrustedPrincipal(std::string_view text);

// True when the text after "scheme://" names an IPv6 host without brackets:
// it does not begin with '[' and, cut at the first '/', '?' or '#', holds
// more than one colon (so does "user:password@host:port").
bool unbracketedIPv6(std::string_view rest);

// text without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view text);

}  // namespace ombrix::bootstrap::tui
