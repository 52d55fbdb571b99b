#include "app/config_commands.h"

#include <iostream>
#include <memory>

#include "app/daemon.h"
#include "common/gotext.h"
#include "config/advice.h"
#include "config/inspect.h"

namespace ombrix::app {
namespace {

// More unknown keys than this are counted, not listed: a hostile or
// mistaken file costs a bounded amount of output.
constexpr size_t kMaxListedUnknownKeys = 50;

void warnUnknownKeys(const std::string& path, const std::vector<config::UnknownKey>& keys) {
  for (size_t i = 0; i < keys.size() && i < kMaxListedUnknownKeys; ++i) {
    std::cerr << "warning: " << path << ": unknown key " << Quote(keys[i].path) << " is ignored";
    if (!keys[i].suggestion.empty()) std::cerr << " (did you mean " << Quote(keys[i].suggestion) << "?)";
    std::cerr << "\n";
  }
  if (keys.size() > kMaxListedUnknownKeys) {
    std::cerr << "warning: " << path << ": " << keys.size() - kMaxListedUnknownKeys << " more unknown keys\n";
  }
}

// Loads as the root command does, with the unknown keys reported first.
Result<config::Config> loadExplained(const std::string& path, config::LoadTrace& trace) {
  auto cfg = config::Load(path, &trace);
  warnUnknownKeys(path, trace.unknown_keys);
  if (!cfg) return Fail(Wrap("config", cfg.error()));
  return cfg;
}

Error checkConfig(const std::string& path) {
  config::LoadTrace trace;
  auto cfg = loadExplained(path, trace);
  if (!cfg) return cfg.error();
  // The root builds the logger next; nothing is logged here.
  auto log = logging::New(cfg->Logging.Level, cfg->Logging.Format);
  if (!log) return Wrap("logger", log.error());
  if (auto enforcer = checkStart(*cfg, *log); !enforcer) return enforcer.error();
  for (const std::string& line : config::Advice(*cfg, trace)) std::cerr << "warning: " << line << "\n";
  std::cout << "configuration OK: " << (path.empty() ? "(no file)" : path) << std::endl;
  return Error();
}

Error showConfig(const std::string& path, bool origins) {
  config::LoadTrace trace;
  auto cfg = loadExplained(path, trace);
  if (!cfg) return cfg.error();
  std::cout << "# effective configuration: defaults, " << (path.empty() ? "no file" : Quote(path))
            << ", OMBRIX_ environment; secrets masked\n"
            << config::ShowYAML(*cfg, origins ? &trace : nullptr) << std::flush;
  return Error();
}

}  // namespace

void addConfigCommands(cli::RootCommand& root) {
  CLI::App* group = root.App().add_subcommand("config", "Check or show the configuration");
  group->fallthrough();  // --config belongs to the root

  CLI::App* check = group->add_subcommand(
      "check", "Check the configuration as the daemon would start with it, without connecting");
  root.SetAction(check, [&root] { return checkConfig(root.ConfigPath()); });

  auto origins = std::make_shared<bool>(false);
  CLI::App* show = group->add_subcommand(
      "show", "Print the effective configuration (defaults, file, OMBRIX_ environment), secrets masked");
  show->add_flag("--origin", *origins, "follow each value with where it came from: default, file or the variable");
  root.SetAction(show, [&root, origins] { return showConfig(root.ConfigPath(), *origins); });
}

}  // namespace ombrix::app
