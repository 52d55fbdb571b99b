// Rules of the cluster section (checked only while cluster.enabled is true).
#include <fmt/format.h>

#include "common/gotext.h"
#include "config/config.h"
#include "config/hostport.h"
#include "config/rules.h"

namespace ombrix::config {
namespace {

// Leases must outlive several heartbeats, or leadership flaps.
constexpr int64_t kLeaseHeartbeatFactor = 3;

std::string D(Duration d) { return FormatDuration(d); }

Error CheckEtcd(const ClusterEtcdConfig& e) {
  if (e.Mode != "embedded" && e.Mode != "external") {
    return Errf(fmt::format("cluster.etcd.mode must be {} or {}, got {}", Quote("embedded"), Quote("external"),
                            Quote(e.Mode)));
  }
  if (e.Mode == "embedded") {
    if (e.Name.empty()) return Errf("cluster.etcd.name is required in embedded mode");
    if (e.DataDir.empty()) return Errf("cluster.etcd.data_dir is required in embedded mode");
    if (e.ClientURLs.empty()) return Errf("cluster.etcd.client_urls is required in embedded mode");
    if (e.PeerURLs.empty()) return Errf("cluster.etcd.peer_urls is required in embedded mode");
  } else if (e.Endpoints.empty()) {
    return Errf("cluster.etcd.endpoints is required in external mode");
  }
  return {};
}

Error CheckAdvertiseAddr(const std::string& addr) {
  if (addr.empty()) return {};
  Result<HostPort> hp = SplitHostPort(addr);
  if (!hp) return Wrap(fmt::format("cluster.node.advertise_addr must be host:port, got {}", Quote(addr)), hp.error());
  if (hp->Host.empty() || hp->Port.empty()) {
    return Errf(fmt::format("cluster.node.advertise_addr must include both host and port, got {}", Quote(addr)));
  }
  return {};
}

Error CheckListenAddr(const std::string& addr) {
  if (addr.empty()) return {};
  Result<HostPort> hp = SplitHostPort(addr);
  if (!hp) {
    return Wrap(fmt::format("cluster.coordination.listen_addr must be host:port, got {}", Quote(addr)), hp.error());
  }
  if (hp->Port.empty()) return Errf(fmt::format("cluster.coordination.listen_addr must include a port, got {}", Quote(addr)));
  return {};
}

// Steps 9 to 27: etcd limits and TLS, membership, election, shard, health,
// failover, recovery and fencing.
Error CheckTimings(const ClusterConfig& c) {
  const ClusterEtcdConfig& e = c.Etcd;
  if (e.LeaseTTLSeconds < 1) {
    return Errf(fmt::format("cluster.etcd.lease_ttl_seconds must be >= {}, got {}", 1, e.LeaseTTLSeconds));
  }
  if (e.DialTimeout < Duration::zero()) return Errf("cluster.etcd.dial_timeout must be non-negative, got " + D(e.DialTimeout));
  if (e.AutoSyncInterval < Duration::zero()) {
    return Errf("cluster.etcd.auto_sync_interval must be non-negative, got " + D(e.AutoSyncInterval));
  }
  if (e.TLS.Enabled && (e.TLS.CertFile.empty() || e.TLS.KeyFile.empty())) {
    return Errf("cluster.etcd.tls requires certfile and keyfile when enabled");
  }
  if (c.Membership.HeartbeatInterval <= Duration::zero()) {
    return Errf("cluster.membership.heartbeat_interval must be > 0, got " + D(c.Membership.HeartbeatInterval));
  }
  if (c.Membership.KeyPrefix.empty()) return Errf("cluster.membership.key_prefix is required");
  if (c.Election.SessionTTLSeconds < 1) {
    return Errf(fmt::format("cluster.election.session_ttl_seconds must be >= {}, got {}", 1, c.Election.SessionTTLSeconds));
  }
  if (c.Election.RecampaignDelay < Duration::zero()) {
    return Errf("cluster.election.recampaign_delay must be non-negative, got " + D(c.Election.RecampaignDelay));
  }
  if (c.Shard.VirtualNodes < 1) return Errf(fmt::format("cluster.shard.virtual_nodes must be >= 1, got {}", c.Shard.VirtualNodes));
  if (c.Shard.RebalanceCooldown < Duration::zero()) {
    return Errf("cluster.shard.rebalance_cooldown must be non-negative, got " + D(c.Shard.RebalanceCooldown));
  }
  if (c.Health.CheckInterval <= Duration::zero()) {
    return Errf("cluster.health.check_interval must be > 0, got " + D(c.Health.CheckInterval));
  }
  if (c.Health.FailureThreshold < 1) {
    return Errf(fmt::format("cluster.health.failure_threshold must be >= 1, got {}", c.Health.FailureThreshold));
  }
  if (c.Health.LatencyWindow < 1) {
    return Errf(fmt::format("cluster.health.latency_window must be >= 1, got {}", c.Health.LatencyWindow));
  }
  if (c.Failover.Cooldown < Duration::zero()) {
    return Errf("cluster.failover.cooldown must be non-negative, got " + D(c.Failover.Cooldown));
  }
  if (c.Failover.AgentBatch < 1) {
    return Errf(fmt::format("cluster.failover.agent_batch must be >= 1, got {}", c.Failover.AgentBatch));
  }
  if (c.Failover.JobBatch < 1) return Errf(fmt::format("cluster.failover.job_batch must be >= 1, got {}", c.Failover.JobBatch));
  if (c.Recovery.ConnectTimeout <= Duration::zero()) {
    return Errf("cluster.recovery.connect_timeout must be > 0, got " + D(c.Recovery.ConnectTimeout));
  }
  if (c.Recovery.ConnectRetries < 1) {
    return Errf(fmt::format("cluster.recovery.connect_retries must be >= 1, got {}", c.Recovery.ConnectRetries));
  }
  const std::string& fm = c.Fencing.Mode;
  if (fm != "strict" && fm != "read_only" && fm != "graceful") {
    return Errf(fmt::format("cluster.fencing.mode must be {}, {} or {}, got {}", Quote("strict"), Quote("read_only"),
                            Quote("graceful"), Quote(fm)));
  }
  return {};
}

// Steps 28 to 35.
Error CheckCoordination(const ClusterCoordinationConfig& k) {
  if (Error err = CheckListenAddr(k.ListenAddr)) return err;
  if (k.HeartbeatInterval <= Duration::zero()) {
    return Errf("cluster.coordination.heartbeat_interval must be > 0, got " + D(k.HeartbeatInterval));
  }
  if (k.HeartbeatTimeout <= Duration::zero()) {
    return Errf("cluster.coordination.heartbeat_timeout must be > 0, got " + D(k.HeartbeatTimeout));
  }
  if (k.FailureThreshold < 1) {
    return Errf(fmt::format("cluster.coordination.failure_threshold must be >= 1, got {}", k.FailureThreshold));
  }
  if (k.RetryMax < 1) return Errf(fmt::format("cluster.coordination.retry_max must be >= 1, got {}", k.RetryMax));
  if (k.RetryBaseDelay < Duration::zero() || k.RetryMaxDelay < Duration::zero()) {
    return Errf("cluster.coordination retry delays must be non-negative");
  }
  if (k.RetryMaxDelay < k.RetryBaseDelay) {
    return Errf(fmt::format("cluster.coordination.retry_base_delay ({}) must be <= retry_max_delay ({})",
                            D(k.RetryBaseDelay), D(k.RetryMaxDelay)));
  }
  return {};
}

}  // namespace

Error Validate(const ClusterConfig& c) {
  if (!c.Enabled) return {};
  if (Error err = CheckEtcd(c.Etcd)) return err;
  if (Error err = CheckAdvertiseAddr(c.Node.AdvertiseAddr)) return err;
  if (Error err = CheckTimings(c)) return err;
  if (Error err = CheckCoordination(c.Coordination)) return err;
  if (c.Shutdown.Timeout <= Duration::zero()) return Errf("cluster.shutdown.timeout must be > 0, got " + D(c.Shutdown.Timeout));

  // Whole seconds of the heartbeat, a partial second counting as one.
  const int64_t ns = c.Membership.HeartbeatInterval.count();
  const int64_t n = ns / 1'000'000'000 + (ns % 1'000'000'000 != 0 ? 1 : 0);
  if (c.Etcd.LeaseTTLSeconds < kLeaseHeartbeatFactor * n) {
    return Errf(fmt::format(
        "cluster.etcd.lease_ttl_seconds ({}) must be >= {}x cluster.membership.heartbeat_interval ({} ≈ {}s) to "
        "avoid leader flapping",
        c.Etcd.LeaseTTLSeconds, kLeaseHeartbeatFactor, D(c.Membership.HeartbeatInterval), n));
  }
  return {};
}

}  // namespace ombrix::config
