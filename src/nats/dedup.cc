#include "nats/dedup.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "common/ticker.h"

namespace ombrix::nats {
namespace {

// The digest algorithm is fetched once; a digest context is kept per thread
// so that hashing allocates nothing after the first call.
const EVP_MD* Sha256() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct DigestContext {
  DigestContext() : ctx(EVP_MD_CTX_new()) {}
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
  EVP_MD_CTX* ctx;
};

void AppendLength(EVP_MD_CTX* ctx, size_t n) {
  const uint32_t v = static_cast<uint32_t>(n);
  const unsigned char be[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                               static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  EVP_DigestUpdate(ctx, be, sizeof be);
}

}  // namespace

Dedup::Dedup(const config::DedupConfig& cfg, Clock now)
    : cfg_(cfg), now_(now ? std::move(now) : Clock(MonotonicNow)) {
  index_.reserve(cfg_.MaxEntries > 0 ? static_cast<size_t>(cfg_.MaxEntries) : 0);
}

Dedup::~Dedup() { Stop(); }

Dedup::Key Dedup::keyOf(std::string_view subject, std::string_view message_id) {
  thread_local DigestContext dc;
  Key key;
  const EVP_MD* md = Sha256();
  if (dc.ctx == nullptr || md == nullptr || EVP_DigestInit_ex(dc.ctx, md, nullptr) != 1) {
    std::abort();  // the crypto library is unusable; no safe way on
  }
  AppendLength(dc.ctx, subject.size());
  EVP_DigestUpdate(dc.ctx, subject.data(), subject.size());
  AppendLength(dc.ctx, message_id.size());
  EVP_DigestUpdate(dc.ctx, message_id.data(), message_id.size());
  unsigned int len = 0;
  EVP_DigestFinal_ex(dc.ctx, key.data(), &len);
  return key;
}

Duration Dedup::windowFor(std::string_view subject) const {
  Duration window = cfg_.WindowDuration;
  size_t best = 0;
  bool found = false;
  for (const config::SubjectOverride& o : cfg_.PerSubjectOverrides) {
    if (!subject.starts_with(o.Prefix)) continue;
    if (!found || o.Prefix.size() > best) {
      found = true;
      best = o.Prefix.size();
      window = o.WindowDuration;
    }
  }
  return window;
}

bool Dedup::IsDuplicate(std::string_view subject, std::string_view message_id) {
  const Key key = keyOf(subject, message_id);
  const Time now = now_();
  MutexLock lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  if (now < it->second->expiry) return true;
  list_.erase(it->second);
  index_.erase(it);
  return false;
}

void Dedup::Record(std::string_view subject, std::string_view message_id) {
  const Key key = keyOf(subject, message_id);
  const Time expiry = now_().Add(windowFor(subject));
  MutexLock lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->expiry = expiry;
    list_.splice(list_.end(), list_, it->second);
    return;
  }
  list_.push_back(Entry{key, expiry});
  index_.emplace(key, std::prev(list_.end()));
  while (static_cast<int64_t>(list_.size()) > cfg_.MaxEntries) {
    index_.erase(list_.front().hash);
    list_.pop_front();
  }
}

void Dedup::purgeExpired() {
  const Time now = now_();
  MutexLock lock(mu_);
  // Windows differ by subject, so the list is not ordered by expiry.
  for (auto it = list_.begin(); it != list_.end();) {
    if (it->expiry <= now) {
      index_.erase(it->hash);
      it = list_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t Dedup::size() {
  MutexLock lock(mu_);
  return list_.size();
}

void Dedup::runCleanup(Context ctx) {
  Ticker ticker(cfg_.CleanupInterval);
  while (ticker.Wait(ctx)) purgeExpired();
}

void Dedup::Start() {
  MutexLock lock(mu_);
  if (stop_) return;
  auto [ctx, cancel] = WithCancel(Context::Background());
  stop_ = std::move(cancel);
  thread_ = std::thread([this, ctx = std::move(ctx)] { runCleanup(ctx); });
}

void Dedup::Stop() {
  CancelFunc stop;
  std::thread thread;
  {
    MutexLock lock(mu_);
    stop = std::move(stop_);
    stop_ = nullptr;
    thread = std::move(thread_);
  }
  if (stop) stop();
  if (thread.joinable()) thread.join();
}

}  // namespace ombrix::nats
