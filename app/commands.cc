#include "app/commands.h"

#include "app/daemon.h"

namespace ombrix::app {

std::unique_ptr<cli::RootCommand> newCommand() {
  return std::make_unique<cli::RootCommand>(cli::Options{"ombrix-agent", "Ombrix agent daemon", "", run});
}

Error Execute(const std::vector<std::string>& args) { return newCommand()->Execute(args); }

}  // namespace ombrix::app
