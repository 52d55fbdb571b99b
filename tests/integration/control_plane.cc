#include "tests/integration/control_plane.h"

#include "messages/signing.h"
#include "config/defaults.h"

namespace ombrix::testing {

std::unique_ptr<ControlPlane> ControlPlane::Connect(const std::string& url, const std::string& cluster,
                                                   const ControlPlaneOptions& opts) {
  config::NATSConfig nc = config::defaultConfig().NATS;
  nc.Mode = "external";
  nc.URLs = {url};
  nc.ClusterName = cluster;
  nc.JetStream.Enabled = false;
  nc.Dedup.Enabled = false;  // tests deliver the same command twice on purpose
  if (opts.adjust) opts.adjust(nc);
  auto log = logging::New("warn", "text");
  auto m = nats::Manager::New(*log, nc);
  if (!m || (*m)->Start(Context())) return nullptr;
  std::unique_ptr<ControlPlane> cp(new ControlPlane());
  cp->manager_ = std::move(*m);
  ControlPlane* self = cp.get();
  std::vector<std::string> subjects = opts.subjects;
  if (subjects.empty()) subjects.push_back(cp->subjects().Prefix() + ".>");
  for (const std::string& subject : subjects) {
    auto sub = cp->manager_->Subscribe(subject, [self](const Context&, const std::string& subject,
                                                       const envelope::Envelope& env) {
      MutexLock lock(self->mu_);
      self->received_.push_back({subject, env});
      self->cv_.NotifyAll();
      return Error();
    });
    if (!sub) return nullptr;
    cp->subs_.push_back(std::move(*sub));
  }
  return cp;
}

ControlPlane::~ControlPlane() {
  for (auto& sub : subs_) sub->Unsubscribe();
  if (manager_) manager_->Shutdown(Context());
}

Error ControlPlane::Publish(const std::string& agent_id, const envelope::Envelope& env) {
  return manager_->PublishEnvelope(Context(), subjects().AgentCommand(agent_id), env);
}

Error ControlPlane::PublishOn(const std::string& subject, const envelope::Envelope& env) {
  return manager_->PublishEnvelope(Context(), subject, env);
}

envelope::Envelope ControlPlane::Send(const std::string& agent_id, messages::CommandRequest req,
                                      const std::string& key) {
  envelope::Envelope env = envelope::New("", subjects().Prefix());
  req.MessageID = env.MessageID;
  if (!key.empty()) req.Signature = messages::SignRequest(key, req);
  env.Payload = *messages::Marshal(req);
  Publish(agent_id, env);
  return env;
}

std::optional<Received> ControlPlane::Response(const std::string& id, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mu_);
  for (;;) {
    for (const auto& r : received_) {
      if (r.env.CorrelationID == id && r.subject.ends_with(".response")) return r;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    cv_.WaitUntil(lock, until);
  }
}

std::vector<Received> ControlPlane::On(const std::string& subject) {
  MutexLock lock(mu_);
  std::vector<Received> out;
  for (const auto& r : received_) {
    if (r.subject == subject) out.push_back(r);
  }
  return out;
}

bool ControlPlane::WaitFor(const std::string& subject, size_t n, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mu_);
  for (;;) {
    size_t count = 0;
    for (const auto& r : received_) count += r.subject == subject;
    if (count >= n) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    cv_.WaitUntil(lock, until);
  }
}

messages::CommandRequest Req(std::string command, std::vector<std::string> args) {
  messages::CommandRequest r;
  r.Principal = "ops";
  r.Command = std::move(command);
  r.Args = std::move(args);
  return r;
}

}  // namespace ombrix::testing
