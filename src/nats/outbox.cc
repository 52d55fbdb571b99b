#include "nats/outbox.h"

#include <algorithm>

#include "common/gotext.h"
#include "nats/stream_ack.h"

namespace ombrix::nats {
namespace {

// The ping that confirms records in flight; a broker slower than this is
// asked again.
constexpr auto kConfirmTimeout = std::chrono::milliseconds(1000);
// After a write failed on a connection the client still calls connected
// (its reader has not seen the loss yet), queued records are tried again
// after this long even if no disconnect is reported.
constexpr auto kWriteRetryWait = std::chrono::milliseconds(1000);
// After a failed ping on a connection that still counts as connected.
constexpr auto kConfirmRetryWait = std::chrono::milliseconds(200);
// How often a drain looks at a context without a deadline.
constexpr auto kDrainPoll = std::chrono::milliseconds(100);
// At most one confirming ping per interval: one ping covers every record
// sent before it, so a busy agent pays for one ping per interval instead of
// one per record, while a record sent after a quiet spell is confirmed at
// once. A drain pings at once.
constexpr auto kConfirmInterval = std::chrono::milliseconds(50);
// A stream's acknowledgement comes within milliseconds while the stream has
// a leader; electing one after a node's death takes seconds (5 to 20 on a
// loaded three-node cluster). The wait doubles while nothing is
// acknowledged, so a stalled or missing stream costs one re-send and one
// log line per 10 s at most, and a stream back from an election waits at
// most that long for its records.
constexpr auto kAckWait = std::chrono::milliseconds(2000);
constexpr auto kMaxAckWait = std::chrono::milliseconds(10000);

}  // namespace

Outbox::Outbox(logging::LoggerPtr log, size_t max_records, size_t max_bytes)
    : log_(logging::OrDefault(std::move(log))), queue_(max_records, max_bytes), ack_wait_(kAckWait) {}

Outbox::~Outbox() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Drain(ctx);
}

void Outbox::Start(std::shared_ptr<OutboxLink> link) {
  MutexLock lock(mu_);
  if (thread_.joinable() || closed_) return;
  link_ = std::move(link);
  thread_ = std::thread([this] { run(); });
}

void Outbox::logDropped(const std::vector<OutboxRecord>& dropped) {
  for (const OutboxRecord& r : dropped) {
    log_->Error("nats outbox: record dropped to stay within the outbox bound",
                {{"message_id", r.message_id}, {"subject", r.subject}, {"bytes", r.data.size()}});
  }
}

Error Outbox::Publish(OutboxRecord r) {
  std::vector<OutboxRecord> dropped;
  {
    MutexLock lock(mu_);
    if (closed_ || !link_) return Error::New("nats: outbox closed");
    // Straight to the client only when nothing older waits and the
    // connection is usable: order holds, and a record in flight from a
    // connection that broke is re-sent before anything newer.
    // The connection is read before the publish: should the client
    // reconnect in between, the record counts as sent on the old one and
    // goes out again rather than being taken for confirmed.
    const uint64_t conn = link_->Connection();
    const bool direct = queue_.queued() == 0 && connected_ && !write_failed_ && !queue_.InFlightBefore(conn);
    // The thread is woken only when it has something new to do: a record
    // to send, a first record in flight to confirm (or to time), or a first
    // one among them that needs a ping. Records joining those in flight are
    // covered by the ping or the deadline the thread has planned.
    const bool wake = !direct || queue_.in_flight() == 0 || (r.stream_msg_id.empty() && !queue_.PlainInFlight());
    if (direct) {
      bool lost = false;
      Error err = link_->Publish(r, queue_.NextSeq(), &lost);
      if (!err) {
        dropped = queue_.Add(std::move(r), true, conn, std::chrono::steady_clock::now());
      } else if (lost) {
        write_failed_ = true;
        dropped = queue_.Add(std::move(r), false);
      } else {
        return err;
      }
    } else {
      dropped = queue_.Add(std::move(r), false);
    }
    if (wake || !dropped.empty()) cv_.NotifyAll();
  }
  logDropped(dropped);
  return Error();
}

void Outbox::sendQueued() {
  while (queue_.queued() > 0 && connected_ && !write_failed_) {
    const OutboxRecord& r = queue_.NextQueued();
    const uint64_t conn = link_->Connection();
    if (queue_.InFlightBefore(conn)) return;  // the caller sends them again first
    bool lost = false;
    Error err = link_->Publish(r, queue_.NextQueuedSeq(), &lost);
    if (!err) {
      queue_.MarkSent(conn, std::chrono::steady_clock::now());
    } else if (lost) {
      write_failed_ = true;
    } else {
      const OutboxRecord refused = queue_.DropNextQueued();
      log_->Error("nats outbox: record refused by the client, dropped",
                  {{"message_id", refused.message_id}, {"subject", refused.subject}, {"err", err}});
    }
  }
}

void Outbox::run() {
  for (;;) {
    uint64_t seq = 0;
    uint64_t epoch = 0;
    {
      MutexLock lock(mu_);
      if (!nextPing(lock, &seq, &epoch)) return;
    }
    const Error err = link_->Confirm(kConfirmTimeout);
    // A ping answered on a later connection says nothing about this one.
    const bool same = link_->Connection() == epoch;
    MutexLock lock(mu_);
    if (!err && same) {
      queue_.Confirm(seq);
      cv_.NotifyAll();
    } else if (same && !stopping_) {
      cv_.WaitUntil(lock, std::chrono::steady_clock::now() + kConfirmRetryWait);
    }
  }
}

