#include "nats/connection_manager.h"

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <set>
#include <thread>

#include "common/gotext.h"
#include "common/url_redact.h"
#include "common/mutex.h"
#include "common/ticker.h"
#include "nats/backoff.h"
#include "nats/breaker.h"
#include "nats/client.h"
#include "nats/credentials.h"
#include "nats/endpoint_state.h"
#include "nats/permission_violation.h"
#include "nats/strategy.h"

namespace ombrix::nats {
namespace {

constexpr auto kProbeInterval = std::chrono::seconds(5);
constexpr auto kProbeTimeout = std::chrono::milliseconds(1000);
// Distinct refused operations logged; the agent uses a handful of subjects,
// so more than this means something else is wrong and repeats add nothing.
constexpr size_t kMaxLoggedViolations = 64;

struct EndpointRecord {
  std::shared_ptr<EndpointState> state;
  std::shared_ptr<Breaker> breaker;
};

// The closure given to the client library. It stays valid until the
// library has shut down (Closures), and reaches the manager's state only
// while that state exists.
struct CallbackBox {
  std::weak_ptr<ConnectionManager::Core> core;
};

}  // namespace

struct ConnectionManager::Core {
  Core(logging::LoggerPtr log_, const config::NATSConfig& cfg_, std::vector<Endpoint> endpoints_,
       ConnectionManagerOptions opts)
      : cfg(cfg_),
        endpoints(std::move(endpoints_)),
        selector(std::make_shared<DirectStrategy>(), std::make_shared<TLSStrategy>()),
        log(std::move(log_)),
        now(opts.now ? std::move(opts.now) : Clock(MonotonicNow)),
        onConnectionLost(std::move(opts.onConnectionLost)),
        onDisconnected(std::move(opts.onDisconnected)),
        onReconnected(std::move(opts.onReconnected)),
        inboxPrefix(std::move(opts.inboxPrefix)),
        rng(static_cast<uint64_t>(SystemNow().UnixNanos()), 0xDEADBEEF) {
    for (const Endpoint& ep : endpoints) {
      if (records.count(ep.URL) != 0) continue;  // one record and breaker per URL
      records.emplace(ep.URL, EndpointRecord{std::make_shared<EndpointState>(ep.URL),
                                             NewBreaker(cfg.CircuitBreaker, now)});
    }
  }

  const config::NATSConfig cfg;
  const std::vector<Endpoint> endpoints;
  const StrategySelector selector;
  const logging::LoggerPtr log;
  const Clock now;
  const std::function<void()> onConnectionLost;
  const std::function<void()> onDisconnected;
  const std::function<void()> onReconnected;
  const std::string inboxPrefix;
  // Filled at construction, never changed afterwards: read without a lock.
  std::map<std::string, EndpointRecord, std::less<>> records;

  Mutex rngMu;
  Pcg64 rng GUARDED_BY(rngMu);

  // The texts of the permissions violations logged so far.
  Mutex violationsMu;
  std::set<std::string, std::less<>> violationsLogged GUARDED_BY(violationsMu);

  RWMutex mu;
  bool started GUARDED_BY(mu) = false;
  bool stopped GUARDED_BY(mu) = false;
  bool lostReported GUARDED_BY(mu) = false;
  std::shared_ptr<Connection> conn GUARDED_BY(mu);
  // The client URL last marked active: the endpoint a disconnect concerns.
  std::string activeURL GUARDED_BY(mu);
  CancelFunc probeStop GUARDED_BY(mu);
  std::thread probeThread GUARDED_BY(mu);

  const EndpointRecord* find(std::string_view url) const {
    auto it = records.find(url);
    return it == records.end() ? nullptr : &it->second;
  }

  void markActiveLocked(const std::string& url) REQUIRES(mu) {
    const Time t = now();
    for (auto& [u, rec] : records) {
      if (u == url) {
        rec.state->SetStatus(natsstatus::kStatusConnected, t);
        rec.state->RecordSuccess();
        rec.breaker->OnSuccess();
      } else if (rec.state->Status() == natsstatus::kStatusConnecting) {
        rec.state->SetStatus(natsstatus::kStatusDisconnected, t);
      }
    }
    activeURL = url;
  }

