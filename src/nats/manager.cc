#include "nats/manager.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <exception>

#include "common/encoding.h"
#include "common/gotext.h"
#include "common/random.h"
#include "nats/client.h"
#include "nats/permission_violation.h"
#include "nats/streams.h"

namespace ombrix::nats {
namespace {

constexpr int64_t kSubscribeFlushTimeoutMs = 5000;
// How long ending a subscription waits for the library to let go of it: the
// broker's confirmation of the unsubscribe and a handler call still running.
constexpr int64_t kDrainWaitMs = 2000;

// What a subscription's delivery thread needs, shared with the subscription
// object.
struct SubState {
  logging::LoggerPtr log;
  MessageHandler handler;
  // Instead of handler, for bodies that are no envelopes.
  std::function<void(const std::string& subject, std::string_view body, natsMsg* msg)> raw;
  // Set when the subscription ends: messages still queued in the client are
  // dropped instead of handed to the handler.
  std::atomic<bool> ended{false};
};

// The closure handed to the library; kept in Closures until the library
// reports that the delivery thread is done with it.
struct SubClosure {
  std::shared_ptr<SubState> state;
};

// The subscription whose handler this thread is running, if any.
thread_local const SubState* t_delivering = nullptr;

struct MsgDeleter {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};

void OnMessage(natsConnection*, natsSubscription*, natsMsg* raw, void* closure) {
  std::unique_ptr<natsMsg, MsgDeleter> msg(raw);
  const SubState& st = *static_cast<SubClosure*>(closure)->state;
  if (st.ended.load(std::memory_order_acquire)) return;
  const char* subj = natsMsg_GetSubject(msg.get());
  const std::string subject = subj != nullptr ? subj : "";
  const char* data = natsMsg_GetData(msg.get());
  const std::string_view body(data != nullptr ? data : "",
                              data != nullptr ? static_cast<size_t>(natsMsg_GetDataLength(msg.get())) : 0);
  if (st.raw) {
    st.raw(subject, body, msg.get());
    return;
  }
  Result<envelope::Envelope> env = envelope::Unmarshal(body);
  if (!env) {
    st.log->Warn("nats: subscriber decode failed", {{"subject", subject}, {"err", env.error()}});
    return;
  }
  Error err;
  t_delivering = &st;
  try {
    err = st.handler(Context::Background(), subject, *env);
  } catch (const std::exception& e) {
    // Nothing may unwind into the client library.
    err = Error::New(std::string("handler threw: ") + e.what());
  } catch (...) {
    err = Error::New("handler threw");
  }
  t_delivering = nullptr;
  if (err) st.log->Warn("nats: subscriber handler failed", {{"subject", subject}, {"err", err}});
}

void OnSubscriptionComplete(void* closure) { Closures::Release(closure); }

// Whether the library is done with a subscription after Drain failed with s:
// its connection, or the subscription itself, was closed before.
bool ClosedAlready(natsStatus s) { return s == NATS_CONNECTION_CLOSED || s == NATS_INVALID_SUBSCRIPTION; }

// Ends a subscription and frees it once that is safe. Unsubscribing and
// destroying while the library's reader thread may be delivering to it is
// not (nats.c 3.4.1 then locks freed memory): a drain is, since the library
// lets go of the subscription only after the broker confirmed the
// unsubscribe and the queued messages went through (dropped at once, as
// state.ended is set). A drain that cannot finish in time (a handler call
// that runs on, or this very thread is the handler) leaves the subscription
// to its connection, which destroys it once closed.
void EndSubscription(const Connection& conn, SubscriptionPtr sub, SubState& state, bool drain_started) {
  state.ended.store(true, std::memory_order_release);
  if (!drain_started) {
    const natsStatus s = natsSubscription_Drain(sub.get());
    if (ClosedAlready(s)) return;  // the reader no longer delivers: destroy now
    drain_started = s == NATS_OK;
  }
  if (drain_started && t_delivering != &state &&
      natsSubscription_WaitForDrainCompletion(sub.get(), kDrainWaitMs) == NATS_OK) {
    return;
  }
  conn.DestroyWhenClosed(std::move(sub));
}

class natsSubscriptionImpl final : public Subscription {
 public:
  natsSubscriptionImpl(std::shared_ptr<Connection> conn, SubscriptionPtr sub, std::shared_ptr<SubState> state)
      : conn_(std::move(conn)), sub_(std::move(sub)), state_(std::move(state)) {}
  ~natsSubscriptionImpl() override {
    MutexLock lock(mu_);
    if (sub_) EndSubscription(*conn_, std::move(sub_), *state_, draining_);
  }

  Error Unsubscribe() override {
    MutexLock lock(mu_);
    if (!sub_ || draining_) return Error();
    state_->ended.store(true, std::memory_order_release);
    if (natsStatus s = natsSubscription_Drain(sub_.get()); s != NATS_OK) {
      Error err = Wrap("nats: unsubscribe", StatusError(s));
      // Closed already: nothing delivers to it any more.
      if (ClosedAlready(s)) sub_.reset();
      return err;
    }
    draining_ = true;
    return Error();
  }

