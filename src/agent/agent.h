// The agent: makes a host a member of the cluster.
//
// Start subscribes to the agent's command and cancel subjects, sends the
// bootstrap registration once when a pre-shared key is configured, and
// starts the heartbeat and metadata loops. Each command delivered on the
// subscription goes one way (handleCommand): admitted while the agent
// runs, decoded, given a place in the command queue, checked by the
// security enforcer, queued, run by the executor (its output published as
// it comes when the request asks for it) and answered on the response
// subject. The queue (command_queue.h) runs up to MaxConcurrentCommands at
// once; by default one, in arrival order, on the delivering thread. A
// cancel (handleCancel) is checked by the enforcer and ends a queued or
// running command, which is then answered as cancelled. Shutdown stops
// accepting commands, drops those still waiting in the queue, stops the
// running ones through the executor's kill protocol (they are still
// answered) and waits for the loops and commands within the caller's
// deadline.
//
// States: Created -(Start)-> Running -(Shutdown)-> Stopped; a Stopped agent
// cannot start again. Start, Shutdown and the command handler may be called
// from any thread.
#pragma once

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "agent/command_ledger.h"
#include "agent/command_queue.h"
#include "agent/interfaces.h"
#include "agent/metrics.h"
#include "agent/output_streamer.h"
#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/waitgroup.h"
#include "exec/executor.h"
#include "logging/logger.h"
#include "messages/messages.h"
#include "security/security.h"

namespace ombrix::agent {

inline constexpr Duration kDefaultHeartbeatInterval = std::chrono::seconds(30);
inline constexpr Duration kDefaultMetadataInterval = std::chrono::seconds(60);
inline constexpr Duration kDefaultCommandTimeout = std::chrono::seconds(300);

// Zero durations select the defaults above.
struct Config {
  std::string AgentID;  // required
  Duration HeartbeatInterval{0};
  Duration MetadataInterval{0};
  Duration CommandTimeout{0};
  std::map<std::string, std::string> Labels;
  std::string BootstrapPSK;  // when set, the registration is sent at start
  size_t MaxConcurrentCommands = 0;  // commands run at once; 0: 1
  size_t CommandQueue = 0;  // checked commands that may wait for a run slot; 0: none (they wait in the transport)
  Duration OutputInterval{0};  // live output: a piece goes out at most this long after its first byte; 100ms
  size_t OutputChunkBytes = 0;  // live output: most bytes in one piece; 32 KiB
  // Commands from the commands stream instead of the command subject, each
  // run at most once per message id (stream_commands.cc).
  bool CommandsFromStream = false;
  Duration MaxCommandAge{0};  // stream: older commands are answered "expired"; zero: no limit
  CommandStreamOptions Stream;
  std::shared_ptr<CommandLedger> Ledger;  // required with CommandsFromStream
};

// What the stream source does around one command of handleCommand. The
// queued job shares it; `finished` is fulfilled with beforeRun's error (or
// none) once nothing holds it any more: the command was answered, refused,
// cancelled or dropped at shutdown.
struct CommandHooks {
  CommandHooks() = default;
  ~CommandHooks() { finished.set_value(runError); }
  CommandHooks(const CommandHooks&) = delete;
  CommandHooks& operator=(const CommandHooks&) = delete;

  bool admitted = false;  // set once the command was admitted
  // Before the run; an error: the command is neither run nor answered.
  std::function<Error()> beforeRun;
  // After the run, before the response is published.
  std::function<void(const exec::ExecResult&)> afterRun;
  Error runError;  // beforeRun's error, set by the job
  std::promise<Error> finished;
};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // Checks, in order: AgentID, NATSClient, Subjects, MetricsCollector,
  // Executor, SecurityEnforcer ("agent: <name> is required"). A missing
  // logger selects the process-wide default. Starts nothing.
  static Result<std::shared_ptr<Agent>> New(Config cfg, std::shared_ptr<exec::Executor> executor,
                                            std::shared_ptr<NATSClient> nats, std::shared_ptr<Subjects> subjects,
                                            std::shared_ptr<MetricsCollector> metrics,
                                            std::shared_ptr<security::SecurityEnforcer> enforcer,
                                            logging::LoggerPtr log);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The context argument is not used: the agent's work runs under its own
  // command context, which only Shutdown cancels.
  Error Start(const Context& ctx) EXCLUDES(mu_);
  // The context's deadline bounds the wait for commands and loops.
  Error Shutdown(const Context& ctx) EXCLUDES(mu_);

