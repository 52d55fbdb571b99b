#include "nats/manager.h"

#include <fmt/format.h>

#include <exception>

#include "common/gotext.h"
#include "nats/client.h"
#include "nats/permission_violation.h"
#include "nats/streams.h"

namespace ombrix::nats {
namespace {

constexpr int64_t kSubscribeFlushTimeoutMs = 5000;

// What a subscription's delivery thread needs; kept in Closures until the
// library reports that the delivery thread is done with it.
struct SubState {
  logging::LoggerPtr log;
  MessageHandler handler;
};

struct MsgDeleter {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};

void OnMessage(natsConnection*, natsSubscription*, natsMsg* raw, void* closure) {
  std::unique_ptr<natsMsg, MsgDeleter> msg(raw);
  const SubState& st = *static_cast<SubState*>(closure);
  const char* subj = natsMsg_GetSubject(msg.get());
  const std::string subject = subj != nullptr ? subj : "";
  const char* data = natsMsg_GetData(msg.get());
  const int len = natsMsg_GetDataLength(msg.get());
  Result<envelope::Envelope> env =
      envelope::Unmarshal(std::string_view(data != nullptr ? data : "", data != nullptr ? static_cast<size_t>(len) : 0));
  if (!env) {
    st.log->Warn("nats: subscriber decode failed", {{"subject", subject}, {"err", env.error()}});
    return;
  }
  Error err;
  try {
    err = st.handler(Context::Background(), subject, *env);
  } catch (const std::exception& e) {
    // Nothing may unwind into the client library.
    err = Error::New(std::string("handler threw: ") + e.what());
  } catch (...) {
    err = Error::New("handler threw");
  }
  if (err) st.log->Warn("nats: subscriber handler failed", {{"subject", subject}, {"err", err}});
}

void OnSubscriptionComplete(void* closure) { Closures::Release(closure); }

class natsSubscriptionImpl final : public Subscription {
 public:
  explicit natsSubscriptionImpl(SubscriptionPtr sub) : sub_(std::move(sub)) {}

  Error Unsubscribe() override {
    MutexLock lock(mu_);
    if (!sub_) return Error();
    if (natsStatus s = natsSubscription_Unsubscribe(sub_.get()); s != NATS_OK) {
      return Wrap("nats: unsubscribe", StatusError(s));
    }
    return Error();
  }

