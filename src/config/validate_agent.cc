// Rules of the sections the agent acts on: mode, logging, nats, agent and
// security, plus the broker URL check and the HMAC key decoding.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "common/encoding.h"
#include "common/gotext.h"
#include "common/url_redact.h"
#include "config/config.h"
#include "config/rules.h"
#include "config/url.h"

namespace ombrix::config {
namespace {

constexpr std::array<std::string_view, 4> kLogLevels = {"debug", "info", "warn", "error"};
constexpr std::array<std::string_view, 3> kLogFormats = {"json", "logfmt", "text"};

}  // namespace

Error ValidateMode(std::string_view mode) {
  if (mode != kModeDevelopment && mode != kModeProduction) {
    return Errf(fmt::format("mode: {} (must be development or production)", Quote(mode)));
  }
  return {};
}

Error Validate(const LoggingConfig& c) {
  if (!OneOf(c.Level, kLogLevels)) {
    return Errf(fmt::format("level: {} (must be debug, info, warn, or error)", Quote(c.Level)));
  }
  if (!OneOf(c.Format, kLogFormats)) {
    return Errf(fmt::format("format: {} (must be json, logfmt, or text)", Quote(c.Format)));
  }
  return {};
}

Error validateExternalURL(std::string_view url) {
  // The URL is quoted without the secret of its user information: these
  // texts reach the journal and the bootstrap state file.
  const std::string shown = Quote(RedactURL(url));
  std::string_view authority = url;
  if (const size_t sep = url.find("://"); sep != std::string_view::npos) authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if ((authority.empty() || authority[0] != '[') && std::count(authority.begin(), authority.end(), ':') > 1) {
    return Errf(fmt::format("unbracketed IPv6 address {} (use nats://[::1]:port — see PROJECT-DETAILS §4.2)",
                            shown));
  }
  Result<ParsedURL> parsed = ParseURL(url);
  if (!parsed) return Wrap(fmt::format("not a valid URL {}", shown), parsed.error());
  if (parsed->Host.empty()) return Errf(fmt::format("missing host: {}", shown));
  return {};
}

Error Validate(const EndpointConfig& c) {
  if (c.URL.empty()) return Errf("url: must not be empty");
  if (Error err = validateExternalURL(c.URL)) return Wrap("url", err);
  if (c.Weight < 0) return Errf(fmt::format("weight: must not be negative, got {}", c.Weight));
  return {};
}

Error Validate(const NATSTLSConfig& c) {
  if (c.CertFile.empty() != c.KeyFile.empty()) return Errf("certfile/keyfile: both must be set or both empty");
  return {};
}

Error Validate(const JetStreamConfig& c) {
  if (c.MaxStorage < 0) return Errf(fmt::format("maxstorage: must not be negative, got {}", c.MaxStorage));
  if (!c.Enabled) return {};
  if (c.StoreDir.empty()) return Errf("storedir: must not be empty when enabled=true");
  if (c.StreamMaxAge <= Duration::zero()) {
    return Errf("streammaxage: must be positive when enabled, got " + FormatDuration(c.StreamMaxAge));
  }
  if (c.StreamMaxBytes <= 0) {
    return Errf(fmt::format("streammaxbytes: must be positive when enabled, got {}", c.StreamMaxBytes));
  }
  if (c.StreamMaxMsgs <= 0) {
    return Errf(fmt::format("streammaxmsgs: must be positive when enabled, got {}", c.StreamMaxMsgs));
  }
  if (c.StreamReplicas < 1 || c.StreamReplicas > 5) {
    return Errf(fmt::format("streamreplicas: must be in [1,5], got {}", c.StreamReplicas));
  }
  return {};
}

Error Validate(const EmbeddedNATSConfig& c) {
  if (c.Host.empty()) return Errf("host: must not be empty");
  if (c.Port < 1 || c.Port > 65535) return Errf(fmt::format("port: {} out of range [1,65535]", c.Port));
  if (c.MaxConnections < 0) {
    return Errf(fmt::format("maxconnections: must not be negative, got {}", c.MaxConnections));
  }
  if (c.MaxMemory < 0) return Errf(fmt::format("maxmemory: must not be negative, got {}", c.MaxMemory));
  return {};
}

Error Validate(const DedupConfig& c) {
  if (!c.Enabled) return {};
  if (c.WindowDuration <= Duration::zero()) {
    return Errf("windowduration: must be positive when enabled, got " + FormatDuration(c.WindowDuration));
  }
  if (c.MaxEntries <= 0) return Errf(fmt::format("maxentries: must be positive when enabled, got {}", c.MaxEntries));
  if (c.CleanupInterval <= Duration::zero()) {
    return Errf("cleanupinterval: must be positive when enabled, got " + FormatDuration(c.CleanupInterval));
  }
  for (size_t i = 0; i < c.PerSubjectOverrides.size(); ++i) {
    const SubjectOverride& o = c.PerSubjectOverrides[i];
    if (o.Prefix.empty()) return Errf(fmt::format("persubjectoverrides[{}].prefix: must not be empty", i));
    if (o.WindowDuration <= Duration::zero()) {
      return Errf(fmt::format("persubjectoverrides[{}].windowduration: must be positive, got {}", i,
                              FormatDuration(o.WindowDuration)));
    }
  }
  return {};
}

Error Validate(const OutboxConfig& c) {
  if (!c.Enabled) return {};
  if (c.MaxMessages <= 0) {
    return Errf(fmt::format("maxmessages: must be positive when enabled, got {}", c.MaxMessages));
  }
  if (c.MaxBytes <= 0) return Errf(fmt::format("maxbytes: must be positive when enabled, got {}", c.MaxBytes));
  return {};
}

Error Validate(const CircuitBreakerConfig& c) {
  if (!c.Enabled) return {};
  if (c.FailureThreshold <= 0) {
    return Errf(fmt::format("failurethreshold: must be positive when enabled, got {}", c.FailureThreshold));
  }
  if (c.SuccessThreshold <= 0) {
    return Errf(fmt::format("successthreshold: must be positive when enabled, got {}", c.SuccessThreshold));
  }
  if (c.OpenDuration <= Duration::zero()) {
    return Errf("openduration: must be positive when enabled, got " + FormatDuration(c.OpenDuration));
  }
  if (c.HalfOpenMaxAttempts <= 0) {
    return Errf(fmt::format("halfopenmaxattempts: must be positive when enabled, got {}", c.HalfOpenMaxAttempts));
  }
  if (c.HalfOpenMaxAttempts < c.SuccessThreshold) {
    return Errf(fmt::format("halfopenmaxattempts ({}) must be >= successthreshold ({}) so the breaker can close",
                            c.HalfOpenMaxAttempts, c.SuccessThreshold));
  }
  return {};
}

Error Validate(const BootstrapConfig& c) {
  if (!c.Enabled) return {};
  std::set<std::string_view> seen;
  for (size_t i = 0; i < c.PSKs.size(); ++i) {
    const BootstrapPSK& p = c.PSKs[i];
    if (p.AgentID.empty()) return Errf(fmt::format("psks[{}].agentid: must not be empty", i));
    if (!seen.insert(p.AgentID).second) {
      return Errf(fmt::format("psks[{}].agentid: duplicate {}", i, Quote(p.AgentID)));
    }
    if (p.Secret.empty()) return Errf(fmt::format("psks[{}].secret: must not be empty", i));
    if (Result<std::string> key = HexDecode(p.Secret); !key) {
      return Wrap(fmt::format("psks[{}].secret: not hex", i), key.error());
    }
    if (p.ExpiresAt.IsZero()) return Errf(fmt::format("psks[{}].expiresat: must not be zero", i));
  }
  return {};
}

Error Validate(const NATSConfig& c) {
  const bool embedded = c.Mode == kNATSModeEmbedded;
  const bool external = c.Mode == kNATSModeExternal;
  if (!embedded && !external) return Errf(fmt::format("mode: {} (must be embedded or external)", Quote(c.Mode)));
  if (embedded && !c.URLs.empty()) return Errf("urls: must be empty when mode=embedded");
  if (embedded && !c.Endpoints.empty()) return Errf("endpoints: must be empty when mode=embedded");
  if (external) {
    if (c.URLs.empty() && c.Endpoints.empty()) {
      return Errf("urls/endpoints: at least one must be set when mode=external");
    }
    if (!c.URLs.empty() && !c.Endpoints.empty()) return Errf("urls/endpoints: mutually exclusive; pick one form");
    for (size_t i = 0; i < c.URLs.size(); ++i) {
      if (c.URLs[i].empty()) return Errf(fmt::format("urls[{}]: must not be empty", i));
      if (Error err = validateExternalURL(c.URLs[i])) return Wrap(fmt::format("urls[{}]", i), err);
    }
    for (size_t i = 0; i < c.Endpoints.size(); ++i) {
      if (Error err = Validate(c.Endpoints[i])) return Wrap(fmt::format("endpoints[{}]", i), err);
    }
  }
  if (c.ClusterName.empty()) return Errf("clustername: must not be empty");
  if (c.MaxReconnects < -1) {
    return Errf(fmt::format("maxreconnects: {} (must be >= -1; -1 = infinite)", c.MaxReconnects));
  }
  if (c.ReconnectWait < Duration::zero()) {
    return Errf("reconnectwait: must not be negative, got " + FormatDuration(c.ReconnectWait));
  }
  if (c.MaxReconnectDelay < Duration::zero()) {
    return Errf("maxreconnectdelay: must not be negative, got " + FormatDuration(c.MaxReconnectDelay));
  }
  if (c.MaxReconnectDelay > Duration::zero() && c.MaxReconnectDelay < c.ReconnectWait) {
    return Errf(fmt::format("maxreconnectdelay ({}) must be >= reconnectwait ({}); cap can't be lower than base",
                            FormatDuration(c.MaxReconnectDelay), FormatDuration(c.ReconnectWait)));
  }
  if (!InRange(c.ReconnectJitter, 0, 1)) {
    return Errf(fmt::format("reconnectjitter: {} (must be in [0, 1])", FormatFloat(c.ReconnectJitter)));
  }
  if (!c.Credential.empty() && !c.NKeySeedFile.empty()) {
    return Errf("credential/nkeyseedfile: mutually exclusive; pick one identity");
  }
  if (Error err = Validate(c.TLS)) return Wrap("tls", err);
  if (Error err = Validate(c.JetStream)) return Wrap("jetstream", err);
  if (Error err = Validate(c.Dedup)) return Wrap("dedup", err);
  if (Error err = Validate(c.CircuitBreaker)) return Wrap("circuitbreaker", err);
  if (Error err = Validate(c.Bootstrap)) return Wrap("bootstrap", err);
  if (Error err = Validate(c.Outbox)) return Wrap("outbox", err);
  if (embedded) {
    if (Error err = Validate(c.Embedded)) return Wrap("embedded", err);
  }
  return {};
}

Error Validate(const AgentConfig& c) {
  if (c.HeartbeatInterval < Duration::zero()) {
    return Errf("heartbeatinterval: must not be negative, got " + FormatDuration(c.HeartbeatInterval));
  }
  if (c.MetadataInterval < Duration::zero()) {
    return Errf("metadatainterval: must not be negative, got " + FormatDuration(c.MetadataInterval));
  }
  if (c.CommandTimeout < Duration::zero()) {
    return Errf("commandtimeout: must not be negative, got " + FormatDuration(c.CommandTimeout));
  }
  const bool stream = c.CommandSource == kCommandSourceStream;
  if (!c.CommandSource.empty() && c.CommandSource != kCommandSourceSubject && !stream) {
    return Errf(fmt::format("commandsource: {} (must be subject or stream)", Quote(c.CommandSource)));
  }
  if (c.MaxCommandAge < Duration::zero()) {
    return Errf("maxcommandage: must not be negative, got " + FormatDuration(c.MaxCommandAge));
  }
  if (c.CommandAckWait < Duration::zero()) {
    return Errf("commandackwait: must not be negative, got " + FormatDuration(c.CommandAckWait));
  }
  if (stream && c.CommandLedger.empty()) return Errf("commandledger: must not be empty when commandsource=stream");
  if (c.MaxConcurrentCommands < 0 || c.MaxConcurrentCommands > kMaxConcurrentCommands) {
    return Errf(fmt::format("maxconcurrentcommands: {} (must be 0 to {}; 0 = 1)", c.MaxConcurrentCommands,
                            kMaxConcurrentCommands));
  }
  if (c.CommandQueue < 0 || c.CommandQueue > kMaxCommandQueue) {
    return Errf(fmt::format("commandqueue: {} (must be 0 to {})", c.CommandQueue, kMaxCommandQueue));
  }
  if (c.OutputInterval < Duration::zero()) {
    return Errf("outputinterval: must not be negative, got " + FormatDuration(c.OutputInterval));
  }
  if (c.OutputChunkBytes < 0 || c.OutputChunkBytes > kMaxOutputChunkBytes) {
    return Errf(fmt::format("outputchunkbytes: {} (must be 0 to {}; 0 = 32768)", c.OutputChunkBytes,
                            kMaxOutputChunkBytes));
  }
  return {};
}

Error Validate(const SecurityConfig& c) {
  if (!c.HMACSecret.empty()) {
    if (Result<std::string> key = HexDecode(c.HMACSecret); !key) return Wrap("hmacsecret: not hex", key.error());
  }
  if (!c.DefaultPolicy.empty() && c.DefaultPolicy != "allow" && c.DefaultPolicy != "deny") {
    return Errf(fmt::format("defaultpolicy: {} (must be allow or deny)", Quote(c.DefaultPolicy)));
  }
  if (c.MaxArgsBytes < 0) return Errf(fmt::format("maxargsbytes: must not be negative, got {}", c.MaxArgsBytes));
  if (c.ReplayWindow < Duration::zero()) {
    return Errf("replaywindow: must not be negative, got " + FormatDuration(c.ReplayWindow));
  }
  if (!c.HMACSecretNext.empty()) {
    if (Result<std::string> key = HexDecode(c.HMACSecretNext); !key) {
      return Wrap("hmacsecretnext: not hex", key.error());
    }
    // The next key joins a key in use; a first key is set as hmacsecret.
    if (c.HMACSecret.empty()) return Errf("hmacsecretnext: set only together with hmacsecret");
  }
  if (!c.SignedForm.empty() && c.SignedForm != "v1" && c.SignedForm != "v2") {
    return Errf(fmt::format("signedform: {} (must be v1 or v2)", Quote(c.SignedForm)));
  }
  if (c.ClockSkew < Duration::zero()) {
    return Errf("clockskew: must not be negative, got " + FormatDuration(c.ClockSkew));
  }
  if (c.MaxRequestAge <= Duration::zero()) {
    return Errf("maxrequestage: must be positive, got " + FormatDuration(c.MaxRequestAge));
  }
  for (size_t i = 0; i < c.TrustedKeys.size(); ++i) {
    if (Error err = Validate(c.TrustedKeys[i])) return Wrap(fmt::format("trustedkeys[{}]", i), err);
  }
  return {};
}

Error Validate(const TrustedKeyConfig& c) {
  if (c.PublicKey.empty() == c.PublicKeyFile.empty()) return Errf("set exactly one of publickey and publickeyfile");
  return {};
}

namespace {

std::string decodedKey(const std::string& hex, const char* field) {
  if (hex.empty()) return {};
  Result<std::string> key = HexDecode(hex);
  if (!key) {
    // Validation accepted the value, so this is an internal fault.
    std::fprintf(stderr, "config: SecurityConfig.%s not hex: %s\n", field, key.error().message().c_str());
    std::abort();
  }
  return std::move(*key);
}

}  // namespace

std::string DecodedHMACSecret(const SecurityConfig& c) { return decodedKey(c.HMACSecret, "HMACSecret"); }

std::string DecodedHMACSecretNext(const SecurityConfig& c) { return decodedKey(c.HMACSecretNext, "HMACSecretNext"); }

}  // namespace ombrix::config
