// The agent's one client connection to an external NATS broker.
//
// ConnectionManager turns the configured endpoints into a priority-ordered
// list, opens one client connection over all of them (TLS when the first
// endpoint's scheme is tls), paces the client's reconnects with its own
// capped exponential back-off with jitter, follows the client's disconnect,
// reconnect and close events into one status record and one circuit breaker
// per endpoint, probes the broker's round-trip time every 5 seconds (1 second
// limit) and publishes raw bytes for the Manager. With TLS settings in the
// configuration every connection requires TLS with them; with an NKey seed
// file the client signs the broker's nonce with it. An operation the
// broker's permissions refuse is logged once per operation and subject
// ("nats permissions violation"); the connection stays up.
//
// Lifecycle: New, Start (connects once; the client reconnects by itself),
// Shutdown (closes at once, no draining). Start is idempotent; a failed
// Start may be retried; after Shutdown every operation answers "shut down".
// All operations are safe from any thread. The client library's callbacks
// hold their own reference to the manager's state, so they may arrive late.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/time.h"
#include "config/config.h"
#include "logging/logger.h"
#include "nats/endpoints.h"
#include "natsstatus/status.h"

namespace ombrix::nats {

class Connection;  // nats/client.h

struct ConnectionManagerOptions {
  Clock now;  // status times and breakers; MonotonicNow when empty
  // Called once, on the client library's callback thread, when a started
  // connection closes without Shutdown: the client has used up its reconnect
  // attempts and will not connect again. Must not block.
  std::function<void()> onConnectionLost;
  // Called on the client library's callback thread when the connection is
  // lost and when the client has connected again. Must not block.
  std::function<void()> onDisconnected;
  std::function<void()> onReconnected;
  // The prefix of the client's reply inboxes; empty: the library's "_INBOX".
  std::string inboxPrefix;
};

class ConnectionManager {
 public:
  // Errors: "nats: ConnectionManager requires mode=external, got %q",
  // "nats: no endpoints configured". A null logger selects the default one.
  static Result<std::unique_ptr<ConnectionManager>> New(logging::LoggerPtr log, const config::NATSConfig& cfg,
                                                        ConnectionManagerOptions opts = {});
  ~ConnectionManager();  // Shutdown
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // Checks the TLS and NKey files (LoadClientCredentials), connects
  // (blocking, under the manager's lock) and starts the latency probe.
  // Errors: "nats: connection manager already shut down",
  // "nats: no endpoints to connect", LoadClientCredentials' errors,
  // "nats: connect %v: %w".
  Error Start(const Context& ctx);
  // Stops the probe, closes the connection and joins every thread it
  // started. Always succeeds.
  Error Shutdown(const Context& ctx);
  // None when usable; else "nats: connection manager shut down",
  // "nats: connection manager not started", "nats: not connected (status=%s)"
  // or "nats: all endpoint circuit breakers are open".
  Error Health(const Context& ctx);
  // Publishes data on subject (no reply, no headers). Errors: "nats:
  // connection manager shut down", "nats: connection manager not started",
  // "nats: publish %q: %w".
  Error publishBytes(const Context& ctx, const std::string& subject, std::string_view data);
  // The same, saying on failure whether it is the connection's: lost, or
  // not connected right now (then nothing is handed to the client, whose
  // own reconnect buffer would send it a second time behind the caller's
  // back). The bytes may go through after a reconnect.
  Error publishBytes(const Context& ctx, const std::string& subject, std::string_view data, bool* connection_lost);
  // The same for a stream's record: with the header "Nats-Msg-Id: msg_id"
  // (the stream keeps one record per id) and reply as the subject of the
  // stream's acknowledgement.
  Error publishStored(const std::string& subject, std::string_view data, const std::string& msg_id,
                      const std::string& reply, bool* connection_lost);
  // Pings the broker and waits, up to timeout, for its answer: then the
  // broker has read everything published before. Errors: "nats: connection
  // manager not started", "nats: ping: %w".
  Error Ping(std::chrono::milliseconds timeout);
  // How many times the client has reconnected: a change means a new
  // connection. Read under the client's own lock, so it is current when a
  // publish or a ping returns (unlike the reconnect callback, which comes
  // later on another thread). 0 before Start.
  uint64_t Reconnects();

  // One snapshot per endpoint in priority order, each with its breaker's
  // live status; URLs without user information.
  std::vector<natsstatus::EndpointSnapshot> Snapshot();
  // The endpoints in priority order.
  const std::vector<Endpoint>& Endpoints() const;
  // The current client connection; null before Start and after Shutdown.
  std::shared_ptr<Connection> CurrentConnection();
  // The broker's maximum message payload in bytes; 0 without a connection.
  int64_t MaxPayload();

  struct Core;  // the state the client callbacks share

 private:
  explicit ConnectionManager(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  // Without connection_lost, a publish while reconnecting goes to the
  // client's reconnect buffer.
  // A stream's record: its message id and the reply subject of its
  // acknowledgement.
  struct StoredRecord {
    const std::string& msg_id;
    const std::string& reply;
  };
  Error publish(const Context& ctx, const std::string& subject, std::string_view data, bool* connection_lost,
                const StoredRecord* stored = nullptr);
  std::shared_ptr<Core> core_;
};

}  // namespace ombrix::nats
