// Publish-side de-duplication: a bounded, time-windowed memory of sent messages.
//
// Dedup remembers (subject, message id) pairs that were published, each for
// the window of its subject: the configured default, or the window of the
// longest PerSubjectOverrides prefix the subject begins with (byte-wise; the
// first of equally long ones). IsDuplicate answers whether a pair is still
// inside its window; Record remembers or refreshes one. At most MaxEntries
// pairs are kept: recording a new pair beyond that drops the least recently
// recorded one. A background thread (Start/Stop) sweeps expired entries every
// CleanupInterval; without it expired entries are still dropped when looked
// up or pushed out. Pairs are keyed by a SHA-256 digest of the
// length-prefixed subject and id. All operations are safe from any thread;
// hashing and the clock reading happen outside the lock.
//
// The memory is a recency list threaded through one array of entries (freed
// slots are reused) plus an open-addressing index over it, so a look-up,
// insertion, refresh or eviction costs a few array accesses and, once the
// arrays have grown, no allocation.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/mutex.h"
#include "common/time.h"
#include "config/config.h"

namespace ombrix::nats {

class Dedup {
 public:
  using Key = std::array<uint8_t, 32>;

  // cfg is copied; with the filter enabled, configuration validation
  // guarantees positive windows, maximum and interval. now defaults to
  // MonotonicNow, so clock steps change no window.
  explicit Dedup(const config::DedupConfig& cfg, Clock now = nullptr);
  ~Dedup();  // stops the sweep thread
  Dedup(const Dedup&) = delete;
  Dedup& operator=(const Dedup&) = delete;

  // True while the pair's window has not passed; an expired pair is removed
  // and answers false. Does not refresh the pair's place.
  bool IsDuplicate(std::string_view subject, std::string_view message_id);
  // Remembers the pair for its subject's window from now, or refreshes it
  // (new expiry, most recent place).
  void Record(std::string_view subject, std::string_view message_id);

  // The same with the key computed by the caller (keyOf), so that a check
  // followed by a record hashes once.
  bool IsDuplicate(const Key& key);
  void Record(const Key& key, std::string_view subject);

  // Starts the sweep thread unless it runs; Stop stops and joins it (a no-op
  // when it does not run). Start may follow Stop.
  void Start();
  void Stop();

  // Drops every expired entry; the sweep thread's work.
  void purgeExpired();

  // The window of a subject (default or longest matching override).
  Duration windowFor(std::string_view subject) const;
  static Key keyOf(std::string_view subject, std::string_view message_id);
  size_t size();

 private:
  static constexpr uint32_t kNil = UINT32_MAX;
  struct Entry {
    Key hash;
    Time expiry;
    uint32_t prev = kNil;  // towards the least recently recorded
    uint32_t next = kNil;
  };
  void runCleanup(Context ctx);

  // A table slot holds an entry's position (low half) and the first 32 bits
  // of its key (high half), so probing and moving slots need not touch the
  // entries themselves; kEmpty marks a free slot.
  static constexpr uint64_t kEmpty = UINT64_MAX;
  static uint32_t tagOf(const Key& key);
  static uint64_t slotValue(uint32_t tag, uint32_t idx) { return (uint64_t{tag} << 32) | idx; }

  // All below run with mu_ held.
  size_t homeOf(uint32_t tag) const REQUIRES(mu_);
  size_t findSlot(const Key& key) const REQUIRES(mu_);  // table_ position or SIZE_MAX
  void linkBack(uint32_t idx) REQUIRES(mu_);
  void unlink(uint32_t idx) REQUIRES(mu_);
  void insert(const Key& key, Time expiry) REQUIRES(mu_);
  void removeAt(size_t slot) REQUIRES(mu_);
  void grow() REQUIRES(mu_);

  const config::DedupConfig cfg_;
  const Clock now_;
  const int64_t maxEntries_;  // MaxEntries, bounded by what the 32-bit positions address
  Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
  std::vector<uint32_t> free_ GUARDED_BY(mu_);  // unused positions in entries_
  uint32_t head_ GUARDED_BY(mu_) = kNil;        // least recently recorded
  uint32_t tail_ GUARDED_BY(mu_) = kNil;        // most recently recorded
  size_t count_ GUARDED_BY(mu_) = 0;
  std::vector<uint64_t> table_ GUARDED_BY(mu_);  // slot values; size a power of 2
  CancelFunc stop_ GUARDED_BY(mu_);  // set while the sweep thread runs
  std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace ombrix::nats
