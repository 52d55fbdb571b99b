// What the agent publishes, kept until the broker has it.
//
// A publish that fails because the connection is lost (the client's write
// failed, or the client is reconnecting) is kept and sent again after the
// reconnect, in publishing order; so is a record the client took but the
// broker may not have read before the connection broke: every record handed
// to the client stays in flight until a ping after it came back (the
// broker's PONG says it read everything sent before; at most one ping per
// 50 ms, covering all records sent by then). Records that arrive
// while older ones wait queue behind them, so order holds. Heartbeats and
// state reports keep only the newest of their subject. Over the count or
// byte bound the oldest record is dropped and logged with its message id.
//
// A record with a stream message id (a response, when the responses stream
// is on) is confirmed by the stream's acknowledgement instead of a ping:
// a stream that stores it behind a node the agent does not talk to cannot
// lose it between the two. Unacknowledged in time (2 s, doubling up to 10 s
// while nothing is acknowledged), it is sent again with the same id, which
// the stream keeps once; refused for good (a limit), it is dropped and
// logged.
//
// Lifecycle: New, Start (after the connection is up), any number of Publish
// calls from any thread, Drain (once; waits for what is held within the
// context's deadline, logs what could not be sent, stops the thread).
// OnDisconnected and OnReconnected come from the client's callback thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "logging/logger.h"
#include "nats/outbox_queue.h"

namespace ombrix::nats {

// The connection as the outbox uses it.
class OutboxLink {
 public:
  virtual ~OutboxLink() = default;
  // Hands r to the client; with r.stream_msg_id, as a stream's record whose
  // acknowledgement names seq (OnStreamAnswer). On failure, *connection_lost
  // says whether the failure is the connection's (the record may go
  // through later).
  virtual Error Publish(const OutboxRecord& r, uint64_t seq, bool* connection_lost) = 0;
  // Sends a ping and waits for its answer: everything sent before reached
  // the broker.
  virtual Error Confirm(std::chrono::milliseconds timeout) = 0;
  // Which connection the client has now; it changes with every reconnect,
  // and is current as soon as a publish or a ping returned.
  virtual uint64_t Connection() = 0;
};

class Outbox {
 public:
  Outbox(logging::LoggerPtr log, size_t max_records, size_t max_bytes);
  ~Outbox();  // Drain without waiting
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Starts the sending thread on a connected link.
  void Start(std::shared_ptr<OutboxLink> link) EXCLUDES(mu_);
  // Publishes r, or keeps it when the connection cannot take it now.
  // Errors: the link's when the failure is not the connection's (the
  // record is not kept); "nats: outbox closed" after Drain.
  Error Publish(OutboxRecord r) EXCLUDES(mu_);
  // Waits until nothing is held or ctx ends, stops the thread and logs each
  // record not sent ("nats outbox: not sent"). Returns the count not sent.
  size_t Drain(const Context& ctx) EXCLUDES(mu_);

  void OnDisconnected() EXCLUDES(mu_);
  void OnReconnected() EXCLUDES(mu_);
  // A stream's answer (its body, or the broker's "no responders") to the
  // record sent as seq; from the client's delivery thread.
  void OnStreamAnswer(uint64_t seq, std::string_view body, bool no_responders) EXCLUDES(mu_);

  // For tests and figures: records and bytes held now.
  size_t Size() EXCLUDES(mu_);
  size_t Bytes() EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);
  // Sends what is queued and waits until records in flight need a ping;
  // false once stopping.
  bool nextPing(MutexLock& lock, uint64_t* seq, uint64_t* epoch) REQUIRES(mu_);
  // Sends queued records while the connection takes them.
  void sendQueued() REQUIRES(mu_);
  void logDropped(const std::vector<OutboxRecord>& dropped);
  // Sends records a stream left unacknowledged too long again; true when
  // it did.
  bool resendUnacknowledged(std::chrono::steady_clock::time_point now) REQUIRES(mu_);

  const logging::LoggerPtr log_;
  // Set by Start before the thread runs, never changed afterwards.
  std::shared_ptr<OutboxLink> link_;
  Mutex mu_;
  CondVar cv_;
  OutboxQueue queue_ GUARDED_BY(mu_);
  bool connected_ GUARDED_BY(mu_) = true;
  // A write failed on this connection: nothing more is tried on it until
  // the client reports the loss and the reconnect (or a retry wait passed).
  bool write_failed_ GUARDED_BY(mu_) = false;
  // When the last confirming ping was sent (pings are spaced out).
  std::chrono::steady_clock::time_point last_ping_ GUARDED_BY(mu_);
  // How long a stream's acknowledgement is awaited before the record goes
  // out again, and why the last one did not come.
  std::chrono::milliseconds ack_wait_ GUARDED_BY(mu_);
  std::string ack_problem_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;    // Drain began: nothing new is taken
  bool stopping_ GUARDED_BY(mu_) = false;  // the thread ends
  std::thread thread_;
};

}  // namespace ombrix::nats
