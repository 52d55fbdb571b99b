// Process-wide tear-down of the NATS client library.
#pragma once

#include <chrono>

namespace ombrix::nats {

// Waits (up to timeout; 0 waits without limit) until the client library has
// released every resource and ended its threads, then frees the callback
// state still kept for it. Call once at process exit, after every manager
// has been shut down and destroyed, and never from a client callback.
void LibraryShutdown(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

}  // namespace ombrix::nats
