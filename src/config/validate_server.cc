// Rules of the server-only sections without sub-files of their own: server
// (TLS, CORS), storage, health, identity, gitops, webhook, metrics, tracing
// and profiling.
#include <fmt/format.h>

#include "common/gotext.h"
#include "config/config.h"
#include "config/rules.h"

namespace ombrix::config {
namespace {

constexpr std::array<std::string_view, 2> kStorageDrivers = {"sqlite", "postgres"};
constexpr std::array<std::string_view, 3> kKeySchemes = {"env:", "file:", "inline:"};
constexpr std::array<std::string_view, 4> kWebhookProviders = {"github", "gitlab", "argocd", "flux"};
constexpr std::array<std::string_view, 3> kSourceMethods = {"none", "hmac", "bearer"};
constexpr std::array<std::string_view, 4> kExporters = {"stdout", "otlp_grpc", "otlp_http", "zipkin"};
constexpr std::array<std::string_view, 5> kSamplers = {"always_on", "always_off", "probabilistic", "parent_based",
                                                       "rate_limiting"};

template <size_t N>
std::string JoinSlash(const std::array<std::string_view, N>& set) {
  std::string out;
  for (std::string_view s : set) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

bool IsBlank(std::string_view s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

}  // namespace

Error Validate(const TLSConfig& c) {
  if (c.Enabled && c.CertFile.empty() != c.KeyFile.empty()) {
    return Errf("certfile/keyfile: both must be set OR both empty (identity-provider mode)");
  }
  return {};
}

Error Validate(const CORSConfig& c) {
  if (c.Enabled && c.AllowedOrigins.empty()) return Errf("allowedorigins: required when enabled");
  return {};
}

Error Validate(const ServerConfig& c) {
  if (c.Host.empty()) return Errf("host: must not be empty");
  if (c.GRPCPort < 1 || c.GRPCPort > 65535) return Errf(fmt::format("grpcport: {} out of range [1,65535]", c.GRPCPort));
  if (c.HTTPPort < 1 || c.HTTPPort > 65535) return Errf(fmt::format("httpport: {} out of range [1,65535]", c.HTTPPort));
  if (Error err = Validate(c.TLS)) return Wrap("tls", err);
  if (Error err = Validate(c.CORS)) return Wrap("cors", err);
  return {};
}

Error Validate(const StorageConfig& c) {
  if (!OneOf(c.Driver, kStorageDrivers)) {
    return Errf(fmt::format("driver: {} (must be sqlite or postgres)", Quote(c.Driver)));
  }
  if (c.DSN.empty()) return Errf("dsn: must not be empty");
  return {};
}

Error Validate(const HealthConfig& c) {
  if (c.StartupGracePeriod < Duration::zero()) {
    return Errf("startupgraceperiod: must not be negative, got " + FormatDuration(c.StartupGracePeriod));
  }
  if (c.CheckTimeout < Duration::zero()) {
    return Errf("checktimeout: must not be negative, got " + FormatDuration(c.CheckTimeout));
  }
  return {};
}

// The key is a secret: the message never repeats it.
Error Validate(const IdentityConfig& c) {
  if (c.EncryptionKey.empty()) return {};
  for (std::string_view scheme : kKeySchemes) {
    if (c.EncryptionKey.starts_with(scheme)) return {};
  }
  return Errf("identity: encryption_key must be scheme-prefixed (env:, file:, or inline:)");
}

Error Validate(const GitOpsConfig& c) {
  const GitOpsWebhookConfig& w = c.Webhook;
  if (!w.Enabled) return {};
  if (w.Addr.empty()) {
    return Errf(
        "gitops.webhook.addr must be set when gitops.webhook.enabled (set gitops.webhook.enabled: false to opt out)");
  }
  if (!w.Path.starts_with('/')) {
    return Errf(fmt::format("gitops.webhook.path must be an absolute path beginning with '/', got {}", Quote(w.Path)));
  }
  if (w.MaxBodyBytes <= 0) {
    return Errf(fmt::format("gitops.webhook.max_body_bytes must be > 0 when enabled, got {}", w.MaxBodyBytes));
  }
  for (const auto& [provider, src] : w.Sources) {
    if (!OneOf(provider, kWebhookProviders)) {
      return Errf(fmt::format("gitops.webhook.sources: unknown provider {} (want github|gitlab|argocd|flux)",
                              Quote(provider)));
    }
    if (src.Method.empty()) {
      return Errf(fmt::format("gitops.webhook.sources.{}: method is required (none|hmac|bearer)", provider));
    }
    if ((src.Method == "hmac" || src.Method == "bearer") && src.Secret.empty()) {
      return Errf(fmt::format("gitops.webhook.sources.{}: {} requires a non-empty secret", provider, src.Method));
    }
    if (!OneOf(src.Method, kSourceMethods)) {
      return Errf(fmt::format("gitops.webhook.sources.{}: unknown method {} (want none|hmac|bearer)", provider,
                              Quote(src.Method)));
    }
  }
  return {};
}

Error Validate(const WebhookConfig& c) {
  const WebhookOutboundConfig& o = c.Outbound;
  if (!o.Enabled) return {};
  if (o.MaxRetries < 0) return Errf(fmt::format("webhook.outbound.max_retries must be >= 0, got {}", o.MaxRetries));
  if (o.RetryBackoff < Duration::zero()) {
    return Errf("webhook.outbound.retry_backoff must be >= 0, got " + FormatDuration(o.RetryBackoff));
  }
  if (o.Timeout <= Duration::zero()) {
    return Errf("webhook.outbound.timeout must be > 0 when enabled, got " + FormatDuration(o.Timeout));
  }
  if (o.MaxPayloadSize <= 0) {
    return Errf(fmt::format("webhook.outbound.max_payload_size must be > 0 when enabled, got {}", o.MaxPayloadSize));
  }
  if (o.DeliveryRetention <= Duration::zero()) {
    return Errf("webhook.outbound.delivery_retention must be > 0 when enabled, got " +
                FormatDuration(o.DeliveryRetention));
  }
  if (o.MaxConcurrentDeliveries <= 0) {
    return Errf(fmt::format("webhook.outbound.max_concurrent_deliveries must be > 0 when enabled, got {}",
                            o.MaxConcurrentDeliveries));
  }
  if (o.RefreshInterval < Duration::zero()) {
    return Errf("webhook.outbound.refresh_interval must be >= 0, got " + FormatDuration(o.RefreshInterval));
  }
  return {};
}

Error Validate(const MetricsConfig& c) {
  if (!c.Enabled) return {};
  if (c.Path.empty()) return Errf("metrics.path: must not be empty when enabled");
  if (!c.Path.starts_with('/')) return Errf(fmt::format("metrics.path: must start with {}, got {}", Quote("/"), Quote(c.Path)));
  return {};
}

Error Validate(const TracingConfig& c) {
  if (!c.Enabled) return {};
  if (!OneOf(c.Exporter, kExporters)) {
    return Errf(fmt::format("tracing.exporter: {} is not one of {}", Quote(c.Exporter), JoinSlash(kExporters)));
  }
  if (c.Exporter != "stdout" && IsBlank(c.Endpoint)) {
    return Errf(fmt::format("tracing.endpoint: required when exporter={}", Quote(c.Exporter)));
  }
  if (c.Sampler == "adaptive") {
    return Errf(fmt::format("tracing.sampler: {} is deferred to v2.x+; see ROADMAP entry {}", Quote(c.Sampler),
                            Quote("Adaptive sampling tied to error metrics")));
  }
  if (!OneOf(c.Sampler, kSamplers)) {
    return Errf(fmt::format("tracing.sampler: {} is not one of {}", Quote(c.Sampler), JoinSlash(kSamplers)));
  }
  if (!InRange(c.SampleRate, 0, 1)) {
    return Errf("tracing.samplerate: must be in [0,1], got " + FormatFloat(c.SampleRate));
  }
  if (c.RateLimitPerSecond < 0) {
    return Errf(fmt::format("tracing.ratelimitpersecond: must be >= 0, got {}", c.RateLimitPerSecond));
  }
  if (c.BatchSize <= 0) return Errf(fmt::format("tracing.batchsize: must be > 0, got {}", c.BatchSize));
  if (c.QueueSize < c.BatchSize) {
    return Errf(fmt::format("tracing.queuesize: {} must be >= batchsize {}", c.QueueSize, c.BatchSize));
  }
  if (c.FlushInterval <= Duration::zero()) {
    return Errf("tracing.flushinterval: must be > 0, got " + FormatDuration(c.FlushInterval));
  }
  if (c.ServiceName.empty()) return Errf("tracing.servicename: must not be empty");
  return {};
}

Error Validate(const ProfilingConfig& c) {
  if (!c.Enabled) return {};
  if (c.Host.empty()) return Errf("profiling.host: must not be empty when enabled");
  if (c.Port < 1 || c.Port > 65535) return Errf(fmt::format("profiling.port: must be in [1,65535], got {}", c.Port));
  if (c.MutexProfileFraction < 0) {
    return Errf(fmt::format("profiling.mutexprofilefraction: must be >= 0, got {}", c.MutexProfileFraction));
  }
  if (c.BlockProfileRate < 0) {
    return Errf(fmt::format("profiling.blockprofilerate: must be >= 0, got {}", c.BlockProfileRate));
  }
  if (c.ShutdownTimeout < Duration::zero()) {
    return Errf("profiling.shutdowntimeout: must be >= 0, got " + FormatDuration(c.ShutdownTimeout));
  }
  return {};
}

}  // namespace ombrix::config
