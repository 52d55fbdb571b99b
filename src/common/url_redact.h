// URLs as they may be shown: in logs, errors, files and printed settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ombrix {

// What stands in for a hidden password or token.
inline constexpr std::string_view kRedactedSecret = "***";

// The URL with the secret of its user information replaced by
// kRedactedSecret: "nats://alice:pw@h:4222" -> "nats://alice:***@h:4222"
// (the user name stays), "nats://tok@h:4222" -> "nats://***@h:4222" (a lone
// name is a token). A comma-separated list is redacted item by item; text
// without user information comes back unchanged.
std::string RedactURL(std::string_view url);
std::vector<std::string> RedactURLs(const std::vector<std::string>& urls);

}  // namespace ombrix
