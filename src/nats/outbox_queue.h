// The records an outbox holds, in publishing order, within a count and a
// byte bound.
//
// A record is either in flight (handed to the connection, not yet confirmed
// by the broker) or queued (waiting for the connection). Records in flight
// are always older than queued ones: the queue keeps them as a prefix of
// one sequence. A record with a stream message id is confirmed only by the
// stream's acknowledgement (Stored), any other by a ping (Confirm). A record
// of kind kLatestOnly (a heartbeat, a state report) replaces a queued record
// of the same subject instead of queueing behind it. When the bounds are exceeded the oldest records are dropped and
// returned to the caller, who says so. Plain data: no locking, no I/O.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::nats {

struct OutboxRecord {
  enum class Kind {
    kKeepAll,     // each one matters (a command response, an acknowledgement)
    kLatestOnly,  // only the newest of its subject matters
  };
  Kind kind = Kind::kKeepAll;
  std::string subject;
  std::string data;
  std::string message_id;  // the envelope's, for the log; empty for other records
  // The id a stream de-duplicates the record by (its Nats-Msg-Id header);
  // empty for a record no stream acknowledges.
  std::string stream_msg_id;

  // What the record counts against the byte bound: its bytes and names.
  size_t cost() const { return data.size() + subject.size() + message_id.size() + stream_msg_id.size(); }
};

class OutboxQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Both bounds at least 1.
  OutboxQueue(size_t max_records, size_t max_bytes);

  size_t size() const { return entries_.size(); }
  size_t bytes() const { return bytes_; }
  bool empty() const { return entries_.empty(); }
  size_t in_flight() const { return in_flight_; }
  size_t queued() const { return entries_.size() - in_flight_; }

  // Adds r behind everything held (replacing the queued record of its
  // subject when it is kLatestOnly), in flight on connection epoch (sent at
  // sent_at) or queued. A record in flight may only be added while nothing
  // is queued. It gets the sequence number NextSeq() returned before.
  // Returns the records dropped to stay within the bounds, oldest first; r
  // itself when it alone exceeds the byte bound.
  std::vector<OutboxRecord> Add(OutboxRecord r, bool in_flight, uint64_t epoch = 0, TimePoint sent_at = {});
  uint64_t NextSeq() const { return next_seq_; }

  // The oldest queued record and its sequence number, and marking it in
  // flight on epoch, sent at sent_at.
  const OutboxRecord& NextQueued() const;
  uint64_t NextQueuedSeq() const;
  void MarkSent(uint64_t epoch, TimePoint sent_at = {});
  // Drops the oldest queued record (the connection refused it) and returns it.
  OutboxRecord DropNextQueued();

  // The sequence number of the newest record in flight; 0 when none.
  uint64_t LastInFlight() const;
  // Whether a record in flight was handed to a connection other than epoch.
  bool InFlightBefore(uint64_t epoch) const;
  // Forgets the records in flight up to seq that wait for no stream's
  // acknowledgement: the broker has them.
  void Confirm(uint64_t seq);
  // Forgets record seq, in flight or queued again: the stream has it.
  // False when no record seq is held.
  bool Stored(uint64_t seq);
  // Takes record seq out of the queue (the stream refused it); nullopt when
  // none is held.
  std::optional<OutboxRecord> Take(uint64_t seq);
  // Whether a record in flight waits for a ping rather than a stream.
  bool PlainInFlight() const;
  // When the oldest record in flight that waits for a stream was sent.
  std::optional<TimePoint> OldestAwaitingStream() const;
  // Makes every record in flight queued again, to be sent once more; a
  // kLatestOnly one that a newer record of its subject follows is dropped
  // instead (without being returned: nothing is lost).
  void Requeue();

  // Everything held, oldest first; the queue is empty afterwards.
  std::vector<OutboxRecord> TakeAll();

 private:
  struct Entry {
    OutboxRecord record;
    uint64_t seq = 0;
    uint64_t epoch = 0;
    TimePoint sent_at;
  };
  std::deque<Entry>::iterator find(uint64_t seq);
  std::vector<OutboxRecord> enforceBounds();
  void erase(std::deque<Entry>::iterator it);

  const size_t max_records_;
  const size_t max_bytes_;
  std::deque<Entry> entries_;  // oldest first; the first in_flight_ are in flight
  size_t in_flight_ = 0;
  size_t bytes_ = 0;
  uint64_t next_seq_ = 1;
};

}  // namespace ombrix::nats
