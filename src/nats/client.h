// RAII over the nats.c client objects, for the transport's own use.
//
// This is the one header that includes nats.c; only src/nats/*.cc include
// it. Every nats.c object we create is owned by one of the handles below, so
// none can leak on any path. Connection is shared (shared_ptr) between the
// connection manager, publishers, subscribers and the latency probe: its owner
// closes it explicitly, and the last holder destroys it. Closures handed to
// nats.c live in a registry until nats.c is provably done with them (see
// Closures), never on the stack of a caller that may return first.
#pragma once

#include <nats/nats.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"

namespace ombrix::nats {

struct OptionsDeleter {
  void operator()(natsOptions* o) const { natsOptions_Destroy(o); }
};
using OptionsPtr = std::unique_ptr<natsOptions, OptionsDeleter>;

struct SubscriptionDeleter {
  void operator()(natsSubscription* s) const { natsSubscription_Destroy(s); }
};
using SubscriptionPtr = std::unique_ptr<natsSubscription, SubscriptionDeleter>;

struct JetStreamDeleter {
  void operator()(jsCtx* js) const { jsCtx_Destroy(js); }
};
using JetStreamPtr = std::unique_ptr<jsCtx, JetStreamDeleter>;

struct StreamInfoDeleter {
  void operator()(jsStreamInfo* si) const { jsStreamInfo_Destroy(si); }
};
using StreamInfoPtr = std::unique_ptr<jsStreamInfo, StreamInfoDeleter>;

// One client connection. Close() closes it at once (pending flushes and
// round-trip probes return); the destructor destroys the handle, closing
// it first if nobody did. Thread-safe as nats.c's connection is.
class Connection {
 public:
  explicit Connection(natsConnection* nc) : nc_(nc) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  natsConnection* get() const { return nc_; }
  // Closes the connection, then destroys the subscriptions left to it.
  void Close() const;
  // Takes a subscription that must not be destroyed while this connection
  // may still deliver to it (its drain did not finish in time): destroyed
  // once the connection is closed, when its reader no longer delivers.
  void DestroyWhenClosed(SubscriptionPtr sub) const;
  bool IsConnected() const { return natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED; }
  // The server URL as the client reports it (with any user information), or
  // "" when not connected.
  std::string ConnectedURL() const;

 private:
  void destroyParked() const;

  natsConnection* const nc_;
  mutable Mutex mu_;
  mutable std::vector<SubscriptionPtr> parked_ GUARDED_BY(mu_);
};

// An Error for a failed nats.c call: the library's last error text of this
// thread (without its source-location prefix), else the status text. Call
// it right after the failing call, on the same thread.
Error StatusError(natsStatus s);
// The text of the connection's last error, or success when it has none. A
// permissions violation does not count: the broker keeps the connection
// after one, so it explains no later disconnect.
Error ConnectionLastError(natsConnection* nc);

// The broker's last refusal of an operation on this connection
// ("Permissions Violation for ..."), or success when its last error is
// another one or none. nats.c records it before it handles anything the
// broker sent later, so after a flush it covers everything sent before.
Error LastPermissionViolation(natsConnection* nc);

// "CONNECTED", "RECONNECTING", ... for a connection status.
std::string_view ConnStatusName(natsConnStatus s);

// Keeps objects whose address was given to nats.c as a callback closure.
// Keep() stores the object and returns its address; Release() deletes it
// once nats.c can no longer call back with it. Objects never released are
// deleted by LibraryShutdown() after nats.c has stopped all its threads.
class Closures {
 public:
  template <typename T>
  static T* Keep(std::unique_ptr<T> obj) {
    T* raw = obj.get();
    Add(raw, [p = obj.release()] { delete p; });
    return raw;
  }
  static void Release(const void* obj);
  static void ReleaseAll();

 private:
  static void Add(const void* obj, std::function<void()> deleter);
};

}  // namespace ombrix::nats
