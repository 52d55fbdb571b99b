// The daemon's run function: connect, build the agent, run until stopped.
#pragma once

#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/time.h"
#include "config/config.h"
#include "logging/logger.h"
#include "security/security.h"

namespace ombrix::app {

struct DaemonOptions {
  // One deadline for the whole shutdown: agent drain, then the transport.
  Duration ShutdownTimeout = std::chrono::seconds(30);
};

// The daemon's run function: returns once ctx ends and everything has been
// shut down, or on the first start-up failure. A connection that closes for
// good (reconnect attempts used up) also ends the run, with the error "nats:
// connection closed after %d reconnect attempts; exiting so that the service
// manager restarts the agent".
Error run(const Context& ctx, const config::Config& cfg, logging::LoggerPtr log);
// The same with settings tests can shorten.
Error runDaemon(const Context& ctx, const config::Config& cfg, logging::LoggerPtr log, const DaemonOptions& opts);

// The daemon's start checks that need no network, in the order run makes
// them before it connects: config::CheckStart (the agent id is set and is one
// subject token, the NATS mode is external, the cluster name is one subject
// token), then that the TLS and NKey files the nats section names are usable
// (nats::LoadClientCredentials), then that this system lets the executor
// stop the commands it starts (agent::CheckProcessControl), then the
// security policy compiles (its regular expressions and globs, its trusted
// keys read and parsed). Returns the enforcer built from the policy. Errors
// are config::CheckStart's, the file errors ("nats: tls.cafile %q: ..."),
// "executor: %w" and "security enforcer: %w". Also used by "config check".
Result<std::shared_ptr<security::SecurityEnforcer>> checkStart(const config::Config& cfg,
                                                            const logging::LoggerPtr& log);

// The part of checkStart that a configuration alone decides: config::CheckStart,
// then the security policy (the same errors; of the files the configuration
// names it reads only trusted keys' publickeyfile). Bootstrap judges the file
// it is about to write with it, before the NKey seed that file names exists.
Error checkConfigurationStart(const config::Config& cfg, const logging::LoggerPtr& log);

}  // namespace ombrix::app
