// The daemon's run function: connect, build the agent, run until stopped.
#pragma once

#include "common/context.h"
#include "common/error.h"
#include "config/config.h"
#include "logging/logger.h"

namespace ombrix::app {

Error run(const Context& ctx, const config::Config& cfg, logging::LoggerPtr log);

}  // namespace ombrix::app
