#include "app/bootstrap_command.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "app/daemon.h"
#include "bootstrap/checks.h"
#include "bootstrap/detector.h"
#include "bootstrap/engine.h"
#include "bootstrap/installer.h"
#include "bootstrap/state.h"
#include "bootstrap/trusted_key.h"
#include "bootstrap/tui/newt_form.h"
#include "bootstrap/tui/wizard.h"
#include "cli/signals.h"
#include "common/gotext.h"
#include "common/shell_word.h"
#include "identity/seed_file.h"
#include "logging/sink.h"

namespace ombrix::app {
namespace {

constexpr const char* kLong =
    "Walks through the Detect \xe2\x86\x92 Configure \xe2\x86\x92 Validate \xe2\x86\x92 Install \xe2\x86\x92 Verify "
    "state machine and writes a usable agent config. Default is the TUI wizard; pass --non-interactive (or set "
    "OMBRIX_BOOTSTRAP_NON_INTERACTIVE=1) to drive entirely from flags / env vars. v1.0 supports demo mode; "
    "production and enterprise modes are deferred (see docs/project/ROADMAP.md).";

// One string flag and the variable consulted when it is not given.
struct StringFlag {
  const char* name;
  const char* env;
  std::string bootstrapFlags::*field;
};

constexpr StringFlag kStringFlags[] = {
    {"--mode", "OMBRIX_BOOTSTRAP_MODE", &bootstrapFlags::Mode},
    {"--cluster-name", "OMBRIX_BOOTSTRAP_CLUSTER_NAME", &bootstrapFlags::ClusterName},
    {"--agent-id", "OMBRIX_BOOTSTRAP_AGENT_ID", &bootstrapFlags::AgentID},
    {"--node-role", "OMBRIX_BOOTSTRAP_NODE_ROLE", &bootstrapFlags::NodeRole},
    {"--join", "OMBRIX_BOOTSTRAP_JOIN", &bootstrapFlags::Join},
    {"--join-token", "OMBRIX_BOOTSTRAP_JOIN_TOKEN", &bootstrapFlags::JoinToken},
    {"--config-path", "OMBRIX_BOOTSTRAP_CONFIG_PATH", &bootstrapFlags::ConfigPath},
    {"--state-path", "OMBRIX_BOOTSTRAP_STATE_PATH", &bootstrapFlags::StatePath},
    {"--trusted-key", "OMBRIX_BOOTSTRAP_TRUSTED_KEY", &bootstrapFlags::TrustedKey},
    {"--trusted-principal", "OMBRIX_BOOTSTRAP_TRUSTED_PRINCIPAL", &bootstrapFlags::TrustedPrincipal},
};

bool Given(const CLI::App& cmd, const char* name) {
  const CLI::Option* opt = cmd.get_option_no_throw(name);
  return opt != nullptr && opt->count() > 0;
}

// A boolean from its flag's text when given, else from its variable.
Error ResolveBool(const CLI::App& cmd, const char* flag, const std::string& text, const char* env, bool& out) {
  if (Given(cmd, flag)) {
    auto v = ParseBool(text);
    if (!v) {
      return Error::Wrapped("invalid argument " + Quote(text) + " for \"" + flag + "\" flag: " + v.error().message(),
                            v.error());
    }
    out = *v;
    return Error();
  }
  const char* value = std::getenv(env);
  if (value == nullptr) return Error();
  auto v = ParseBool(value);
  if (!v) return Wrap(env, v.error());
  out = *v;
  return Error();
}

std::string FirstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!v.empty()) return std::string(v);
  }
  return "";
}

