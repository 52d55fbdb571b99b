#include "nats/command_stream.h"

#include <atomic>
#include <exception>
#include <thread>

#include "common/gotext.h"
#include "nats/client.h"
#include "nats/manager.h"
#include "nats/streams_internal.h"

namespace ombrix::nats {
namespace {

// How long one fetch waits for a command: also how long ending the
// subscription may take.
constexpr int64_t kFetchWaitMs = 500;
// After a fetch failed for another reason than "nothing came" (the
// connection is being re-established): the wait before the next one.
constexpr auto kFetchRetryWait = std::chrono::milliseconds(250);
// Each acknowledgement waits this long for the broker's confirmation, and
// is tried this many times.
constexpr int64_t kAckWaitMs = 2000;
constexpr int kAckAttempts = 5;

struct MsgDeleter {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};
using MsgPtr = std::unique_ptr<natsMsg, MsgDeleter>;

struct ConsumerInfoDeleter {
  void operator()(jsConsumerInfo* ci) const { jsConsumerInfo_Destroy(ci); }
};

StreamDelivery DeliveryOf(natsMsg* msg) {
  StreamDelivery d;
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, msg) == NATS_OK && meta != nullptr) {
    d.sequence = meta->Sequence.Stream;
    d.delivered = meta->NumDelivered;
    d.stored = Time::FromUnixNanos(meta->Timestamp);
    jsMsgMetaData_Destroy(meta);
  }
  return d;
}

// Looks the consumer up and creates it when missing. An existing one is
// left as it is: its position in the stream is what a restart resumes from.
Error EnsureConsumer(jsCtx* js, const std::string& stream, const std::string& name, const std::string& filter,
                     const CommandStreamOptions& opts) {
  jsConsumerInfo* raw = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetConsumerInfo(&raw, js, stream.c_str(), name.c_str(), nullptr, &code);
  std::unique_ptr<jsConsumerInfo, ConsumerInfoDeleter> info(raw);
  if (s == NATS_OK) return Error();
  if (s != NATS_NOT_FOUND) return Wrap("info", JetStreamError(s, code));
  jsConsumerConfig cc;
  jsConsumerConfig_Init(&cc);
  cc.Durable = name.c_str();
  cc.Name = name.c_str();
  cc.FilterSubject = filter.c_str();
  cc.AckPolicy = js_AckExplicit;
  cc.MaxAckPending = 1;  // one command at a time, in stream order
  if (opts.ack_wait > Duration::zero()) cc.AckWait = opts.ack_wait.count();
  if (opts.start_back > Duration::zero()) {
    cc.DeliverPolicy = js_DeliverByStartTime;
    cc.OptStartTime = SystemNow().Add(-opts.start_back).UnixNanos();
  } else {
    cc.DeliverPolicy = js_DeliverAll;
  }
  code = static_cast<jsErrCode>(0);
  raw = nullptr;
  s = js_AddConsumer(&raw, js, stream.c_str(), &cc, nullptr, &code);
  info.reset(raw);
  if (s != NATS_OK) return Wrap("add", JetStreamError(s, code));
  return Error();
}

class CommandStreamSubscription final : public Subscription {
 public:
  CommandStreamSubscription(std::shared_ptr<Connection> conn, JetStreamPtr js, SubscriptionPtr sub,
                            CommandStreamOptions opts, StreamMessageHandler handler, logging::LoggerPtr log)
      : conn_(std::move(conn)),
        js_(std::move(js)),
        sub_(std::move(sub)),
        opts_(std::move(opts)),
        handler_(std::move(handler)),
        log_(std::move(log)) {
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
    thread_ = std::thread([this] { run(); });
  }

  ~CommandStreamSubscription() override {
    cancel_();
    if (thread_.joinable()) thread_.join();
    // Bound to a consumer it did not create, the library leaves the
    // consumer on the broker.
    sub_.reset();
  }

  Error Unsubscribe() override {
    cancel_();
    return Error();
  }

 private:
  void run() {
    while (!ctx_.Done()) {
      natsMsgList list{};
      jsErrCode code = static_cast<jsErrCode>(0);
      const natsStatus s = natsSubscription_Fetch(&list, sub_.get(), 1, kFetchWaitMs, &code);
      if (s == NATS_TIMEOUT) continue;
      if (s != NATS_OK) {
        const Error err = JetStreamError(s, code);
        if (s == NATS_INVALID_SUBSCRIPTION || s == NATS_CONNECTION_CLOSED) {
          log_->Error("nats command stream: fetch ended", {{"agent_id", opts_.agent_id}, {"err", err}});
          return;
        }
        log_->Debug("nats command stream: fetch", {{"agent_id", opts_.agent_id}, {"err", err}});
        ctx_.WaitFor(kFetchRetryWait);
        continue;
      }
      std::vector<MsgPtr> msgs;
      for (int i = 0; i < list.Count; ++i) {
        msgs.emplace_back(list.Msgs[i]);
        list.Msgs[i] = nullptr;
      }
      natsMsgList_Destroy(&list);
      for (MsgPtr& m : msgs) handle(m.get());
    }
  }

