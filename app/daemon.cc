#include "app/daemon.h"

#include <atomic>

#include "agent/agent.h"
#include "agent/metrics_collector.h"
#include "app/adapters.h"
#include "common/mkdir_all.h"
#include "common/path.h"
#include "config/start_check.h"
#include "exec/executor.h"
#include "fmt/format.h"
#include "nats/credentials.h"
#include "nats/manager.h"
#include "nats/permissions.h"
#include "security/security.h"

namespace ombrix::app {
namespace {

// Builds and starts the agent on a started manager.
Result<std::shared_ptr<agent::Agent>> startAgent(const Context& ctx, const config::Config& cfg,
                                                 const logging::LoggerPtr& log, nats::Manager& manager,
                                                 const std::shared_ptr<agent::NATSClient>& client,
                                                 const std::shared_ptr<security::SecurityEnforcer>& enforcer) {
  const auto& p = enforcer->policy();
  const bool unsigned_accepted = p.HMACSecret.empty() && p.SignedForm == security::kSignedFormV1;
  if (unsigned_accepted && p.DefaultPolicy == security::kPolicyAllow) {
    log->Warn(ctx, "security: accepting unsigned commands under default policy allow: anyone who can publish on "
                   "this agent's command subject can run any command; set security.hmacsecret and "
                   "security.defaultpolicy: deny");
  } else if (unsigned_accepted && !p.TrustedKeys.empty()) {
    // Keys that are trusted suggest signed commands only, which v1 does not enforce.
    log->Warn(ctx, "security: accepting unsigned commands although security.trustedkeys is set; set "
                   "security.signedform: v2 to refuse them");
  }

  exec::ExecutorOptions exec_opts;
  exec_opts.Logger = log;
  exec_opts.DefaultTimeout = cfg.Agent.CommandTimeout;
  std::string why_not_cgroups;
  exec_opts.Tracking = exec::ProcessTracking::Detect(&why_not_cgroups);
  if (exec_opts.Tracking->mechanism() == exec::TreeMechanism::kCgroup) {
    log->Info(ctx, "executor: a command and what it starts are ended together",
              {{"mechanism", exec::MechanismName(exec_opts.Tracking->mechanism())},
               {"cgroup", exec_opts.Tracking->dir()}});
  } else {
    log->Info(ctx, "executor: a command and what it starts are ended together",
              {{"mechanism", exec::MechanismName(exec_opts.Tracking->mechanism())},
               {"no_cgroup", why_not_cgroups}});
  }
  auto executor = exec::NewExecutor(exec_opts);

  auto subjects = std::make_shared<subjectsAdapter>(manager.Subjects());
  auto metrics = agent::NewHostMetricsCollector(log);

  agent::Config agent_cfg;
  agent_cfg.AgentID = cfg.Agent.ID;
  agent_cfg.HeartbeatInterval = cfg.Agent.HeartbeatInterval;
  agent_cfg.MetadataInterval = cfg.Agent.MetadataInterval;
  agent_cfg.CommandTimeout = cfg.Agent.CommandTimeout;
  agent_cfg.Labels = cfg.Agent.Labels;
  agent_cfg.BootstrapPSK = cfg.Agent.BootstrapPSK;
  if (cfg.Agent.CommandSource == config::kCommandSourceStream) {
    agent_cfg.CommandsFromStream = true;
    agent_cfg.MaxCommandAge = cfg.Agent.MaxCommandAge;
    agent_cfg.Stream.AckWait = cfg.Agent.CommandAckWait;
    // A consumer created now fetches what the age limit would still run.
    agent_cfg.Stream.StartBack = cfg.Agent.MaxCommandAge;
    const std::string dir = ParentDir(cfg.Agent.CommandLedger);
    if (Error err = MkdirAll(dir, 0700)) return Fail(Wrap("agent: command ledger", err));
    auto ledger = agent::CommandLedger::Open(cfg.Agent.CommandLedger);
    if (!ledger) return Fail(Wrap("agent", ledger.error()));
    agent_cfg.Ledger = std::move(*ledger);
  }
  agent_cfg.MaxConcurrentCommands = static_cast<size_t>(cfg.Agent.MaxConcurrentCommands);
  agent_cfg.CommandQueue = static_cast<size_t>(cfg.Agent.CommandQueue);
  agent_cfg.OutputInterval = cfg.Agent.OutputInterval;
  agent_cfg.OutputChunkBytes = static_cast<size_t>(cfg.Agent.OutputChunkBytes);
  auto a = agent::Agent::New(agent_cfg, executor, client, subjects, metrics, enforcer, log);
  if (!a) return Fail(Wrap("agent", a.error()));
  if (Error err = (*a)->Start(ctx)) return Fail(Wrap("agent start", err));
  return *a;
}

Result<std::shared_ptr<security::SecurityEnforcer>> buildEnforcer(const config::Config& cfg,
                                                               const logging::LoggerPtr& log) {
  auto policy = securityPolicyFromConfig(cfg);
  if (!policy) return Fail(Wrap("security enforcer", policy.error()));
  auto enforcer = security::NewSecurityEnforcer(std::move(*policy), log);
  if (!enforcer) return Fail(Wrap("security enforcer", enforcer.error()));
  return *enforcer;
}

}  // namespace

Result<std::shared_ptr<security::SecurityEnforcer>> checkStart(const config::Config& cfg,
                                                            const logging::LoggerPtr& log) {
  if (Error err = config::CheckStart(cfg)) return Fail(err);
  if (auto creds = nats::LoadClientCredentials(cfg.NATS, SystemNow()); !creds) return Fail(creds.error());
  // Commands that could not be stopped at their time limit must not run at all.
  if (Error err = exec::CheckProcessControl()) return Fail(Wrap("executor", err));
  return buildEnforcer(cfg, log);
}

Error checkConfigurationStart(const config::Config& cfg, const logging::LoggerPtr& log) {
  if (Error err = config::CheckStart(cfg)) return err;
  if (auto enforcer = buildEnforcer(cfg, log); !enforcer) return enforcer.error();
  return Error();
}

Error run(const Context& ctx, const config::Config& cfg, logging::LoggerPtr log) {
  return runDaemon(ctx, cfg, std::move(log), DaemonOptions{});
}

Error runDaemon(const Context& ctx, const config::Config& cfg, logging::LoggerPtr log, const DaemonOptions& opts) {
  // A configuration that cannot run is refused before anything connects.
  auto enforcer = checkStart(cfg, log);
  if (!enforcer) return enforcer.error();
  // A connection that closes for good (reconnect attempts used up) ends the
  // run with an error, so the service manager restarts the agent instead of
  // leaving it offline.
  auto [run_ctx, stop_run] = WithCancel(ctx);
  auto lost = std::make_shared<std::atomic<bool>>(false);
  nats::ManagerOptions manager_opts;
  manager_opts.connection.onConnectionLost = [lost, stop = stop_run] {
    lost->store(true);
    stop();
  };
  // Replies to the stream consumer's requests and the responses stream's
  // acknowledgements come to inboxes of the agent's own, which its broker
  // rights can name.
  if (cfg.Agent.CommandSource == config::kCommandSourceStream || cfg.NATS.JetStream.ResponseStream) {
    manager_opts.connection.inboxPrefix = nats::AgentInboxPrefix(cfg.Agent.ID);
  }
  auto created = nats::Manager::New(log, cfg.NATS, std::move(manager_opts));
  // The manager's errors already begin with "nats: ".
  if (!created) return created.error();
  // Shared with the agent's adapter, which may outlive this function.
  const std::shared_ptr<nats::Manager> manager = std::move(*created);
  if (Error err = manager->Start(ctx)) return Wrap("nats start", err);

  auto client = std::make_shared<natsAdapter>(manager);
  auto a = startAgent(ctx, cfg, log, *manager, client, *enforcer);
  if (!a) {
    auto [shutdown_ctx, cancel] = WithTimeout(Context(), opts.ShutdownTimeout);
    manager->Shutdown(shutdown_ctx);
    return a.error();
  }

  run_ctx.Wait();

  // One deadline for the whole shutdown: the agent first (its commands are
  // still answered), then the transport.
  auto [shutdown_ctx, cancel] = WithTimeout(Context(), opts.ShutdownTimeout);
  const Error agent_err = (*a)->Shutdown(shutdown_ctx);
  const Error nats_err = manager->Shutdown(shutdown_ctx);
  if (lost->load()) {
    return Error::New(fmt::format("nats: connection closed after {} reconnect attempts; exiting so that the "
                                  "service manager restarts the agent",
                                  cfg.NATS.MaxReconnects));
  }
  if (agent_err) return Wrap("agent shutdown", agent_err);
  if (nats_err) return Wrap("nats shutdown", nats_err);
  return Error();
}

}  // namespace ombrix::app
