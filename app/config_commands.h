// The "config" commands: check a configuration the way the daemon would
// start with it, and print the effective one.
//
//   ombrix-agent --config FILE config check   "configuration OK: FILE", or the
//                                             daemon's own "error: ..." line
//   ombrix-agent --config FILE config show [--origin]
//
// Both warn on standard error about keys of the file that no setting reads.
#pragma once

#include "cli/root_command.h"

namespace ombrix::app {

void addConfigCommands(cli::RootCommand& root);

}  // namespace ombrix::app
