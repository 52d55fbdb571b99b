#include "app/commands.h"

#include "app/bootstrap_command.h"
#include "app/daemon.h"
#include "nats/library.h"

namespace ombrix::app {

std::unique_ptr<cli::RootCommand> newCommand() {
  auto root = std::make_unique<cli::RootCommand>(cli::Options{"ombrix-agent", "Ombrix agent daemon", "", run});
  newBootstrapCommand(*root);
  return root;
}

Error Execute(const std::vector<std::string>& args) {
  Error err = newCommand()->Execute(args);
  // Every manager is gone by now: let the client library end its threads.
  nats::LibraryShutdown(std::chrono::seconds(5));
  return err;
}

}  // namespace ombrix::app
