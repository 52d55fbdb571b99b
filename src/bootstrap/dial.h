// A TCP reachability probe: opens a connection to "host:port" and closes it
// at once. Name resolution and connecting together take at most the timeout,
// and the probe ends early when the context ends. Names are resolved on a
// thread of the probe's own; a lookup given up that way finishes in the
// background on that (detached) thread.
#pragma once

#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/time.h"

namespace ombrix::bootstrap {

// Success once a connection to one of the host's addresses opens. Errors
// name the step: "dial tcp: address %s: missing port in address" (and the
// other host:port splitting errors), "dial tcp: lookup <host>: <reason>",
// "dial tcp <addr>: connect: <OS text>", "dial tcp <addr>: i/o timeout",
// "dial tcp <addr>: operation was canceled".
Error DialTCP(const Context& ctx, std::string_view address, Duration timeout);

}  // namespace ombrix::bootstrap
