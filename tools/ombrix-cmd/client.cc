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

// What RunOn and its handlers share. The handlers hold it as well, so a
// message delivered while (or after) RunOn returns touches only memory that
// the handler itself keeps alive.
struct Inbox {
  enum class Kind { kResponse, kOutput, kCancelRefused };
  struct Arrival {
    Kind kind;
    size_t index;  // into the agents
    Result<messages::CommandResponse> response = messages::CommandResponse();
    messages::CommandOutput output;
  };
  // Filled before the subscriptions start, read-only afterwards.
  std::map<std::string, size_t, std::less<>> by_message_id;
  std::map<std::string, size_t, std::less<>> by_cancel_id;
  std::vector<std::string> response_subjects;
  std::vector<std::string> output_subjects;

  Mutex mu;
  CondVar cv;
  std::deque<Arrival> arrived GUARDED_BY(mu);
  std::vector<bool> answered GUARDED_BY(mu);  // the first answer of an agent counts
  bool interrupted GUARDED_BY(mu) = false;
};

nats::MessageHandler responseHandler(std::shared_ptr<Inbox> inbox) {
  return [inbox](const Context&, const std::string& subject, const envelope::Envelope& got) -> Error {
    if (const auto c = inbox->by_cancel_id.find(got.CorrelationID);
        c != inbox->by_cancel_id.end() && subject == inbox->response_subjects[c->second]) {
      auto resp = messages::UnmarshalCommandResponse(got.Payload);
      MutexLock lock(inbox->mu);
      inbox->arrived.push_back({Inbox::Kind::kCancelRefused, c->second, std::move(resp), {}});
      inbox->cv.NotifyAll();
      return Error();
    }
    const auto it = inbox->by_message_id.find(got.CorrelationID);
    if (it == inbox->by_message_id.end() || subject != inbox->response_subjects[it->second]) {
      return Error();  // an answer to someone else
    }
    auto resp = messages::UnmarshalCommandResponse(got.Payload);
    MutexLock lock(inbox->mu);
    if (inbox->answered[it->second]) return Error();
    inbox->answered[it->second] = true;
    if (resp) {
      inbox->arrived.push_back({Inbox::Kind::kResponse, it->second, std::move(*resp), {}});
    } else {
      inbox->arrived.push_back({Inbox::Kind::kResponse, it->second, Fail(Wrap("decode response", resp.error())), {}});
    }
    inbox->cv.NotifyAll();
    return Error();
  };
}

