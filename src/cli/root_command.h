// The reusable root command: loads the configuration, builds the logger,
// turns SIGINT/SIGTERM into cancellation, stamps the run with a correlation
// id, logs "starting" and "stopped" around the run function. It knows
// nothing of the agent: the daemon passes its run function in Options, and
// sub-commands hang under App().
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/context.h"
#include "common/error.h"
#include "config/config.h"
#include "logging/logger.h"

namespace ombrix::cli {

using RunFunc = std::function<Error(const Context& ctx, const config::Config& cfg, logging::LoggerPtr log)>;

struct Options {
  std::string Name;   // program name; required
  std::string Short;  // one-line description
  std::string Long;   // long description, may be empty
  RunFunc Run;        // required
};

class RootCommand {
 public:
  // An empty Name or a missing Run is a programming error: aborts with
  // "cli.RootCommand: Name is required" / "cli.RootCommand: Run is required".
  explicit RootCommand(Options opts);

  CLI::App& App() { return app_; }
  // The --config path given (inherited by sub-commands), empty by default.
  const std::string& ConfigPath() const { return config_path_; }

  // Registers what a sub-command (created with App().add_subcommand) does.
  void SetAction(CLI::App* command, std::function<Error()> action);

  // Parses the arguments (without the program name) and runs the chosen
  // command. Help and the version text are printed to standard output and
  // count as success; parse failures come back as errors.
  Error Execute(const std::vector<std::string>& args);

 private:
  Error RunRoot();

  Options opts_;
  CLI::App app_;
  std::string config_path_;
  std::vector<std::pair<CLI::App*, std::function<Error()>>> actions_;
};

}  // namespace ombrix::cli
