// Command handling: admit, decode, check, run, answer.
#include <chrono>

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

}  // namespace

bool Agent::acquireCommandSlot(const std::string& subject, const std::string& message_id, Context* command_ctx) {
  {
    MutexLock lock(mu_);
    if (started_ && !stopped_) {
      wg_.Add(1);
      *command_ctx = commandCtx_;
      return true;
    }
  }
  log_->Debug("agent: command rejected; agent shut down", {{"subject", subject}, {"message_id", message_id}});
  return false;
}

Error Agent::handleCommand(const Context&, const std::string& subject, const envelope::Envelope& env,
                           CommandHooks* hooks) {
  Context ctx;
  if (!acquireCommandSlot(subject, env.MessageID, &ctx)) return Error();
  if (hooks) hooks->admitted = true;
  struct Done {
    WaitGroup& wg;
    ~Done() { wg.Done(); }
  } done{wg_};

  auto decoded = messages::UnmarshalCommandRequest(env.Payload);
  if (!decoded) {
    log_->Warn("agent: command unmarshal",
               {{"subject", subject}, {"message_id", env.MessageID}, {"err", decoded.error()}});
    return Error();
  }
  messages::CommandRequest req = std::move(*decoded);
  // The envelope's id is authoritative: it is what the signer signed.
  req.MessageID = env.MessageID;

  if (Error err = enforcer_->Validate(ctx, req)) {
    messages::CommandResponse resp;
    resp.MessageID = env.MessageID;
    resp.AgentID = cfg_.AgentID;
    resp.ExitCode = -1;
    resp.Rejected = true;
    resp.RejectReason = err.message();
    publishResponse(ctx, env.MessageID, std::move(resp));
    return Error();
  }

  ExecRequest exec;
  exec.Command = req.Command;
  exec.Args = req.Args;
  exec.Env = enforcer_->AppliedEnv(req.Env);
  exec.WorkingDir = req.WorkingDir;
  exec.User = req.User;
  exec.Timeout = commandTimeout(req.TimeoutSeconds, cfg_.CommandTimeout);
  if (hooks && hooks->beforeRun) {
    if (Error err = hooks->beforeRun()) return err;
  }
  ExecResult result = executor_->Execute(ctx, exec);
  if (hooks && hooks->afterRun) hooks->afterRun(result);

  messages::CommandResponse resp;
  resp.MessageID = env.MessageID;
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
  publishResponse(ctx, env.MessageID, std::move(resp));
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
