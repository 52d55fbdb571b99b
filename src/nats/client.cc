#include "nats/client.h"

#include <openssl/crypto.h>

#include <unordered_map>
#include <utility>

#include "common/mutex.h"
#include "nats/library.h"

namespace ombrix::nats {

Connection::~Connection() {
  Close();
  natsConnection_Destroy(nc_);
}

void Connection::Close() const {
  natsConnection_Close(nc_);
  destroyParked();
}

void Connection::DestroyWhenClosed(SubscriptionPtr sub) const {
  MutexLock lock(mu_);
  parked_.push_back(std::move(sub));
}

void Connection::destroyParked() const {
  std::vector<SubscriptionPtr> parked;
  {
    MutexLock lock(mu_);
    parked.swap(parked_);
  }
}

std::string Connection::ConnectedURL() const {
  char buf[1024];
  if (natsConnection_GetConnectedUrl(nc_, buf, sizeof buf) != NATS_OK) return "";
  return std::string(buf);
}

namespace {

// nats.c prefixes its texts with "(file.c:123): ".
std::string_view StripLocation(std::string_view text) {
  if (text.starts_with("(")) {
    if (const size_t end = text.find("): "); end != std::string_view::npos) return text.substr(end + 3);
  }
  return text;
}

}  // namespace

Error StatusError(natsStatus s) {
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  std::string_view msg = text != nullptr ? StripLocation(text) : std::string_view();
  if (msg.empty()) msg = natsStatus_GetText(s);
  return Error::New(std::string(msg));
}

Error ConnectionLastError(natsConnection* nc) {
  const char* text = nullptr;
  const natsStatus s = natsConnection_GetLastError(nc, &text);
  if (s == NATS_OK || s == NATS_NOT_PERMITTED) return Error();
  std::string_view msg = text != nullptr ? StripLocation(text) : std::string_view();
  if (msg.empty()) msg = natsStatus_GetText(s);
  return Error::New(std::string(msg));
}

Error LastPermissionViolation(natsConnection* nc) {
  const char* text = nullptr;
  if (natsConnection_GetLastError(nc, &text) != NATS_NOT_PERMITTED) return Error();
  return Error::New(std::string(text != nullptr ? StripLocation(text) : natsStatus_GetText(NATS_NOT_PERMITTED)));
}

std::string_view ConnStatusName(natsConnStatus s) {
  switch (s) {
    case NATS_CONN_STATUS_DISCONNECTED: return "DISCONNECTED";
    case NATS_CONN_STATUS_CONNECTING: return "CONNECTING";
    case NATS_CONN_STATUS_CONNECTED: return "CONNECTED";
    case NATS_CONN_STATUS_CLOSED: return "CLOSED";
    case NATS_CONN_STATUS_RECONNECTING: return "RECONNECTING";
    case NATS_CONN_STATUS_DRAINING_SUBS: return "DRAINING_SUBS";
    case NATS_CONN_STATUS_DRAINING_PUBS: return "DRAINING_PUBS";
  }
  return "UNKNOWN";
}

namespace {

struct Registry {
  Mutex mu;
  std::unordered_map<const void*, std::function<void()>> deleters GUARDED_BY(mu);
};

Registry& TheRegistry() {
  static Registry* r = new Registry;  // never destroyed: callbacks may run during exit
  return *r;
}

}  // namespace

void Closures::Add(const void* obj, std::function<void()> deleter) {
  Registry& r = TheRegistry();
  MutexLock lock(r.mu);
  r.deleters.emplace(obj, std::move(deleter));
}

void Closures::Release(const void* obj) {
  std::function<void()> deleter;
  {
    Registry& r = TheRegistry();
    MutexLock lock(r.mu);
    auto it = r.deleters.find(obj);
    if (it == r.deleters.end()) return;
    deleter = std::move(it->second);
    r.deleters.erase(it);
  }
  deleter();  // outside the lock: the object's destructor may do anything
}

void Closures::ReleaseAll() {
  std::unordered_map<const void*, std::function<void()>> all;
  {
    Registry& r = TheRegistry();
    MutexLock lock(r.mu);
    all.swap(r.deleters);
  }
  for (auto& [obj, deleter] : all) deleter();
}

Error LibraryShutdown(std::chrono::milliseconds timeout) {
  if (natsStatus s = nats_CloseAndWait(timeout.count()); s != NATS_OK) {
    // Its threads live on and may still call back with what the registry
    // keeps; leaving it allocated is the only safe choice.
    return Error::New(std::string("nats: library did not close: ") + natsStatus_GetText(s));
  }
  Closures::ReleaseAll();
  // Once nats.c has closed, the crypto library's own clean-up at exit can
  // crash (nats.c 3.4.1 with OpenSSL 3 when a digest ran before nats.c set
  // up TLS); cleaning up here, where everything is still in order, leaves
  // nothing for that exit handler to do.
  OPENSSL_cleanup();
  return Error();
}

}  // namespace ombrix::nats
