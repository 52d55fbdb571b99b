// The key names of every configuration record: VisitFields(v, record) calls
// v(key, field) once per field, in declaration order. The defaults encoder
// and the decoder both walk the records through these lists, so a key is
// named in exactly one place. Internal to the config module.
//
// A key whose value is a secret - key material, a password, a token, a
// connection string that may carry credentials - is named through Secret():
// "config show" masks its value whole, whatever it looks like. Marking a new
// key secret is wrapping its name here; the config tests list every secret
// key from these marks and fail for one without a masking case.
#pragma once

#include <string_view>
#include <type_traits>

#include "config/config.h"

namespace ombrix::config {

// The name of a secret key; converts to the plain name for visitors that
// take a std::string_view.
struct SecretKey {
  std::string_view name;
  constexpr operator std::string_view() const { return name; }
};
constexpr SecretKey Secret(std::string_view name) { return SecretKey{name}; }

template <class K>
inline constexpr bool kIsSecretKey = std::is_same_v<std::decay_t<K>, SecretKey>;

// clang-format off
template <class V> void VisitFields(V& v, LoggingConfig& c) {
  v("level", c.Level); v("format", c.Format);
}
template <class V> void VisitFields(V& v, EndpointConfig& c) {
  v("url", c.URL); v("priority", c.Priority); v("weight", c.Weight); v("tags", c.Tags);
}
template <class V> void VisitFields(V& v, JetStreamConfig& c) {
  v("enabled", c.Enabled); v("provision", c.Provision);
  v("responsestream", c.ResponseStream); v("storedir", c.StoreDir); v("maxstorage", c.MaxStorage);
  v("streammaxage", c.StreamMaxAge); v("streammaxbytes", c.StreamMaxBytes);
  v("streammaxmsgs", c.StreamMaxMsgs); v("streamreplicas", c.StreamReplicas);
}
template <class V> void VisitFields(V& v, EmbeddedNATSConfig& c) {
  v("host", c.Host); v("port", c.Port); v("maxconnections", c.MaxConnections); v("maxmemory", c.MaxMemory);
}
template <class V> void VisitFields(V& v, SubjectOverride& c) {
  v("prefix", c.Prefix); v("windowduration", c.WindowDuration);
}
template <class V> void VisitFields(V& v, DedupConfig& c) {
  v("enabled", c.Enabled); v("windowduration", c.WindowDuration); v("maxentries", c.MaxEntries);
  v("cleanupinterval", c.CleanupInterval); v("persubjectoverrides", c.PerSubjectOverrides);
}
template <class V> void VisitFields(V& v, CircuitBreakerConfig& c) {
  v("enabled", c.Enabled); v("failurethreshold", c.FailureThreshold); v("successthreshold", c.SuccessThreshold);
  v("openduration", c.OpenDuration); v("halfopenmaxattempts", c.HalfOpenMaxAttempts);
}
template <class V> void VisitFields(V& v, OutboxConfig& c) {
  v("enabled", c.Enabled); v("maxmessages", c.MaxMessages); v("maxbytes", c.MaxBytes);
}
template <class V> void VisitFields(V& v, BootstrapPSK& c) {
  v("agentid", c.AgentID); v(Secret("secret"), c.Secret); v("expiresat", c.ExpiresAt);
}
template <class V> void VisitFields(V& v, BootstrapConfig& c) {
  v("enabled", c.Enabled); v("psks", c.PSKs);
}
template <class V> void VisitFields(V& v, NATSTLSConfig& c) {
  v("cafile", c.CAFile); v("certfile", c.CertFile); v("keyfile", c.KeyFile); v("servername", c.ServerName);
}
template <class V> void VisitFields(V& v, NATSConfig& c) {
  v("mode", c.Mode); v("urls", c.URLs); v("endpoints", c.Endpoints); v(Secret("token"), c.Token);
  v("credential", c.Credential); v("nkeyseedfile", c.NKeySeedFile); v("tls", c.TLS);
  v("maxreconnects", c.MaxReconnects); v("reconnectwait", c.ReconnectWait);
  v("maxreconnectdelay", c.MaxReconnectDelay); v("reconnectjitter", c.ReconnectJitter);
  v("clustername", c.ClusterName); v("jetstream", c.JetStream); v("embedded", c.Embedded);
  v("dedup", c.Dedup); v("circuitbreaker", c.CircuitBreaker); v("bootstrap", c.Bootstrap); v("outbox", c.Outbox);
}
template <class V> void VisitFields(V& v, AgentConfig& c) {
  v("id", c.ID); v("heartbeatinterval", c.HeartbeatInterval); v("metadatainterval", c.MetadataInterval);
  v("commandtimeout", c.CommandTimeout); v("labels", c.Labels); v(Secret("bootstrappsk"), c.BootstrapPSK);
  v("commandsource", c.CommandSource); v("maxcommandage", c.MaxCommandAge); v("commandackwait", c.CommandAckWait);
  v("commandledger", c.CommandLedger);
  v("maxconcurrentcommands", c.MaxConcurrentCommands); v("commandqueue", c.CommandQueue);
  v("outputinterval", c.OutputInterval); v("outputchunkbytes", c.OutputChunkBytes);
}
template <class V> void VisitFields(V& v, TrustedKeyConfig& c) {
  v("id", c.ID); v("principals", c.Principals); v("publickey", c.PublicKey); v("publickeyfile", c.PublicKeyFile);
}
template <class V> void VisitFields(V& v, SecurityConfig& c) {
  v(Secret("hmacsecret"), c.HMACSecret); v("principalallowlist", c.PrincipalAllowlist);
  v("commandallowglobs", c.CommandAllowGlobs); v("commandallowregexes", c.CommandAllowRegexes);
  v("commanddenyglobs", c.CommandDenyGlobs); v("commanddenyregexes", c.CommandDenyRegexes);
  v("envvarallowlist", c.EnvVarAllowlist); v("maxargsbytes", c.MaxArgsBytes);
  v("defaultpolicy", c.DefaultPolicy); v("replaywindow", c.ReplayWindow);
  v(Secret("hmacsecretnext"), c.HMACSecretNext); v("signedform", c.SignedForm); v("clockskew", c.ClockSkew);
  v("maxrequestage", c.MaxRequestAge); v("trustedkeys", c.TrustedKeys); v("cancelprincipals", c.CancelPrincipals);
}

template <class V> void VisitFields(V& v, TLSConfig& c) {
  v("enabled", c.Enabled); v("certfile", c.CertFile); v("keyfile", c.KeyFile);
}
template <class V> void VisitFields(V& v, CORSConfig& c) {
  v("enabled", c.Enabled); v("allowedorigins", c.AllowedOrigins); v("allowedmethods", c.AllowedMethods);
  v("allowedheaders", c.AllowedHeaders);
}
template <class V> void VisitFields(V& v, ServerConfig& c) {
  v("host", c.Host); v("grpcport", c.GRPCPort); v("httpport", c.HTTPPort); v("tls", c.TLS); v("cors", c.CORS);
}
template <class V> void VisitFields(V& v, StorageConfig& c) {
  v("driver", c.Driver); v(Secret("dsn"), c.DSN);
}
template <class V> void VisitFields(V& v, HealthConfig& c) {
  v("startupgraceperiod", c.StartupGracePeriod); v("checktimeout", c.CheckTimeout);
}
template <class V> void VisitFields(V& v, IdentityConfig& c) {
  v("enabled", c.Enabled); v("trust_domain", c.TrustDomain); v("storage_path", c.StoragePath);
  v("key_type", c.KeyType); v("join_tokens_in_memory", c.JoinTokensInMemory);
  v(Secret("encryption_key"), c.EncryptionKey);
}
template <class V> void VisitFields(V& v, SecretsFileBackendConfig& c) {
  v("path", c.Path); v(Secret("master_key"), c.MasterKey);
}
template <class V> void VisitFields(V& v, SecretsVaultAppRoleConfig& c) {
  v("role_id", c.RoleID); v(Secret("secret_id"), c.SecretID);
  v("secret_id_is_wrapping_token", c.SecretIDIsWrappingToken); v("mount", c.Mount);
}
template <class V> void VisitFields(V& v, SecretsVaultK8sConfig& c) {
  v("role", c.Role); v("token_path", c.TokenPath); v("mount", c.Mount);
}
template <class V> void VisitFields(V& v, SecretsVaultLDAPConfig& c) {
  v("username", c.Username); v(Secret("password"), c.Password); v("mount", c.Mount);
}
template <class V> void VisitFields(V& v, SecretsVaultTLSConfig& c) {
  v("ca_cert", c.CACert); v("client_cert", c.ClientCert); v(Secret("client_key"), c.ClientKey);
  v("server_name", c.ServerName); v("insecure", c.Insecure);
}
template <class V> void VisitFields(V& v, SecretsVaultMountConfig& c) {
  v("path", c.Path); v("kv_version", c.KVVersion);
}
template <class V> void VisitFields(V& v, SecretsVaultBackendConfig& c) {
  v("address", c.Address); v("namespace", c.Namespace); v("auth_method", c.AuthMethod); v(Secret("token"), c.Token);
  v("approle", c.AppRole); v("kubernetes", c.Kubernetes); v("ldap", c.LDAP); v("tls", c.TLS);
  v("timeout", c.Timeout); v("mounts", c.Mounts);
}
template <class V> void VisitFields(V& v, SecretsBackendConfig& c) {
  v("name", c.Name); v("type", c.Type); v("file", c.File); v("vault", c.Vault);
}
template <class V> void VisitFields(V& v, SecretsRouteConfig& c) {
  v("prefix", c.Prefix); v("backend", c.Backend);
}
template <class V> void VisitFields(V& v, SecretsCacheConfig& c) {
  v("enabled", c.Enabled); v("max_entries", c.MaxEntries); v("default_ttl", c.DefaultTTL);
  v("sweep_interval", c.SweepInterval);
}
template <class V> void VisitFields(V& v, SecretsLeaseConfig& c) {
  v("poll_interval", c.PollInterval); v("jitter", c.Jitter); v("renew_timeout", c.RenewTimeout);
  v("default_strategy", c.DefaultStrategy);
}
template <class V> void VisitFields(V& v, SecretsAuditConfig& c) {
  v("buffer_size", c.BufferSize); v("sampling_fraction", c.SamplingFraction);
}
template <class V> void VisitFields(V& v, SecretsConfig& c) {
  v("enabled", c.Enabled); v("default_backend", c.DefaultBackend); v("backends", c.Backends);
  v("routing", c.Routing); v("cache", c.Cache); v("lease", c.Lease); v("audit", c.Audit);
}
template <class V> void VisitFields(V& v, EventsPublisherConfig& c) {
  v("enabled", c.Enabled); v("buffer_size", c.BufferSize); v("flush_timeout", c.FlushTimeout);
  v("store_first", c.StoreFirst);
}
template <class V> void VisitFields(V& v, EventsSubscriberConfig& c) {
  v("enabled", c.Enabled); v("dedup_size", c.DedupSize);
}
template <class V> void VisitFields(V& v, EventsRetentionPolicy& c) {
  v("type", c.Type); v("max_age", c.MaxAge); v("max_count", c.MaxCount);
}
template <class V> void VisitFields(V& v, EventsRetentionConfig& c) {
  v("enabled", c.Enabled); v("interval", c.Interval); v("jitter", c.Jitter); v("policies", c.Policies);
}
template <class V> void VisitFields(V& v, EventsConfig& c) {
  v("enabled", c.Enabled); v("publisher", c.Publisher); v("subscriber", c.Subscriber);
  v("retention", c.Retention);
}
template <class V> void VisitFields(V& v, ClusterNodeConfig& c) {
  v("name", c.Name); v("advertise_addr", c.AdvertiseAddr);
}
template <class V> void VisitFields(V& v, ClusterEtcdConfig& c) {
  v("mode", c.Mode); v("name", c.Name); v("data_dir", c.DataDir); v("client_urls", c.ClientURLs);
  v("peer_urls", c.PeerURLs); v("endpoints", c.Endpoints); v("lease_ttl_seconds", c.LeaseTTLSeconds);
  v("dial_timeout", c.DialTimeout); v("auto_sync_interval", c.AutoSyncInterval); v("tls", c.TLS);
}
template <class V> void VisitFields(V& v, ClusterMembershipConfig& c) {
  v("heartbeat_interval", c.HeartbeatInterval); v("key_prefix", c.KeyPrefix);
}
template <class V> void VisitFields(V& v, ClusterElectionConfig& c) {
  v("session_ttl_seconds", c.SessionTTLSeconds); v("recampaign_delay", c.RecampaignDelay);
}
template <class V> void VisitFields(V& v, ClusterShardConfig& c) {
  v("virtual_nodes", c.VirtualNodes); v("rebalance_cooldown", c.RebalanceCooldown);
}
template <class V> void VisitFields(V& v, ClusterHealthConfig& c) {
  v("check_interval", c.CheckInterval); v("failure_threshold", c.FailureThreshold);
  v("latency_window", c.LatencyWindow);
}
template <class V> void VisitFields(V& v, ClusterFailoverConfig& c) {
  v("cooldown", c.Cooldown); v("agent_batch", c.AgentBatch); v("job_batch", c.JobBatch);
}
template <class V> void VisitFields(V& v, ClusterRecoveryConfig& c) {
  v("connect_timeout", c.ConnectTimeout); v("connect_retries", c.ConnectRetries);
}
template <class V> void VisitFields(V& v, ClusterFencingConfig& c) {
  v("mode", c.Mode);
}
template <class V> void VisitFields(V& v, ClusterCoordinationConfig& c) {
  v("listen_addr", c.ListenAddr); v("heartbeat_interval", c.HeartbeatInterval);
  v("heartbeat_timeout", c.HeartbeatTimeout); v("failure_threshold", c.FailureThreshold);
  v("retry_max", c.RetryMax); v("retry_base_delay", c.RetryBaseDelay); v("retry_max_delay", c.RetryMaxDelay);
}
template <class V> void VisitFields(V& v, ClusterShutdownConfig& c) {
  v("timeout", c.Timeout);
}
template <class V> void VisitFields(V& v, ClusterConfig& c) {
  v("enabled", c.Enabled); v("node", c.Node); v("etcd", c.Etcd); v("membership", c.Membership);
  v("election", c.Election); v("shard", c.Shard); v("health", c.Health); v("failover", c.Failover);
  v("recovery", c.Recovery); v("fencing", c.Fencing); v("coordination", c.Coordination);
  v("shutdown", c.Shutdown);
}
template <class V> void VisitFields(V& v, GitOpsSourceAuthConfig& c) {
  v("method", c.Method); v(Secret("secret"), c.Secret); v("signature_header", c.SignatureHeader);
  v("header_prefix", c.HeaderPrefix); v("require_scheme", c.RequireScheme);
}
template <class V> void VisitFields(V& v, GitOpsWebhookConfig& c) {
  v("enabled", c.Enabled); v("addr", c.Addr); v("path", c.Path); v("max_body_bytes", c.MaxBodyBytes);
  v("sources", c.Sources);
}
template <class V> void VisitFields(V& v, GitOpsConfig& c) {
  v("webhook", c.Webhook);
}
template <class V> void VisitFields(V& v, WebhookOutboundConfig& c) {
  v("enabled", c.Enabled); v("max_retries", c.MaxRetries); v("retry_backoff", c.RetryBackoff);
  v("timeout", c.Timeout); v("max_payload_size", c.MaxPayloadSize);
  v("delivery_retention", c.DeliveryRetention); v("max_concurrent_deliveries", c.MaxConcurrentDeliveries);
  v("refresh_interval", c.RefreshInterval);
}
template <class V> void VisitFields(V& v, WebhookConfig& c) {
  v("outbound", c.Outbound);
}
template <class V> void VisitFields(V& v, MetricsConfig& c) {
  v("enabled", c.Enabled); v("path", c.Path);
}
template <class V> void VisitFields(V& v, TracingConfig& c) {
  v("enabled", c.Enabled); v("servicename", c.ServiceName); v("exporter", c.Exporter);
  v("endpoint", c.Endpoint); v("insecure", c.Insecure); v("sampler", c.Sampler);
  v("samplerate", c.SampleRate); v("ratelimitpersecond", c.RateLimitPerSecond);
  v("batchsize", c.BatchSize); v("queuesize", c.QueueSize); v("flushinterval", c.FlushInterval);
}
template <class V> void VisitFields(V& v, ProfilingConfig& c) {
  v("enabled", c.Enabled); v("host", c.Host); v("port", c.Port);
  v("mutexprofilefraction", c.MutexProfileFraction); v("blockprofilerate", c.BlockProfileRate);
  v("shutdowntimeout", c.ShutdownTimeout);
}
template <class V> void VisitFields(V& v, BlueprintsConfig& c) {
  v("catalogpath", c.CatalogPath);
}
template <class V> void VisitFields(V& v, Config& c) {
  v("mode", c.Mode); v("server", c.Server); v("logging", c.Logging); v("storage", c.Storage);
  v("health", c.Health); v("nats", c.NATS); v("agent", c.Agent); v("security", c.Security);
  v("identity", c.Identity); v("secrets", c.Secrets); v("events", c.Events); v("cluster", c.Cluster);
  v("gitops", c.GitOps); v("webhook", c.Webhook); v("metrics", c.Metrics); v("tracing", c.Tracing);
  v("profiling", c.Profiling); v("blueprints", c.Blueprints);
}
// clang-format on

struct FieldProbe {
  template <class T>
  void operator()(std::string_view, T&) {}
};

// A configuration record: a type with a field list above.
template <class T>
concept Record = requires(FieldProbe& p, T& t) { VisitFields(p, t); };

}  // namespace ombrix::config