nats::MessageHandler outputHandler(std::shared_ptr<Inbox> inbox) {
  return [inbox](const Context&, const std::string& subject, const envelope::Envelope& got) -> Error {
    const auto it = inbox->by_message_id.find(got.CorrelationID);
    if (it == inbox->by_message_id.end() || subject != inbox->output_subjects[it->second]) return Error();
    auto out = messages::UnmarshalCommandOutput(got.Payload);
    if (!out || out->MessageID != got.CorrelationID) return Error();  // not a piece of ours
    MutexLock lock(inbox->mu);
    inbox->arrived.push_back({Inbox::Kind::kOutput, it->second, messages::CommandResponse(), std::move(*out)});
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
  RunOptions opts;
  opts.wait = wait;
  opts.on_outcome = on_outcome;
  return RunOn(t, cmd, agents, opts);
}

Result<envelope::Envelope> NewCancel(const nats::SubjectBuilder& subjects, const std::string& principal,
                                     const CancelSigner& sign, const std::string& agent_id,
                                     const std::string& message_id) {
  envelope::Envelope env = envelope::New("", subjects.Prefix());
  messages::CancelRequest c;
  c.MessageID = env.MessageID;
  c.Principal = principal;
  c.CommandID = message_id;
  if (sign) {
    if (Error err = sign(c, subjects.Cluster(), agent_id)) return Fail(Wrap("sign cancel", err));
  }
  auto body = messages::Marshal(c);
  if (!body) return Fail(Wrap("encode cancel", body.error()));
  env.Payload = std::move(*body);
  return env;
}

std::vector<Outcome> RunOn(Transport& t, const Command& cmd, const std::vector<std::string>& agents,
                           const RunOptions& opts) {
  using Clock = std::chrono::steady_clock;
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
    if (opts.on_outcome) opts.on_outcome(outcomes[i]);
  };

  auto inbox = std::make_shared<Inbox>();
  std::vector<envelope::Envelope> requests(n);
  std::vector<envelope::Envelope> cancels(n);  // built when interrupted; ids known up front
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
    cr.StreamOutput = cmd.follow;
    if (Error err = cmd.sign ? cmd.sign(cr, subjects.Cluster(), agents[i]) : Error()) {
      unsent[i] = Wrap("sign request", err);
    } else if (auto body = messages::Marshal(cr)) {
      env.Payload = std::move(*body);
    } else {
      unsent[i] = Wrap("encode request", body.error());
    }
    inbox->by_message_id.emplace(env.MessageID, i);
    inbox->response_subjects.push_back(subjects.AgentResponse(agents[i]));
    inbox->output_subjects.push_back(subjects.AgentOutput(agents[i]));
    if (auto c = NewCancel(subjects, cmd.principal, cmd.sign_cancel, agents[i], env.MessageID)) {
      cancels[i] = std::move(*c);
      inbox->by_cancel_id.emplace(cancels[i].MessageID, i);
    }
  }
  {
    MutexLock lock(inbox->mu);
    inbox->answered.assign(n, false);
  }

  // One agent: its own subjects, as narrow as the broker's permissions may
  // be; several: one subscription for all of them.
  const std::string subject = n == 1 ? subjects.AgentResponse(agents[0]) : subjects.AgentResponsePattern();
  auto sub = t.Subscribe(subject, responseHandler(inbox));
  if (!sub) {
    for (size_t i = 0; i < n; ++i) finish(i, std::nullopt, Wrap("subscribe", sub.error()));
    return outcomes;
  }
  std::unique_ptr<nats::Subscription> output_sub;
  if (cmd.follow) {
    auto s = t.Subscribe(subjects.AgentOutput(n == 1 ? agents[0] : "*"), outputHandler(inbox));
    if (!s) {
      (*sub)->Unsubscribe();
      for (size_t i = 0; i < n; ++i) finish(i, std::nullopt, Wrap("subscribe", s.error()));
      return outcomes;
    }
    output_sub = std::move(*s);
  }
  CancelRegistration on_interrupt = opts.interrupt.OnCancel([inbox] {
    MutexLock lock(inbox->mu);
    inbox->interrupted = true;
    inbox->cv.NotifyAll();
  });
  for (size_t i = 0; i < n; ++i) {
    if (!unsent[i].ok()) {
      finish(i, std::nullopt, unsent[i]);
    } else if (Error err = t.Publish(subjects.AgentCommand(agents[i]), requests[i])) {
      finish(i, std::nullopt, Wrap("publish", err));
    } else if (opts.on_sent) {
      opts.on_sent(agents[i], requests[i].MessageID);
    }
  }

  // Under follow, a response waits here for the agent's last output message.
  std::vector<std::optional<Result<messages::CommandResponse>>> held(n);
  std::vector<Clock::time_point> held_until(n);
  std::vector<bool> last_seen(n, false);
  auto release = [&](size_t i) {
    Result<messages::CommandResponse> r = std::move(*held[i]);
    held[i].reset();
    if (r) {
      finish(i, std::move(*r), Error());
    } else {
      finish(i, std::nullopt, r.error());
    }
  };
  bool cancelled = false;
  auto deadline = Clock::now() + opts.wait;
  while (remaining > 0) {
    std::deque<Inbox::Arrival> batch;
    bool interrupt_now = false;
    {
      MutexLock lock(inbox->mu);
      for (;;) {
        auto until = deadline;
        for (size_t i = 0; i < n; ++i) {
          if (held[i]) until = std::min(until, held_until[i]);
        }
        if (!inbox->arrived.empty() || (inbox->interrupted && !cancelled) || Clock::now() >= until) break;
        inbox->cv.WaitUntil(lock, until);
      }
      batch.swap(inbox->arrived);
      interrupt_now = inbox->interrupted && !cancelled;
    }
    if (interrupt_now) {
      cancelled = true;
      for (size_t i = 0; i < n; ++i) {
        if (done[i] || held[i]) continue;
        Error err = cancels[i].MessageID.empty() ? Error::New("cancel could not be built")
                                                 : t.Publish(subjects.AgentCancel(agents[i]), cancels[i]);
        if (err && opts.on_cancel_failed) opts.on_cancel_failed(agents[i], "send cancel: " + err.message());
      }
      deadline = Clock::now() + opts.wait;
    }
    const auto now = Clock::now();
    for (size_t i = 0; i < n; ++i) {
      if (held[i] && now >= held_until[i]) release(i);
    }
    if (batch.empty() && !interrupt_now && now >= deadline) break;  // the wait is over
    for (Inbox::Arrival& a : batch) {
      const size_t i = a.index;
      if (done[i]) continue;
      switch (a.kind) {
        case Inbox::Kind::kOutput:
          if (opts.on_output) opts.on_output(agents[i], a.output);
          if (a.output.Last) {
            last_seen[i] = true;
            if (held[i]) release(i);
          }
          break;
        case Inbox::Kind::kCancelRefused:
          if (opts.on_cancel_failed) {
            opts.on_cancel_failed(agents[i], a.response ? a.response->RejectReason : a.response.error().message());
          }
          break;
        case Inbox::Kind::kResponse:
          held[i] = std::move(a.response);
          held_until[i] = Clock::now() + kLastOutputGrace;
          // Without live output, once its last message is in, or when nothing
          // ran (a rejection has no output), the answer is final.
          if (!cmd.follow || last_seen[i] || !*held[i] || (*held[i])->Rejected) release(i);
          break;
      }
    }
  }
  // Later answers are dropped; the handlers own what they touch, so one
  // still running is harmless. The subscriptions end with this call.
  (*sub)->Unsubscribe();
  if (output_sub) output_sub->Unsubscribe();

  for (size_t i = 0; i < n; ++i) {
    if (held[i]) release(i);
  }
  // A busy agent answers late: the command may run after this gives up.
  const Error no_answer = Error::Wrapped(ErrNoAnswer().message() + " within " +
                                             FormatDuration(std::chrono::duration_cast<Duration>(opts.wait)) +
                                             "; the command may still run",
                                         ErrNoAnswer());
  for (size_t i = 0; i < n; ++i) {
    if (!done[i]) finish(i, std::nullopt, no_answer);
  }
  return outcomes;
}

