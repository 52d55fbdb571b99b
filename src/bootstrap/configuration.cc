#include "bootstrap/bootstrap.h"

#include <algorithm>

#include "bootstrap/trusted_key.h"
#include "common/gotext.h"
#include "common/path.h"
#include "config/start_check.h"
#include "identity/seed_file.h"

namespace ombrix::bootstrap {

Error Configuration::Validate() const {
  if (Mode.empty()) return Error::New("mode: must not be empty (one of demo|production|enterprise)");
  if (Mode != kModeDemo && Mode != kModeProduction && Mode != kModeEnterprise) {
    return Error::New("mode: " + Quote(Mode) + " (must be demo, production, or enterprise)");
  }
  if (ClusterName.empty()) return Error::New("cluster_name: must not be empty");
  if (AgentID.empty()) return Error::New("agent_id: must not be empty");
  if (ConfigPath.empty()) return Error::New("config_path: must not be empty");
  // Checked as written: " /etc/agent.yaml" would land below the working
  // directory.
  if (ConfigPath[0] != '/') return Error::New("config_path: must be absolute (got " + Quote(ConfigPath) + ")");
  if (TrustedPublicKey.empty()) {
    if (!TrustedKeyFile.empty() || !TrustedKeyID.empty() || !TrustedPrincipal.empty()) {
      return Error::New("trusted_public_key: must not be empty with a trusted key file, id or principal");
    }
    return Error();
  }
  if (TrustedKeyID.empty()) return Error::New("trusted_key_id: must not be empty with a trusted key");
  if (Error err = CheckTrustedPrincipal(TrustedPrincipal)) return Wrap("trusted_principal", err);
  return Error();
}

std::string IdentitySeedFile(const Configuration& cfg) {
  const std::string_view name = identity::kDefaultSeedFile.substr(identity::kDefaultSeedFile.rfind('/') + 1);
  return JoinPath(ParentDir(cfg.ConfigPath), name);
}

std::string DefaultAgentID(std::string_view hostname) {
  const std::string_view label = hostname.substr(0, hostname.find('.'));
  if (config::CheckAgentID(label)) return "";
  return std::string(label);
}

Error ValidateForV10(const Configuration* cfg) {
  if (cfg == nullptr) return Error::New("bootstrap: configuration is nil");
  if (cfg->Mode == kModeDemo) return Error();
  return Error::New("bootstrap: " + cfg->Mode +
                    " mode is reserved for v1.x (see docs/project/ROADMAP.md); use demo mode for v1.0");
}

bool AllChecksOK(const std::vector<Check>& checks) {
  return std::all_of(checks.begin(), checks.end(), [](const Check& c) { return c.OK; });
}

Result<std::optional<Configuration>> StaticConfigurer::Configure(const Context&,
                                                                 const std::optional<DetectionResult>&) {
  if (!Config) return Fail("bootstrap: StaticConfigurer.Config is nil");
  return Config;
}

}  // namespace ombrix::bootstrap
