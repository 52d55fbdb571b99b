#include "tools/ombrix-cmd/client.h"

#include <deque>
#include <set>
#include <unordered_set>

#include "common/context.h"
#include "common/gotext.h"
#include "common/subject_token.h"
#include "common/json.h"
#include "common/mutex.h"
#include "config/config.h"
#include "config/defaults.h"

namespace ombrix::cmd {
namespace {

class ManagerTransport final : public Transport {
 public:
  explicit ManagerTransport(std::unique_ptr<nats::Manager> m) : m_(std::move(m)) {}
  ~ManagerTransport() override { m_->Shutdown(Context()); }
  const nats::SubjectBuilder& Subjects() const override { return m_->Subjects(); }
  Error Publish(const std::string& subject, const envelope::Envelope& env) override {
    return m_->PublishEnvelope(Context(), subject, env);
  }
  Result<std::unique_ptr<nats::Subscription>> Subscribe(const std::string& subject,
                                                        nats::MessageHandler handler) override {
    return m_->Subscribe(subject, std::move(handler));
  }

 private:
  std::unique_ptr<nats::Manager> m_;
};

// What RunOn and its response handler share. The handler holds it as well,
// so an answer delivered while (or after) RunOn returns touches only memory
// that the handler itself keeps alive.
struct Inbox {
  struct Arrival {
    size_t index;  // into the agents
    Result<messages::CommandResponse> response;
  };
  // Filled before the subscription starts, read-only afterwards.
  std::map<std::string, size_t, std::less<>> by_message_id;
  std::vector<std::string> response_subjects;

  Mutex mu;
  CondVar cv;
  std::deque<Arrival> arrived GUARDED_BY(mu);
  std::vector<bool> answered GUARDED_BY(mu);  // the first answer of an agent counts
};

nats::MessageHandler responseHandler(std::shared_ptr<Inbox> inbox) {
  return [inbox](const Context&, const std::string& subject, const envelope::Envelope& got) -> Error {
    const auto it = inbox->by_message_id.find(got.CorrelationID);
    if (it == inbox->by_message_id.end() || subject != inbox->response_subjects[it->second]) {
      return Error();  // an answer to someone else
    }
    auto resp = messages::UnmarshalCommandResponse(got.Payload);
    MutexLock lock(inbox->mu);
    if (inbox->answered[it->second]) return Error();
    inbox->answered[it->second] = true;
    if (resp) {
      inbox->arrived.push_back({it->second, std::move(*resp)});
    } else {
      inbox->arrived.push_back({it->second, Fail(Wrap("decode response", resp.error()))});
    }
    inbox->cv.NotifyAll();
    return Error();
  };
}

// The agents' ids seen in heartbeats, shared with the heartbeat handler.
struct Roster {
  std::chrono::steady_clock::time_point start;
  std::chrono::nanoseconds listen{0};
  Mutex mu;
  std::set<std::string> ids GUARDED_BY(mu);
  std::unordered_set<std::string> ignored GUARDED_BY(mu);
  bool ignored_capped GUARDED_BY(mu) = false;
  size_t forged_looking GUARDED_BY(mu) = 0;

