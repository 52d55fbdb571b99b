#include "security/replay_guard.h"

#include <openssl/evp.h>

#include <cstring>

namespace ombrix::security {

size_t ReplayGuard::DigestHash::operator()(const Digest& d) const {
  size_t h = 0;
  std::memcpy(&h, d.data(), sizeof h);  // a cryptographic digest is evenly spread
  return h;
}

ReplayGuard::ReplayGuard(Duration window, size_t max_entries, Clock now)
    : window_(window), max_entries_(max_entries > 0 ? max_entries : 1), now_(now ? std::move(now) : Clock(MonotonicNow)) {}

bool ReplayGuard::Admit(std::string_view id) {
  Digest digest{};
  unsigned int len = 0;
  EVP_Digest(id.data(), id.size(), digest.data(), &len, EVP_sha256(), nullptr);
  const Time now = now_();

  MutexLock lock(mu_);
  while (!order_.empty() && now - order_.front().admitted >= window_) {
    seen_.erase(order_.front().digest);
    order_.pop_front();
  }
  if (seen_.contains(digest)) return false;
  if (order_.size() >= max_entries_) {
    seen_.erase(order_.front().digest);
    order_.pop_front();
  }
  seen_.insert(digest);
  order_.push_back({now, digest});
  return true;
}

size_t ReplayGuard::size() const {
  MutexLock lock(mu_);
  return order_.size();
}

}  // namespace ombrix::security
