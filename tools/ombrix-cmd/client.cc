#include "tools/ombrix-cmd/client.h"

#include "messages/signing.h"
#include "common/gotext.h"
#include "common/mutex.h"
#include "config/config.h"
#include "config/defaults.h"
#include "envelope/envelope.h"
#include "nats/manager.h"

namespace ombrix::cmd {

const Error& ErrNoAnswer() {
  static const Error err = Error::New("no response from agent");
  return err;
}

int ExitStatus(const messages::CommandResponse& r) {
  if (r.Rejected) return kExitRejected;
  if (r.TimedOut) return kExitTimedOut;
  if (!r.Error.empty()) return kExitNotRun;
  if (r.ExitCode < 0 || r.ExitCode > 255) return kExitSignalled;
  return static_cast<int>(r.ExitCode);
}

Result<Answer> Run(const Request& req, logging::LoggerPtr log) {
  config::NATSConfig nc = config::defaultConfig().NATS;
  nc.Mode = std::string(config::kNATSModeExternal);
  nc.URLs = {req.server};
  nc.Token = req.token;
  nc.Credential = req.credentials;
  nc.ClusterName = req.cluster;
  nc.JetStream.Enabled = false;  // the operator's client provisions nothing
  nc.MaxReconnects = 0;
  auto manager = nats::Manager::New(log, nc);
  if (!manager) return Fail(manager.error());
  if (Error err = (*manager)->Start(Context())) return Fail(err);
  const nats::SubjectBuilder& subjects = (*manager)->Subjects();

  envelope::Envelope env = envelope::New("", subjects.Prefix());
  messages::CommandRequest cr;
  cr.MessageID = env.MessageID;
  cr.Principal = req.principal;
  cr.Command = req.command;
  cr.Args = req.args;
  cr.Env = req.env;
  cr.WorkingDir = req.working_dir;
  cr.User = req.user;
  cr.TimeoutSeconds = req.timeout_seconds;
  if (!req.key.empty()) cr.Signature = messages::SignRequest(req.key, cr);
  auto body = messages::Marshal(cr);
  if (!body) return Fail(body.error());
  env.Payload = std::move(*body);

  Mutex mu;
  CondVar cv;
  std::optional<Answer> answer;
  Error decode_err;
  auto sub = (*manager)->Subscribe(
      subjects.AgentResponse(req.agent_id),
      [&](const Context&, const std::string&, const envelope::Envelope& got) -> Error {
        if (got.CorrelationID != env.MessageID) return Error();  // someone else's answer
        auto resp = messages::UnmarshalCommandResponse(got.Payload);
        MutexLock lock(mu);
        if (!resp) {
          decode_err = Wrap("decode response", resp.error());
        } else if (!answer) {
          answer = Answer{std::move(*resp), *envelope::Marshal(got)};
        }
        cv.NotifyAll();
        return Error();
      });
  if (!sub) return Fail(sub.error());
  if (Error err = (*manager)->PublishEnvelope(Context(), subjects.AgentCommand(req.agent_id), env)) {
    return Fail(Wrap("publish", err));
  }

  const auto until = std::chrono::steady_clock::now() + req.wait;
  Result<Answer> result = Fail(Error::Wrapped(
      ErrNoAnswer().message() + " within " + FormatDuration(std::chrono::duration_cast<Duration>(req.wait)),
      ErrNoAnswer()));
  {
    MutexLock lock(mu);
    while (!answer && decode_err.ok() && std::chrono::steady_clock::now() < until) cv.WaitUntil(lock, until);
    if (answer) {
      result = std::move(*answer);
    } else if (decode_err) {
      result = Fail(decode_err);
    }
  }
  (*sub)->Unsubscribe();
  (*manager)->Shutdown(Context());
  return result;
}

}  // namespace ombrix::cmd