CancelOutcome CancelOn(Transport& t, const std::string& principal, const CancelSigner& sign,
                       const std::string& agent_id, const std::string& message_id, std::chrono::milliseconds wait) {
  const nats::SubjectBuilder& subjects = t.Subjects();
  CancelOutcome result;
  auto env = NewCancel(subjects, principal, sign, agent_id, message_id);
  if (!env) {
    result.error = env.error();
    return result;
  }
  struct Box {
    Mutex mu;
    CondVar cv;
    std::optional<messages::CommandResponse> command GUARDED_BY(mu);
    std::optional<messages::CommandResponse> refusal GUARDED_BY(mu);
  };
  auto box = std::make_shared<Box>();
  const std::string cancel_id = env->MessageID;
  auto sub = t.Subscribe(subjects.AgentResponse(agent_id), [box, cancel_id, message_id](
                                                               const Context&, const std::string&,
                                                               const envelope::Envelope& got) -> Error {
    if (got.CorrelationID != cancel_id && got.CorrelationID != message_id) return Error();
    auto resp = messages::UnmarshalCommandResponse(got.Payload);
    if (!resp) return Error();
    MutexLock lock(box->mu);
    (got.CorrelationID == cancel_id ? box->refusal : box->command) = std::move(*resp);
    box->cv.NotifyAll();
    return Error();
  });
  if (!sub) {
    result.error = Wrap("subscribe", sub.error());
    return result;
  }
  if (Error err = t.Publish(subjects.AgentCancel(agent_id), *env)) {
    (*sub)->Unsubscribe();
    result.error = Wrap("publish", err);
    return result;
  }
  {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    MutexLock lock(box->mu);
    while (!box->command && !box->refusal && std::chrono::steady_clock::now() < deadline) {
      box->cv.WaitUntil(lock, deadline);
    }
    result.command = box->command;
    result.refusal = box->refusal;
  }
  (*sub)->Unsubscribe();
  if (!result.command && !result.refusal) {
    result.error = Error::Wrapped(
        ErrNoAnswer().message() + " within " + FormatDuration(std::chrono::duration_cast<Duration>(wait)), ErrNoAnswer());
  }
  return result;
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
  if (r.Status == messages::kStatusCancelled) return kExitCancelled;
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
