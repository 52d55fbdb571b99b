// The NATS transport the daemon hands to the agent.
//
// Manager validates the nats configuration section, owns the cluster's
// subject scheme and the publish-side de-duplication filter, connects to the
// external broker through its ConnectionManager, provisions the JetStream
// streams when JetStream is enabled and provisioning is on, and offers:
// publish an envelope, subscribe a handler, report health, shut down.
//
// Calling order: New, Start (idempotent; may be retried after a failure),
// then any number of PublishEnvelope / Subscribe / Health calls from any
// threads, then Shutdown (idempotent; final). Start and Shutdown hold the
// manager's lock for their whole run; the other operations only briefly.
// Lock order: the manager's lock, then the connection manager's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "config/config.h"
#include "envelope/envelope.h"
#include "logging/logger.h"
#include "nats/command_stream.h"
#include "nats/connection_manager.h"
#include "nats/dedup.h"
#include "nats/outbox.h"
#include "nats/subjects.h"
#include "natsstatus/status.h"

namespace ombrix::nats {

// Called for each message of a subscription, on that subscription's own
// delivery thread: one message at a time, in arrival order. The returned
// error is only logged.
using MessageHandler =
    std::function<Error(const Context& ctx, const std::string& subject, const envelope::Envelope& env)>;

// An active subscription. Destroying it also ends the subscription, and
// waits (up to 2 s) until the client library has let go of it: the broker
// confirmed the unsubscribe and a handler call still running returned. One
// the library still holds then is freed when its connection closes.
class Subscription {
 public:
  virtual ~Subscription() = default;
  // Stops the delivery of further messages, those already queued in the
  // client included; a handler call already running is not waited for.
  // Errors: "nats: unsubscribe: %w" (the connection was closed before).
  virtual Error Unsubscribe() = 0;
};

struct ManagerOptions {
  Clock now;  // de-duplication windows, breakers and status times; MonotonicNow when empty
  ConnectionManagerOptions connection;  // now is taken from above when unset there
};

class Manager {
 public:
  // Errors: "nats: invalid config: %w", and the subject scheme's errors
  // unchanged. A null logger selects the process-wide default.
  static Result<std::unique_ptr<Manager>> New(logging::LoggerPtr log, const config::NATSConfig& cfg,
                                              ManagerOptions opts = {});
  ~Manager();  // Shutdown
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Connects, provisions the streams (JetStream enabled and provisioning on)
  // and starts the de-duplication sweep. Errors: "nats: manager already shut down",
  // "nats: unknown mode %q", "nats: connection manager: %w", and the
  // connection manager's and the stream provisioning's errors unchanged.
  Error Start(const Context& ctx);
  // Stops the sweep, waits for the outbox (when enabled) within ctx's
  // deadline, logging each record it could not send, and closes the
  // connection.
  Error Shutdown(const Context& ctx);
  // None when usable; "nats: shut down", "nats: not started" or the
  // connection manager's answer.
  Error Health(const Context& ctx);

  // Checks the subject, the envelope's cluster prefix and the de-duplication
  // filter, encodes and publishes; records the pair only after a successful
  // publish. A repeat within the window fails with
  // envelope::ErrDuplicateMessage(). With the outbox enabled, a publish the
  // lost connection cannot take now succeeds: the outbox keeps it and sends
  // it after the reconnect.
  Error PublishEnvelope(const Context& ctx, const std::string& subject, const envelope::Envelope& env);
  // Subscribes handler to subject (wildcards allowed) and flushes (5 s) so
  // that the broker knows the interest when this returns; a subscription
  // the broker's permissions refuse fails with "nats: subscribe %q: %w"
  // around the broker's text. Bodies that do not decode as envelopes are
  // logged ("nats: subscriber decode failed") and dropped.
  Result<std::unique_ptr<Subscription>> Subscribe(const std::string& subject, MessageHandler handler);

  // Reads opts.agent_id's commands from the commands stream through its
  // durable consumer (see command_stream.h). Errors: "nats: shut down",
  // "nats: not started" and those of nats::SubscribeCommandStream.
  Result<std::unique_ptr<Subscription>> SubscribeCommandStream(const CommandStreamOptions& opts,
                                                               StreamMessageHandler handler);

  // The cluster's subject scheme.
  const SubjectBuilder& Subjects() const { return subjects_; }
  // The broker's maximum message payload in bytes; 0 when not connected.
  int64_t MaxPayload();
  // One status record per endpoint; empty when not connected.
  std::vector<natsstatus::EndpointSnapshot> Snapshot();

 private:
  Manager(logging::LoggerPtr log, const config::NATSConfig& cfg, SubjectBuilder subjects, ManagerOptions opts);
  Error startExternal(const Context& ctx) REQUIRES(mu_);
  Error publishBytes(const Context& ctx, const std::string& subject, std::string_view data);
  std::shared_ptr<ConnectionManager> connMgr();
  // The connection to subscribe on; "nats: shut down" or "nats: not started".
  Result<std::shared_ptr<Connection>> subscribableConnection();
  OutboxRecord outboxRecord(const std::string& subject, const envelope::Envelope& env, std::string data) const;

  const config::NATSConfig cfg_;
  const logging::LoggerPtr log_;
  const SubjectBuilder subjects_;
  const std::unique_ptr<Dedup> dedup_;  // null when de-duplication is disabled
  const ManagerOptions opts_;
  Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::shared_ptr<ConnectionManager> connMgr_ GUARDED_BY(mu_);
  // Null when disabled; started with the connection, drained by Shutdown.
  const std::shared_ptr<Outbox> outbox_;
  // With the responses stream: the subjects its acknowledgements come to
  // (then "<prefix>.<record>"), and the subscription there; else empty.
  const std::string ack_prefix_;
  std::unique_ptr<Subscription> ackSub_ GUARDED_BY(mu_);
};

}  // namespace ombrix::nats
