// The bootstrap sub-command: prepares a host to run the agent. It resolves
// its inputs from flags, OMBRIX_BOOTSTRAP_ variables and the configuration in
// effect, builds the bootstrap engine with the default steps and either the
// interactive wizard or a fixed configuration (--non-interactive), and runs
// it until done, a failure, or SIGINT/SIGTERM. Its log goes to standard error.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "bootstrap/bootstrap.h"
#include "cli/root_command.h"
#include "common/error.h"
#include "config/config.h"
#include "logging/logger.h"

namespace ombrix::app {

// What the flags are bound to; defaults are applied later, not here.
struct bootstrapFlags {
  bool NonInteractive = false;
  std::string Mode;
  std::string ClusterName;
  std::string AgentID;
  std::string NodeRole;
  std::string Join;
  std::string JoinToken;  // a secret: never logged
  std::string ConfigPath;
  std::string StatePath;
  bool DryRun = false;
  std::string TrustedKey;  // the operator's Ed25519 public key file
  std::string TrustedPrincipal;
  bool CreateIdentity = false;

  // The booleans' values as given on the command line ("true" for the bare
  // flag), parsed by applyEnvFallback as strictly as their variables.
  std::string NonInteractiveText;
  std::string DryRunText;
  std::string CreateIdentityText;
};

// Adds "bootstrap" under root and returns it.
CLI::App* newBootstrapCommand(cli::RootCommand& root);

// The defaults the interactive wizard starts from.
struct wizardDefaults {
  std::string ClusterName;
  std::string AgentID;
  std::string NodeRole;
  std::string JoinURL;
  std::string ConfigPath;
  std::string TrustedKeyFile;
  std::string TrustedPrincipal;
  bool CreateIdentity = false;
};

// The interactive wizard's Configurer.
Result<std::shared_ptr<bootstrap::Configurer>> newWizardConfigurer(logging::LoggerPtr log,
                                                                   const wizardDefaults& defaults);

// Binds the flags of cmd to flags.
void registerBootstrapFlags(CLI::App& cmd, bootstrapFlags& flags);

// A flag given on the command line wins, even with its default value. Every
// other flag is filled from its OMBRIX_BOOTSTRAP_ variable when that is set
// (an empty value counts): the booleans first (non-interactive, dry-run,
// then create-identity), parsed strictly ("OMBRIX_BOOTSTRAP_DRY_RUN: %w"),
// then the strings, taken exactly as set. Boolean flag values are parsed
// here too ("invalid argument %q for \"--dry-run\" flag: %w").
Error applyEnvFallback(const CLI::App& cmd, bootstrapFlags& flags);

// The Configurer for this run: the wizard (interactive) or a fixed,
// checked configuration from the flags (non-interactive). There, a trusted
// key and its principal go together ("--trusted-key requires
// --trusted-principal (or OMBRIX_BOOTSTRAP_TRUSTED_PRINCIPAL)" and the
// reverse), and the key file is read at once ("--trusted-key: %w").
Result<std::shared_ptr<bootstrap::Configurer>> buildConfigurer(const config::Config& cfg, const bootstrapFlags& flags,
                                                               logging::LoggerPtr log);

// The host name, or fallback when it cannot be read or is empty.
std::string hostnameOr(const std::string& fallback);

}  // namespace ombrix::app
