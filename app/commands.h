// The command tree of ombrix-agent: the root command runs the daemon.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/root_command.h"
#include "common/error.h"

namespace ombrix::app {

// Builds the root command with its sub-commands.
std::unique_ptr<cli::RootCommand> newCommand();

// Builds the tree and runs it with the arguments (program name excluded).
Error Execute(const std::vector<std::string>& args);

}  // namespace ombrix::app
