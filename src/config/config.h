// The configuration tree shared by the agent and the control-plane server.
//
// Config holds one record per section of the YAML file; every field maps to
// one lower-case key (the key names are in fields.h and docs/configuration.md).
// A default-constructed record is all zero; defaultConfig() (defaults.h) gives
// the documented defaults. Load() builds a Config from the defaults, a YAML
// file and the OMBRIX_ environment, and validates it. All operations here are
// pure functions of their arguments (Load also reads the file and the
// environment) and may be called from any thread; records are plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"

namespace ombrix::config {

// Deployment mode: "development" or "production".
using Mode = std::string;
inline constexpr std::string_view kModeDevelopment = "development";
inline constexpr std::string_view kModeProduction = "production";

// NATS mode: "embedded" (host a broker in process) or "external".
using NATSMode = std::string;
inline constexpr std::string_view kNATSModeEmbedded = "embedded";
inline constexpr std::string_view kNATSModeExternal = "external";

// ---- agent-side sections -------------------------------------------------

struct LoggingConfig {
  std::string Level;   // debug, info, warn, error
  std::string Format;  // json, logfmt, text
  bool operator==(const LoggingConfig&) const = default;
};

struct EndpointConfig {
  std::string URL;
  int64_t Priority = 0;
  int64_t Weight = 0;
  std::vector<std::string> Tags;
  bool operator==(const EndpointConfig&) const = default;
};

struct JetStreamConfig {
  bool Enabled = false;
  bool Provision = false;  // create or update the cluster's streams at start (when enabled)
  // Responses are also kept by a responses stream, each acknowledged by it
  // before the outbox lets go of it (see nats/outbox.h).
  bool ResponseStream = false;
  std::string StoreDir;
  int64_t MaxStorage = 0;  // bytes
  Duration StreamMaxAge{0};
  int64_t StreamMaxBytes = 0;
  int64_t StreamMaxMsgs = 0;
  int64_t StreamReplicas = 0;
  bool operator==(const JetStreamConfig&) const = default;
};

struct EmbeddedNATSConfig {
  std::string Host;
  int64_t Port = 0;
  int64_t MaxConnections = 0;
  int64_t MaxMemory = 0;  // bytes
  bool operator==(const EmbeddedNATSConfig&) const = default;
};

struct SubjectOverride {
  std::string Prefix;
  Duration WindowDuration{0};
  bool operator==(const SubjectOverride&) const = default;
};

struct DedupConfig {
  bool Enabled = false;
  Duration WindowDuration{0};
  int64_t MaxEntries = 0;
  Duration CleanupInterval{0};
  std::vector<SubjectOverride> PerSubjectOverrides;
  bool operator==(const DedupConfig&) const = default;
};

// What the agent keeps when a publish cannot reach the broker (nats.outbox).
struct OutboxConfig {
  bool Enabled = false;
  int64_t MaxMessages = 0;  // records kept at once
  int64_t MaxBytes = 0;     // their bytes
  bool operator==(const OutboxConfig&) const = default;
};

struct CircuitBreakerConfig {
  bool Enabled = false;
  int64_t FailureThreshold = 0;
  int64_t SuccessThreshold = 0;
  Duration OpenDuration{0};
  int64_t HalfOpenMaxAttempts = 0;
  bool operator==(const CircuitBreakerConfig&) const = default;
};

struct BootstrapPSK {
  std::string AgentID;
  std::string Secret;  // hexadecimal key material
  Time ExpiresAt;      // zero when unset
  bool operator==(const BootstrapPSK&) const = default;
};

struct BootstrapConfig {
  bool Enabled = false;
  std::vector<BootstrapPSK> PSKs;
  bool operator==(const BootstrapConfig&) const = default;
};

// TLS toward the broker; any key set makes the connection require TLS.
struct NATSTLSConfig {
  std::string CAFile;      // PEM trust anchors for the broker's certificate, in place of the system store
  std::string CertFile;    // PEM client certificate (chain) presented to the broker
  std::string KeyFile;     // PEM private key of CertFile
  std::string ServerName;  // name the broker's certificate must carry; empty: no name check
  bool operator==(const NATSTLSConfig&) const = default;
};

struct NATSConfig {
  NATSMode Mode;
  std::vector<std::string> URLs;
  std::vector<EndpointConfig> Endpoints;
  std::string Token;
  std::string Credential;  // path of a user-credentials file
  std::string NKeySeedFile;  // path of an NKey user seed file
  NATSTLSConfig TLS;
  int64_t MaxReconnects = 0;  // -1 = no limit
  Duration ReconnectWait{0};
  Duration MaxReconnectDelay{0};
  double ReconnectJitter = 0;
  std::string ClusterName;
  JetStreamConfig JetStream;
  EmbeddedNATSConfig Embedded;
  DedupConfig Dedup;
  CircuitBreakerConfig CircuitBreaker;
  BootstrapConfig Bootstrap;
  OutboxConfig Outbox;
  bool operator==(const NATSConfig&) const = default;
};

// Where the agent takes its commands from (agent.commandsource).
inline constexpr std::string_view kCommandSourceSubject = "subject";  // a plain subscription (empty too)
inline constexpr std::string_view kCommandSourceStream = "stream";    // its durable consumer of the commands stream
// Bounds of the agent's command settings: each waiting command holds its
// request (up to the broker's maximum payload) and each running one its
// capture and live-output buffers, so memory stays bounded.
inline constexpr int64_t kMaxConcurrentCommands = 256;
inline constexpr int64_t kMaxCommandQueue = 10000;
inline constexpr int64_t kMaxOutputChunkBytes = 1 << 20;

struct AgentConfig {
  std::string ID;
  Duration HeartbeatInterval{0};
  Duration MetadataInterval{0};
  Duration CommandTimeout{0};
  std::map<std::string, std::string> Labels;
  std::string BootstrapPSK;
  std::string CommandSource;   // kCommandSourceSubject or kCommandSourceStream
  Duration MaxCommandAge{0};   // stream: older commands are answered "expired"
  Duration CommandAckWait{0};  // stream: the consumer's redelivery delay
  std::string CommandLedger;   // stream: path of the record of accepted message ids
  int64_t MaxConcurrentCommands = 0;  // commands run at once; 0 = 1
  int64_t CommandQueue = 0;           // checked commands waiting for a run slot; 0 = none of the agent's own
  Duration OutputInterval{0};         // live output batching by time; 0 = 100ms
  int64_t OutputChunkBytes = 0;       // live output batching by size; 0 = 32 KiB
  bool operator==(const AgentConfig&) const = default;
};

// An operator's Ed25519 public key an agent trusts (security.trustedkeys).
struct TrustedKeyConfig {
  std::string ID;                       // the key_id requests name it by
  std::vector<std::string> Principals;  // the principals it may sign for
  std::string PublicKey;                // PEM text, or the one-line Base64 between its PEM lines
  std::string PublicKeyFile;            // path of a PEM file; exactly one of the two is set
  bool operator==(const TrustedKeyConfig&) const = default;
};

struct SecurityConfig {
  std::string HMACSecret;  // hexadecimal; empty = no key
  std::vector<std::string> PrincipalAllowlist;
  std::vector<std::string> CommandAllowGlobs;
  std::vector<std::string> CommandAllowRegexes;
  std::vector<std::string> CommandDenyGlobs;
  std::vector<std::string> CommandDenyRegexes;
  std::vector<std::string> EnvVarAllowlist;
  int64_t MaxArgsBytes = 0;
  std::string DefaultPolicy;  // allow, deny or empty
  Duration ReplayWindow{0};   // 0 = a repeated message id runs again
  std::string HMACSecretNext;  // hexadecimal; a second accepted key while rotating; needs HMACSecret
  std::string SignedForm;      // v1 (or empty) or v2
  Duration ClockSkew{0};
  Duration MaxRequestAge{0};
  std::vector<TrustedKeyConfig> TrustedKeys;
  std::vector<std::string> CancelPrincipals;  // may cancel any command, besides its sender
  bool operator==(const SecurityConfig&) const = default;
};

// ---- server-only sections ------------------------------------------------

struct TLSConfig {
  bool Enabled = false;
  std::string CertFile;
  std::string KeyFile;
  bool operator==(const TLSConfig&) const = default;
};

struct CORSConfig {
  bool Enabled = false;
  std::vector<std::string> AllowedOrigins;
  std::vector<std::string> AllowedMethods;
  std::vector<std::string> AllowedHeaders;
  bool operator==(const CORSConfig&) const = default;
};

struct ServerConfig {
  std::string Host;
  int64_t GRPCPort = 0;
  int64_t HTTPPort = 0;
  TLSConfig TLS;
  CORSConfig CORS;
  bool operator==(const ServerConfig&) const = default;
};

struct StorageConfig {
  std::string Driver;  // sqlite, postgres
  std::string DSN;
  bool operator==(const StorageConfig&) const = default;
};

struct HealthConfig {
  Duration StartupGracePeriod{0};
  Duration CheckTimeout{0};
  bool operator==(const HealthConfig&) const = default;
};

struct IdentityConfig {
  bool Enabled = false;
  std::string TrustDomain;
  std::string StoragePath;
  std::string KeyType;
  bool JoinTokensInMemory = false;
  std::string EncryptionKey;  // env:, file: or inline: reference (a secret)
  bool operator==(const IdentityConfig&) const = default;
};

struct SecretsFileBackendConfig {
  std::string Path;
  std::string MasterKey;
  bool operator==(const SecretsFileBackendConfig&) const = default;
};

struct SecretsVaultAppRoleConfig {
  std::string RoleID;
  std::string SecretID;
  bool SecretIDIsWrappingToken = false;
  std::string Mount;
  bool operator==(const SecretsVaultAppRoleConfig&) const = default;
};

struct SecretsVaultK8sConfig {
  std::string Role;
  std::string TokenPath;
  std::string Mount;
  bool operator==(const SecretsVaultK8sConfig&) const = default;
};

struct SecretsVaultLDAPConfig {
  std::string Username;
  std::string Password;
  std::string Mount;
  bool operator==(const SecretsVaultLDAPConfig&) const = default;
};

struct SecretsVaultTLSConfig {
  std::string CACert;
  std::string ClientCert;
  std::string ClientKey;
  std::string ServerName;
  bool Insecure = false;
  bool operator==(const SecretsVaultTLSConfig&) const = default;
};

struct SecretsVaultMountConfig {
  std::string Path;
  int64_t KVVersion = 0;
  bool operator==(const SecretsVaultMountConfig&) const = default;
};

struct SecretsVaultBackendConfig {
  std::string Address;
  std::string Namespace;
  std::string AuthMethod;  // token, approle, kubernetes, ldap
  std::string Token;
  std::optional<SecretsVaultAppRoleConfig> AppRole;
  std::optional<SecretsVaultK8sConfig> Kubernetes;
  std::optional<SecretsVaultLDAPConfig> LDAP;
  SecretsVaultTLSConfig TLS;
  Duration Timeout{0};
  std::vector<SecretsVaultMountConfig> Mounts;
  bool operator==(const SecretsVaultBackendConfig&) const = default;
};

struct SecretsBackendConfig {
  std::string Name;
  std::string Type;  // encrypted_file, vault
  std::optional<SecretsFileBackendConfig> File;
  std::optional<SecretsVaultBackendConfig> Vault;
  bool operator==(const SecretsBackendConfig&) const = default;
};

struct SecretsRouteConfig {
  std::string Prefix;
  std::string Backend;
  bool operator==(const SecretsRouteConfig&) const = default;
};

struct SecretsCacheConfig {
  bool Enabled = false;
  int64_t MaxEntries = 0;
  Duration DefaultTTL{0};
  Duration SweepInterval{0};
  bool operator==(const SecretsCacheConfig&) const = default;
};

struct SecretsLeaseConfig {
  Duration PollInterval{0};
  double Jitter = 0;
  Duration RenewTimeout{0};
  std::string DefaultStrategy;  // eager, lazy, on_demand
  bool operator==(const SecretsLeaseConfig&) const = default;
};

struct SecretsAuditConfig {
  int64_t BufferSize = 0;
  double SamplingFraction = 0;
  bool operator==(const SecretsAuditConfig&) const = default;
};

struct SecretsConfig {
  bool Enabled = false;
  std::string DefaultBackend;
  std::vector<SecretsBackendConfig> Backends;
  std::vector<SecretsRouteConfig> Routing;
  SecretsCacheConfig Cache;
  SecretsLeaseConfig Lease;
  SecretsAuditConfig Audit;
  bool operator==(const SecretsConfig&) const = default;
};

struct EventsPublisherConfig {
  bool Enabled = false;
  int64_t BufferSize = 0;
  Duration FlushTimeout{0};
  bool StoreFirst = false;
  bool operator==(const EventsPublisherConfig&) const = default;
};

struct EventsSubscriberConfig {
  bool Enabled = false;
  int64_t DedupSize = 0;
  bool operator==(const EventsSubscriberConfig&) const = default;
};

struct EventsRetentionPolicy {
  std::string Type;
  Duration MaxAge{0};
  int64_t MaxCount = 0;
  bool operator==(const EventsRetentionPolicy&) const = default;
};

struct EventsRetentionConfig {
  bool Enabled = false;
  Duration Interval{0};
  double Jitter = 0;
  std::vector<EventsRetentionPolicy> Policies;
  bool operator==(const EventsRetentionConfig&) const = default;
};

struct EventsConfig {
  bool Enabled = false;
  EventsPublisherConfig Publisher;
  EventsSubscriberConfig Subscriber;
  EventsRetentionConfig Retention;
  bool operator==(const EventsConfig&) const = default;
};

struct ClusterNodeConfig {
  std::string Name;
  std::string AdvertiseAddr;  // host:port
  bool operator==(const ClusterNodeConfig&) const = default;
};

struct ClusterEtcdConfig {
  std::string Mode;  // embedded, external
  std::string Name;
  std::string DataDir;
  std::vector<std::string> ClientURLs;
  std::vector<std::string> PeerURLs;
  std::vector<std::string> Endpoints;
  int64_t LeaseTTLSeconds = 0;
  Duration DialTimeout{0};
  Duration AutoSyncInterval{0};
  TLSConfig TLS;
  bool operator==(const ClusterEtcdConfig&) const = default;
};

struct ClusterMembershipConfig {
  Duration HeartbeatInterval{0};
  std::string KeyPrefix;
  bool operator==(const ClusterMembershipConfig&) const = default;
};

struct ClusterElectionConfig {
  int64_t SessionTTLSeconds = 0;
  Duration RecampaignDelay{0};
  bool operator==(const ClusterElectionConfig&) const = default;
};

struct ClusterShardConfig {
  int64_t VirtualNodes = 0;
  Duration RebalanceCooldown{0};
  bool operator==(const ClusterShardConfig&) const = default;
};

struct ClusterHealthConfig {
  Duration CheckInterval{0};
  int64_t FailureThreshold = 0;
  int64_t LatencyWindow = 0;
  bool operator==(const ClusterHealthConfig&) const = default;
};

struct ClusterFailoverConfig {
  Duration Cooldown{0};
  int64_t AgentBatch = 0;
  int64_t JobBatch = 0;
  bool operator==(const ClusterFailoverConfig&) const = default;
};

struct ClusterRecoveryConfig {
  Duration ConnectTimeout{0};
  int64_t ConnectRetries = 0;
  bool operator==(const ClusterRecoveryConfig&) const = default;
};

struct ClusterFencingConfig {
  std::string Mode;  // strict, read_only, graceful
  bool operator==(const ClusterFencingConfig&) const = default;
};

struct ClusterCoordinationConfig {
  std::string ListenAddr;  // host:port, host may be empty
  Duration HeartbeatInterval{0};
  Duration HeartbeatTimeout{0};
  int64_t FailureThreshold = 0;
  int64_t RetryMax = 0;
  Duration RetryBaseDelay{0};
  Duration RetryMaxDelay{0};
  bool operator==(const ClusterCoordinationConfig&) const = default;
};

struct ClusterShutdownConfig {
  Duration Timeout{0};
  bool operator==(const ClusterShutdownConfig&) const = default;
};

struct ClusterConfig {
  bool Enabled = false;
  ClusterNodeConfig Node;
  ClusterEtcdConfig Etcd;
  ClusterMembershipConfig Membership;
  ClusterElectionConfig Election;
  ClusterShardConfig Shard;
  ClusterHealthConfig Health;
  ClusterFailoverConfig Failover;
  ClusterRecoveryConfig Recovery;
  ClusterFencingConfig Fencing;
  ClusterCoordinationConfig Coordination;
  ClusterShutdownConfig Shutdown;
  bool operator==(const ClusterConfig&) const = default;
};

struct GitOpsSourceAuthConfig {
  std::string Method;  // none, hmac, bearer
  std::string Secret;
  std::string SignatureHeader;
  std::string HeaderPrefix;
  bool RequireScheme = false;
  bool operator==(const GitOpsSourceAuthConfig&) const = default;
};

struct GitOpsWebhookConfig {
  bool Enabled = false;
  std::string Addr;
  std::string Path;
  int64_t MaxBodyBytes = 0;
  std::map<std::string, GitOpsSourceAuthConfig> Sources;  // by provider name
  bool operator==(const GitOpsWebhookConfig&) const = default;
};

struct GitOpsConfig {
  GitOpsWebhookConfig Webhook;
  bool operator==(const GitOpsConfig&) const = default;
};

struct WebhookOutboundConfig {
  bool Enabled = false;
  int64_t MaxRetries = 0;
  Duration RetryBackoff{0};
  Duration Timeout{0};
  int64_t MaxPayloadSize = 0;
  Duration DeliveryRetention{0};
  int64_t MaxConcurrentDeliveries = 0;
  Duration RefreshInterval{0};
  bool operator==(const WebhookOutboundConfig&) const = default;
};

struct WebhookConfig {
  WebhookOutboundConfig Outbound;
  bool operator==(const WebhookConfig&) const = default;
};

struct MetricsConfig {
  bool Enabled = false;
  std::string Path;
  bool operator==(const MetricsConfig&) const = default;
};

struct TracingConfig {
  bool Enabled = false;
  std::string ServiceName;
  std::string Exporter;  // stdout, otlp_grpc, otlp_http, zipkin
  std::string Endpoint;
  bool Insecure = false;
  std::string Sampler;
  double SampleRate = 0;
  int64_t RateLimitPerSecond = 0;
  int64_t BatchSize = 0;
  int64_t QueueSize = 0;
  Duration FlushInterval{0};
  bool operator==(const TracingConfig&) const = default;
};

struct ProfilingConfig {
  bool Enabled = false;
  std::string Host;
  int64_t Port = 0;
  int64_t MutexProfileFraction = 0;
  int64_t BlockProfileRate = 0;
  Duration ShutdownTimeout{0};
  bool operator==(const ProfilingConfig&) const = default;
};

struct BlueprintsConfig {
  std::string CatalogPath;
  bool operator==(const BlueprintsConfig&) const = default;
};

// ---- the root --------------------------------------------------------------

struct Config {
  config::Mode Mode;
  ServerConfig Server;
  LoggingConfig Logging;
  StorageConfig Storage;
  HealthConfig Health;
  NATSConfig NATS;
  AgentConfig Agent;
  SecurityConfig Security;
  IdentityConfig Identity;
  SecretsConfig Secrets;
  EventsConfig Events;
  ClusterConfig Cluster;
  GitOpsConfig GitOps;
  WebhookConfig Webhook;
  MetricsConfig Metrics;
  TracingConfig Tracing;
  ProfilingConfig Profiling;
  BlueprintsConfig Blueprints;
  bool operator==(const Config&) const = default;
};

// ---- loading ---------------------------------------------------------------

// Defaults, then the YAML file at path (skipped when path is empty), then the
// OMBRIX_ environment, decoded and validated. Errors: "load yaml %q: %w" (the
// path as passed), "unmarshal: %w" (naming every offending key path) and
// "validate: %w"; the defaults and environment layers cannot fail. Reads the
// environment at the call, so no other thread may change it meanwhile. The
// deepest YAML documents need about 256 KiB of stack: call it from the main
// thread or a thread with a default-sized stack.
Result<Config> Load(const std::string& path);

// Defaults, then the YAML document text, decoded and validated: Load without
// a file or the environment, for a configuration about to be written.
// Errors: "load yaml: %w", "unmarshal: %w", "validate: %w".
Result<Config> LoadDocument(std::string_view yaml);

// The key path an environment variable sets: OMBRIX_NATS_CLUSTERNAME ->
// "nats.clustername". Empty for a name that is exactly the prefix.
std::string envKeyMapper(std::string_view name);

// ---- validation --------------------------------------------------------------
// Each returns the first violation (success when there is none). Messages are
// relative to the record; Validate(const Config&) adds the section prefixes.

Error Validate(const Config& cfg);

Error ValidateMode(std::string_view mode);
Error Validate(const LoggingConfig& c);
Error Validate(const NATSConfig& c);  // "clustername: must not be empty", ...
Error Validate(const EndpointConfig& c);
Error Validate(const NATSTLSConfig& c);
Error Validate(const JetStreamConfig& c);
Error Validate(const EmbeddedNATSConfig& c);
Error Validate(const DedupConfig& c);
Error Validate(const CircuitBreakerConfig& c);
Error Validate(const BootstrapConfig& c);
Error Validate(const OutboxConfig& c);
Error Validate(const AgentConfig& c);
Error Validate(const SecurityConfig& c);
Error Validate(const TrustedKeyConfig& c);

// The broker URL check shared by nats.urls and nats.endpoints.
Error validateExternalURL(std::string_view url);

// The HMAC key bytes of a validated section: empty when hmacsecret is empty.
// A non-hex value is a broken precondition: the process aborts with
// "config: SecurityConfig.HMACSecret not hex: ..." on standard error.
std::string DecodedHMACSecret(const SecurityConfig& c);
// The same for hmacsecretnext.
std::string DecodedHMACSecretNext(const SecurityConfig& c);

Error Validate(const ServerConfig& c);
Error Validate(const TLSConfig& c);
Error Validate(const CORSConfig& c);
Error Validate(const StorageConfig& c);
Error Validate(const HealthConfig& c);
Error Validate(const IdentityConfig& c);
Error Validate(const SecretsConfig& c);
Error Validate(const SecretsBackendConfig& c, size_t index);
Error validateVaultAuth(size_t index, const SecretsVaultBackendConfig& v);
Error Validate(const EventsConfig& c, const NATSConfig& nats);
Error Validate(const EventsRetentionConfig& c);
Error Validate(const ClusterConfig& c);
Error Validate(const GitOpsConfig& c);
Error Validate(const WebhookConfig& c);
Error Validate(const MetricsConfig& c);
Error Validate(const TracingConfig& c);
Error Validate(const ProfilingConfig& c);

}  // namespace ombrix::config