bool Outbox::nextPing(MutexLock& lock, uint64_t* seq, uint64_t* epoch) {
  while (!stopping_) {
    // Records in flight on a connection that broke may not have reached
    // the broker: they go out again, before anything newer.
    const uint64_t conn = link_->Connection();
    if (queue_.InFlightBefore(conn)) {
      const size_t unconfirmed = queue_.in_flight();
      queue_.Requeue();
      log_->Info("nats outbox: sending again what the lost connection did not confirm",
                 {{"unconfirmed", unconfirmed}, {"queued", queue_.queued()}});
    }
    const bool usable = connected_ && !write_failed_;
    if (usable && queue_.queued() > 0) sendQueued();
    if (usable && !write_failed_ && resendUnacknowledged(std::chrono::steady_clock::now())) continue;
    if (usable && !write_failed_ && queue_.PlainInFlight()) {
      const auto due = last_ping_ + kConfirmInterval;
      if (!closed_ && std::chrono::steady_clock::now() < due) {
        cv_.WaitUntil(lock, due);
        continue;
      }
      last_ping_ = std::chrono::steady_clock::now();
      *seq = queue_.LastInFlight();
      *epoch = conn;
      if (!queue_.InFlightBefore(conn)) return true;
      continue;  // reconnected meanwhile: those go out again first
    }
    if (connected_ && write_failed_ && queue_.queued() > 0) {
      if (!cv_.WaitUntil(lock, std::chrono::steady_clock::now() + kWriteRetryWait)) write_failed_ = false;
      continue;
    }
    if (const auto oldest = queue_.OldestAwaitingStream(); oldest && usable) {
      cv_.WaitUntil(lock, *oldest + ack_wait_);
      continue;
    }
    cv_.Wait(lock);
  }
  return false;
}

bool Outbox::resendUnacknowledged(std::chrono::steady_clock::time_point now) {
  const auto oldest = queue_.OldestAwaitingStream();
  // Records waiting for a ping are confirmed first: sent again, they could
  // arrive twice, as no stream drops their copies.
  if (!oldest || now < *oldest + ack_wait_ || queue_.PlainInFlight()) return false;
  const size_t unacknowledged = queue_.in_flight();
  queue_.Requeue();
  log_->Warn("nats outbox: sending again what the stream did not acknowledge",
             {{"unacknowledged", unacknowledged},
              {"waited", FormatDuration(ack_wait_)},
              {"reason", ack_problem_.empty() ? std::string("no acknowledgement") : ack_problem_}});
  ack_wait_ = std::min(ack_wait_ * 2, kMaxAckWait);
  return true;
}

void Outbox::OnStreamAnswer(uint64_t seq, std::string_view body, bool no_responders) {
  if (no_responders) {
    MutexLock lock(mu_);
    ack_problem_ = "no stream takes the subject";
    return;
  }
  Result<StreamAck> ack = ParseStreamAck(body);
  if (!ack) {
    log_->Warn("nats outbox: unreadable stream acknowledgement", {{"err", ack.error()}});
    return;
  }
  std::optional<OutboxRecord> refused;
  {
    MutexLock lock(mu_);
    switch (ack->kind) {
      case StreamAck::Kind::kStored:
        queue_.Stored(seq);
        ack_wait_ = kAckWait;
        ack_problem_.clear();
        if (queue_.empty()) cv_.NotifyAll();  // a drain waits for that
        return;
      case StreamAck::Kind::kRetry:
        ack_problem_ = ack->error;
        return;
      case StreamAck::Kind::kRefused:
        refused = queue_.Take(seq);
        if (queue_.empty()) cv_.NotifyAll();
        break;
    }
  }
  if (refused) {
    log_->Error("nats outbox: record refused by the stream, dropped",
                {{"message_id", refused->message_id}, {"subject", refused->subject}, {"err", ack->error}});
  }
}

size_t Outbox::Drain(const Context& ctx) {
  std::thread thread;
  {
    MutexLock lock(mu_);
    closed_ = true;
    cv_.NotifyAll();  // what is in flight is confirmed now, not when its ping is due
    while (!queue_.empty() && thread_.joinable() && !ctx.Done()) {
      auto until = std::chrono::steady_clock::now() + kDrainPoll;
      if (const auto deadline = ctx.Deadline()) until = std::min(until, *deadline);
      cv_.WaitUntil(lock, until);
    }
    stopping_ = true;
    cv_.NotifyAll();
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
  std::vector<OutboxRecord> left;
  {
    MutexLock lock(mu_);
    left = queue_.TakeAll();
  }
  for (const OutboxRecord& r : left) {
    log_->Error("nats outbox: not sent", {{"message_id", r.message_id}, {"subject", r.subject}});
  }
  return left.size();
}

void Outbox::OnDisconnected() {
  MutexLock lock(mu_);
  connected_ = false;
  cv_.NotifyAll();
}

void Outbox::OnReconnected() {
  MutexLock lock(mu_);
  connected_ = true;
  write_failed_ = false;
  cv_.NotifyAll();
}

size_t Outbox::Size() {
  MutexLock lock(mu_);
  return queue_.size();
}

size_t Outbox::Bytes() {
  MutexLock lock(mu_);
  return queue_.bytes();
}

}  // namespace ombrix::nats
