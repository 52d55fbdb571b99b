#include "nats/outbox_queue.h"

#include <algorithm>
#include <iterator>

namespace ombrix::nats {

OutboxQueue::OutboxQueue(size_t max_records, size_t max_bytes)
    : max_records_(std::max<size_t>(1, max_records)), max_bytes_(std::max<size_t>(1, max_bytes)) {}

void OutboxQueue::erase(std::deque<Entry>::iterator it) {
  if (static_cast<size_t>(std::distance(entries_.begin(), it)) < in_flight_) --in_flight_;
  bytes_ -= it->record.cost();
  entries_.erase(it);
}

std::vector<OutboxRecord> OutboxQueue::Add(OutboxRecord r, bool in_flight, uint64_t epoch, TimePoint sent_at) {
  // The number is used up even by a record refused here: the caller may
  // have sent it under that number already, and an answer to it must not
  // confirm the next record.
  const uint64_t seq = next_seq_++;
  if (r.cost() > max_bytes_) return {std::move(r)};
  if (r.kind == OutboxRecord::Kind::kLatestOnly) {
    // Only queued records are replaced: one in flight may be on its way.
    auto queued_begin = entries_.begin() + static_cast<std::ptrdiff_t>(in_flight_);
    auto old = std::find_if(queued_begin, entries_.end(), [&](const Entry& e) {
      return e.record.kind == OutboxRecord::Kind::kLatestOnly && e.record.subject == r.subject;
    });
    if (old != entries_.end()) erase(old);
  }
  bytes_ += r.cost();
  entries_.push_back(Entry{std::move(r), seq, epoch, sent_at});
  if (in_flight) ++in_flight_;
  return enforceBounds();
}

std::vector<OutboxRecord> OutboxQueue::enforceBounds() {
  std::vector<OutboxRecord> dropped;
  while (entries_.size() > max_records_ || bytes_ > max_bytes_) {
    dropped.push_back(std::move(entries_.front().record));
    entries_.front().record = OutboxRecord{};
    bytes_ -= dropped.back().cost();
    if (in_flight_ > 0) --in_flight_;
    entries_.pop_front();
  }
  return dropped;
}

const OutboxRecord& OutboxQueue::NextQueued() const { return entries_[in_flight_].record; }

uint64_t OutboxQueue::NextQueuedSeq() const { return entries_[in_flight_].seq; }

void OutboxQueue::MarkSent(uint64_t epoch, TimePoint sent_at) {
  entries_[in_flight_].epoch = epoch;
  entries_[in_flight_].sent_at = sent_at;
  ++in_flight_;
}

OutboxRecord OutboxQueue::DropNextQueued() {
  auto it = entries_.begin() + static_cast<std::ptrdiff_t>(in_flight_);
  OutboxRecord r = std::move(it->record);
  it->record = OutboxRecord{};
  bytes_ -= r.cost();
  entries_.erase(it);
  return r;
}

uint64_t OutboxQueue::LastInFlight() const { return in_flight_ == 0 ? 0 : entries_[in_flight_ - 1].seq; }

bool OutboxQueue::InFlightBefore(uint64_t epoch) const {
  for (size_t i = 0; i < in_flight_; ++i) {
    if (entries_[i].epoch != epoch) return true;
  }
  return false;
}

void OutboxQueue::Confirm(uint64_t seq) {
  // Compacts the flight: the records a stream still has to acknowledge
  // keep their order at its front.
  size_t kept = 0;
  for (size_t i = 0; i < in_flight_; ++i) {
    Entry& e = entries_[i];
    if (e.seq <= seq && e.record.stream_msg_id.empty()) {
      bytes_ -= e.record.cost();
      continue;
    }
    if (kept != i) entries_[kept] = std::move(e);
    ++kept;
  }
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(kept),
                 entries_.begin() + static_cast<std::ptrdiff_t>(in_flight_));
  in_flight_ = kept;
}

std::deque<OutboxQueue::Entry>::iterator OutboxQueue::find(uint64_t seq) {
  // Sequence numbers grow along the queue: records are only appended, and
  // a requeue keeps their order.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), seq,
                             [](const Entry& e, uint64_t s) { return e.seq < s; });
  return it != entries_.end() && it->seq == seq ? it : entries_.end();
}

bool OutboxQueue::Stored(uint64_t seq) {
  auto it = find(seq);
  if (it == entries_.end()) return false;
  erase(it);
  return true;
}

std::optional<OutboxRecord> OutboxQueue::Take(uint64_t seq) {
  auto it = find(seq);
  if (it == entries_.end()) return std::nullopt;
  OutboxRecord r = it->record;  // a copy: refusals are rare
  erase(it);
  return r;
}

bool OutboxQueue::PlainInFlight() const {
  for (size_t i = 0; i < in_flight_; ++i) {
    if (entries_[i].record.stream_msg_id.empty()) return true;
  }
  return false;
}

std::optional<OutboxQueue::TimePoint> OutboxQueue::OldestAwaitingStream() const {
  // The flight was sent in its order, so its first such record is the oldest.
  for (size_t i = 0; i < in_flight_; ++i) {
    if (!entries_[i].record.stream_msg_id.empty()) return entries_[i].sent_at;
  }
  return std::nullopt;
}

void OutboxQueue::Requeue() {
  const size_t n = in_flight_;
  in_flight_ = 0;
  // Walk the former flight from its newest record back, so "a newer one of
  // the subject follows" is known when an older one is reached.
  for (size_t i = n; i-- > 0;) {
    const OutboxRecord& r = entries_[i].record;
    if (r.kind != OutboxRecord::Kind::kLatestOnly) continue;
    const bool newer = std::any_of(entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1, entries_.end(),
                                   [&](const Entry& e) {
                                     return e.record.kind == OutboxRecord::Kind::kLatestOnly &&
                                            e.record.subject == r.subject;
                                   });
    if (newer) erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

std::vector<OutboxRecord> OutboxQueue::TakeAll() {
  std::vector<OutboxRecord> all;
  all.reserve(entries_.size());
  for (Entry& e : entries_) all.push_back(std::move(e.record));
  entries_.clear();
  in_flight_ = 0;
  bytes_ = 0;
  return all;
}

}  // namespace ombrix::nats
