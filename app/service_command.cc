#include "app/service_command.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cli/signals.h"
#include "common/gotext.h"
#include "config/config.h"
#include "logging/logger.h"
#include "logging/sink.h"
#include "systemd/account.h"
#include "systemd/operations.h"

namespace ombrix::app {
namespace {

struct StringFlag {
  const char* flag;
  const char* variable;
  std::string serviceFlags::*field;
};

struct BoolFlag {
  const char* flag;
  const char* variable;
  bool serviceFlags::*field;
};

constexpr StringFlag kStringFlags[] = {
    {"--binary", "OMBRIX_SERVICE_BINARY", &serviceFlags::Binary},
    {"--config-path", "OMBRIX_SERVICE_CONFIG_PATH", &serviceFlags::ConfigPath},
    {"--unit-dir", "OMBRIX_SERVICE_UNIT_DIR", &serviceFlags::UnitDir},
    {"--unit-name", "OMBRIX_SERVICE_UNIT_NAME", &serviceFlags::UnitName},
    {"--user", "OMBRIX_SERVICE_USER", &serviceFlags::User},
    {"--group", "OMBRIX_SERVICE_GROUP", &serviceFlags::Group},
    {"--environment-file", "OMBRIX_SERVICE_ENVIRONMENT_FILE", &serviceFlags::EnvironmentFile},
};

constexpr BoolFlag kBoolFlags[] = {
    {"--enable", "OMBRIX_SERVICE_ENABLE", &serviceFlags::Enable},
    {"--start", "OMBRIX_SERVICE_START", &serviceFlags::Start},
    {"--dry-run", "OMBRIX_SERVICE_DRY_RUN", &serviceFlags::DryRun},
};

// What every action holds while it runs. Destruction releases the signal
// registration.
struct serviceLifecycle {
  logging::LoggerPtr log;
  std::unique_ptr<cli::StopSignals> signals;
  const Context& ctx() const { return signals->context(); }
};

// The root's persistent --config, the agent configuration it names (used
// for the logging settings only), a logger on standard error and a context
// that SIGINT and SIGTERM cancel.
Result<serviceLifecycle> setupServiceLifecycle(const CLI::App& cmd) {
  const CLI::App* root = &cmd;
  while (root->get_parent() != nullptr) root = root->get_parent();
  std::string config_path;
  try {
    config_path = root->get_option("--config")->as<std::string>();
  } catch (const CLI::Error& e) {
    return Fail(Wrap("flag", Error::New(e.what())));
  }
  auto cfg = config::Load(config_path);
  if (!cfg) return Fail(Wrap("config", cfg.error()));
  auto log = logging::New(cfg->Logging.Level, cfg->Logging.Format, std::make_shared<logging::FdSink>(STDERR_FILENO));
  if (!log) return Fail(Wrap("logger", log.error()));
  serviceLifecycle lc;
  lc.log = *log;
  lc.signals = std::make_unique<cli::StopSignals>(Context::Background());
  return lc;
}

Error runServiceInstall(const CLI::App& cmd, serviceFlags& f) {
  if (Error err = applyServiceEnvFallback(cmd, f)) return err;
  auto lc = setupServiceLifecycle(cmd);
  if (!lc) return lc.error();
  systemd::Params params;
  params.BinaryPath = f.Binary;
  params.ConfigPath = f.ConfigPath;
  params.User = f.User;
  params.Group = f.Group;
  for (const std::string& value : f.ExtraEnv) {
    for (std::string& entry : splitEnvList(value)) params.ExtraEnv.push_back(std::move(entry));
  }
  params.EnvironmentFile = f.EnvironmentFile;
  systemd::Options options;
  options.UnitDir = f.UnitDir;
  options.UnitName = f.UnitName;
  options.Runner = serviceRunnerFactory()();
  options.Logger = lc->log;
  options.Enable = f.Enable;
  options.Start = f.Start;
  options.DryRun = f.DryRun;
  // A unit that cannot start is refused before anything is written; a dry
  // run says why and renders it all the same. Install reports broken rules.
  if (const systemd::Params filled = systemd::fillDefaults(params); !systemd::validate(filled)) {
    if (Error err = systemd::CheckCanStart(filled)) {
      if (!f.DryRun) return Wrap("service install", err);
      lc->log->Warn(lc->ctx(), "service install: the unit would not start", {{"reason", err.message()}});
    }
  }
  const auto out = systemd::Install(lc->ctx(), params, options);
  if (out.err) return Wrap("service install", out.err);
  if (f.DryRun) {
    // What would be written, for the operator to read (Install has checked it).
    if (auto unit = systemd::Render(params)) std::fwrite(unit->data(), 1, unit->size(), stdout);
    std::fflush(stdout);
  }
  const systemd::InstallResult& r = *out.result;
  lc->log->Info(lc->ctx(), "service install complete",
                {{"unit_path", r.UnitPath},
                 {"created", r.Created},
                 {"updated", r.Updated},
                 {"enabled", r.Enabled},
                 {"started", r.Started},
                 {"dry_run", f.DryRun}});
  return Error();
}

Error runServiceUninstall(const CLI::App& cmd, serviceFlags& f) {
  if (Error err = applyServiceEnvFallback(cmd, f)) return err;
  auto lc = setupServiceLifecycle(cmd);
  if (!lc) return lc.error();
  systemd::Options options;
  options.UnitDir = f.UnitDir;
  options.UnitName = f.UnitName;
  options.Runner = serviceRunnerFactory()();
  options.Logger = lc->log;
  options.DryRun = f.DryRun;
  const auto out = systemd::Uninstall(lc->ctx(), options);
  if (out.err) return Wrap("service uninstall", out.err);
  lc->log->Info(
      lc->ctx(), "service uninstall complete",
      {{"unit_path", out.result->UnitPath}, {"no_unit", out.result->NoUnit}, {"removed", out.result->Removed}});
  return Error();
}

const char* TrueFalse(bool b) { return b ? "true" : "false"; }

Error runServiceStatus(const CLI::App& cmd, serviceFlags& f) {
  if (Error err = applyServiceEnvFallback(cmd, f)) return err;
  auto lc = setupServiceLifecycle(cmd);
  if (!lc) return lc.error();
  systemd::Options options;
  options.UnitDir = f.UnitDir;
  options.UnitName = f.UnitName;
  options.Runner = serviceRunnerFactory()();
  options.Logger = lc->log;
  const auto st = systemd::Status(lc->ctx(), options);
  if (!st) return Wrap("service status", st.error());
  std::printf("unit:    %s\npresent: %s\nactive:  %s (%s)\nenabled: %s (%s)\n", st->UnitName.c_str(),
              TrueFalse(st->UnitPresent), st->ActiveState.c_str(), TrueFalse(st->Active), st->EnabledState.c_str(),
              TrueFalse(st->Enabled));
  std::fflush(stdout);
  if (!st->UnitPresent) return Error::New("unit not installed");
  if (!st->Active) return Error::New("unit not active (state=" + st->ActiveState + ")");
  if (!st->Enabled) return Error::New("unit not enabled (state=" + st->EnabledState + ")");
  return Error();
}

const std::string kUnitNameHelp =
    std::string("unit filename (OMBRIX_SERVICE_UNIT_NAME; default = ") + systemd::kDefaultUnitName + ")";

// A sub-command of group whose flag record lives as long as the action.
CLI::App* addServiceSubcommand(cli::RootCommand& root, CLI::App* group, const char* name, const char* short_text,
                               const char* long_text, std::shared_ptr<serviceFlags> flags,
                               Error (*action)(const CLI::App&, serviceFlags&)) {
  CLI::App* cmd = group->add_subcommand(name, short_text);
  cmd->footer(long_text);
  root.SetAction(cmd, [cmd, flags, action] { return action(*cmd, *flags); });
  return cmd;
}

void newServiceInstallCommand(cli::RootCommand& root, CLI::App* group) {
  auto f = std::make_shared<serviceFlags>();
  CLI::App* cmd = addServiceSubcommand(
      root, group, "install", "Render + install the ombrix-agent systemd unit",
      "Renders /etc/systemd/system/ombrix-agent.service, runs systemctl daemon-reload, optionally enables and starts "
      "the service. Idempotent — same content on a re-run is a no-op.",
      f, runServiceInstall);
  // Both defaults are the ones the unit gets when the flag is left out.
  cmd->add_option("--binary", f->Binary,
                  std::string("absolute path to the ombrix-agent binary (OMBRIX_SERVICE_BINARY; default = ") +
                      systemd::kDefaultBinaryPath + ")");
  cmd->add_option("--config-path", f->ConfigPath,
                  std::string("absolute path to the agent config (OMBRIX_SERVICE_CONFIG_PATH; default = ") +
                      systemd::kDefaultConfigPath + ")");
  cmd->add_option("--unit-dir", f->UnitDir,
                  "directory the unit file is written to (OMBRIX_SERVICE_UNIT_DIR; default = /etc/systemd/system)");
  cmd->add_option("--unit-name", f->UnitName, kUnitNameHelp);
  cmd->add_option("--user", f->User, "unit User= (OMBRIX_SERVICE_USER; default = root)");
  cmd->add_option("--group", f->Group, "unit Group= (OMBRIX_SERVICE_GROUP; required when --user is set)");
  cmd->add_option("--environment-file", f->EnvironmentFile,
                  "absolute path to a key=value file systemd reads before launch (OMBRIX_SERVICE_ENVIRONMENT_FILE)");
  cmd->add_option("--env", f->ExtraEnv, "additional Environment= entries (KEY=VALUE; repeatable)")
      ->allow_extra_args(false);  // one value per --env, split by splitEnvList
  cmd->add_flag("--enable", f->Enable, "systemctl enable the unit after installing (OMBRIX_SERVICE_ENABLE)");
  cmd->add_flag("--start", f->Start, "systemctl start the unit after installing (OMBRIX_SERVICE_START)");
  cmd->add_flag("--dry-run", f->DryRun,
                "render + report without writing or invoking systemctl (OMBRIX_SERVICE_DRY_RUN)");
}

void newServiceUninstallCommand(cli::RootCommand& root, CLI::App* group) {
  auto f = std::make_shared<serviceFlags>();
  CLI::App* cmd = addServiceSubcommand(
      root, group, "uninstall", "Stop, disable, and remove the ombrix-agent systemd unit",
      "Reverses install: systemctl stop + disable, removes the unit file, runs daemon-reload. Idempotent — no-op if "
      "no unit is installed.",
      f, runServiceUninstall);
  cmd->add_option("--unit-dir", f->UnitDir,
                  "directory containing the unit file (OMBRIX_SERVICE_UNIT_DIR; default = /etc/systemd/system)");
  cmd->add_option("--unit-name", f->UnitName, kUnitNameHelp);
  cmd->add_flag("--dry-run", f->DryRun, "report what would happen without invoking systemctl (OMBRIX_SERVICE_DRY_RUN)");
}

void newServiceStatusCommand(cli::RootCommand& root, CLI::App* group) {
  auto f = std::make_shared<serviceFlags>();
  CLI::App* cmd = addServiceSubcommand(
      root, group, "status", "Report whether the unit is installed, active, and enabled",
      "Wraps `systemctl is-active` + `is-enabled`. Returns nonzero exit when the unit is missing, inactive, or "
      "disabled — useful for scripting.",
      f, runServiceStatus);
  cmd->add_option("--unit-dir", f->UnitDir,
                  "directory containing the unit file (OMBRIX_SERVICE_UNIT_DIR; default = /etc/systemd/system)");
  cmd->add_option("--unit-name", f->UnitName, kUnitNameHelp);
}

}  // namespace

std::vector<std::string> splitEnvList(std::string_view value) {
  auto startsAssignment = [](std::string_view rest) {
    const size_t eq = rest.find('=');
    return eq != std::string_view::npos && systemd::IsEnvironmentName(rest.substr(0, eq));
  };
  std::vector<std::string> entries;
  size_t start = 0;
  for (size_t comma = value.find(','); comma != std::string_view::npos; comma = value.find(',', comma + 1)) {
    if (!startsAssignment(value.substr(comma + 1))) continue;
    entries.emplace_back(value.substr(start, comma - start));
    start = comma + 1;
  }
  entries.emplace_back(value.substr(start));
  return entries;
}

RunnerFactory& serviceRunnerFactory() {
  static RunnerFactory factory = [] { return systemd::defaultRunner(); };
  return factory;
}

Error applyServiceEnvFallback(const CLI::App& cmd, serviceFlags& flags) {
  for (const StringFlag& s : kStringFlags) {
    const CLI::Option* opt = cmd.get_option_no_throw(s.flag);
    if (opt == nullptr || opt->count() > 0) continue;
    if (const char* value = std::getenv(s.variable)) flags.*s.field = value;
  }
  for (const BoolFlag& b : kBoolFlags) {
    const CLI::Option* opt = cmd.get_option_no_throw(b.flag);
    if (opt == nullptr || opt->count() > 0) continue;
    const char* value = std::getenv(b.variable);
    if (value == nullptr) continue;
    Result<bool> parsed = ParseBool(value);
    if (!parsed) return Wrap(b.variable, parsed.error());
    flags.*b.field = *parsed;
  }
  return Error();
}

CLI::App* newServiceCommand(cli::RootCommand& root) {
  CLI::App* group = root.App().add_subcommand("service", "Manage the ombrix-agent systemd unit");
  group->footer(
      "Linux-only: write/remove the ombrix-agent.service unit and report its systemd status. v1.0 ships install / "
      "uninstall / status; start and stop are deferred (use systemctl directly).");
  group->fallthrough();  // the root's --config may follow the sub-command
  newServiceInstallCommand(root, group);
  newServiceUninstallCommand(root, group);
  newServiceStatusCommand(root, group);
  return group;
}

}  // namespace ombrix::app
