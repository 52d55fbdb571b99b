// Status record of one broker endpoint.
//
// The connection manager keeps one EndpointState per configured endpoint: its
// connection status with the times it last connected and disconnected, the
// counts of reported successes and failures, the last failure message and a
// fixed ring of the 64 most recent round-trip samples, from which Snapshot
// derives the median and the 99th percentile. Every operation locks the
// state itself and calls nothing outside it, so callers may hold their own
// locks (lock order: caller first, then the state). Safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/mutex.h"
#include "common/time.h"
#include "natsstatus/status.h"

namespace ombrix::nats {

class EndpointState {
 public:
  static constexpr int kRTTSlots = 64;

  explicit EndpointState(std::string url) : URL_(std::move(url)) {}

  const std::string& URL() const { return URL_; }

  // "connected" also sets the last-connected time, "disconnected" and
  // "failed" the last-disconnect time; other statuses set no time.
  void SetStatus(std::string_view status, Time at);
  natsstatus::EndpointStatus Status();
  void RecordSuccess();
  // Counts one failure; a non-empty err also becomes the last error.
  void RecordFailure(const Error& err);
  // Adds one RTT sample, overwriting the oldest once 64 exist. Negative
  // samples are ignored. Allocates nothing.
  void RecordRTT(Duration rtt);

  // The record with latencies in whole milliseconds (truncated).
  natsstatus::EndpointSnapshot Snapshot();

 private:
  const std::string URL_;
  RWMutex mu_;
  natsstatus::EndpointStatus status_ GUARDED_BY(mu_){natsstatus::kStatusUnknown};
  natsstatus::CircuitStatus circuit_ GUARDED_BY(mu_){natsstatus::kCircuitClosed};
  Time lastConnected_ GUARDED_BY(mu_);
  Time lastDisconnect_ GUARDED_BY(mu_);
  std::string lastError_ GUARDED_BY(mu_);
  int64_t failureCount_ GUARDED_BY(mu_) = 0;
  int64_t successCount_ GUARDED_BY(mu_) = 0;
  std::array<Duration, kRTTSlots> rtts_ GUARDED_BY(mu_){};
  int rttCursor_ GUARDED_BY(mu_) = 0;
  int rttCount_ GUARDED_BY(mu_) = 0;
};

}  // namespace ombrix::nats
