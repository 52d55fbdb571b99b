// The service command group: install, uninstall and status of the agent's
// systemd unit, each resolving its inputs from flags and OMBRIX_SERVICE_
// variables, logging to standard error and driving the unit operations.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/root_command.h"
#include "common/error.h"
#include "systemd/runner.h"

namespace ombrix::app {

// What one sub-command's flags are bound to (each sub-command has its own).
// Everything starts empty or false: the unit operations supply the defaults.
struct serviceFlags {
  std::string Binary;
  std::string ConfigPath;
  std::string UnitDir;
  std::string UnitName;
  std::string User;
  std::string Group;
  std::string EnvironmentFile;
  std::vector<std::string> ExtraEnv;
  bool Enable = false;
  bool Start = false;
  bool DryRun = false;
};

// The Environment= entries of one --env value: split at each comma that is
// followed by NAME= (letters, digits and '_', not beginning with a digit),
// so a value may hold commas ("A=1,B=2" is two entries, "GLOBS=/bin/a,/bin/b"
// one). A value that holds ",NAME=" itself cannot be given with --env; put it
// in the environment file.
std::vector<std::string> splitEnvList(std::string_view value);

// Yields the Runner the unit operations use; by default the process-spawning
// one. Replaceable (on the main thread, before a command runs).
using RunnerFactory = std::function<std::shared_ptr<systemd::Runner>()>;
RunnerFactory& serviceRunnerFactory();

// Adds the "service" group with install, uninstall and status to root and
// returns it. The group has no action of its own: alone it shows its help.
CLI::App* newServiceCommand(cli::RootCommand& root);

// Sets each field whose flag cmd defines but was not given from its
// OMBRIX_SERVICE_ variable when that is set (an empty value included).
// Booleans must read as 1, t, T, TRUE, true, True or their false forms;
// otherwise "<VARIABLE>: parsing %q: invalid syntax", later ones unexamined.
Error applyServiceEnvFallback(const CLI::App& cmd, serviceFlags& flags);

}  // namespace ombrix::app
