// Admits each message id of a second-form request at most once, and keeps
// it until the request's expiry has passed, so that a captured request can
// never run a second time while it is still valid.
//
// Memory is bounded by a count: while max_entries unexpired ids are held, a
// new one is refused (Full), never made room for by forgetting one early.
// Ids are kept as SHA-256 digests (about 120 bytes per id in all). Expired
// ids are dropped as later calls see them pass; the latest expiry dropped so
// far is remembered, and a request expiring at or before it is refused
// (Forgotten): its id may have been dropped already, which only a clock
// stepped back can bring about. Safe for use from any thread; the check and
// the record are one step.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <queue>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/time.h"

namespace ombrix::security {

inline constexpr size_t kMaxSingleUseEntries = 100000;

class SingleUseGuard {
 public:
  enum class Admission { Admitted, Replayed, Full, Forgotten };

  explicit SingleUseGuard(size_t max_entries = kMaxSingleUseEntries);

  // Admitted (and remembered until expires_at has passed, as now tells) when
  // id is not held; otherwise why not, and nothing is remembered.
  Admission Admit(std::string_view id, Time expires_at, Time now);

  // Ids held now (expired ones may still count until the next Admit).
  size_t size() const;

 private:
  using Digest = std::array<uint8_t, 32>;
  struct DigestHash {
    size_t operator()(const Digest& d) const;
  };
  using Entry = std::pair<Time, Digest>;  // expiry first: the queue's order

  const size_t max_entries_;
  mutable Mutex mu_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> by_expiry_ GUARDED_BY(mu_);  // soonest on top
  std::unordered_set<Digest, DigestHash> held_ GUARDED_BY(mu_);
  Time dropped_until_ GUARDED_BY(mu_);  // the latest expiry dropped so far
};

}  // namespace ombrix::security