  const Config& config() const { return cfg_; }

  // The subscription's handler; always succeeds (failures are logged),
  // except when a hook's beforeRun fails.
  Error handleCommand(const Context& ctx, const std::string& subject, const envelope::Envelope& env,
                      std::shared_ptr<CommandHooks> hooks = nullptr);
  // The stream source's handler: answers a message id found in the ledger
  // "duplicate" and a command too old "expired" without running it, else
  // records the id and runs it (stream_commands.cc).
  Error handleStreamCommand(const Context& ctx, const std::string& subject, const envelope::Envelope& env,
                            const StreamDelivery& delivery);
  Error handleCancel(const Context& ctx, const std::string& subject, const envelope::Envelope& env);

 private:
  Agent(Config cfg, std::shared_ptr<exec::Executor> executor, std::shared_ptr<NATSClient> nats,
        std::shared_ptr<Subjects> subjects, std::shared_ptr<MetricsCollector> metrics,
        std::shared_ptr<security::SecurityEnforcer> enforcer,
        logging::LoggerPtr log);

  // Admits a command (or a cancel) while running: counts it in wg_ and
  // hands out the command context and the queue.
  bool acquireCommandSlot(const std::string& subject, const std::string& message_id, Context* command_ctx,
                          std::shared_ptr<CommandQueue>* queue) EXCLUDES(mu_);
  // Runs a checked request in its queue slot and answers it.
  void runCommand(Running& run, const messages::CommandRequest& req, CommandHooks* hooks);
  // Answers a request cancelled while it waited in the queue.
  void answerCancelled(const Context& ctx, const messages::CommandRequest& req, const std::string& by);
  // The live output of req, or null when the broker's payload limit leaves no room for any.
  std::unique_ptr<OutputStreamer> newStreamer(const messages::CommandRequest& req);
  messages::CommandResponse rejected(const std::string& message_id, const std::string& reason) const;
  void publishResponse(const Context& ctx, const std::string& message_id, messages::CommandResponse resp);
  Result<std::unique_ptr<Subscription>> subscribeCommands(const std::string& subject);
  // Why a stream command is too late to run, or "" when it is not.
  std::string lateReason(const envelope::Envelope& env, const StreamDelivery& delivery) const;
  // Cuts the captured outputs so that the response's envelope fits the
  // connection's maximum payload; returns true when something was cut.
  bool fitResponse(messages::CommandResponse& resp, std::string& body, const envelope::Envelope& env);

  void runHeartbeatLoop(Context ctx);
  void runMetadataLoop(Context ctx);
  void publishHeartbeat(const Context& ctx);
  void publishMetadata(const Context& ctx);
  Error publishBootstrapRegister(const Context& ctx);

  const Config cfg_;
  const logging::LoggerPtr log_;
  const std::shared_ptr<NATSClient> nats_;
  const std::shared_ptr<Subjects> subjects_;
  const std::shared_ptr<MetricsCollector> metrics_;
  const std::shared_ptr<exec::Executor> executor_;
  const std::shared_ptr<security::SecurityEnforcer> enforcer_;

  Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  CancelFunc cancel_ GUARDED_BY(mu_);
  Context commandCtx_ GUARDED_BY(mu_);
  std::unique_ptr<Subscription> sub_ GUARDED_BY(mu_);
  std::unique_ptr<Subscription> cancelSub_ GUARDED_BY(mu_);
  std::shared_ptr<CommandQueue> queue_ GUARDED_BY(mu_);
  WaitGroup wg_;
  // The two loops; joined by the destructor (they end as soon as the
  // command context is cancelled).
  std::thread heartbeat_thread_;
  std::thread metadata_thread_;
};

}  // namespace ombrix::agent
