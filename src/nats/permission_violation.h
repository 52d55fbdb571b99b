// The broker's report of an operation the connection's permissions forbid.
//
// nats-server answers a denied publish or subscription with an error that
// nats.c hands to the error handler (status NATS_NOT_PERMITTED) and keeps
// as the connection's last error, in the form
//   Permissions Violation for Publish to "<subject>"
//   Permissions Violation for Subscription to "<subject>" [using queue "<q>"]
// with the subject quoted Go-style. The connection stays up. Pure
// functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ombrix::nats {

struct PermissionViolation {
  std::string operation;  // "publish" or "subscribe"
  std::string subject;    // unquoted
  bool operator==(const PermissionViolation&) const = default;
};

// The operation and subject of such a text, or nullopt for any other text.
// Reads at most the text given; never fails on odd bytes.
std::optional<PermissionViolation> ParsePermissionViolation(std::string_view text);

}  // namespace ombrix::nats