 private:
  const std::shared_ptr<Connection> conn_;
  Mutex mu_;
  SubscriptionPtr sub_ GUARDED_BY(mu_);
  const std::shared_ptr<SubState> state_;
  bool draining_ GUARDED_BY(mu_) = false;
};

// The connection manager as the outbox's link.
class ConnectionLink final : public OutboxLink {
 public:
  ConnectionLink(std::shared_ptr<ConnectionManager> cm, std::string ack_prefix)
      : cm_(std::move(cm)), ack_prefix_(std::move(ack_prefix)) {}
  Error Publish(const OutboxRecord& r, uint64_t seq, bool* connection_lost) override {
    if (r.stream_msg_id.empty()) return cm_->publishBytes(Context::Background(), r.subject, r.data, connection_lost);
    return cm_->publishStored(r.subject, r.data, r.stream_msg_id, ack_prefix_ + "." + std::to_string(seq),
                              connection_lost);
  }
  Error Confirm(std::chrono::milliseconds timeout) override { return cm_->Ping(timeout); }
  uint64_t Connection() override { return cm_->Reconnects(); }

 private:
  const std::shared_ptr<ConnectionManager> cm_;
  const std::string ack_prefix_;
};

// Subscribes state's handler (or raw handler) on conn; see Manager::Subscribe.
Result<std::unique_ptr<Subscription>> SubscribeWith(const std::shared_ptr<Connection>& conn, const std::string& subject,
                                                    std::shared_ptr<SubState> state);

// The sequence number a stream acknowledgement's subject ends with (after
// prefix and a full stop); nullopt for any other subject.
std::optional<uint64_t> AckSeq(std::string_view subject, std::string_view prefix) {
  if (subject.size() <= prefix.size() + 1 || !subject.starts_with(prefix) || subject[prefix.size()] != '.') {
    return std::nullopt;
  }
  uint64_t seq = 0;
  const std::string_view digits = subject.substr(prefix.size() + 1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return seq;
}

}  // namespace

Manager::Manager(logging::LoggerPtr log, const config::NATSConfig& cfg, SubjectBuilder subjects,
                 ManagerOptions opts)
    : cfg_(cfg),
      log_(logging::OrDefault(std::move(log))),
      subjects_(std::move(subjects)),
      dedup_(cfg.Dedup.Enabled ? std::make_unique<Dedup>(cfg.Dedup, opts.now) : nullptr),
      opts_(std::move(opts)),
      outbox_(cfg.Outbox.Enabled ? std::make_shared<Outbox>(log_, static_cast<size_t>(cfg.Outbox.MaxMessages),
                                                            static_cast<size_t>(cfg.Outbox.MaxBytes))
                                 : nullptr),
      // One subject per manager under the client's inbox prefix: the
      // acknowledgements of its responses, told apart by the record's
      // sequence number.
      ack_prefix_(outbox_ && cfg.JetStream.Enabled && cfg.JetStream.ResponseStream
                      ? (opts_.connection.inboxPrefix.empty() ? std::string("_INBOX") : opts_.connection.inboxPrefix) +
                            ".acks." + HexEncode(RandomBytes(8))
                      : std::string()) {}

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
  ConnectionManagerOptions opts = opts_.connection;
  if (outbox_) {
    // The outbox outlives neither the manager nor the client's callbacks
    // to it: both hold it weakly through the connection manager's state.
    std::weak_ptr<Outbox> weak = outbox_;
    opts.onDisconnected = [weak, next = opts.onDisconnected] {
      if (auto o = weak.lock()) o->OnDisconnected();
      if (next) next();
    };
    opts.onReconnected = [weak, next = opts.onReconnected] {
      if (auto o = weak.lock()) o->OnReconnected();
      if (next) next();
    };
  }
  Result<std::unique_ptr<ConnectionManager>> cm = ConnectionManager::New(log_, cfg_, std::move(opts));
  if (!cm) return Wrap("nats: connection manager", cm.error());
  if (Error err = (*cm)->Start(ctx)) return err;
  connMgr_ = std::move(*cm);
  if (outbox_) outbox_->Start(std::make_shared<ConnectionLink>(connMgr_, ack_prefix_));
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
  if (!ack_prefix_.empty() && !ackSub_) {
    std::weak_ptr<Outbox> weak = outbox_;
    auto state = std::make_shared<SubState>();
    state->log = log_;
    state->raw = [weak, prefix = ack_prefix_](const std::string& subject, std::string_view body, natsMsg* msg) {
      const std::optional<uint64_t> seq = AckSeq(subject, prefix);
      auto outbox = weak.lock();
      if (seq && outbox) outbox->OnStreamAnswer(*seq, body, natsMsg_IsNoResponders(msg));
    };
    Result<std::unique_ptr<Subscription>> sub = SubscribeWith(connMgr_->CurrentConnection(), ack_prefix_ + ".*", state);
    if (!sub) return sub.error();
    ackSub_ = std::move(*sub);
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
  if (outbox_) {
    if (const size_t unsent = outbox_->Drain(ctx); unsent > 0) {
      log_->Error(ctx, "nats outbox: records not sent at shutdown", {{"count", unsent}});
    }
  }
  ackSub_.reset();  // after the drain, which waits for acknowledgements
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

OutboxRecord Manager::outboxRecord(const std::string& subject, const envelope::Envelope& env,
                                   std::string data) const {
  OutboxRecord r;
  // Only the newest heartbeat and state report matter; every other
  // record (a command's response first of all) is kept.
  const bool latest_only = subject == subjects_.AgentHeartbeat() ||
                           (subject.starts_with(subjects_.Prefix() + ".agent.") && subject.ends_with(".state"));
  r.kind = latest_only ? OutboxRecord::Kind::kLatestOnly : OutboxRecord::Kind::kKeepAll;
  r.subject = subject;
  r.data = std::move(data);
  // A response names the command it answers; the log names that.
  r.message_id = env.CorrelationID.empty() ? env.MessageID : env.CorrelationID;
  // The responses stream keeps one answer per request: a copy the outbox
  // sends again, and a later answer to a request delivered again ("duplicate"),
  // are dropped by it. An envelope's ids are printable ASCII without spaces,
  // so either is a sound header value.
  if (!ack_prefix_.empty() && subject.starts_with(subjects_.Prefix() + ".agent.") && subject.ends_with(".response")) {
    r.stream_msg_id = r.message_id;
  }
  return r;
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
  if (outbox_) {
    bool started, stopped;
    {
      MutexLock lock(mu_);
      started = started_;
      stopped = stopped_;
    }
    if (stopped) return Error::New("nats: shut down");
    if (!started) return Error::New("nats: not started");
    if (Error err = outbox_->Publish(outboxRecord(subject, env, std::move(*data)))) return err;
  } else if (Error err = publishBytes(ctx, subject, *data)) {
    return err;
  }
  if (dedup_) dedup_->Record(key, subject);
  return Error();
}

Result<std::unique_ptr<Subscription>> Manager::Subscribe(const std::string& subject, MessageHandler handler) {
  if (!handler) return Fail("nats: Subscribe: handler must not be nil");
  if (subject.empty()) return Fail("nats: Subscribe: subject must not be empty");
  Result<std::shared_ptr<Connection>> live = subscribableConnection();
  if (!live) return Fail(live.error());
  const std::shared_ptr<Connection>& conn = *live;

  auto state = std::make_shared<SubState>();
  state->log = log_;
  state->handler = std::move(handler);
  return SubscribeWith(conn, subject, std::move(state));
}

namespace {

Result<std::unique_ptr<Subscription>> SubscribeWith(const std::shared_ptr<Connection>& conn, const std::string& subject,
                                                    std::shared_ptr<SubState> state) {
  // Kept until the delivery thread reports completion; if that report
  // cannot be arranged, LibraryShutdown frees it.
  SubClosure* closure = Closures::Keep(std::make_unique<SubClosure>(SubClosure{state}));
  natsSubscription* raw = nullptr;
  if (natsStatus s = natsConnection_Subscribe(&raw, conn->get(), subject.c_str(), OnMessage, closure);
      s != NATS_OK) {
    return Fail(Wrap("nats: subscribe " + Quote(subject), StatusError(s)));
  }
  SubscriptionPtr sub(raw);
  natsSubscription_SetOnCompleteCB(sub.get(), OnSubscriptionComplete, closure);
  if (natsStatus s = natsConnection_FlushTimeout(conn->get(), kSubscribeFlushTimeoutMs); s != NATS_OK) {
    Error err = StatusError(s);
    EndSubscription(*conn, std::move(sub), *state, false);
    return Fail(Wrap("nats: subscribe " + Quote(subject) + ": flush", err));
  }
  // The broker answers a subscription it refuses before the flush's PONG:
  // such a subscription would never deliver anything.
  if (Error denied = LastPermissionViolation(conn->get())) {
    const std::optional<PermissionViolation> v = ParsePermissionViolation(denied.message());
    if (v && v->operation == "subscribe" && v->subject == subject) {
      EndSubscription(*conn, std::move(sub), *state, false);
      return Fail(Wrap("nats: subscribe " + Quote(subject), denied));
    }
  }
  return std::unique_ptr<Subscription>(std::make_unique<natsSubscriptionImpl>(conn, std::move(sub), state));
}

}  // namespace

Result<std::unique_ptr<Subscription>> Manager::SubscribeCommandStream(const CommandStreamOptions& opts,
                                                                      StreamMessageHandler handler) {
  Result<std::shared_ptr<Connection>> conn = subscribableConnection();
  if (!conn) return Fail(conn.error());
  return nats::SubscribeCommandStream(*conn, subjects_, opts, std::move(handler), log_);
}

Result<std::shared_ptr<Connection>> Manager::subscribableConnection() {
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
  return conn;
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