  void recordSuccess(std::string_view url) const {
    if (const EndpointRecord* rec = find(url)) {
      rec->state->RecordSuccess();
      rec->breaker->OnSuccess();
    }
  }

  void recordFailure(std::string_view url, const Error& err) const {
    if (const EndpointRecord* rec = find(url)) {
      rec->state->RecordFailure(err);
      rec->breaker->OnFailure();
    }
  }

  // ---- client events (the library's callback thread; keep them short) ----

  void onDisconnect(const Error& err) {
    std::string url;
    bool asked = false;
    {
      WriterLock lock(mu);
      asked = stopped;
      // The client reports "" or already the next server here; the endpoint
      // that was lost is the one marked active last.
      if (conn && !stopped) url = std::move(activeURL);
      activeURL.clear();
      if (const EndpointRecord* rec = find(url)) {
        rec->state->SetStatus(natsstatus::kStatusDisconnected, now());
        rec->state->RecordFailure(err);
        rec->breaker->OnFailure();
      }
    }
    // Shutdown closes the connection itself: that is no loss to page on.
    if (asked) {
      log->Info("nats connection closed", {{"reason", "shutdown"}});
      return;
    }
    log->Warn("nats endpoint disconnected", {{"active", RedactURL(url)}, {"err", err}});
    if (onDisconnected) onDisconnected();
  }

  void onReconnect(const std::string& url) {
    {
      WriterLock lock(mu);
      if (stopped) return;
      markActiveLocked(url);
    }
    log->Info("nats endpoint reconnected", {{"active", RedactURL(url)}});
    if (onReconnected) onReconnected();
  }

  void onClosed() {
    bool lost = false;
    {
      WriterLock lock(mu);
      for (auto& [u, rec] : records) rec.state->SetStatus(natsstatus::kStatusDisconnected, now());
      // A close during Start waits for the lock above, so started is set by then.
      lost = started && !stopped && !lostReported;
      lostReported = lostReported || lost;
    }
    if (!lost) return;
    log->Error("nats connection closed for good: reconnect attempts exhausted",
               {{"max_reconnects", cfg.MaxReconnects}});
    if (onConnectionLost) onConnectionLost();
  }

  int64_t onReconnectDelay(int attempt) {
    Duration d;
    {
      MutexLock lock(rngMu);
      d = reconnectDelay(attempt, cfg.ReconnectWait, cfg.MaxReconnectDelay, &rng, cfg.ReconnectJitter);
    }
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    log->Info("nats reconnect attempt",
              {{"attempt", attempt}, {"delay_ms", ms}, {"max_reconnects", cfg.MaxReconnects}});
    return ms;
  }

  // Once per distinct text: a denied heartbeat subject must not log every
  // interval, and the set stays small.
  void onPermissionViolation(const Error& err) {
    bool last = false;
    {
      MutexLock lock(violationsMu);
      if (violationsLogged.size() >= kMaxLoggedViolations) return;
      if (!violationsLogged.insert(err.message()).second) return;
      last = violationsLogged.size() == kMaxLoggedViolations;
    }
    const std::optional<PermissionViolation> v = ParsePermissionViolation(err.message());
    log->Warn("nats permissions violation", {{"operation", v ? v->operation : std::string()},
                                             {"subject", v ? v->subject : std::string()},
                                             {"err", err}});
    if (last) {
      log->Warn("nats permissions violations: further ones are not logged", {{"logged", kMaxLoggedViolations}});
    }
  }

