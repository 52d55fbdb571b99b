#include "config/defaults.h"

namespace ombrix::config {
namespace {

constexpr int64_t kTenGiB = int64_t{10} << 30;
constexpr int64_t kOneMiB = int64_t{1} << 20;
constexpr Duration kWeek = std::chrono::hours(168);

}  // namespace

void applyClusterDefaults(ClusterConfig& c) {
  c = ClusterConfig{};
  c.Enabled = false;
  c.Etcd.Mode = "embedded";
  c.Etcd.Name = "ombrix-1";
  c.Etcd.DataDir = "./data/etcd";
  c.Etcd.ClientURLs = {"http://127.0.0.1:2379"};
  c.Etcd.PeerURLs = {"http://127.0.0.1:2380"};
  c.Etcd.LeaseTTLSeconds = 15;
  c.Etcd.DialTimeout = 5s;
  c.Etcd.AutoSyncInterval = 5min;
  c.Membership.HeartbeatInterval = 5s;
  c.Membership.KeyPrefix = "/ombrix/cluster";
  c.Election.SessionTTLSeconds = 3;
  c.Election.RecampaignDelay = 1s;
  c.Shard.VirtualNodes = 150;
  c.Shard.RebalanceCooldown = 5s;
  c.Health.CheckInterval = 5s;
  c.Health.FailureThreshold = 3;
  c.Health.LatencyWindow = 100;
  c.Failover.Cooldown = 10s;
  c.Failover.AgentBatch = 100;
  c.Failover.JobBatch = 50;
  c.Recovery.ConnectTimeout = 5s;
  c.Recovery.ConnectRetries = 3;
  c.Fencing.Mode = "read_only";
  c.Coordination.HeartbeatInterval = 5s;
  c.Coordination.HeartbeatTimeout = 2s;
  c.Coordination.FailureThreshold = 3;
  c.Coordination.RetryMax = 4;
  c.Coordination.RetryBaseDelay = 100ms;
  c.Coordination.RetryMaxDelay = 2s;
  c.Shutdown.Timeout = 30s;
}

Config defaultConfig() {
  Config c;
  c.Mode = "development";

  c.Server.Host = "0.0.0.0";
  c.Server.GRPCPort = 5397;
  c.Server.HTTPPort = 8080;
  c.Server.TLS.Enabled = true;
  c.Server.CORS.Enabled = true;
  c.Server.CORS.AllowedOrigins = {"*"};
  c.Server.CORS.AllowedMethods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
  c.Server.CORS.AllowedHeaders = {"Authorization", "Content-Type"};

  c.Logging.Level = "info";
  c.Logging.Format = "json";

  c.Storage.Driver = "sqlite";
  c.Storage.DSN = "./data/ombrix.db";

  c.Health.StartupGracePeriod = 30s;
  c.Health.CheckTimeout = 2s;

  NATSConfig& n = c.NATS;
  n.Mode = "embedded";
  n.MaxReconnects = 60;
  n.ReconnectWait = 2s;
  n.MaxReconnectDelay = 30s;
  n.ReconnectJitter = 0.2;
  n.ClusterName = "default";
  n.JetStream.Enabled = true;
  n.JetStream.Provision = true;
  n.JetStream.StoreDir = "./data/jetstream";
  n.JetStream.MaxStorage = kTenGiB;
  n.JetStream.StreamMaxAge = kWeek;
  n.JetStream.StreamMaxBytes = kTenGiB;
  n.JetStream.StreamMaxMsgs = 1000000;
  n.JetStream.StreamReplicas = 1;
  n.Embedded.Host = "127.0.0.1";
  n.Embedded.Port = 4222;
  n.Dedup.Enabled = true;
  n.Dedup.WindowDuration = 5min;
  n.Dedup.MaxEntries = 100000;
  n.Dedup.CleanupInterval = 30s;
  n.CircuitBreaker.Enabled = true;
  n.CircuitBreaker.FailureThreshold = 5;
  n.CircuitBreaker.SuccessThreshold = 2;
  n.CircuitBreaker.OpenDuration = 30s;
  n.CircuitBreaker.HalfOpenMaxAttempts = 3;
  n.Bootstrap.Enabled = false;
  n.Outbox.Enabled = true;
  n.Outbox.MaxMessages = 10000;
  n.Outbox.MaxBytes = 8 * kOneMiB;

  c.Agent.HeartbeatInterval = 30s;
  c.Agent.MetadataInterval = 60s;
  c.Agent.CommandTimeout = 5min;
  c.Agent.CommandSource = kCommandSourceSubject;
  c.Agent.MaxCommandAge = 5min;
  c.Agent.CommandAckWait = 30s;
  c.Agent.CommandLedger = "/var/lib/ombrix-agent/command-ledger";
  c.Agent.MaxConcurrentCommands = 1;
  c.Agent.CommandQueue = 0;
  c.Agent.OutputInterval = 100ms;
  c.Agent.OutputChunkBytes = 32768;

  c.Security.MaxArgsBytes = 65536;
  c.Security.DefaultPolicy = "deny";
  c.Security.SignedForm = "v1";
  c.Security.ClockSkew = 30s;
  c.Security.MaxRequestAge = 5min;

  c.Identity.Enabled = true;
  c.Identity.TrustDomain = "ombrix.local";
  c.Identity.StoragePath = "./data/identity";
  c.Identity.KeyType = "ecdsa-p256";

  EventsConfig& e = c.Events;
  e.Enabled = true;
  e.Publisher.Enabled = true;
  e.Publisher.BufferSize = 1000;
  e.Publisher.FlushTimeout = 100ms;
  e.Publisher.StoreFirst = true;
  e.Subscriber.Enabled = true;
  e.Subscriber.DedupSize = 1000;
  e.Retention.Enabled = true;
  e.Retention.Interval = 1h;
  e.Retention.Jitter = 0.1;
  e.Retention.Policies = {EventsRetentionPolicy{.Type = "", .MaxAge = kWeek, .MaxCount = 1000000}};

  applyClusterDefaults(c.Cluster);

  c.GitOps.Webhook.Enabled = false;
  c.GitOps.Webhook.Addr = ":8081";
  c.GitOps.Webhook.Path = "/webhooks";
  c.GitOps.Webhook.MaxBodyBytes = kOneMiB;

  WebhookOutboundConfig& w = c.Webhook.Outbound;
  w.Enabled = false;
  w.MaxRetries = 3;
  w.RetryBackoff = 1s;
  w.Timeout = 10s;
  w.MaxPayloadSize = kOneMiB;
  w.DeliveryRetention = kWeek;
  w.MaxConcurrentDeliveries = 32;
  w.RefreshInterval = 30s;

  c.Metrics.Enabled = true;
  c.Metrics.Path = "/metrics";

  TracingConfig& t = c.Tracing;
  t.Enabled = false;
  t.ServiceName = "ombrix-server";
  t.Exporter = "stdout";
  t.Sampler = "probabilistic";
  t.SampleRate = 0.1;
  t.RateLimitPerSecond = 100;
  t.BatchSize = 512;
  t.QueueSize = 2048;
  t.FlushInterval = 5s;

  c.Profiling.Enabled = false;
  c.Profiling.Host = "127.0.0.1";
  c.Profiling.Port = 6060;
  c.Profiling.ShutdownTimeout = 5s;
  return c;
}

}  // namespace ombrix::config
