// The daemon's run function: connect, build the agent, run until stopped.
#pragma once

#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/time.h"
#include "config/config.h"
#include "logging/logger.h"

namespace ombrix::app {

// The agent id becomes one token of the subjects the agent subscribes and
// publishes to, so it must be exactly one: no full stop, no wildcard ("*",
// ">"), no white space or other control character. An id such as "*" would
// subscribe to every agent's commands. Error: "agent: agent id %q must be one
// subject token (no '.', '*', '>', white space or control character)".
Error checkAgentID(const std::string& id);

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