  void onAsyncError(natsConnection* nc, natsSubscription* sub, natsStatus status) {
    // nats.c reports no failed reconnect attempt as such; the errors the
    // server sends back during one (authentication) arrive here.
    Error err = StatusError(status);
    if (status == NATS_NOT_PERMITTED) {
      onPermissionViolation(err);
      return;
    }
    if (sub != nullptr && status == NATS_SLOW_CONSUMER) {
      // The client library dropped deliveries the handler could not keep up
      // with; they get no answer. Reported once per episode, with the
      // running total.
      const char* subject = natsSubscription_GetSubject(sub);
      int64_t dropped = 0;
      int max_msgs = 0;
      int max_bytes = 0;
      natsSubscription_GetDropped(sub, &dropped);
      natsSubscription_GetPendingLimits(sub, &max_msgs, &max_bytes);
      log->Warn("nats: slow consumer: messages dropped unanswered",
                {{"subject", subject != nullptr ? subject : ""},
                 {"dropped_total", dropped},
                 {"pending_limit_msgs", int64_t{max_msgs}},
                 {"pending_limit_bytes", int64_t{max_bytes}}});
      return;
    }
    if (sub != nullptr) {
      const char* subject = natsSubscription_GetSubject(sub);
      log->Warn("nats async error", {{"subject", subject != nullptr ? subject : ""}, {"err", err}});
      return;
    }
    if (status == NATS_CONNECTION_AUTH_FAILED || natsConnection_Status(nc) == NATS_CONN_STATUS_RECONNECTING) {
      log->Warn("nats reconnect attempt failed", {{"err", err}});
      return;
    }
    log->Warn("nats async error", {{"err", err}});
  }

  // ---- latency probe ----

  void runRTTProbe(const Context& ctx) {
    Ticker ticker(kProbeInterval);
    while (ticker.Wait(ctx)) probeOnce(ctx);
  }