// What the broker's side needs of an agent bootstrapped with an identity:
// its public key, and the command that prints the broker's entry for it.
// The seed itself stays where install put it.
Error printIdentity(const bootstrap::Configuration& cfg) {
  const std::string seed_file = bootstrap::IdentitySeedFile(cfg);
  auto public_key = identity::SeedFilePublicKey(seed_file);
  if (!public_key) return Error::Wrapped("identity " + Quote(seed_file) + ": " + public_key.error().message(),
                                         public_key.error());
  std::cout << "the agent's NKey public key: " << *public_key << "\n"
            << "authorize it on the broker with the entry this prints:\n"
            << "    ombrix-agent broker-permissions --cluster " << ShellWord(cfg.ClusterName) << " --agent-id "
            << ShellWord(cfg.AgentID) << " --nkey " << *public_key << std::endl;
  return Error();
}

Error runBootstrap(cli::RootCommand& root, const CLI::App& cmd, bootstrapFlags& flags) {
  if (Error err = applyEnvFallback(cmd, flags)) return err;
  auto cfg = config::Load(root.ConfigPath());
  if (!cfg) return Wrap("config", cfg.error());
  auto log = logging::New(cfg->Logging.Level, cfg->Logging.Format, std::make_shared<logging::FdSink>(STDERR_FILENO));
  if (!log) return Wrap("logger", log.error());

  const cli::StopSignals signals(Context::Background());
  auto configurer = buildConfigurer(*cfg, flags, *log);
  if (!configurer) return configurer.error();
  // Checked as given: a relative path would land below the working directory.
  if (!flags.StatePath.empty() && flags.StatePath[0] != '/') {
    return Error::New("--state-path must be absolute (got " + Quote(flags.StatePath) + ")");
  }

  bootstrap::EngineConfig ec;
  ec.StatePath = flags.StatePath;
  ec.Logger = *log;
  ec.Now = SystemNow;
  ec.Detector = bootstrap::NewDefaultDetector(*log);
  ec.Configurer = *configurer;
  // The file about to be written is judged as the daemon will judge it.
  ec.Validator = bootstrap::NewDefaultValidator(
      *log, [log = *log](const config::Config& c) { return checkConfigurationStart(c, log); });
  ec.Installer = bootstrap::NewDefaultInstaller(*log);
  ec.Verifier = bootstrap::NewDefaultVerifier(*log);
  // Flags given now win over a configuration stored by an earlier run.
  if (auto given = std::dynamic_pointer_cast<bootstrap::StaticConfigurer>(*configurer)) ec.Given = given->Config;
  auto engine = bootstrap::NewEngine(std::move(ec));
  if (!engine) return Wrap("bootstrap engine", engine.error());

  const bootstrap::RunResult result = (*engine)->Run(signals.context());
  if (result.err) return Wrap("bootstrap", result.err);
  const std::string phase = result.state ? result.state->Phase : "";
  const std::string config_path = result.state && result.state->Config ? result.state->Config->ConfigPath : "";
  (*log)->Info(signals.context(), "bootstrap complete", {{"phase", phase}, {"config_path", config_path}});
  if (result.state && result.state->Config && result.state->Config->CreateIdentity) {
    if (Error err = printIdentity(*result.state->Config)) return Wrap("bootstrap", err);
  }
  return Error();
}

}  // namespace

CLI::App* newBootstrapCommand(cli::RootCommand& root) {
  CLI::App* cmd =
      root.App().add_subcommand("bootstrap", "Bootstrap the agent (interactive wizard or --non-interactive flags)");
  cmd->footer(kLong);
  auto flags = std::make_shared<bootstrapFlags>();
  registerBootstrapFlags(*cmd, *flags);
  // Extra positional arguments are accepted and not used.
  auto extras = std::make_shared<std::vector<std::string>>();
  cmd->add_option("args", *extras)->group("");
  root.SetAction(cmd, [&root, cmd, flags, extras] { return runBootstrap(root, *cmd, *flags); });
  return cmd;
}

