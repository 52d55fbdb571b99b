// Process-wide tear-down of the NATS client library.
#pragma once

#include <chrono>

#include "common/error.h"

namespace ombrix::nats {

// Waits (up to timeout; 0 waits without limit) until the client library has
// released every resource and ended its threads, then frees the callback
// state still kept for it and cleans up the crypto library (OpenSSL cannot
// be used afterwards). Call once as the process's last act, after every
// manager has been shut down and destroyed and all other crypto work is
// done; never from a client callback.
//
// When the library has not closed in time (a message handler still running,
// say), its threads may still call back: nothing is freed or cleaned up, and
// the error "nats: library did not close: %s" is returned. The process must
// then end without running destructors or exit handlers (_exit), since they
// would free what those threads still use.
Error LibraryShutdown(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

}  // namespace ombrix::nats