  void handle(natsMsg* msg) {
    if (ctx_.Done()) {
      // Ending: the broker may hand it to the next start at once.
      natsMsg_Nak(msg, nullptr);
      return;
    }
    const char* subj = natsMsg_GetSubject(msg);
    const std::string subject = subj != nullptr ? subj : "";
    const char* data = natsMsg_GetData(msg);
    const int len = natsMsg_GetDataLength(msg);
    const StreamDelivery delivery = DeliveryOf(msg);
    Result<envelope::Envelope> env = envelope::Unmarshal(
        std::string_view(data != nullptr ? data : "", data != nullptr ? static_cast<size_t>(len) : 0));
    Error err;
    if (!env) {
      // Never decodable: acknowledged so that it does not come back.
      log_->Warn("nats: subscriber decode failed", {{"subject", subject}, {"err", env.error()}});
    } else {
      try {
        err = handler_(Context::Background(), subject, *env, delivery);
      } catch (const std::exception& e) {
        err = Error::New(std::string("handler threw: ") + e.what());
      } catch (...) {
        err = Error::New("handler threw");
      }
    }
    if (err) {
      log_->Warn("nats command stream: not acknowledged, to be delivered again",
                 {{"subject", subject}, {"sequence", delivery.sequence}, {"err", err}});
      return;
    }
    if (opts_.never_ack) return;
    acknowledge(msg, subject, delivery);
  }

  // Acknowledges and waits for the broker's confirmation. One lost with a
  // broker node is tried again (on the next connection) for a while: the
  // broker would otherwise deliver the command again, to be answered
  // "duplicate" a second time. Given up, the agent's ledger answers it.
  void acknowledge(natsMsg* msg, const std::string& subject, const StreamDelivery& delivery) {
    Error last;
    for (int attempt = 0; attempt < kAckAttempts; ++attempt) {
      if (attempt > 0 && ctx_.WaitFor(kFetchRetryWait)) break;
      jsOptions jo;
      jsOptions_Init(&jo);
      jo.Wait = kAckWaitMs;
      jsErrCode code = static_cast<jsErrCode>(0);
      const natsStatus s = natsMsg_AckSync(msg, &jo, &code);
      // Acknowledged, or the broker answered it cannot take the
      // acknowledgement (it is no longer pending): nothing to retry.
      if (s == NATS_OK || (s != NATS_TIMEOUT && code != 0)) return;
      last = JetStreamError(s, code);
      if (s == NATS_CONNECTION_CLOSED || s == NATS_INVALID_SUBSCRIPTION) break;
    }
    log_->Warn("nats command stream: acknowledgement failed",
               {{"subject", subject}, {"sequence", delivery.sequence}, {"err", last}});
  }

  const std::shared_ptr<Connection> conn_;
  const JetStreamPtr js_;
  SubscriptionPtr sub_;
  const CommandStreamOptions opts_;
  const StreamMessageHandler handler_;
  const logging::LoggerPtr log_;
  Context ctx_;
  CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<Subscription>> SubscribeCommandStream(const std::shared_ptr<Connection>& conn,
                                                             const SubjectBuilder& subjects,
                                                             const CommandStreamOptions& opts,
                                                             StreamMessageHandler handler, logging::LoggerPtr log) {
  if (!handler) return Fail("nats: command stream: handler must not be nil");
  if (!conn) return Fail("nats: not started");
  jsCtx* rawjs = nullptr;
  if (natsStatus s = natsConnection_JetStream(&rawjs, conn->get(), nullptr); s != NATS_OK) {
    return Fail(Wrap("nats: command stream: jetstream context", StatusError(s)));
  }
  JetStreamPtr js(rawjs);
  const std::string stream = CommandsStreamName(subjects);
  const std::string name = CommandConsumerName(opts.agent_id);
  const std::string filter = subjects.AgentCommand(opts.agent_id);
  if (Error err = EnsureConsumer(js.get(), stream, name, filter, opts)) {
    return Fail(Wrap("nats: command stream: consumer " + Quote(name), err));
  }
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = stream.c_str();
  so.Consumer = name.c_str();
  so.ManualAck = true;
  natsSubscription* raw = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (natsStatus s = js_PullSubscribe(&raw, js.get(), filter.c_str(), name.c_str(), nullptr, &so, &code);
      s != NATS_OK) {
    return Fail(Wrap("nats: command stream: subscribe", JetStreamError(s, code)));
  }
  SubscriptionPtr sub(raw);
  log->Info("nats command stream: reading", {{"stream", stream}, {"consumer", name}, {"subject", filter}});
  return std::unique_ptr<Subscription>(std::make_unique<CommandStreamSubscription>(
      conn, std::move(js), std::move(sub), opts, std::move(handler), logging::OrDefault(std::move(log))));
}

}  // namespace ombrix::nats
