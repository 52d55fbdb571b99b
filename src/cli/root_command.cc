#include "cli/root_command.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cli/signals.h"
#include "version/version.h"

namespace ombrix::cli {

RootCommand::RootCommand(Options opts) : opts_(std::move(opts)), app_(opts_.Short, opts_.Name) {
  if (opts_.Name.empty()) {
    std::fputs("cli.RootCommand: Name is required\n", stderr);
    std::abort();
  }
  if (!opts_.Run) {
    std::fputs("cli.RootCommand: Run is required\n", stderr);
    std::abort();
  }
  if (!opts_.Long.empty()) app_.footer(opts_.Long);
  app_.add_option("--config", config_path_, "path to YAML config file (OMBRIX_-prefixed env vars overlay)");
  app_.set_version_flag("-v,--version", version::Text(opts_.Name));
  app_.fallthrough();
}

void RootCommand::SetAction(CLI::App* command, std::function<Error()> action) {
  command->fallthrough();
  actions_.emplace_back(command, std::move(action));
}

Error RootCommand::Execute(const std::vector<std::string>& args) {
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them back to front
    app_.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::cout << app_.help();
    return Error();
  } catch (const CLI::CallForAllHelp&) {
    std::cout << app_.help("", CLI::AppFormatMode::All);
    return Error();
  } catch (const CLI::CallForVersion&) {
    std::cout << version::Text(opts_.Name) << std::flush;
    return Error();
  } catch (const CLI::ParseError& e) {
    return Error::New(e.what());
  }
  // The deepest chosen command with an action runs.
  for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) {
    if (it->first->parsed()) return it->second();
  }
  for (CLI::App* sub : app_.get_subcommands()) {
    // A group chosen without one of its commands: show what it offers.
    std::cout << sub->help();
    return Error();
  }
  return RunRoot();
}

Error RootCommand::RunRoot() {
  auto cfg = config::Load(config_path_);
  if (!cfg) return Wrap("config", cfg.error());
  auto log = logging::New(cfg->Logging.Level, cfg->Logging.Format);
  if (!log) return Wrap("logger", log.error());
  logging::SetDefault(*log);

  StopSignals signals(Context::Background());
  const Context ctx = logging::WithCorrelationID(signals.context(), logging::NewCorrelationID());
  (*log)->Info(ctx, "starting",
               {{"binary", opts_.Name}, {"version", version::Version}, {"commit", version::GitCommit},
                {"mode", cfg->Mode}});
  Error err = opts_.Run(ctx, *cfg, *log);
  (*log)->Info(ctx, "stopped", {{"binary", opts_.Name}});
  return err;
}

}  // namespace ombrix::cli
