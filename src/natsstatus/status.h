// Connection status of one broker endpoint as plain data.
//
// EndpointStatus and CircuitStatus are the status words the transport
// reports; EndpointSnapshot is the flat record a status query returns for one
// endpoint, with a fixed JSON form. Nothing here holds state or locks: values
// may be copied and read on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/time.h"

namespace ombrix::natsstatus {

// "unknown", "connecting", "connected", "disconnected" or "failed".
using EndpointStatus = std::string;
inline constexpr std::string_view kStatusUnknown = "unknown";
inline constexpr std::string_view kStatusConnecting = "connecting";
inline constexpr std::string_view kStatusConnected = "connected";
inline constexpr std::string_view kStatusDisconnected = "disconnected";
inline constexpr std::string_view kStatusFailed = "failed";

// "closed", "open" or "half-open": the states of an endpoint's circuit breaker.
using CircuitStatus = std::string;
inline constexpr std::string_view kCircuitClosed = "closed";
inline constexpr std::string_view kCircuitOpen = "open";
inline constexpr std::string_view kCircuitHalfOpen = "half-open";

struct EndpointSnapshot {
  std::string URL;
  EndpointStatus Status;
  CircuitStatus Circuit;
  std::optional<Time> LastConnected;   // absent until the endpoint first connected
  std::optional<Time> LastDisconnect;  // absent until it first disconnected or failed
  std::string LastError;               // empty until a failure carried a message
  int64_t FailureCount = 0;
  int64_t SuccessCount = 0;
  int64_t LatencyP50Ms = 0;  // whole milliseconds, truncated; 0 without samples
  int64_t LatencyP99Ms = 0;
  bool operator==(const EndpointSnapshot&) const = default;
};

// Writes the snapshot as one JSON object: url, status, circuit,
// last_connected and last_disconnect (RFC 3339 with zone offset, only when
// present), last_error (only when non-empty), failure_count, success_count,
// latency_p50_ms, latency_p99_ms.
void WriteJSON(json::Writer& w, const EndpointSnapshot& s);
std::string MarshalJSON(const EndpointSnapshot& s);

}  // namespace ombrix::natsstatus