void registerBootstrapFlags(CLI::App& cmd, bootstrapFlags& flags) {
  const std::string config_default(bootstrap::kDefaultConfigPath);
  const std::string state_default(bootstrap::kDefaultStatePath);
  cmd.add_flag("--non-interactive", flags.NonInteractiveText,
               "skip the TUI; drive bootstrap from flags / env vars (OMBRIX_BOOTSTRAP_NON_INTERACTIVE)");
  cmd.add_option("--mode", flags.Mode,
                 "bootstrap mode: demo (OMBRIX_BOOTSTRAP_MODE). production and enterprise are reserved for v1.x");
  cmd.add_option("--cluster-name", flags.ClusterName, "cluster this agent joins (OMBRIX_BOOTSTRAP_CLUSTER_NAME)");
  cmd.add_option("--agent-id", flags.AgentID,
                 "unique id for this agent within the cluster (OMBRIX_BOOTSTRAP_AGENT_ID; default = hostname up to its "
                 "first dot, when that is one subject token)");
  cmd.add_option("--node-role", flags.NodeRole,
                 "free-text role label for targeting (OMBRIX_BOOTSTRAP_NODE_ROLE; default = worker)");
  cmd.add_option("--join", flags.Join, "NATS join URL, e.g. nats://server:4222 (OMBRIX_BOOTSTRAP_JOIN)");
  cmd.add_option("--join-token", flags.JoinToken, "optional bootstrap PSK / token (OMBRIX_BOOTSTRAP_JOIN_TOKEN)");
  cmd.add_option(
      "--config-path", flags.ConfigPath,
      "absolute path where agent.yaml is rendered (OMBRIX_BOOTSTRAP_CONFIG_PATH; default = " + config_default + ")");
  cmd.add_option(
      "--state-path", flags.StatePath,
      "absolute path for the bootstrap FSM state file (OMBRIX_BOOTSTRAP_STATE_PATH; default = " + state_default + ")");
  cmd.add_flag("--dry-run", flags.DryRunText,
               "report what would happen without writing the config (OMBRIX_BOOTSTRAP_DRY_RUN)");
  cmd.add_option("--trusted-key", flags.TrustedKey,
                 "an operator's Ed25519 public key file (from ombrix-cmd keygen) the agent trusts; it then runs only "
                 "requests in the second signed form (OMBRIX_BOOTSTRAP_TRUSTED_KEY)");
  cmd.add_option("--trusted-principal", flags.TrustedPrincipal,
                 "the principal the trusted key may sign for (OMBRIX_BOOTSTRAP_TRUSTED_PRINCIPAL)");
  cmd.add_flag("--create-identity", flags.CreateIdentityText,
               "make the agent an NKey identity for the broker (agent.nk beside the config, mode 0600) and leave "
               "stream provisioning to others (OMBRIX_BOOTSTRAP_CREATE_IDENTITY)");
}

Error applyEnvFallback(const CLI::App& cmd, bootstrapFlags& flags) {
  if (Error err = ResolveBool(cmd, "--non-interactive", flags.NonInteractiveText, "OMBRIX_BOOTSTRAP_NON_INTERACTIVE",
                              flags.NonInteractive)) {
    return err;
  }
  if (Error err = ResolveBool(cmd, "--dry-run", flags.DryRunText, "OMBRIX_BOOTSTRAP_DRY_RUN", flags.DryRun)) {
    return err;
  }
  if (Error err = ResolveBool(cmd, "--create-identity", flags.CreateIdentityText, "OMBRIX_BOOTSTRAP_CREATE_IDENTITY",
                              flags.CreateIdentity)) {
    return err;
  }
  for (const StringFlag& f : kStringFlags) {
    if (Given(cmd, f.name)) continue;
    if (const char* value = std::getenv(f.env)) flags.*f.field = value;
  }
  return Error();
}

