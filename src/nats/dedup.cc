#include "nats/dedup.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/ticker.h"

namespace ombrix::nats {
namespace {

// The digest algorithm is fetched once (never freed: it lives as long as
// the crypto library).
const EVP_MD* Sha256() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

void AppendLength(EVP_MD_CTX* ctx, size_t n) {
  const uint32_t v = static_cast<uint32_t>(n);
  const unsigned char be[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                               static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  EVP_DigestUpdate(ctx, be, sizeof be);
}

}  // namespace

Dedup::Dedup(const config::DedupConfig& cfg, Clock now)
    : cfg_(cfg),
      now_(now ? std::move(now) : Clock(MonotonicNow)),
      maxEntries_(std::min<int64_t>(cfg.MaxEntries, int64_t{1} << 30)) {
  MutexLock lock(mu_);
  table_.assign(64, kEmpty);
}

Dedup::~Dedup() { Stop(); }

Dedup::Key Dedup::keyOf(std::string_view subject, std::string_view message_id) {
  // A context per call: no crypto object may outlive the library's own
  // clean-up (LibraryShutdown ends it at exit).
  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> ctx(EVP_MD_CTX_new());
  const EVP_MD* md = Sha256();
  if (!ctx || md == nullptr || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    std::abort();  // the crypto library is unusable; no safe way on
  }
  AppendLength(ctx.get(), subject.size());
  EVP_DigestUpdate(ctx.get(), subject.data(), subject.size());
  AppendLength(ctx.get(), message_id.size());
  EVP_DigestUpdate(ctx.get(), message_id.data(), message_id.size());
  Key key;
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), key.data(), &len);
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

// ---- the recency list and the index ----

uint32_t Dedup::tagOf(const Key& key) {
  uint32_t tag;
  std::memcpy(&tag, key.data(), sizeof tag);  // a digest is uniform already
  return tag;
}

size_t Dedup::homeOf(uint32_t tag) const { return tag & (table_.size() - 1); }

size_t Dedup::findSlot(const Key& key) const {
  const size_t mask = table_.size() - 1;
  const uint32_t tag = tagOf(key);
  for (size_t i = homeOf(tag);; i = (i + 1) & mask) {
    const uint64_t v = table_[i];
    if (v == kEmpty) return SIZE_MAX;
    if (static_cast<uint32_t>(v >> 32) == tag && entries_[static_cast<uint32_t>(v)].hash == key) return i;
  }
}

void Dedup::linkBack(uint32_t idx) {
  Entry& e = entries_[idx];
  e.prev = tail_;
  e.next = kNil;
  if (tail_ != kNil) {
    entries_[tail_].next = idx;
  } else {
    head_ = idx;
  }
  tail_ = idx;
}

void Dedup::unlink(uint32_t idx) {
  Entry& e = entries_[idx];
  if (e.prev != kNil) {
    entries_[e.prev].next = e.next;
  } else {
    head_ = e.next;
  }
  if (e.next != kNil) {
    entries_[e.next].prev = e.prev;
  } else {
    tail_ = e.prev;
  }
  e.prev = e.next = kNil;
}

void Dedup::grow() {
  std::vector<uint64_t> old(table_.size() * 2, kEmpty);
  old.swap(table_);
  const size_t mask = table_.size() - 1;
  for (const uint64_t v : old) {
    if (v == kEmpty) continue;
    size_t i = homeOf(static_cast<uint32_t>(v >> 32));
    while (table_[i] != kEmpty) i = (i + 1) & mask;
    table_[i] = v;
  }
}

void Dedup::insert(const Key& key, Time expiry) {
  if ((count_ + 1) * 2 > table_.size()) grow();
  uint32_t idx;
  if (!free_.empty()) {
    idx = free_.back();
    free_.pop_back();
  } else {
    idx = static_cast<uint32_t>(entries_.size());
    entries_.emplace_back();
  }
  entries_[idx].hash = key;
  entries_[idx].expiry = expiry;
  linkBack(idx);
  const size_t mask = table_.size() - 1;
  const uint32_t tag = tagOf(key);
  size_t i = homeOf(tag);
  while (table_[i] != kEmpty) i = (i + 1) & mask;
  table_[i] = slotValue(tag, idx);
  ++count_;
}

void Dedup::removeAt(size_t slot) {
  const uint32_t idx = static_cast<uint32_t>(table_[slot]);
  unlink(idx);
  free_.push_back(idx);
  --count_;
  // Backward-shift deletion keeps every probe sequence unbroken.
  const size_t mask = table_.size() - 1;
  size_t hole = slot;
  table_[hole] = kEmpty;
  for (size_t j = (hole + 1) & mask; table_[j] != kEmpty; j = (j + 1) & mask) {
    const size_t home = homeOf(static_cast<uint32_t>(table_[j] >> 32));
    // Entry j may fill the hole unless its home lies cyclically in (hole, j].
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    table_[hole] = table_[j];
    table_[j] = kEmpty;
    hole = j;
  }
}

// ---- operations ----

bool Dedup::IsDuplicate(std::string_view subject, std::string_view message_id) {
  return IsDuplicate(keyOf(subject, message_id));
}

void Dedup::Record(std::string_view subject, std::string_view message_id) {
  Record(keyOf(subject, message_id), subject);
}

bool Dedup::IsDuplicate(const Key& key) {
  const Time now = now_();
  MutexLock lock(mu_);
  const size_t slot = findSlot(key);
  if (slot == SIZE_MAX) return false;
  if (now < entries_[static_cast<uint32_t>(table_[slot])].expiry) return true;
  removeAt(slot);
  return false;
}

void Dedup::Record(const Key& key, std::string_view subject) {
  const Time expiry = now_().Add(windowFor(subject));
  MutexLock lock(mu_);
  if (const size_t slot = findSlot(key); slot != SIZE_MAX) {
    const uint32_t idx = static_cast<uint32_t>(table_[slot]);
    entries_[idx].expiry = expiry;
    unlink(idx);
    linkBack(idx);
    return;
  }
  insert(key, expiry);
  while (static_cast<int64_t>(count_) > maxEntries_) removeAt(findSlot(entries_[head_].hash));
}

void Dedup::purgeExpired() {
  const Time now = now_();
  MutexLock lock(mu_);
  // Windows differ by subject, so the list is not ordered by expiry.
  for (uint32_t idx = head_; idx != kNil;) {
    const uint32_t next = entries_[idx].next;
    if (entries_[idx].expiry <= now) removeAt(findSlot(entries_[idx].hash));
    idx = next;
  }
}

size_t Dedup::size() {
  MutexLock lock(mu_);
  return count_;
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