  // One ping on this thread, bounded by the probe timeout: no thread per
  // probe. Shutdown closes the connection, which ends a ping in flight.
  void probeOnce(const Context& ctx) {
    std::shared_ptr<Connection> c;
    {
      ReaderLock lock(mu);
      c = conn;
    }
    if (!c || !c->IsConnected()) return;
    const std::string url = c->ConnectedURL();
    if (url.empty()) return;
    const auto start = std::chrono::steady_clock::now();
    const natsStatus s = natsConnection_FlushTimeout(c->get(), kProbeTimeout.count());
    const auto rtt = std::chrono::steady_clock::now() - start;
    if (ctx.Done()) return;  // shutting down: no verdict
    if (s == NATS_TIMEOUT) {
      recordFailure(url, Error::New("rtt probe timeout"));
    } else if (s != NATS_OK) {
      recordFailure(url, Error::New("rtt probe failed"));
    } else if (const EndpointRecord* rec = find(url)) {
      rec->state->RecordRTT(std::chrono::duration_cast<Duration>(rtt));
    }
  }
};

namespace {

std::shared_ptr<ConnectionManager::Core> CoreOf(void* closure) {
  return static_cast<CallbackBox*>(closure)->core.lock();
}

void DisconnectedCB(natsConnection* nc, void* closure) {
  if (auto core = CoreOf(closure)) core->onDisconnect(ConnectionLastError(nc));
}

void ReconnectedCB(natsConnection* nc, void* closure) {
  if (auto core = CoreOf(closure)) {
    char buf[1024];
    std::string url;
    if (natsConnection_GetConnectedUrl(nc, buf, sizeof buf) == NATS_OK) url = buf;
    core->onReconnect(url);
  }
}

void ClosedCB(natsConnection*, void* closure) {
  if (auto core = CoreOf(closure)) core->onClosed();
}

int64_t ReconnectDelayCB(natsConnection*, int attempts, void* closure) {
  if (auto core = CoreOf(closure)) return core->onReconnectDelay(attempts);
  return 0;
}

void ErrorCB(natsConnection* nc, natsSubscription* sub, natsStatus status, void* closure) {
  if (auto core = CoreOf(closure)) core->onAsyncError(nc, sub, status);
}

ClientOptions EventOptions(void* box) {
  return {
      {"disconnected", [box](natsOptions* o) { return natsOptions_SetDisconnectedCB(o, DisconnectedCB, box); }},
      {"reconnected", [box](natsOptions* o) { return natsOptions_SetReconnectedCB(o, ReconnectedCB, box); }},
      {"closed", [box](natsOptions* o) { return natsOptions_SetClosedCB(o, ClosedCB, box); }},
      {"reconnectdelay",
       [box](natsOptions* o) { return natsOptions_SetCustomReconnectDelay(o, ReconnectDelayCB, box); }},
      {"errorhandler", [box](natsOptions* o) { return natsOptions_SetErrorHandler(o, ErrorCB, box); }},
      // A message goes out at once instead of waiting for the flusher: a
      // command response must not sit in a buffer.
      {"sendasap", [](natsOptions* o) { return natsOptions_SetSendAsap(o, true); }},
  };
}

std::string JoinURLs(const std::vector<std::string>& urls) {
  std::string out;
  for (const std::string& u : urls) {
    if (!out.empty()) out += ',';
    out += u;
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<ConnectionManager>> ConnectionManager::New(logging::LoggerPtr log,
                                                                  const config::NATSConfig& cfg,
                                                                  ConnectionManagerOptions opts) {
  if (cfg.Mode != config::kNATSModeExternal) {
    return Fail("nats: ConnectionManager requires mode=external, got " + Quote(cfg.Mode));
  }
  Result<std::vector<Endpoint>> eps = endpointsFromConfig(cfg);
  if (!eps) return Fail(eps.error());
  auto core = std::make_shared<Core>(logging::OrDefault(std::move(log)), cfg,
                                     sortEndpointsByPriority(std::move(*eps)), std::move(opts));
  return std::unique_ptr<ConnectionManager>(new ConnectionManager(std::move(core)));
}

ConnectionManager::~ConnectionManager() { Shutdown(Context::Background()); }

Error ConnectionManager::Start(const Context& ctx) {
  Core& c = *core_;
  WriterLock lock(c.mu);
  if (c.stopped) return Error::New("nats: connection manager already shut down");
  if (c.started) return Error();
  std::vector<std::string> urls;
  for (const Endpoint& ep : c.endpoints) urls.push_back(ep.URL);
  if (urls.empty()) return Error::New("nats: no endpoints to connect");
  Result<ClientCredentials> creds = LoadClientCredentials(c.cfg, SystemNow());
  if (!creds) return creds.error();
  for (auto& [u, rec] : c.records) rec.state->SetStatus(natsstatus::kStatusConnecting, c.now());

  // TLS settings make every connection a TLS one; without them the first
  // endpoint's scheme decides.
  const TLSStrategy configuredTLS(creds->TLS);
  const ConnectionStrategy& strategy =
      creds->TLS ? configuredTLS : c.selector.Select(c.endpoints.front().Scheme);
  // Freed only by LibraryShutdown: nats.c may call back with it until then,
  // even for a connect that failed (an error the server sent while it was
  // refusing us may still be queued for the error handler).
  void* box = Closures::Keep(std::make_unique<CallbackBox>(CallbackBox{core_}));
  ClientOptions extra = EventOptions(box);
  if (!c.inboxPrefix.empty()) {
    extra.push_back({"inboxprefix", [prefix = c.inboxPrefix](natsOptions* o) {
                       return natsOptions_SetCustomInboxPrefix(o, prefix.c_str());
                     }});
  }
  const ClientOptions opts = buildClientOptions(std::move(extra), c.cfg, *creds);
  Endpoint all;
  all.URL = JoinURLs(urls);
  all.Scheme = c.endpoints.front().Scheme;
  Result<std::shared_ptr<Connection>> conn = strategy.Connect(all, opts);
  if (!conn) {
    for (auto& [u, rec] : c.records) {
      rec.state->SetStatus(natsstatus::kStatusFailed, c.now());
      rec.state->RecordFailure(conn.error());
    }
    return Error::Wrapped(
        fmt::format("nats: connect {}: {}", FormatList(RedactURLs(urls)), conn.error().message()), conn.error());
  }
  c.conn = std::move(*conn);
  const std::string active = c.conn->ConnectedURL();
  c.markActiveLocked(active);
  c.started = true;
  auto [probeCtx, cancel] = WithCancel(Context::Background());
  c.probeStop = std::move(cancel);
  c.probeThread = std::thread([core = core_.get(), probeCtx = std::move(probeCtx)] { core->runRTTProbe(probeCtx); });
  c.log->Info(ctx, "nats connection manager started", {{"endpoints", RedactURLs(urls)}, {"active", RedactURL(active)}});
  return Error();
}

Error ConnectionManager::Shutdown(const Context&) {
  Core& c = *core_;
  std::shared_ptr<Connection> conn;
  CancelFunc stop;
  std::thread probe;
  {
    WriterLock lock(c.mu);
    const bool running = c.started && !c.stopped;
    c.stopped = true;
    if (!running) return Error();
    conn = std::move(c.conn);
    c.conn.reset();
    stop = std::move(c.probeStop);
    probe = std::move(c.probeThread);
  }
  // Without the lock: a probe may be taking the read lock. Closing ends a
  // ping in flight, so the join is short.
  if (stop) stop();
  if (conn) conn->Close();
  if (probe.joinable()) probe.join();
  return Error();
}

Error ConnectionManager::Health(const Context&) {
  Core& c = *core_;
  ReaderLock lock(c.mu);
  if (c.stopped) return Error::New("nats: connection manager shut down");
  if (!c.started || !c.conn) return Error::New("nats: connection manager not started");
  const natsConnStatus status = natsConnection_Status(c.conn->get());
  if (status != NATS_CONN_STATUS_CONNECTED) {
    return Error::New(fmt::format("nats: not connected (status={})", ConnStatusName(status)));
  }
  bool allOpen = !c.records.empty();
  for (const auto& [u, rec] : c.records) {
    if (rec.breaker->Status() != natsstatus::kCircuitOpen) {
      allOpen = false;
      break;
    }
  }
  if (allOpen) return Error::New("nats: all endpoint circuit breakers are open");
  return Error();
}

Error ConnectionManager::publishBytes(const Context& ctx, const std::string& subject, std::string_view data) {
  return publish(ctx, subject, data, nullptr);
}

Error ConnectionManager::publishBytes(const Context& ctx, const std::string& subject, std::string_view data,
                                      bool* connection_lost) {
  *connection_lost = false;
  return publish(ctx, subject, data, connection_lost);
}

Error ConnectionManager::publishStored(const std::string& subject, std::string_view data, const std::string& msg_id,
                                       const std::string& reply, bool* connection_lost) {
  *connection_lost = false;
  const StoredRecord stored{msg_id, reply};
  return publish(Context::Background(), subject, data, connection_lost, &stored);
}

namespace {

// The failures after which the same bytes may go through on the next
// connection: a write that failed ("send error: 32" at the instant a node
// died), a connection being re-established or closed, the client's
// reconnect buffer full.
bool ConnectionLost(natsStatus s) {
  switch (s) {
    case NATS_IO_ERROR:
    case NATS_CONNECTION_CLOSED:
    case NATS_CONNECTION_DISCONNECTED:
    case NATS_STALE_CONNECTION:
    case NATS_NOT_YET_CONNECTED:
    case NATS_INSUFFICIENT_BUFFER:
      return true;
    default:
      return false;
  }
}

// Publishes data with a reply subject and the header a stream
// de-duplicates by.
natsStatus PublishWithID(natsConnection* nc, const std::string& subject, std::string_view data,
                         const std::string& msg_id, const std::string& reply) {
  natsMsg* raw = nullptr;
  natsStatus s = natsMsg_Create(&raw, subject.c_str(), reply.c_str(), data.data(), static_cast<int>(data.size()));
  if (s != NATS_OK) return s;
  std::unique_ptr<natsMsg, decltype(&natsMsg_Destroy)> msg(raw, natsMsg_Destroy);
  s = natsMsgHeader_Set(msg.get(), "Nats-Msg-Id", msg_id.c_str());
  if (s != NATS_OK) return s;
  return natsConnection_PublishMsg(nc, msg.get());
}

}  // namespace

Error ConnectionManager::publish(const Context&, const std::string& subject, std::string_view data,
                                 bool* connection_lost, const StoredRecord* stored) {
  Core& c = *core_;
  std::shared_ptr<Connection> conn;
  bool started, stopped;
  {
    ReaderLock lock(c.mu);
    conn = c.conn;
    started = c.started;
    stopped = c.stopped;
  }
  if (stopped) return Error::New("nats: connection manager shut down");
  if (!started || !conn) return Error::New("nats: connection manager not started");
  if (data.size() > static_cast<size_t>(INT32_MAX)) {
    return Error::New(fmt::format("nats: publish {}: payload of {} bytes is too large", Quote(subject), data.size()));
  }
  const natsConnStatus st = natsConnection_Status(conn->get());
  if (connection_lost != nullptr && st != NATS_CONN_STATUS_CONNECTED) {
    *connection_lost = true;
    return Error::New(fmt::format("nats: publish {}: not connected (status={})", Quote(subject), ConnStatusName(st)));
  }
  const natsStatus s =
      stored == nullptr
          ? natsConnection_Publish(conn->get(), subject.c_str(), data.data(), static_cast<int>(data.size()))
          : PublishWithID(conn->get(), subject, data, stored->msg_id, stored->reply);
  char buf[1024];
  std::string_view url;
  if (natsConnection_GetConnectedUrl(conn->get(), buf, sizeof buf) == NATS_OK) url = buf;
  if (s != NATS_OK) {
    Error err = StatusError(s);
    if (connection_lost != nullptr) *connection_lost = ConnectionLost(s);
    if (!url.empty()) c.recordFailure(url, err);
    return Error::Wrapped(fmt::format("nats: publish {}: {}", Quote(subject), err.message()), err);
  }
  if (!url.empty()) c.recordSuccess(url);
  return Error();
}

Error ConnectionManager::Ping(std::chrono::milliseconds timeout) {
  std::shared_ptr<Connection> conn = CurrentConnection();
  if (!conn) return Error::New("nats: connection manager not started");
  if (natsStatus s = natsConnection_FlushTimeout(conn->get(), timeout.count()); s != NATS_OK) {
    return Wrap("nats: ping", StatusError(s));
  }
  return Error();
}

uint64_t ConnectionManager::Reconnects() {
  std::shared_ptr<Connection> conn = CurrentConnection();
  if (!conn) return 0;
  natsStatistics* raw = nullptr;
  if (natsStatistics_Create(&raw) != NATS_OK) return 0;
  std::unique_ptr<natsStatistics, void (*)(natsStatistics*)> stats(raw, natsStatistics_Destroy);
  uint64_t reconnects = 0;
  if (natsConnection_GetStats(conn->get(), stats.get()) != NATS_OK ||
      natsStatistics_GetCounts(stats.get(), nullptr, nullptr, nullptr, nullptr, &reconnects) != NATS_OK) {
    return 0;
  }
  return reconnects;
}

std::vector<natsstatus::EndpointSnapshot> ConnectionManager::Snapshot() {
  Core& c = *core_;
  ReaderLock lock(c.mu);
  std::vector<natsstatus::EndpointSnapshot> out;
  out.reserve(c.endpoints.size());
  for (const Endpoint& ep : c.endpoints) {
    const EndpointRecord* rec = c.find(ep.URL);
    natsstatus::EndpointSnapshot s = rec->state->Snapshot();
    s.Circuit = rec->breaker->Status();
    s.URL = RedactURL(s.URL);
    out.push_back(std::move(s));
  }
  return out;
}

const std::vector<Endpoint>& ConnectionManager::Endpoints() const { return core_->endpoints; }

std::shared_ptr<Connection> ConnectionManager::CurrentConnection() {
  ReaderLock lock(core_->mu);
  return core_->conn;
}

int64_t ConnectionManager::MaxPayload() {
  std::shared_ptr<Connection> conn = CurrentConnection();
  return conn ? natsConnection_GetMaxPayload(conn->get()) : 0;
}

}  // namespace ombrix::nats