  void Heard(const std::string& id) {
    const size_t share = DiscoveryShare(std::chrono::steady_clock::now() - start, listen);
    MutexLock lock(mu);
    if (ids.contains(id)) return;
    if (ids.size() < share) {
      ids.insert(id);
    } else if (ignored.size() < kMaxDiscoveredAgents) {
      ignored.insert(id);
    } else if (!ignored.contains(id)) {
      ignored_capped = true;
    }
  }
};

}  // namespace

const Error& ErrNoAnswer() {
  static const Error err = Error::New("no answer");
  return err;
}

bool ValidAgentID(std::string_view id) { return IsSubjectToken(id); }

Result<std::unique_ptr<Transport>> Connect(const Broker& broker, logging::LoggerPtr log) {
  config::NATSConfig nc = config::defaultConfig().NATS;
  nc.Mode = std::string(config::kNATSModeExternal);
  nc.URLs = {broker.server};
  nc.Token = broker.token;
  nc.Credential = broker.credentials;
  nc.NKeySeedFile = broker.nkey_seed_file;
  nc.TLS = {broker.tls_ca, broker.tls_cert, broker.tls_key, broker.tls_server_name};
  nc.ClusterName = broker.cluster;
  nc.JetStream.Enabled = false;  // the operator's client provisions nothing
  nc.MaxReconnects = 0;
  auto manager = nats::Manager::New(std::move(log), nc);
  if (!manager) return Fail(manager.error());
  if (Error err = (*manager)->Start(Context())) return Fail(err);
  return std::unique_ptr<Transport>(std::make_unique<ManagerTransport>(std::move(*manager)));
}

std::vector<Outcome> RunOn(Transport& t, const Command& cmd, const std::vector<std::string>& agents,
                           std::chrono::milliseconds wait, const std::function<void(const Outcome&)>& on_outcome) {
  const nats::SubjectBuilder& subjects = t.Subjects();
  const size_t n = agents.size();
  std::vector<Outcome> outcomes(n);
  std::vector<bool> done(n, false);
  size_t remaining = n;
  auto finish = [&](size_t i, std::optional<messages::CommandResponse> response, Error err) {
    outcomes[i].response = std::move(response);
    outcomes[i].error = std::move(err);
    done[i] = true;
    --remaining;
    on_outcome(outcomes[i]);
  };

  auto inbox = std::make_shared<Inbox>();
  std::vector<envelope::Envelope> requests(n);
  std::vector<Error> unsent(n);
  for (size_t i = 0; i < n; ++i) {
    outcomes[i].agent_id = agents[i];
    envelope::Envelope& env = requests[i];
    env = envelope::New("", subjects.Prefix());
    messages::CommandRequest cr;
    cr.MessageID = env.MessageID;
    cr.Principal = cmd.principal;
    cr.Command = cmd.command;
    cr.Args = cmd.args;
    cr.Env = cmd.env;
    cr.WorkingDir = cmd.working_dir;
    cr.User = cmd.user;
    cr.TimeoutSeconds = cmd.timeout_seconds;
    if (Error err = cmd.sign ? cmd.sign(cr, subjects.Cluster(), agents[i]) : Error()) {
      unsent[i] = Wrap("sign request", err);
    } else if (auto body = messages::Marshal(cr)) {
      env.Payload = std::move(*body);
    } else {
      unsent[i] = Wrap("encode request", body.error());
    }
    inbox->by_message_id.emplace(env.MessageID, i);
    inbox->response_subjects.push_back(subjects.AgentResponse(agents[i]));
  }
  {
    MutexLock lock(inbox->mu);
    inbox->answered.assign(n, false);
  }

  // One agent: its own response subject, as narrow as the broker's
  // permissions may be; several: one subscription for all of them.
  const std::string subject = n == 1 ? subjects.AgentResponse(agents[0]) : subjects.AgentResponsePattern();
  auto sub = t.Subscribe(subject, responseHandler(inbox));
  if (!sub) {
    for (size_t i = 0; i < n; ++i) finish(i, std::nullopt, Wrap("subscribe", sub.error()));
    return outcomes;
  }
  for (size_t i = 0; i < n; ++i) {
    if (!unsent[i].ok()) {
      finish(i, std::nullopt, unsent[i]);
    } else if (Error err = t.Publish(subjects.AgentCommand(agents[i]), requests[i])) {
      finish(i, std::nullopt, Wrap("publish", err));
    }
  }

  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (remaining > 0) {
    std::deque<Inbox::Arrival> batch;
    {
      MutexLock lock(inbox->mu);
      while (inbox->arrived.empty() && std::chrono::steady_clock::now() < deadline) inbox->cv.WaitUntil(lock, deadline);
      batch.swap(inbox->arrived);
    }
    if (batch.empty()) break;  // the wait is over
    for (Inbox::Arrival& a : batch) {
      if (done[a.index]) continue;
      if (a.response) {
        finish(a.index, std::move(*a.response), Error());
      } else {
        finish(a.index, std::nullopt, a.response.error());
      }
    }
  }
  // Later answers are dropped; the handler owns what it touches, so one
  // still running is harmless. The subscription ends with this call.
  (*sub)->Unsubscribe();

  // A busy agent answers late: the command may run after this gives up.
  const Error no_answer = Error::Wrapped(ErrNoAnswer().message() + " within " +
                                             FormatDuration(std::chrono::duration_cast<Duration>(wait)) +
                                             "; the command may still run",
                                         ErrNoAnswer());
  for (size_t i = 0; i < n; ++i) {
    if (!done[i]) finish(i, std::nullopt, no_answer);
  }
  return outcomes;
}

size_t DiscoveryShare(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds listen) {
  constexpr size_t kHalf = kMaxDiscoveredAgents / 2;
  if (listen.count() <= 0 || elapsed >= listen) return kMaxDiscoveredAgents;
  if (elapsed.count() <= 0) return kHalf;
  const double opened = static_cast<double>(elapsed.count()) / static_cast<double>(listen.count());
  return kHalf + static_cast<size_t>(opened * static_cast<double>(kMaxDiscoveredAgents - kHalf));
}

Result<Discovery> DiscoverAgents(Transport& t, std::chrono::milliseconds listen) {
  auto roster = std::make_shared<Roster>();
  roster->listen = listen;
  roster->start = std::chrono::steady_clock::now();
  auto sub = t.Subscribe(t.Subjects().AgentHeartbeat(),
                         [roster](const Context&, const std::string&, const envelope::Envelope& env) -> Error {
                           auto hb = messages::UnmarshalHeartbeat(env.Payload);
                           if (!hb || !ValidAgentID(hb->AgentID)) {
                             MutexLock lock(roster->mu);
                             ++roster->forged_looking;  // no agent of ours can send it
                             return Error();
                           }
                           roster->Heard(hb->AgentID);
                           return Error();
                         });
  if (!sub) return Fail(Wrap("subscribe", sub.error()));
  Context().WaitFor(listen);
  (*sub)->Unsubscribe();
  MutexLock lock(roster->mu);
  Discovery d;
  d.agents.assign(roster->ids.begin(), roster->ids.end());
  d.ignored = roster->ignored.size();
  d.ignored_capped = roster->ignored_capped;
  d.forged_looking = roster->forged_looking;
  return d;
}

int ExitStatus(const messages::CommandResponse& r) {
  if (r.Rejected) return kExitRejected;
  if (r.TimedOut) return kExitTimedOut;
  if (!r.Error.empty()) return kExitNotRun;
  if (r.ExitCode < 0 || r.ExitCode > 255) return kExitSignalled;
  return static_cast<int>(r.ExitCode);
}

int ExitStatus(const Outcome& o) {
  if (o.response) return ExitStatus(*o.response);
  return Is(o.error, ErrNoAnswer()) ? kExitNoAnswer : kExitLocalFailure;
}

int CombinedStatus(const std::vector<Outcome>& outcomes) {
  for (const Outcome& o : outcomes) {
    if (const int status = ExitStatus(o); status != 0) return status;
  }
  return 0;
}

std::string OutcomeJSON(const Outcome& o) {
  rapidjson::StringBuffer buf;
  json::Writer w(buf);
  w.StartObject();
  w.Key("agent_id");
  json::WriteString(w, o.agent_id);
  w.Key("exit_status");
  w.Int(ExitStatus(o));
  Result<std::string> body = o.response ? messages::Marshal(*o.response) : Result<std::string>(Fail(o.error));
  if (body) {
    w.Key("response");
    w.RawValue(body->data(), body->size(), rapidjson::kObjectType);
  } else {
    w.Key("error");
    json::WriteString(w, body.error().message());
  }
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace ombrix::cmd
