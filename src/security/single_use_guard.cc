#include "security/single_use_guard.h"

#include <openssl/evp.h>

#include <cstring>

namespace ombrix::security {

size_t SingleUseGuard::DigestHash::operator()(const Digest& d) const {
  size_t h = 0;
  std::memcpy(&h, d.data(), sizeof h);  // a cryptographic digest is evenly spread
  return h;
}

SingleUseGuard::SingleUseGuard(size_t max_entries) : max_entries_(max_entries > 0 ? max_entries : 1) {}

SingleUseGuard::Admission SingleUseGuard::Admit(std::string_view id, Time expires_at, Time now) {
  Digest digest{};
  unsigned int len = 0;
  EVP_Digest(id.data(), id.size(), digest.data(), &len, EVP_sha256(), nullptr);

  MutexLock lock(mu_);
  // An id is needed while its request can still be accepted: up to and
  // including its expiry second.
  while (!by_expiry_.empty() && by_expiry_.top().first < now) {
    dropped_until_ = std::max(dropped_until_, by_expiry_.top().first);
    held_.erase(by_expiry_.top().second);
    by_expiry_.pop();
  }
  if (expires_at <= dropped_until_) return Admission::Forgotten;
  if (held_.contains(digest)) return Admission::Replayed;
  if (held_.size() >= max_entries_) return Admission::Full;
  held_.insert(digest);
  by_expiry_.emplace(expires_at, digest);
  return Admission::Admitted;
}

size_t SingleUseGuard::size() const {
  MutexLock lock(mu_);
  return held_.size();
}

}  // namespace ombrix::security
