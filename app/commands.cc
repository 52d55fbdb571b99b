#include "app/commands.h"

#include "app/bootstrap_command.h"
#include "app/broker_commands.h"
#include "app/config_commands.h"
#include "app/daemon.h"
#include "app/service_command.h"

namespace ombrix::app {

std::unique_ptr<cli::RootCommand> newCommand() {
  auto root = std::make_unique<cli::RootCommand>(cli::Options{"ombrix-agent", "Ombrix agent daemon", "", run});
  newBootstrapCommand(*root);
  newServiceCommand(*root);
  addConfigCommands(*root);
  addBrokerCommands(*root);
  return root;
}

Error Execute(const std::vector<std::string>& args) { return newCommand()->Execute(args); }

}  // namespace ombrix::app
