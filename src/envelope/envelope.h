// The JSON envelope every message travels in.
//
// An Envelope carries a unique message id, an optional correlation id, a
// priority, an optional time to live, the cluster's subject prefix and the
// message body as raw JSON. Marshal validates and writes the keys in a fixed
// order, leaving out the optional ones when empty; Unmarshal decodes and
// validates, and on any error returns the zero envelope so that no caller can
// act on a partly decoded one. Plain values: safe on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time.h"

namespace ombrix::envelope {

// "low", "normal", "high" or "critical"; matched case-sensitively.
using Priority = std::string;
inline constexpr std::string_view kPriorityLow = "low";
inline constexpr std::string_view kPriorityNormal = "normal";
inline constexpr std::string_view kPriorityHigh = "high";
inline constexpr std::string_view kPriorityCritical = "critical";

// "envelope: priority %q (must be one of low|normal|high|critical)".
Error ValidatePriority(std::string_view p);

struct Envelope {
  std::string MessageID;
  std::string CorrelationID;
  std::string Priority;  // see ValidatePriority
  int64_t TTLMillis = 0;
  std::string ClusterPrefix;
  std::string Payload;  // raw JSON; empty means none

  // Nothing, or the first failed check (id, correlation id, priority, ttl, prefix).
  Error Validate() const;
  Duration TTL() const { return std::chrono::milliseconds(TTLMillis); }
  bool operator==(const Envelope&) const = default;
};

using Option = std::function<void(Envelope&)>;
Option WithPriority(Priority p);
Option WithCorrelationID(std::string id);

// A fresh random UUID as MessageID, priority "normal", then the options in
// order. Does not validate.
Envelope New(std::string payload, std::string cluster_prefix, std::initializer_list<Option> options = {});

// Validates (errors unchanged), then encodes; an encoding failure such as a
// payload that is not JSON reads "envelope: marshal: %w".
Result<std::string> Marshal(const Envelope& env);
// Decoding failures read "envelope: unmarshal: %w"; validation errors come
// back unchanged.
Result<Envelope> Unmarshal(std::string_view data);

// "envelope: duplicate message", returned by the transport when it suppresses
// a repeated publication; recognise it with Is.
const Error& ErrDuplicateMessage();

}  // namespace ombrix::envelope
