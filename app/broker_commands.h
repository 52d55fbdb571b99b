// The commands that give an agent its own identity on the broker:
//
//   ombrix-agent identity create [--out FILE]   new NKey seed (0600), prints its public key
//   ombrix-agent identity show [--seed FILE]    the public key of an existing seed
//   ombrix-agent broker-permissions --cluster C (--agent-id ID | --operator)
//       [--provision] (--nkey PUB | --user NAME)  the nats-server authorization entry
//
// None of them reads the configuration or connects; the seed is never
// printed.
#pragma once

#include "cli/root_command.h"

namespace ombrix::app {

void addBrokerCommands(cli::RootCommand& root);

}  // namespace ombrix::app
