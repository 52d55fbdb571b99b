// Process-wide tear-down of the NATS client library.
#pragma once

#include <chrono>

namespace ombrix::nats {

// Waits (up to timeout; 0 waits without limit) until the client library has
// released every resource and ended its threads, frees the callback state
// still kept for it, and cleans up the crypto library (OpenSSL cannot be
// used afterwards). Call once as the process's last act, after every
// manager has been shut down and destroyed and all other crypto work is
// done; never from a client callback.
void LibraryShutdown(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

}  // namespace ombrix::nats