Result<std::shared_ptr<bootstrap::Configurer>> newWizardConfigurer(logging::LoggerPtr log, const wizardDefaults& d) {
  // Without a terminal the wizard cannot run: say so before any phase runs.
  if (Error err = bootstrap::tui::TerminalReady()) {
    return Fail(Error::Wrapped("tui: " + err.message() + "; run bootstrap in a terminal or pass --non-interactive", err));
  }
  return std::shared_ptr<bootstrap::Configurer>(bootstrap::tui::NewConfigurer(
      std::move(log), bootstrap::tui::Defaults{d.ClusterName, d.AgentID, d.NodeRole, d.JoinURL, d.ConfigPath,
                                               d.TrustedKeyFile, d.TrustedPrincipal, d.CreateIdentity}));
}

Result<std::shared_ptr<bootstrap::Configurer>> buildConfigurer(const config::Config& cfg, const bootstrapFlags& flags,
                                                               logging::LoggerPtr log) {
  wizardDefaults d;
  d.ClusterName = FirstNonEmpty({flags.ClusterName, cfg.NATS.ClusterName, "default"});
  d.AgentID = FirstNonEmpty({flags.AgentID, cfg.Agent.ID});
  if (d.AgentID.empty()) d.AgentID = bootstrap::DefaultAgentID(hostnameOr(""));
  d.NodeRole = FirstNonEmpty({flags.NodeRole, "worker"});
  d.JoinURL = FirstNonEmpty({flags.Join, cfg.NATS.URLs.empty() ? std::string_view() : cfg.NATS.URLs.front()});
  d.ConfigPath = FirstNonEmpty({flags.ConfigPath, bootstrap::kDefaultConfigPath});
  d.TrustedKeyFile = flags.TrustedKey;
  d.TrustedPrincipal = flags.TrustedPrincipal;
  d.CreateIdentity = flags.CreateIdentity;

  if (!flags.NonInteractive) return newWizardConfigurer(std::move(log), d);

  if (flags.Mode.empty()) return Fail("--non-interactive requires --mode (or OMBRIX_BOOTSTRAP_MODE)");
  // Broker URLs of the configuration in effect do not count: the operator
  // names the broker to join.
  if (flags.Join.empty()) return Fail("--non-interactive requires --join (or OMBRIX_BOOTSTRAP_JOIN)");
  bootstrap::Configuration c;
  c.Mode = flags.Mode;
  c.ClusterName = d.ClusterName;
  c.AgentID = d.AgentID;
  c.NodeRole = d.NodeRole;
  c.JoinURL = d.JoinURL;
  c.JoinToken = flags.JoinToken;
  c.ConfigPath = d.ConfigPath;
  c.DryRun = flags.DryRun;
  c.GenerateCerts = false;
  c.CreateIdentity = flags.CreateIdentity;
  if (Error err = bootstrap::ValidateForV10(&c)) return Fail(err);
  if (!flags.TrustedKey.empty() || !flags.TrustedPrincipal.empty()) {
    if (flags.TrustedPrincipal.empty()) {
      return Fail("--trusted-key requires --trusted-principal (or OMBRIX_BOOTSTRAP_TRUSTED_PRINCIPAL)");
    }
    if (flags.TrustedKey.empty()) {
      return Fail("--trusted-principal requires --trusted-key (or OMBRIX_BOOTSTRAP_TRUSTED_KEY)");
    }
    auto key = bootstrap::ReadTrustedKeyFile(flags.TrustedKey);
    if (!key) return Fail(Wrap("--trusted-key", key.error()));
    c.TrustedKeyFile = flags.TrustedKey;
    c.TrustedKeyID = key->ID;
    c.TrustedPublicKey = key->PublicKey;
    c.TrustedPrincipal = flags.TrustedPrincipal;
  }
  if (Error err = c.Validate()) return Fail(Wrap("--non-interactive", err));
  return std::shared_ptr<bootstrap::Configurer>(std::make_shared<bootstrap::StaticConfigurer>(std::move(c)));
}

std::string hostnameOr(const std::string& fallback) {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return fallback;
  return name;
}

}  // namespace ombrix::app
