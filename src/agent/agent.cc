#include "agent/agent.h"

#include "common/gotext.h"
#include "common/ticker.h"

namespace ombrix::agent {

Result<std::shared_ptr<Agent>> Agent::New(Config cfg, std::shared_ptr<exec::Executor> executor,
                                          std::shared_ptr<NATSClient> nats, std::shared_ptr<Subjects> subjects,
                                          std::shared_ptr<MetricsCollector> metrics,
                                          std::shared_ptr<security::SecurityEnforcer> enforcer,
                                          logging::LoggerPtr log) {
  if (cfg.AgentID.empty()) return Fail("agent: AgentID is required");
  if (!nats) return Fail("agent: NATSClient is required");
  if (!subjects) return Fail("agent: Subjects is required");
  if (!metrics) return Fail("agent: MetricsCollector is required");
  if (!executor) return Fail("agent: Executor is required");
  if (!enforcer) return Fail("agent: SecurityEnforcer is required");
  if (cfg.CommandsFromStream && !cfg.Ledger) return Fail("agent: CommandLedger is required");
  if (cfg.HeartbeatInterval.count() == 0) cfg.HeartbeatInterval = kDefaultHeartbeatInterval;
  if (cfg.MetadataInterval.count() == 0) cfg.MetadataInterval = kDefaultMetadataInterval;
  if (cfg.CommandTimeout.count() == 0) cfg.CommandTimeout = kDefaultCommandTimeout;
  if (cfg.MaxConcurrentCommands == 0) cfg.MaxConcurrentCommands = 1;
  if (cfg.OutputInterval.count() == 0) cfg.OutputInterval = kDefaultOutputInterval;
  if (cfg.OutputChunkBytes == 0) cfg.OutputChunkBytes = kDefaultOutputChunkBytes;
  return std::shared_ptr<Agent>(new Agent(std::move(cfg), std::move(executor), std::move(nats), std::move(subjects),
                                          std::move(metrics), std::move(enforcer), logging::OrDefault(std::move(log))));
}

Agent::Agent(Config cfg, std::shared_ptr<exec::Executor> executor, std::shared_ptr<NATSClient> nats,
             std::shared_ptr<Subjects> subjects, std::shared_ptr<MetricsCollector> metrics,
             std::shared_ptr<security::SecurityEnforcer> enforcer,
             logging::LoggerPtr log)
    : cfg_(std::move(cfg)),
      log_(std::move(log)),
      nats_(std::move(nats)),
      subjects_(std::move(subjects)),
      metrics_(std::move(metrics)),
      executor_(std::move(executor)),
      enforcer_(std::move(enforcer)) {}

Agent::~Agent() {
  std::shared_ptr<CommandQueue> queue;
  {
    // An agent dropped without Shutdown still stops its loops and commands.
    MutexLock lock(mu_);
    if (cancel_) cancel_();
    queue = std::move(queue_);
  }
  // The queue's workers finish the commands they run, then are joined.
  queue.reset();
  if (heartbeat_thread_.joinable()) heartbeat_thread_.join();
  if (metadata_thread_.joinable()) metadata_thread_.join();
}

Error Agent::Start(const Context&) {
  MutexLock lock(mu_);
  if (stopped_) return Error::New("agent: already shut down");
  if (started_) return Error();

  const std::string subject = subjects_->AgentCommand(cfg_.AgentID);
  auto [command_ctx, cancel] = WithCancel(Context::Background());
  auto queue = std::make_shared<CommandQueue>(cfg_.MaxConcurrentCommands, cfg_.CommandQueue, command_ctx);
  auto sub = subscribeCommands(subject);
  if (!sub) {
    cancel();
    return Wrap("agent: subscribe " + Quote(subject), sub.error());
  }
  // The subscriptions hold the agent weakly: a message delivered while the
  // agent is being destroyed is dropped instead of touching freed memory.
  std::weak_ptr<Agent> weak = weak_from_this();
  sub_ = std::move(*sub);
  commandCtx_ = command_ctx;
  cancel_ = cancel;
  queue_ = std::move(queue);

  // Cancels arrive on a subscription of their own, so one can reach a
  // command that holds up the command subscription. A broker that does not
  // allow it (rights made before cancels existed) costs only cancels.
  const std::string cancel_subject = subjects_->AgentCancel(cfg_.AgentID);
  auto cancel_sub = nats_->Subscribe(cancel_subject, [weak](const Context& ctx, const std::string& subj,
                                                            const envelope::Envelope& env) {
    if (auto self = weak.lock()) return self->handleCancel(ctx, subj, env);
    return Error();
  });
  if (cancel_sub) {
    cancelSub_ = std::move(*cancel_sub);
  } else {
    log_->Warn("agent: cancel subscribe failed; commands cannot be cancelled",
               {{"agent_id", cfg_.AgentID}, {"subject", cancel_subject}, {"err", cancel_sub.error()}});
  }

  if (!cfg_.BootstrapPSK.empty()) {
    if (Error err = publishBootstrapRegister(commandCtx_)) {
      log_->Warn("agent: bootstrap register publish", {{"agent_id", cfg_.AgentID}, {"err", err}});
    }
  }

  wg_.Add(2);
  heartbeat_thread_ = std::thread([this, ctx = commandCtx_] { runHeartbeatLoop(ctx); });
  metadata_thread_ = std::thread([this, ctx = commandCtx_] { runMetadataLoop(ctx); });

  started_ = true;
  log_->Info("agent: started", {{"agent_id", cfg_.AgentID},
                                {"cluster", subjects_->Cluster()},
                                {"heartbeat_interval", cfg_.HeartbeatInterval},
                                {"metadata_interval", cfg_.MetadataInterval}});
  if (cfg_.MaxConcurrentCommands != 1 || cfg_.CommandQueue != 0) {
    log_->Info("agent: commands run side by side", {{"agent_id", cfg_.AgentID},
                                                    {"max_concurrent_commands", static_cast<int64_t>(cfg_.MaxConcurrentCommands)},
                                                    {"command_queue", static_cast<int64_t>(cfg_.CommandQueue)}});
  }
  return Error();
}

Result<std::unique_ptr<Subscription>> Agent::subscribeCommands(const std::string& subject) {
  std::weak_ptr<Agent> weak = weak_from_this();
  if (cfg_.CommandsFromStream) {
    return nats_->SubscribeCommandStream(
        cfg_.AgentID, cfg_.Stream,
        [weak](const Context& ctx, const std::string& subj, const envelope::Envelope& env,
               const StreamDelivery& delivery) {
          if (auto self = weak.lock()) return self->handleStreamCommand(ctx, subj, env, delivery);
          return Error::New("agent: gone");
        });
  }
  return nats_->Subscribe(subject, [weak](const Context& ctx, const std::string& subj, const envelope::Envelope& env) {
    if (auto self = weak.lock()) return self->handleCommand(ctx, subj, env);
    return Error();
  });
}

Error Agent::Shutdown(const Context& ctx) {
  CancelFunc cancel;
  std::unique_ptr<Subscription> sub;
  std::unique_ptr<Subscription> cancel_sub;
  std::shared_ptr<CommandQueue> queue;
  {
    MutexLock lock(mu_);
    if (!started_ || stopped_) return Error();
    cancel = std::move(cancel_);
    cancel_ = nullptr;
    sub = std::move(sub_);
    cancel_sub = std::move(cancelSub_);
    queue = queue_;
    stopped_ = true;
  }
  Error result;
  if (sub) {
    if (Error err = sub->Unsubscribe()) result = Wrap("agent: unsubscribe", err);
  }
  if (cancel_sub) {
    if (Error err = cancel_sub->Unsubscribe(); err && result.ok()) result = Wrap("agent: unsubscribe", err);
  }
  // Delivered but not started: dropped unanswered, as the transport's are.
  for (const CommandJob& job : queue->Stop()) {
    log_->Warn("agent: queued command dropped; agent shut down",
               {{"agent_id", cfg_.AgentID}, {"message_id", job.message_id}});
  }
  if (cancel) cancel();

  if (!wg_.WaitFor(ctx)) {
    const Error err = ctx.Err();
    log_->Warn("agent: command drain timed out", {{"agent_id", cfg_.AgentID}, {"err", err}});
    if (result.ok()) result = Wrap("agent: shutdown wait", err);
  }
  log_->Info("agent: stopped", {{"agent_id", cfg_.AgentID}});
  return result;
}

void Agent::runHeartbeatLoop(Context ctx) {
  Ticker ticker(cfg_.HeartbeatInterval);
  while (ticker.Wait(ctx)) publishHeartbeat(ctx);
  wg_.Done();
}

void Agent::runMetadataLoop(Context ctx) {
  Ticker ticker(cfg_.MetadataInterval);
  while (ticker.Wait(ctx)) publishMetadata(ctx);
  wg_.Done();
}

void Agent::publishHeartbeat(const Context& ctx) {
  const messages::HeartbeatMetrics hb = metrics_->Heartbeat(ctx, cfg_.AgentID);
  auto body = messages::Marshal(hb);
  if (!body) {
    log_->Warn("agent: heartbeat marshal", {{"err", body.error()}});
    return;
  }
  const envelope::Envelope env = envelope::New(std::move(*body), subjects_->Prefix(),
                                               {envelope::WithPriority(std::string(envelope::kPriorityNormal))});
  if (Error err = nats_->PublishEnvelope(ctx, subjects_->AgentHeartbeat(), env)) {
    log_->Warn("agent: heartbeat publish", {{"err", err}});
  }
}

void Agent::publishMetadata(const Context& ctx) {
  const messages::AgentMetadata md = metrics_->Metadata(ctx, cfg_.AgentID, cfg_.Labels);
  auto body = messages::Marshal(md);
  if (!body) {
    log_->Warn("agent: metadata marshal", {{"err", body.error()}});
    return;
  }
  const envelope::Envelope env = envelope::New(std::move(*body), subjects_->Prefix());
  if (Error err = nats_->PublishEnvelope(ctx, subjects_->AgentState(cfg_.AgentID), env)) {
    log_->Warn("agent: metadata publish", {{"err", err}});
  }
}

Error Agent::publishBootstrapRegister(const Context& ctx) {
  const messages::BootstrapRegisterPayload payload{cfg_.AgentID, cfg_.BootstrapPSK, cfg_.Labels};
  auto body = messages::Marshal(payload);
  if (!body) return Wrap("agent: bootstrap marshal", body.error());
  const envelope::Envelope env = envelope::New(std::move(*body), subjects_->Prefix(),
                                               {envelope::WithPriority(std::string(envelope::kPriorityNormal))});
  const std::string subject = subjects_->BootstrapRegister(cfg_.AgentID);
  if (Error err = nats_->PublishEnvelope(ctx, subject, env)) {
    return Wrap("agent: bootstrap publish " + Quote(subject), err);
  }
  log_->Info("agent: bootstrap register published", {{"agent_id", cfg_.AgentID}, {"subject", subject}});
  return Error();
}

}  // namespace ombrix::agent
