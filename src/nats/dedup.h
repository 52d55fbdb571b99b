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
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <list>
#include <string_view>
#include <thread>
#include <unordered_map>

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
  struct Entry {
    Key hash;
    Time expiry;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      size_t h;
      std::memcpy(&h, k.data(), sizeof h);  // a digest is uniform already
      return h;
    }
  };
  void runCleanup(Context ctx);

  const config::DedupConfig cfg_;
  const Clock now_;
  Mutex mu_;
  std::list<Entry> list_ GUARDED_BY(mu_);  // front: least recently recorded
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index_ GUARDED_BY(mu_);
  CancelFunc stop_ GUARDED_BY(mu_);  // set while the sweep thread runs
  std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace ombrix::nats
