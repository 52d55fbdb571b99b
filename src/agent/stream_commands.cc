// Commands from the commands stream: at most once per message id, nothing
// older than the age limit.
#include "agent/agent.h"
#include "common/gotext.h"
#include "messages/signing.h"

namespace ombrix::agent {

std::string Agent::lateReason(const envelope::Envelope& env, const StreamDelivery& delivery) const {
  const Time now = SystemNow();
  if (cfg_.MaxCommandAge > Duration::zero() && !delivery.Stored.IsZero() &&
      now - delivery.Stored > cfg_.MaxCommandAge) {
    return "older than maxcommandage " + FormatDuration(cfg_.MaxCommandAge);
  }
  // A request of the second signed form says itself how long it may wait.
  if (auto req = messages::UnmarshalCommandRequest(env.Payload); req && !req->ExpiresAt.empty()) {
    if (auto expires = messages::ParseRequestTime(req->ExpiresAt); expires && now > *expires) {
      return "past its expires_at " + req->ExpiresAt;
    }
  }
  return "";
}

Error Agent::handleStreamCommand(const Context& ctx, const std::string& subject, const envelope::Envelope& env,
                                 const StreamDelivery& delivery) {
  const std::string& id = env.MessageID;
  messages::CommandResponse unrun;
  unrun.MessageID = id;
  unrun.AgentID = cfg_.AgentID;
  unrun.ExitCode = -1;
  if (const std::optional<CommandLedger::Entry> earlier = cfg_.Ledger->Find(id)) {
    unrun.Duplicate = true;
    if (earlier->exit_code) {
      unrun.ExitCode = *earlier->exit_code;
      unrun.Error = "agent: duplicate: already run";
    } else {
      unrun.Error = "agent: duplicate: already started; how it ended is unknown";
    }
    log_->Warn("agent: command delivered again; answered duplicate without running it",
               {{"message_id", id}, {"sequence", delivery.Sequence}, {"delivered", delivery.Delivered}});
  } else if (const std::string late = lateReason(env, delivery); !late.empty()) {
    unrun.Expired = true;
    unrun.Error = "agent: expired: " + late;
    log_->Warn("agent: command too late; answered expired without running it",
               {{"message_id", id}, {"sequence", delivery.Sequence}, {"reason", late}});
  } else {
    auto hooks = std::make_shared<CommandHooks>();
    std::future<Error> finished = hooks->finished.get_future();
    // Durably on record before the run: a crash from here on makes the
    // next delivery a duplicate, never a second run.
    hooks->beforeRun = [this, id] { return cfg_.Ledger->Accept(id); };
    hooks->afterRun = [this, id](const exec::ExecResult& r) {
      if (Error err = cfg_.Ledger->Finish(id, r.ExitCode)) {
        log_->Warn("agent: command ledger", {{"message_id", id}, {"err", err}});
      }
    };
    if (Error err = handleCommand(ctx, subject, env, hooks)) return err;
    const bool admitted = hooks->admitted;
    hooks.reset();
    // Acknowledged only once answered: wait for the job, which may run on a
    // worker of the queue when commands run side by side.
    Error run_error = finished.get();
    if (!admitted) return Error::New("agent: shutting down; the command waits in the stream");
    return run_error;
  }
  Context command_ctx;
  std::shared_ptr<CommandQueue> queue;
  if (!acquireCommandSlot(subject, id, &command_ctx, &queue)) {
    return Error::New("agent: shutting down; the command waits in the stream");
  }
  publishResponse(command_ctx, id, std::move(unrun));
  wg_.Done();
  return Error();
}

}  // namespace ombrix::agent
