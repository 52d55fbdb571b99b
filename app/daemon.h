// The daemon's run function: connect, build the agent, run until stopped.
#pragma once

#include <string>

#include "common/context.h"
#include "common/error.h"
#include "config/config.h"
#include "logging/logger.h"

namespace ombrix::app {

// The agent id becomes one token of the subjects the agent subscribes and
// publishes to, so it must be exactly one: no full stop, no wildcard ("*",
// ">"), no white space or other control character. An id such as "*" would
// subscribe to every agent's commands. Error: "agent: agent id %q must be one
// subject token (no '.', '*', '>', white space or control character)".
Error checkAgentID(const std::string& id);

Error run(const Context& ctx, const config::Config& cfg, logging::LoggerPtr log);

}  // namespace ombrix::app
