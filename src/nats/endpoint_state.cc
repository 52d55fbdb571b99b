#include "nats/endpoint_state.h"

#include <algorithm>

namespace ombrix::nats {

void EndpointState::SetStatus(std::string_view status, Time at) {
  WriterLock lock(mu_);
  status_.assign(status);
  if (status == natsstatus::kStatusConnected) {
    lastConnected_ = at;
  } else if (status == natsstatus::kStatusDisconnected || status == natsstatus::kStatusFailed) {
    lastDisconnect_ = at;
  }
}

natsstatus::EndpointStatus EndpointState::Status() {
  ReaderLock lock(mu_);
  return status_;
}

void EndpointState::RecordSuccess() {
  WriterLock lock(mu_);
  ++successCount_;
}

void EndpointState::RecordFailure(const Error& err) {
  WriterLock lock(mu_);
  ++failureCount_;
  if (err) lastError_ = err.message();
}

void EndpointState::RecordRTT(Duration rtt) {
  if (rtt < Duration::zero()) return;
  WriterLock lock(mu_);
  rtts_[rttCursor_] = rtt;
  rttCursor_ = (rttCursor_ + 1) % kRTTSlots;
  if (rttCount_ < kRTTSlots) ++rttCount_;
}

natsstatus::EndpointSnapshot EndpointState::Snapshot() {
  ReaderLock lock(mu_);
  Duration p50{0}, p99{0};
  if (rttCount_ > 0) {
    std::array<Duration, kRTTSlots> sorted;
    std::copy_n(rtts_.begin(), rttCount_, sorted.begin());
    std::sort(sorted.begin(), sorted.begin() + rttCount_);
    p50 = sorted[std::min(rttCount_ * 50 / 100, rttCount_ - 1)];
    p99 = sorted[std::min(rttCount_ * 99 / 100, rttCount_ - 1)];
  }
  natsstatus::EndpointSnapshot s;
  s.URL = URL_;
  s.Status = status_;
  s.Circuit = circuit_;
  if (!lastConnected_.IsZero()) s.LastConnected = lastConnected_;
  if (!lastDisconnect_.IsZero()) s.LastDisconnect = lastDisconnect_;
  s.LastError = lastError_;
  s.FailureCount = failureCount_;
  s.SuccessCount = successCount_;
  s.LatencyP50Ms = std::chrono::duration_cast<std::chrono::milliseconds>(p50).count();
  s.LatencyP99Ms = std::chrono::duration_cast<std::chrono::milliseconds>(p99).count();
  return s;
}

}  // namespace ombrix::nats