 private:
  Mutex mu_;
  SubscriptionPtr sub_ GUARDED_BY(mu_);
};

}  // namespace

Manager::Manager(logging::LoggerPtr log, const config::NATSConfig& cfg, SubjectBuilder subjects,
                 ManagerOptions opts)
    : cfg_(cfg),
      log_(logging::OrDefault(std::move(log))),
      subjects_(std::move(subjects)),
      dedup_(cfg.Dedup.Enabled ? std::make_unique<Dedup>(cfg.Dedup, opts.now) : nullptr),
      opts_(std::move(opts)) {}

Result<std::unique_ptr<Manager>> Manager::New(logging::LoggerPtr log, const config::NATSConfig& cfg,
                                              ManagerOptions opts) {
  if (Error err = config::Validate(cfg)) return Fail(Wrap("nats: invalid config", err));
  Result<SubjectBuilder> subjects = SubjectBuilder::New(cfg.ClusterName);
  if (!subjects) return Fail(subjects.error());
  if (!opts.connection.now) opts.connection.now = opts.now;
  return std::unique_ptr<Manager>(new Manager(std::move(log), cfg, std::move(*subjects), std::move(opts)));
}

Manager::~Manager() { Shutdown(Context::Background()); }

Error Manager::startExternal(const Context& ctx) {
  Result<std::unique_ptr<ConnectionManager>> cm = ConnectionManager::New(log_, cfg_, opts_.connection);
  if (!cm) return Wrap("nats: connection manager", cm.error());
  if (Error err = (*cm)->Start(ctx)) return err;
  connMgr_ = std::move(*cm);
  return Error();
}

Error Manager::Start(const Context& ctx) {
  MutexLock lock(mu_);
  if (stopped_) return Error::New("nats: manager already shut down");
  if (started_) return Error();
  if (cfg_.Mode != config::kNATSModeExternal) return Error::New("nats: unknown mode " + Quote(cfg_.Mode));
  // A connection left by an earlier Start that failed later on is reused,
  // not replaced (replacing it would leave it connected and unowned).
  if (!connMgr_) {
    if (Error err = startExternal(ctx)) return err;
  }
  if (cfg_.JetStream.Enabled && cfg_.JetStream.Provision) {
    if (Error err = ensureStreams(ctx, connMgr_->CurrentConnection(), subjects_, cfg_.JetStream, log_)) return err;
  }
  if (dedup_) dedup_->Start();
  started_ = true;
  return Error();
}

Error Manager::Shutdown(const Context& ctx) {
  MutexLock lock(mu_);
  if (stopped_) return Error();
  stopped_ = true;
  if (dedup_) dedup_->Stop();
  // Also after a Start that connected but failed later: its connection
  // must not outlive the manager.
  if (std::shared_ptr<ConnectionManager> cm = std::move(connMgr_)) {
    connMgr_.reset();
    if (Error err = cm->Shutdown(ctx)) return err;
  }
  return Error();
}

Error Manager::Health(const Context& ctx) {
  std::shared_ptr<ConnectionManager> cm;
  {
    MutexLock lock(mu_);
    if (stopped_) return Error::New("nats: shut down");
    if (!started_) return Error::New("nats: not started");
    cm = connMgr_;
  }
  if (cm) return cm->Health(ctx);
  return Error::New("nats: not started");
}

std::shared_ptr<ConnectionManager> Manager::connMgr() {
  MutexLock lock(mu_);
  return connMgr_;
}

Error Manager::publishBytes(const Context& ctx, const std::string& subject, std::string_view data) {
  std::shared_ptr<ConnectionManager> cm;
  bool started, stopped;
  {
    MutexLock lock(mu_);
    cm = connMgr_;
    started = started_;
    stopped = stopped_;
  }
  if (stopped) return Error::New("nats: shut down");
  if (started && cm) return cm->publishBytes(ctx, subject, data);
  return Error::New("nats: not started");
}

Error Manager::PublishEnvelope(const Context& ctx, const std::string& subject, const envelope::Envelope& env) {
  if (Error err = subjects_.Validate(subject)) return err;
  if (env.ClusterPrefix != subjects_.Prefix()) {
    return Error::New(fmt::format("nats: envelope cluster_prefix {} does not match manager prefix {}",
                                  Quote(env.ClusterPrefix), Quote(subjects_.Prefix())));
  }
  Dedup::Key key{};
  if (dedup_) {
    key = Dedup::keyOf(subject, env.MessageID);
    if (dedup_->IsDuplicate(key)) return envelope::ErrDuplicateMessage();
  }
  Result<std::string> data = envelope::Marshal(env);
  if (!data) return data.error();
  if (Error err = publishBytes(ctx, subject, *data)) return err;
  if (dedup_) dedup_->Record(key, subject);
  return Error();
}

Result<std::unique_ptr<Subscription>> Manager::Subscribe(const std::string& subject, MessageHandler handler) {
  if (!handler) return Fail("nats: Subscribe: handler must not be nil");
  if (subject.empty()) return Fail("nats: Subscribe: subject must not be empty");
  std::shared_ptr<Connection> conn;
  bool started, stopped;
  {
    MutexLock lock(mu_);
    stopped = stopped_;
    started = started_;
    if (connMgr_) conn = connMgr_->CurrentConnection();
  }
  if (stopped) return Fail("nats: shut down");
  if (!started || !conn) return Fail("nats: not started");

  // Kept until the delivery thread reports completion; if that report
  // cannot be arranged, LibraryShutdown frees it.
  SubState* state = Closures::Keep(std::make_unique<SubState>(SubState{log_, std::move(handler)}));
  natsSubscription* raw = nullptr;
  if (natsStatus s = natsConnection_Subscribe(&raw, conn->get(), subject.c_str(), OnMessage, state);
      s != NATS_OK) {
    return Fail(Wrap("nats: subscribe " + Quote(subject), StatusError(s)));
  }
  SubscriptionPtr sub(raw);
  natsSubscription_SetOnCompleteCB(sub.get(), OnSubscriptionComplete, state);
  if (natsStatus s = natsConnection_FlushTimeout(conn->get(), kSubscribeFlushTimeoutMs); s != NATS_OK) {
    Error err = StatusError(s);
    natsSubscription_Unsubscribe(sub.get());
    return Fail(Wrap("nats: subscribe " + Quote(subject) + ": flush", err));
  }
  // The broker answers a subscription it refuses before the flush's PONG:
  // such a subscription would never deliver anything.
  if (Error denied = LastPermissionViolation(conn->get())) {
    const std::optional<PermissionViolation> v = ParsePermissionViolation(denied.message());
    if (v && v->operation == "subscribe" && v->subject == subject) {
      natsSubscription_Unsubscribe(sub.get());
      return Fail(Wrap("nats: subscribe " + Quote(subject), denied));
    }
  }
  return std::unique_ptr<Subscription>(std::make_unique<natsSubscriptionImpl>(std::move(sub)));
}

int64_t Manager::MaxPayload() {
  std::shared_ptr<ConnectionManager> cm = connMgr();
  return cm ? cm->MaxPayload() : 0;
}

std::vector<natsstatus::EndpointSnapshot> Manager::Snapshot() {
  std::shared_ptr<ConnectionManager> cm = connMgr();
  return cm ? cm->Snapshot() : std::vector<natsstatus::EndpointSnapshot>{};
}

}  // namespace ombrix::nats
