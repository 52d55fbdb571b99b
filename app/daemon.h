// The daemon's run function: connect, build the agent, run until stopped.
#pragma once

#include "common/context.h"
#include "common/error.h"
#include "common/time.h"
#include "config/config.h"
#include "logging/logger.h"

namespace ombrix::app {

struct DaemonOptions {
  // One deadline for the whole shutdown: agent drain, then the transport.
  Duration ShutdownTimeout = std::chrono::seconds(30);
};

// The daemon's run function: returns once ctx ends and everything has been
// shut down, or on the first start-up failure.
Error run(const Context& ctx, const config::Config& cfg, logging::LoggerPtr log);
// The same with settings tests can shorten.
Error runDaemon(const Context& ctx, const config::Config& cfg, logging::LoggerPtr log, const DaemonOptions& opts);

}  // namespace ombrix::app
