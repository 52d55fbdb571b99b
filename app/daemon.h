// The daemon's run function: connect, build the agent, run until stopped.
#pragma once

#include <memory>

#include "agent/security.h"
#include "common/context.h"
#include "common/error.h"
#include "config/config.h"
#include "logging/logger.h"

namespace ombrix::app {

Error run(const Context& ctx, const config::Config& cfg, logging::LoggerPtr log);

// The daemon's start checks that need no network, in the order run makes
// them before it connects: the agent id is set, the NATS mode is external,
// and the security policy compiles (its regular expressions and globs).
// Returns the enforcer built from the policy. Errors are run's own:
// "agent: cfg.Agent.AgentID is required (...)", "agent: NATS mode must be
// external, got %q", "security enforcer: %w". Also used by "config check".
Result<std::shared_ptr<agent::SecurityEnforcer>> checkStart(const config::Config& cfg,
                                                            const logging::LoggerPtr& log);

}  // namespace ombrix::app
