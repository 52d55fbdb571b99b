// Rules of the events section, which also depends on nats.jetstream.enabled.
#include <fmt/format.h>

#include "common/gotext.h"
#include "config/config.h"
#include "config/rules.h"

namespace ombrix::config {

Error Validate(const EventsRetentionConfig& c) {
  if (!c.Enabled) return {};
  if (c.Interval <= Duration::zero()) {
    return Errf("events.retention.interval must be > 0 when enabled, got " + FormatDuration(c.Interval));
  }
  if (!InRange(c.Jitter, 0, 0.5)) {
    return Errf("events.retention.jitter must be in [0, 0.5], got " + FormatFloatFixed(c.Jitter));
  }
  for (size_t i = 0; i < c.Policies.size(); ++i) {
    const EventsRetentionPolicy& p = c.Policies[i];
    if (p.MaxAge < Duration::zero()) {
      return Errf(fmt::format("events.retention.policies[{}].max_age must be non-negative, got {}", i,
                              FormatDuration(p.MaxAge)));
    }
    if (p.MaxCount < 0) {
      return Errf(fmt::format("events.retention.policies[{}].max_count must be non-negative, got {}", i, p.MaxCount));
    }
    if (p.MaxAge == Duration::zero() && p.MaxCount == 0) {
      return Errf(fmt::format(
          "events.retention.policies[{}] (type={}) has neither max_age nor max_count; remove the entry or set at "
          "least one limit",
          i, Quote(p.Type)));
    }
  }
  return {};
}

Error Validate(const EventsConfig& c, const NATSConfig& nats) {
  if (!c.Enabled) return {};
  if (!nats.JetStream.Enabled) {
    return Errf("events: enabled requires nats.jetstream.enabled (set events.enabled: false to opt out)");
  }
  if (c.Publisher.BufferSize < 0) {
    return Errf(fmt::format("events.publisher.buffer_size must be non-negative, got {}", c.Publisher.BufferSize));
  }
  if (c.Publisher.FlushTimeout < Duration::zero()) {
    return Errf("events.publisher.flush_timeout must be non-negative, got " + FormatDuration(c.Publisher.FlushTimeout));
  }
  if (c.Subscriber.DedupSize < 0) {
    return Errf(fmt::format("events.subscriber.dedup_size must be non-negative, got {}", c.Subscriber.DedupSize));
  }
  return Validate(c.Retention);
}

}  // namespace ombrix::config
