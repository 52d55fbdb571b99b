#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/defaults.h"
#include "config/test_support.h"

namespace ombrix::config {
namespace {

using testing::LoadError;
using testing::RuleCase;

class ServerRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ServerRuleTest, LoadReportsTheRule) {
  EXPECT_EQ(LoadError(GetParam().yaml), GetParam().want) << GetParam().yaml;
}

TEST(ServerDefaultsTest, PassWithEachOptionalSectionSwitchedOn) {
  for (const char* yaml : {"", "cluster: {enabled: true}\n", "gitops: {webhook: {enabled: true}}\n",
                           "webhook: {outbound: {enabled: true}}\n", "tracing: {enabled: true}\n",
                           "profiling: {enabled: true}\n", "secrets: {enabled: false, backends: [{}]}\n"}) {
    EXPECT_EQ(LoadError(yaml), "") << yaml;
  }
}

#define CLUSTER(x) "cluster: {enabled: true, " x "}\n"
#define VAULT(x) "secrets: {enabled: true, backends: [{name: v, type: vault, vault: {address: 'https://v', " x "}}]}\n"
#define SECRETS(x)                                                                                 \
  "secrets:\n  enabled: true\n  backends:\n    - {name: a, type: encrypted_file, file: {path: /p, " \
  "master_key: 'env:K'}}\n" x

const RuleCase kServerRules[] = {
    // server
    {"server: {host: ''}\n", "validate: server: host: must not be empty"},
    {"server: {grpcport: 0}\n", "validate: server: grpcport: 0 out of range [1,65535]"},
    {"server: {httpport: 70000}\n", "validate: server: httpport: 70000 out of range [1,65535]"},
    {"server: {tls: {certfile: /c}}\n",
     "validate: server: tls: certfile/keyfile: both must be set OR both empty (identity-provider mode)"},
    {"server: {tls: {keyfile: /k}}\n",
     "validate: server: tls: certfile/keyfile: both must be set OR both empty (identity-provider mode)"},
    {"server: {tls: {certfile: /c, keyfile: /k}}\n", ""},
    {"server: {tls: {enabled: false, certfile: /c}}\n", ""},
    {"server: {cors: {allowedorigins: []}}\n", "validate: server: cors: allowedorigins: required when enabled"},
    {"server: {cors: {enabled: false, allowedorigins: []}}\n", ""},
    // storage, health
    {"storage: {driver: postgresql}\n", "validate: storage: driver: \"postgresql\" (must be sqlite or postgres)"},
    {"storage: {driver: postgres}\n", ""},
    {"storage: {dsn: ''}\n", "validate: storage: dsn: must not be empty"},
    {"health: {startupgraceperiod: -1s}\n", "validate: health: startupgraceperiod: must not be negative, got -1s"},
    {"health: {checktimeout: -2.5s}\n", "validate: health: checktimeout: must not be negative, got -2.5s"},
    // identity: the rejected key is a secret and is not repeated
    {"identity: {enabled: false, encryption_key: 'env:IDENTITY_KEY'}\n", ""},
    {"identity: {encryption_key: 'hunter2-key-material'}\n",
     "validate: identity: encryption_key must be scheme-prefixed (env:, file:, or inline:)"},
    {"identity: {encryption_key: 'ENV:X'}\n",
     "validate: identity: encryption_key must be scheme-prefixed (env:, file:, or inline:)"},
    // secrets
    {"secrets: {enabled: true}\n", "validate: secrets: at least one backend is required when enabled"},
    {"secrets: {enabled: true, backends: [{type: vault}]}\n", "validate: secrets: backends[0]: name is required"},
    {"secrets: {enabled: true, backends: [{name: a}]}\n",
     "validate: secrets: backends[0]: type is required (one of encrypted_file, vault)"},
    {"secrets: {enabled: true, backends: [{name: a, type: vault, vault: }]}\n",
     "validate: secrets: backends[0]: type=vault requires `vault` block"},
    {"secrets: {enabled: true, backends: [{name: a, type: vault, vault: {}}]}\n",
     "validate: secrets: backends[0].vault.address is required"},
    {"secrets: {enabled: true, backends: [{name: a, type: vault, vault: {}, file: {}}]}\n",
     "validate: secrets: backends[0]: type=vault must not also set `file`"},
    {"secrets: {enabled: true, backends: [{name: a, type: vault, vault: {address: 'HTTPS://v'}}]}\n",
     "validate: secrets: backends[0].vault.address \"HTTPS://v\" must start with http:// or https://"},
    {VAULT(""),
     "validate: secrets: backends[0].vault.auth_method is required (one of token, approle, kubernetes, ldap)"},
    {VAULT("auth_method: token"), "validate: secrets: backends[0].vault.token is required for auth_method=token"},
    {VAULT("auth_method: token, token: t"), ""},
    {VAULT("auth_method: approle, ldap: {}"),
     "validate: secrets: backends[0].vault.approle is required for auth_method=approle"},
    {VAULT("auth_method: approle, approle: {}"), "validate: secrets: backends[0].vault.approle.role_id is required"},
    {VAULT("auth_method: approle, approle: {role_id: r}"),
     "validate: secrets: backends[0].vault.approle.secret_id is required"},
    {VAULT("auth_method: approle, approle: {role_id: r, secret_id: s}"), ""},
    {VAULT("auth_method: kubernetes"),
     "validate: secrets: backends[0].vault.kubernetes is required for auth_method=kubernetes"},
    {VAULT("auth_method: kubernetes, kubernetes: {token_path: /t}"),
     "validate: secrets: backends[0].vault.kubernetes.role is required"},
    {VAULT("auth_method: kubernetes, kubernetes: {role: r}"), ""},
    {VAULT("auth_method: ldap"), "validate: secrets: backends[0].vault.ldap is required for auth_method=ldap"},
    {VAULT("auth_method: ldap, ldap: {password: p}"), "validate: secrets: backends[0].vault.ldap.username is required"},
    {VAULT("auth_method: ldap, ldap: {username: u}"), "validate: secrets: backends[0].vault.ldap.password is required"},
    {VAULT("auth_method: aws"),
     "validate: secrets: backends[0].vault.auth_method \"aws\" not supported (v1.0: token, approle, kubernetes, "
     "ldap; AWS IAM is gate-v1.0 ROADMAP)"},
    {"secrets: {enabled: true, backends: [{name: a, type: encrypted_file}]}\n",
     "validate: secrets: backends[0]: type=encrypted_file requires `file` block"},
    {"secrets: {enabled: true, backends: [{name: a, type: encrypted_file, file: {}, vault: {}}]}\n",
     "validate: secrets: backends[0]: type=encrypted_file must not also set `vault`"},
    {"secrets: {enabled: true, backends: [{name: a, type: encrypted_file, file: {master_key: k}}]}\n",
     "validate: secrets: backends[0].file.path is required"},
    {"secrets: {enabled: true, backends: [{name: a, type: encrypted_file, file: {path: /p}}]}\n",
     "validate: secrets: backends[0].file.master_key is required"},
    {"secrets: {enabled: true, backends: [{name: a, type: s3}]}\n",
     "validate: secrets: backends[0]: type \"s3\" is not supported (v1.0: encrypted_file, vault)"},
    {SECRETS("    - {name: a, type: encrypted_file, file: {path: /q, master_key: k}}\n"),
     "validate: secrets: backends[1]: duplicate name \"a\""},
    {SECRETS("  default_backend: b\n"), "validate: secrets: default_backend \"b\" does not name a registered backend"},
    {SECRETS("  default_backend: a\n  routing: [{prefix: x/, backend: a}, {backend: a}]\n"),
     "validate: secrets: routing[1]: prefix is required"},
    {SECRETS("  routing: [{prefix: x/, backend: a}, {prefix: y/, backend: b}]\n"),
     "validate: secrets: routing[1]: backend \"b\" does not name a registered backend"},
    {SECRETS("  lease: {jitter: 0.6}\n"), "validate: secrets: lease.jitter = 0.6, must be in [0, 0.5]"},
    {SECRETS("  lease: {jitter: 0.5}\n"), ""},
    {SECRETS("  audit: {buffer_size: -1}\n"), "validate: secrets: audit.buffer_size = -1, must be >= 0"},
    {SECRETS("  audit: {sampling_fraction: 1.5}\n"), "validate: secrets: audit.sampling_fraction = 1.5, must be in [0, 1]"},
    {SECRETS("  lease: {default_strategy: never}\n"),
     "validate: secrets: lease.default_strategy \"never\" is not one of eager/lazy/on_demand"},
    {SECRETS("  lease: {default_strategy: on_demand}\n"), ""},
    {"secrets: {enabled: false, backends: [{type: bogus}], lease: {jitter: 9}}\n", ""},
    // events
    {"nats: {jetstream: {enabled: false}}\n",
     "validate: events: enabled requires nats.jetstream.enabled (set events.enabled: false to opt out)"},
    {"nats: {jetstream: {enabled: false}}\nevents: {enabled: false}\n", ""},
    {"events: {publisher: {enabled: false, buffer_size: -1}}\n",
     "validate: events.publisher.buffer_size must be non-negative, got -1"},
    {"events: {publisher: {flush_timeout: -1ms}}\n",
     "validate: events.publisher.flush_timeout must be non-negative, got -1ms"},
    {"events: {subscriber: {dedup_size: -1}}\n", "validate: events.subscriber.dedup_size must be non-negative, got -1"},
    {"events: {retention: {interval: 0}}\n", "validate: events.retention.interval must be > 0 when enabled, got 0s"},
    {"events: {retention: {jitter: 0.6}}\n", "validate: events.retention.jitter must be in [0, 0.5], got 0.600000"},
    {"events: {retention: {policies: [{max_age: 1h}, {max_age: -1s}]}}\n",
     "validate: events.retention.policies[1].max_age must be non-negative, got -1s"},
    {"events: {retention: {policies: [{max_count: -1}]}}\n",
     "validate: events.retention.policies[0].max_count must be non-negative, got -1"},
    {"events: {retention: {policies: [{type: audit}]}}\n",
     "validate: events.retention.policies[0] (type=\"audit\") has neither max_age nor max_count; remove the entry "
     "or set at least one limit"},
    {"events: {retention: {enabled: false, interval: 0, policies: [{}]}}\n", ""},
    // cluster
    {CLUSTER("etcd: {mode: raft}"), "validate: cluster.etcd.mode must be \"embedded\" or \"external\", got \"raft\""},
    {CLUSTER("etcd: {name: ''}"), "validate: cluster.etcd.name is required in embedded mode"},
    {CLUSTER("etcd: {data_dir: ''}"), "validate: cluster.etcd.data_dir is required in embedded mode"},
    {CLUSTER("etcd: {client_urls: []}"), "validate: cluster.etcd.client_urls is required in embedded mode"},
    {CLUSTER("etcd: {peer_urls: []}"), "validate: cluster.etcd.peer_urls is required in embedded mode"},
    {CLUSTER("etcd: {mode: external}"), "validate: cluster.etcd.endpoints is required in external mode"},
    {CLUSTER("etcd: {mode: external, endpoints: ['http://e:2379'], name: '', client_urls: []}"), ""},
    {CLUSTER("node: {advertise_addr: nohost}"),
     "validate: cluster.node.advertise_addr must be host:port, got \"nohost\": address nohost: missing port in "
     "address"},
    {CLUSTER("node: {advertise_addr: 'a:b:c'}"),
     "validate: cluster.node.advertise_addr must be host:port, got \"a:b:c\": address a:b:c: too many colons in "
     "address"},
    {CLUSTER("node: {advertise_addr: '[::1'}"),
     "validate: cluster.node.advertise_addr must be host:port, got \"[::1\": address [::1: missing ']' in address"},
    {CLUSTER("node: {advertise_addr: 'h]:1'}"),
     "validate: cluster.node.advertise_addr must be host:port, got \"h]:1\": address h]:1: unexpected ']' in address"},
    {CLUSTER("node: {advertise_addr: ':7000'}"),
     "validate: cluster.node.advertise_addr must include both host and port, got \":7000\""},
    {CLUSTER("node: {advertise_addr: 'host:'}"),
     "validate: cluster.node.advertise_addr must include both host and port, got \"host:\""},
    {CLUSTER("node: {advertise_addr: '[::1]:7000'}"), ""},
    {CLUSTER("etcd: {lease_ttl_seconds: 0}"), "validate: cluster.etcd.lease_ttl_seconds must be >= 1, got 0"},
    {CLUSTER("etcd: {dial_timeout: -1s}"), "validate: cluster.etcd.dial_timeout must be non-negative, got -1s"},
    {CLUSTER("etcd: {auto_sync_interval: -1s}"),
     "validate: cluster.etcd.auto_sync_interval must be non-negative, got -1s"},
    {CLUSTER("etcd: {tls: {enabled: true, certfile: /c}}"),
     "validate: cluster.etcd.tls requires certfile and keyfile when enabled"},
    {CLUSTER("membership: {heartbeat_interval: 0}"),
     "validate: cluster.membership.heartbeat_interval must be > 0, got 0s"},
    {CLUSTER("membership: {key_prefix: ''}"), "validate: cluster.membership.key_prefix is required"},
    {CLUSTER("election: {session_ttl_seconds: 0}"),
     "validate: cluster.election.session_ttl_seconds must be >= 1, got 0"},
    {CLUSTER("election: {recampaign_delay: -1s}"),
     "validate: cluster.election.recampaign_delay must be non-negative, got -1s"},
    {CLUSTER("shard: {virtual_nodes: 0}"), "validate: cluster.shard.virtual_nodes must be >= 1, got 0"},
    {CLUSTER("shard: {rebalance_cooldown: -1s}"),
     "validate: cluster.shard.rebalance_cooldown must be non-negative, got -1s"},
    {CLUSTER("health: {check_interval: 0}"), "validate: cluster.health.check_interval must be > 0, got 0s"},
    {CLUSTER("health: {failure_threshold: 0}"), "validate: cluster.health.failure_threshold must be >= 1, got 0"},
    {CLUSTER("health: {latency_window: 0}"), "validate: cluster.health.latency_window must be >= 1, got 0"},
    {CLUSTER("failover: {cooldown: -1s}"), "validate: cluster.failover.cooldown must be non-negative, got -1s"},
    {CLUSTER("failover: {agent_batch: 0}"), "validate: cluster.failover.agent_batch must be >= 1, got 0"},
    {CLUSTER("failover: {job_batch: 0}"), "validate: cluster.failover.job_batch must be >= 1, got 0"},
    {CLUSTER("recovery: {connect_timeout: 0}"), "validate: cluster.recovery.connect_timeout must be > 0, got 0s"},
    {CLUSTER("recovery: {connect_retries: 0}"), "validate: cluster.recovery.connect_retries must be >= 1, got 0"},
    {CLUSTER("fencing: {mode: soft}"),
     "validate: cluster.fencing.mode must be \"strict\", \"read_only\" or \"graceful\", got \"soft\""},
    {CLUSTER("coordination: {listen_addr: 'a:b:c'}"),
     "validate: cluster.coordination.listen_addr must be host:port, got \"a:b:c\": address a:b:c: too many colons "
     "in address"},
    {CLUSTER("coordination: {listen_addr: ':7000'}"), ""},
    {CLUSTER("coordination: {listen_addr: 'host:'}"),
     "validate: cluster.coordination.listen_addr must include a port, got \"host:\""},
    {CLUSTER("coordination: {heartbeat_interval: 0}"),
     "validate: cluster.coordination.heartbeat_interval must be > 0, got 0s"},
    {CLUSTER("coordination: {heartbeat_timeout: -1s}"),
     "validate: cluster.coordination.heartbeat_timeout must be > 0, got -1s"},
    {CLUSTER("coordination: {failure_threshold: 0}"),
     "validate: cluster.coordination.failure_threshold must be >= 1, got 0"},
    {CLUSTER("coordination: {retry_max: 0}"), "validate: cluster.coordination.retry_max must be >= 1, got 0"},
    {CLUSTER("coordination: {retry_base_delay: -1s, retry_max_delay: -5s}"),
     "validate: cluster.coordination retry delays must be non-negative"},
    {CLUSTER("coordination: {retry_base_delay: 3s, retry_max_delay: 2s}"),
     "validate: cluster.coordination.retry_base_delay (3s) must be <= retry_max_delay (2s)"},
    {CLUSTER("shutdown: {timeout: 0}"), "validate: cluster.shutdown.timeout must be > 0, got 0s"},
    {CLUSTER("membership: {heartbeat_interval: 5.5s}"),
     "validate: cluster.etcd.lease_ttl_seconds (15) must be >= 3x cluster.membership.heartbeat_interval (5.5s ≈ 6s) "
     "to avoid leader flapping"},
    {CLUSTER("membership: {heartbeat_interval: 5.5s}, etcd: {lease_ttl_seconds: 18}"), ""},
    {"cluster: {enabled: false, etcd: {mode: bogus}, shutdown: {timeout: 0}}\n", ""},
    // gitops
    {"gitops: {webhook: {enabled: true, addr: ''}}\n",
     "validate: gitops.webhook.addr must be set when gitops.webhook.enabled (set gitops.webhook.enabled: false to "
     "opt out)"},
    {"gitops: {webhook: {enabled: true, path: hooks}}\n",
     "validate: gitops.webhook.path must be an absolute path beginning with '/', got \"hooks\""},
    {"gitops: {webhook: {enabled: true, path: ''}}\n",
     "validate: gitops.webhook.path must be an absolute path beginning with '/', got \"\""},
    {"gitops: {webhook: {enabled: true, max_body_bytes: 0}}\n",
     "validate: gitops.webhook.max_body_bytes must be > 0 when enabled, got 0"},
    {"gitops: {webhook: {enabled: true, sources: {GitHub: {method: none}}}}\n",
     "validate: gitops.webhook.sources: unknown provider \"GitHub\" (want github|gitlab|argocd|flux)"},
    {"gitops: {webhook: {enabled: true, sources: {github: {secret: s}}}}\n",
     "validate: gitops.webhook.sources.github: method is required (none|hmac|bearer)"},
    {"gitops: {webhook: {enabled: true, sources: {github: {method: hmac}}}}\n",
     "validate: gitops.webhook.sources.github: hmac requires a non-empty secret"},
    {"gitops: {webhook: {enabled: true, sources: {flux: {method: bearer, secret: ''}}}}\n",
     "validate: gitops.webhook.sources.flux: bearer requires a non-empty secret"},
    {"gitops: {webhook: {enabled: true, sources: {gitlab: {method: basic}}}}\n",
     "validate: gitops.webhook.sources.gitlab: unknown method \"basic\" (want none|hmac|bearer)"},
    {"gitops: {webhook: {enabled: true, sources: {argocd: {method: none}, github: {method: hmac, secret: s}}}}\n", ""},
    {"gitops: {webhook: {enabled: false, addr: '', sources: {x: {}}}}\n", ""},
    // webhook
    {"webhook: {outbound: {enabled: true, max_retries: -1}}\n", "validate: webhook.outbound.max_retries must be >= 0, got -1"},
    {"webhook: {outbound: {enabled: true, retry_backoff: -1s}}\n",
     "validate: webhook.outbound.retry_backoff must be >= 0, got -1s"},
    {"webhook: {outbound: {enabled: true, timeout: 0}}\n",
     "validate: webhook.outbound.timeout must be > 0 when enabled, got 0s"},
    {"webhook: {outbound: {enabled: true, max_payload_size: 0}}\n",
     "validate: webhook.outbound.max_payload_size must be > 0 when enabled, got 0"},
    {"webhook: {outbound: {enabled: true, delivery_retention: 0}}\n",
     "validate: webhook.outbound.delivery_retention must be > 0 when enabled, got 0s"},
    {"webhook: {outbound: {enabled: true, max_concurrent_deliveries: 0}}\n",
     "validate: webhook.outbound.max_concurrent_deliveries must be > 0 when enabled, got 0"},
    {"webhook: {outbound: {enabled: true, refresh_interval: -1s}}\n",
     "validate: webhook.outbound.refresh_interval must be >= 0, got -1s"},
    {"webhook: {outbound: {enabled: true, retry_backoff: 0, refresh_interval: 0, max_retries: 0}}\n", ""},
    // metrics
    {"metrics: {path: ''}\n", "validate: metrics: metrics.path: must not be empty when enabled"},
    {"metrics: {path: metrics}\n", "validate: metrics: metrics.path: must start with \"/\", got \"metrics\""},
    {"metrics: {enabled: false, path: metrics}\n", ""},
    // tracing
    {"tracing: {enabled: true, exporter: jaeger}\n",
     "validate: tracing: tracing.exporter: \"jaeger\" is not one of stdout/otlp_grpc/otlp_http/zipkin"},
    {"tracing: {enabled: true, exporter: zipkin, endpoint: '  \t '}\n",
     "validate: tracing: tracing.endpoint: required when exporter=\"zipkin\""},
    {"tracing: {enabled: true, exporter: otlp_grpc}\n",
     "validate: tracing: tracing.endpoint: required when exporter=\"otlp_grpc\""},
    {"tracing: {enabled: true, sampler: adaptive, samplerate: 7}\n",
     "validate: tracing: tracing.sampler: \"adaptive\" is deferred to v2.x+; see ROADMAP entry \"Adaptive sampling "
     "tied to error metrics\""},
    {"tracing: {enabled: true, sampler: never}\n",
     "validate: tracing: tracing.sampler: \"never\" is not one of "
     "always_on/always_off/probabilistic/parent_based/rate_limiting"},
    {"tracing: {enabled: true, samplerate: 1.5}\n", "validate: tracing: tracing.samplerate: must be in [0,1], got 1.5"},
    {"tracing: {enabled: true, ratelimitpersecond: -1}\n",
     "validate: tracing: tracing.ratelimitpersecond: must be >= 0, got -1"},
    {"tracing: {enabled: true, batchsize: 0}\n", "validate: tracing: tracing.batchsize: must be > 0, got 0"},
    {"tracing: {enabled: true, queuesize: 100}\n", "validate: tracing: tracing.queuesize: 100 must be >= batchsize 512"},
    {"tracing: {enabled: true, queuesize: 512}\n", ""},
    {"tracing: {enabled: true, flushinterval: 0}\n", "validate: tracing: tracing.flushinterval: must be > 0, got 0s"},
    {"tracing: {enabled: true, servicename: ''}\n", "validate: tracing: tracing.servicename: must not be empty"},
    {"tracing: {enabled: true, exporter: otlp_http, endpoint: 'http://c:4318', sampler: parent_based}\n", ""},
    {"tracing: {enabled: false, exporter: bogus}\n", ""},
    // profiling
    {"profiling: {enabled: true, host: ''}\n", "validate: profiling: profiling.host: must not be empty when enabled"},
    {"profiling: {enabled: true, port: 0}\n", "validate: profiling: profiling.port: must be in [1,65535], got 0"},
    {"profiling: {enabled: true, mutexprofilefraction: -1}\n",
     "validate: profiling: profiling.mutexprofilefraction: must be >= 0, got -1"},
    {"profiling: {enabled: true, blockprofilerate: -1}\n",
     "validate: profiling: profiling.blockprofilerate: must be >= 0, got -1"},
    {"profiling: {enabled: true, shutdowntimeout: -1s}\n",
     "validate: profiling: profiling.shutdowntimeout: must be >= 0, got -1s"},
    {"profiling: {enabled: false, port: 0}\n", ""},
    // section order: secrets (9) before identity (10) before events (11) ... profiling (17)
    {"identity: {encryption_key: x}\nsecrets: {enabled: true}\n",
     "validate: secrets: at least one backend is required when enabled"},
    {"identity: {encryption_key: x}\nnats: {jetstream: {enabled: false}}\n",
     "validate: identity: encryption_key must be scheme-prefixed (env:, file:, or inline:)"},
    {"webhook: {outbound: {enabled: true, timeout: 0}}\nmetrics: {path: x}\n",
     "validate: webhook.outbound.timeout must be > 0 when enabled, got 0s"},
    {"server: {host: ''}\nlogging: {level: x}\n", "validate: server: host: must not be empty"},
};

INSTANTIATE_TEST_SUITE_P(Rules, ServerRuleTest, ::testing::ValuesIn(kServerRules),
                         testing::RuleCaseName);

TEST(IdentityRuleTest, MessageNeverHoldsTheKey) {
  const std::string msg = LoadError("identity: {encryption_key: 'top-secret-value'}\n");
  EXPECT_THAT(msg, ::testing::Not(::testing::HasSubstr("top-secret")));
}

}  // namespace
}  // namespace ombrix::config
