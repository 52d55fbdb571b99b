// Whether the daemon can start with a configuration, as far as the
// configuration alone tells: the checks the daemon makes after loading and
// before it connects. The daemon, "config check", bootstrap's validate phase
// and the wizard's fields all ask here, so none of them accepts a value the
// others refuse.
#pragma once

#include <string_view>

#include "common/error.h"
#include "config/config.h"

namespace ombrix::config {

// The agent id becomes one token of the subjects the agent subscribes and
// publishes to, so it must be exactly one (IsSubjectToken): an id such as
// "*" would subscribe to every agent's commands, and "web.01" or a non-ASCII
// id would make every subject built from it fail later. Error: "agent id %q
// must be one subject token (ASCII letters, digits and punctuation other
// than '.', '*' and '>')".
Error CheckAgentID(std::string_view id);

// The cluster name by the same rule; it is the token after "ombrix." in
// every subject of the cluster. Error: "cluster name %q must be one subject
// token (...)", the same parenthesis.
Error CheckClusterName(std::string_view name);

// The start checks of a loaded (so already validated) configuration, in the
// order the daemon makes them: "agent: cfg.Agent.AgentID is required (set via
// config or bootstrap — Task 6)", "agent: %w" around CheckAgentID, "agent:
// NATS mode must be external, got %q", "nats: %w" around CheckClusterName,
// "agent: commandsource stream needs nats.jetstream.enabled: ...",
// "nats: jetstream.responsestream needs nats.jetstream.enabled and
// nats.outbox.enabled: ...".
Error CheckStart(const Config& cfg);

}  // namespace ombrix::config
