// Command handling: admit, decode, reserve a place, check, queue, run,
// answer; and cancels.
#include <chrono>
#include <variant>

#include "agent/agent.h"
#include "common/encoding.h"

namespace ombrix::agent {
namespace {

// A request's time limit: its own seconds when positive, else the default.
// The enforcer keeps the seconds within 32 bits; saturating anyway keeps the
// conversion to nanoseconds free of overflow for any value.
Duration commandTimeout(int64_t seconds, Duration fallback) {
  if (seconds <= 0) return fallback;
  constexpr int64_t kMaxSeconds = std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();
  if (seconds > kMaxSeconds) return Duration::max();
  return std::chrono::seconds(seconds);
}

// Counts one command (or cancel) in the agent's wait group until the last
// holder lets go: the delivering call, and the job while it is queued or runs.
struct InFlight {
  explicit InFlight(WaitGroup& w) : wg(w) {}
  ~InFlight() { wg.Done(); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  WaitGroup& wg;
};

}  // namespace

bool Agent::acquireCommandSlot(const std::string& subject, const std::string& message_id, Context* command_ctx,
                               std::shared_ptr<CommandQueue>* queue) {
  {
    MutexLock lock(mu_);
    if (started_ && !stopped_) {
      wg_.Add(1);
      *command_ctx = commandCtx_;
      *queue = queue_;
      return true;
    }
  }
  log_->Debug("agent: command rejected; agent shut down", {{"subject", subject}, {"message_id", message_id}});
  return false;
}

Error Agent::handleCommand(const Context&, const std::string& subject, const envelope::Envelope& env,
                           std::shared_ptr<CommandHooks> hooks) {
  // admit
  Context ctx;
  std::shared_ptr<CommandQueue> queue;
  if (!acquireCommandSlot(subject, env.MessageID, &ctx, &queue)) return Error();
  if (hooks) hooks->admitted = true;
  // Counted until its answer is out: held by this call and by the queued job.
  auto in_flight = std::make_shared<InFlight>(wg_);

  auto decoded = messages::UnmarshalCommandRequest(env.Payload);
  if (!decoded) {
    log_->Warn("agent: command unmarshal",
               {{"subject", subject}, {"message_id", env.MessageID}, {"err", decoded.error()}});
    return Error();
  }
  auto req = std::make_shared<messages::CommandRequest>(std::move(*decoded));
  // The envelope's id is authoritative: it is what the signer signed.
  req->MessageID = env.MessageID;

  // A place before the check, so that a refused one leaves no trace in the
  // enforcer's memory of accepted requests.
  auto reserved = queue->Reserve();
  if (const auto* refusal = std::get_if<CommandQueue::Refusal>(&reserved)) {
    if (*refusal == CommandQueue::Refusal::kStopped) {
      log_->Debug("agent: command rejected; agent shut down", {{"subject", subject}, {"message_id", env.MessageID}});
      return Error();
    }
    log_->Warn("agent: command refused; every run slot and queue place is taken",
               {{"agent_id", cfg_.AgentID}, {"message_id", env.MessageID}});
    publishResponse(ctx, env.MessageID, rejected(env.MessageID, ErrQueueFull().message()));
    return Error();
  }

  // check
  if (Error err = enforcer_->Validate(ctx, *req)) {
    publishResponse(ctx, env.MessageID, rejected(env.MessageID, err.message()));
    return Error();
  }

  // queue, then run and answer
  CommandJob job;
  job.message_id = req->MessageID;
  job.principal = req->Principal;
  job.run = [this, req, in_flight, hooks](Running& run) { runCommand(run, *req, hooks.get()); };
  job.cancelled = [this, req, in_flight, ctx, hooks](const std::string& by) { answerCancelled(ctx, *req, by); };
  if (!queue->Submit(std::move(std::get<CommandQueue::Reservation>(reserved)), std::move(job))) {
    log_->Debug("agent: command rejected; agent shut down", {{"subject", subject}, {"message_id", env.MessageID}});
  }
  return Error();
}

void Agent::runCommand(Running& run, const messages::CommandRequest& req, CommandHooks* hooks) {
  // From here on a cancel finds the command.
  log_->Debug("agent: command started", {{"message_id", req.MessageID}, {"agent_id", cfg_.AgentID}});
  exec::ExecRequest exec;
  exec.Command = req.Command;
  exec.Args = req.Args;
  exec.Env = enforcer_->AppliedEnv(req.Env);
  exec.WorkingDir = req.WorkingDir;
  exec.User = req.User;
  exec.Timeout = commandTimeout(req.TimeoutSeconds, cfg_.CommandTimeout);
  if (hooks && hooks->beforeRun) {
    if (Error err = hooks->beforeRun()) {
      hooks->runError = err;
      run.Ended();
      return;
    }
  }
  std::unique_ptr<OutputStreamer> streamer = req.StreamOutput ? newStreamer(req) : nullptr;
  exec.Output = streamer.get();
  exec::ExecResult result = executor_->Execute(run.ctx(), exec);
  if (streamer) {
    const OutputStreamer::Summary sent = streamer->Finish();
    if (sent.dropped_chunks > 0) {
      log_->Warn("agent: live output dropped pieces; the broker was slower than the output",
                 {{"agent_id", cfg_.AgentID},
                  {"message_id", req.MessageID},
                  {"dropped_chunks", sent.dropped_chunks},
                  {"dropped_bytes", sent.dropped_bytes}});
    }
  }
  if (hooks && hooks->afterRun) hooks->afterRun(result);

  messages::CommandResponse resp;
  resp.MessageID = req.MessageID;
  resp.AgentID = cfg_.AgentID;
  resp.ExitCode = result.ExitCode;
  resp.Signal = result.Signal;
  resp.Stdout = std::move(result.Stdout);
  resp.Stderr = std::move(result.Stderr);
  resp.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(result.Duration).count();
  resp.TimedOut = result.TimedOut;
  resp.StdoutTruncated = result.StdoutTruncated;
  resp.StderrTruncated = result.StderrTruncated;
  resp.Error = std::move(result.Error);
  resp.ProcessesLeft = result.ProcessesLeft;
  // Ended before it is answered: a cancel arriving from now on is told the
  // command is no longer running, rather than accepted and lost.
  if (const std::string by = run.Ended(); !by.empty() && result.CallerStopped) {
    // Neither the time limit nor a shutdown: a cancel ended it.
    resp.TimedOut = false;
    resp.Status = std::string(messages::kStatusCancelled);
    resp.CancelledBy = by;
    log_->Info("agent: command cancelled",
               {{"agent_id", cfg_.AgentID}, {"message_id", req.MessageID}, {"cancelled_by", by}, {"queued", false}});
  }
  publishResponse(run.ctx(), req.MessageID, std::move(resp));
}

void Agent::answerCancelled(const Context& ctx, const messages::CommandRequest& req, const std::string& by) {
  log_->Info("agent: command cancelled",
             {{"agent_id", cfg_.AgentID}, {"message_id", req.MessageID}, {"cancelled_by", by}, {"queued", true}});
  messages::CommandResponse resp;
  resp.MessageID = req.MessageID;
  resp.AgentID = cfg_.AgentID;
  resp.ExitCode = -1;
  resp.Status = std::string(messages::kStatusCancelled);
  resp.CancelledBy = by;
  publishResponse(ctx, req.MessageID, std::move(resp));
}

std::unique_ptr<OutputStreamer> Agent::newStreamer(const messages::CommandRequest& req) {
  const std::string prefix = subjects_->Prefix();
  const size_t chunk = FitChunkBytes(cfg_.OutputChunkBytes, nats_->MaxPayload(), prefix, req.MessageID, cfg_.AgentID);
  if (chunk == 0) {
    log_->Warn("agent: no live output; the broker's maximum payload leaves no room for any",
               {{"agent_id", cfg_.AgentID}, {"message_id", req.MessageID}, {"max_payload", nats_->MaxPayload()}});
    return nullptr;
  }
  StreamerOptions opts;
  opts.Interval = cfg_.OutputInterval;
  opts.ChunkBytes = chunk;
  const std::string subject = subjects_->AgentOutput(cfg_.AgentID);
  ChunkPublisher publish = [this, prefix, subject, id = req.MessageID](const messages::CommandOutput& out) {
    auto body = messages::Marshal(out);
    if (!body) return Wrap("marshal", body.error());
    const envelope::Envelope env = envelope::New(std::move(*body), prefix, {envelope::WithCorrelationID(id)});
    return nats_->PublishEnvelope(Context::Background(), subject, env);
  };
  return std::make_unique<OutputStreamer>(opts, req.MessageID, cfg_.AgentID, std::move(publish), log_);
}

messages::CommandResponse Agent::rejected(const std::string& message_id, const std::string& reason) const {
  messages::CommandResponse resp;
  resp.MessageID = message_id;
  resp.AgentID = cfg_.AgentID;
  resp.ExitCode = -1;
  resp.Rejected = true;
  resp.RejectReason = reason;
  return resp;
}

Error Agent::handleCancel(const Context&, const std::string& subject, const envelope::Envelope& env) {
  Context ctx;
  std::shared_ptr<CommandQueue> queue;
  if (!acquireCommandSlot(subject, env.MessageID, &ctx, &queue)) return Error();
  const InFlight in_flight(wg_);
  auto decoded = messages::UnmarshalCancelRequest(env.Payload);
  if (!decoded) {
    log_->Warn("agent: cancel unmarshal", {{"subject", subject}, {"message_id", env.MessageID}, {"err", decoded.error()}});
    return Error();
  }
  messages::CancelRequest req = std::move(*decoded);
  req.MessageID = env.MessageID;
  Error err = enforcer_->ValidateCancel(ctx, req, [&queue](const std::string& id) { return queue->Principal(id); });
  // The command may have ended between the check and now.
  if (!err && !queue->Cancel(req.CommandID, req.Principal)) err = ErrNoSuchCommand();
  if (err) publishResponse(ctx, env.MessageID, rejected(env.MessageID, err.message()));
  return Error();
}

void Agent::publishResponse(const Context& ctx, const std::string& message_id, messages::CommandResponse resp) {
  auto body = messages::Marshal(resp);
  if (!body) {
    log_->Warn("agent: response marshal", {{"agent_id", cfg_.AgentID}, {"message_id", message_id}, {"err", body.error()}});
    return;
  }
  envelope::Envelope env = envelope::New(std::move(*body), subjects_->Prefix(), {envelope::WithCorrelationID(message_id)});
  if (fitResponse(resp, env.Payload, env)) {
    log_->Warn("agent: response output cut to fit the broker's maximum payload",
               {{"agent_id", cfg_.AgentID},
                {"message_id", message_id},
                {"max_payload", nats_->MaxPayload()},
                {"stdout_bytes", resp.Stdout.size()},
                {"stderr_bytes", resp.Stderr.size()}});
  }
  if (Error err = nats_->PublishEnvelope(ctx, subjects_->AgentResponse(cfg_.AgentID), env)) {
    log_->Warn("agent: response publish", {{"agent_id", cfg_.AgentID}, {"message_id", message_id}, {"err", err}});
  }
}

bool Agent::fitResponse(messages::CommandResponse& resp, std::string& body, const envelope::Envelope& env) {
  const int64_t max = nats_->MaxPayload();
  if (max <= 0) return false;
  // The encoded envelope is its fields plus the (already compact) body.
  envelope::Envelope probe = env;
  probe.Payload = "{}";
  auto frame = envelope::Marshal(probe);
  if (!frame) return false;
  const auto overhead = static_cast<int64_t>(frame->size()) - 2;
  const auto limit = static_cast<size_t>(std::max<int64_t>(0, max - overhead));
  if (body.size() <= limit) return false;

  // Without the outputs the body shrinks by their Base64 text and keys.
  messages::CommandResponse bare = resp;
  bare.Stdout.clear();
  bare.Stderr.clear();
  auto bare_body = messages::Marshal(bare);
  if (!bare_body) return false;
  const size_t key_cost = 16;  // ,"stdout":"" with room to spare
  const size_t fixed = bare_body->size() + 2 * key_cost;
  const size_t room_b64 = limit > fixed ? limit - fixed : 0;
  size_t room_raw = room_b64 / 4 * 3;
  // Share the room; what one stream does not need goes to the other.
  size_t keep_err = std::min(resp.Stderr.size(), room_raw / 2);
  size_t keep_out = std::min(resp.Stdout.size(), room_raw - keep_err);
  keep_err = std::min(resp.Stderr.size(), room_raw - keep_out);
  if (keep_out < resp.Stdout.size()) {
    resp.Stdout.resize(keep_out);
    resp.StdoutTruncated = true;
  }
  if (keep_err < resp.Stderr.size()) {
    resp.Stderr.resize(keep_err);
    resp.StderrTruncated = true;
  }
  auto cut = messages::Marshal(resp);
  if (cut) body = std::move(*cut);
  return true;
}

}  // namespace ombrix::agent
