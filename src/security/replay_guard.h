// Remembers the message ids of accepted command requests for a time window,
// so that a captured request re-sent within it is refused instead of run again.
//
// Memory is bounded: an id is forgotten once the window has passed since it
// was admitted, and while kMaxReplayEntries ids are remembered, admitting
// another drops the oldest first. Ids are kept as SHA-256 digests, so a long
// id costs no more than a short one (about 120 bytes per id in all). Safe
// for use from any thread; the check and the record are one step.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>
#include <unordered_set>

#include "common/mutex.h"
#include "common/time.h"

namespace ombrix::security {

inline constexpr size_t kMaxReplayEntries = 100000;

class ReplayGuard {
 public:
  // window must be positive; now defaults to MonotonicNow, so clock steps
  // change no window.
  explicit ReplayGuard(Duration window, size_t max_entries = kMaxReplayEntries, Clock now = nullptr);

  // True, remembering id, when id was not admitted within the window;
  // false for a repeat, which is not remembered again.
  bool Admit(std::string_view id);

  // Ids remembered now (expired ones may still count until the next Admit).
  size_t size() const;

 private:
  using Digest = std::array<uint8_t, 32>;
  struct DigestHash {
    size_t operator()(const Digest& d) const;
  };
  struct Entry {
    Time admitted;
    Digest digest;
  };

  const Duration window_;
  const size_t max_entries_;
  const Clock now_;
  mutable Mutex mu_;
  std::deque<Entry> order_ GUARDED_BY(mu_);  // oldest first
  std::unordered_set<Digest, DigestHash> seen_ GUARDED_BY(mu_);
};

}  // namespace ombrix::security
