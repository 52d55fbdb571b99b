// The vocabulary of host bootstrap: the records that travel between the five
// steps (detect, configure, validate, install, verify), the step interfaces
// the engine drives, and the checks on a bootstrap configuration.
//
// Records are plain values; optional outputs are std::optional. Steps receive
// the caller's Context unchanged and report a failure either as an error (the
// step could not do its work) or, for Validate and Verify, as a result whose
// checks are not all OK (the work was done and found the host wanting).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace ombrix::bootstrap {

// The deployment mode a host is bootstrapped for.
using Mode = std::string;
inline constexpr std::string_view kModeDemo = "demo";
inline constexpr std::string_view kModeProduction = "production";
inline constexpr std::string_view kModeEnterprise = "enterprise";

// The next phase to run; after a failure, the phase that failed.
using Phase = std::string;
inline constexpr std::string_view kPhaseDetect = "detect";
inline constexpr std::string_view kPhaseConfigure = "configure";
inline constexpr std::string_view kPhaseValidate = "validate";
inline constexpr std::string_view kPhaseInstall = "install";
inline constexpr std::string_view kPhaseVerify = "verify";
inline constexpr std::string_view kPhaseDone = "done";

// Where the agent configuration is written unless told otherwise.
inline constexpr std::string_view kDefaultConfigPath = "/etc/ombrix/agent.yaml";

// The bootstrap configuration, produced by the Configurer and consumed by the
// later steps.
struct Configuration {
  bootstrap::Mode Mode;  // deployment mode
  std::string ClusterName;
  std::string AgentID;
  std::string NodeRole;   // free-text role label
  std::string JoinURL;    // URL of the NATS broker to join
  std::string JoinToken;  // optional pre-shared token; a secret, never logged
  std::string ConfigPath;
  bool GenerateCerts = false;  // set by no step; read and written back unchanged
  bool DryRun = false;
  // An operator's Ed25519 public key the agent trusts, and for whom: the
  // file it was read from (for the record), its fingerprint (the key id
  // requests name) and the key as one line of Base64. With a key the agent
  // accepts only requests in the second signed form.
  std::string TrustedKeyFile;
  std::string TrustedKeyID;
  std::string TrustedPublicKey;
  std::string TrustedPrincipal;
  // Install makes the agent an NKey identity for the broker (IdentitySeedFile)
  // and the agent leaves stream management to others.
  bool CreateIdentity = false;

  // The first problem, or success: mode, cluster name, agent id, config path
  // (set, and absolute as written: "config_path: must be absolute (got %q)"),
  // then the trusted key: a key needs its id ("trusted_key_id: must not be
  // empty with a trusted key") and a principal (CheckTrustedPrincipal,
  // "trusted_principal: %w"); a key file, id or principal without a key is
  // "trusted_public_key: must not be empty with a trusted key file, id or
  // principal".
  Error Validate() const;
};

// Where install keeps the agent's NKey seed: agent.nk beside the
// configuration file (identity::kDefaultSeedFile for the default path).
std::string IdentitySeedFile(const Configuration& cfg);

// The agent id offered when none is given: the host name up to its first dot
// (what "hostname -s" prints), or empty when that is not a valid agent id
// (config::CheckAgentID), so the operator has to give one.
std::string DefaultAgentID(std::string_view hostname);

// Fails unless the configuration's mode is the one this release supports
// (demo); the other modes are valid values reserved for later releases.
Error ValidateForV10(const Configuration* cfg);

struct DetectionResult {
  std::string OS;
  std::string Distro;
  std::string DistroVersion;
  std::string KernelVersion;
  std::string Architecture;
  std::string InitSystem;
  std::string PackageManager;
  bool AgentInstalled = false;
  std::string AgentConfigPath;
};

// The outcome of one named check.
struct Check {
  std::string Name;
  bool OK = false;
  std::string Detail;
};

// True when every check is OK; an empty list is all OK.
bool AllChecksOK(const std::vector<Check>& checks);

struct ValidationResult {
  std::vector<Check> Checks;
  bool AllOK() const { return AllChecksOK(Checks); }
};

struct VerifyResult {
  std::vector<Check> Checks;
  bool AllOK() const { return AllChecksOK(Checks); }
};

// What the installer did.
struct InstallResult {
  std::string ConfigPath;
  int64_t BytesWritten = 0;
  bool Created = false;
  bool Updated = false;
};

// The five steps. A step returning success with an empty optional reports
// no output (accepted by the engine for every phase but configure).
class Detector {
 public:
  virtual ~Detector() = default;
  virtual Result<std::optional<DetectionResult>> Detect(const Context& ctx) = 0;
};

class Configurer {
 public:
  virtual ~Configurer() = default;
  virtual Result<std::optional<Configuration>> Configure(const Context& ctx,
                                                         const std::optional<DetectionResult>& detection) = 0;
};

class Validator {
 public:
  virtual ~Validator() = default;
  virtual Result<std::optional<ValidationResult>> Validate(const Context& ctx, const Configuration& cfg) = 0;
};

class Installer {
 public:
  virtual ~Installer() = default;
  virtual Result<std::optional<InstallResult>> Install(const Context& ctx, const Configuration& cfg) = 0;
};

class Verifier {
 public:
  virtual ~Verifier() = default;
  virtual Result<std::optional<VerifyResult>> Verify(const Context& ctx, const Configuration& cfg) = 0;
};

// A Configurer that hands out a copy of one fixed configuration and ignores
// the detection result; without one it fails.
class StaticConfigurer : public Configurer {
 public:
  StaticConfigurer() = default;
  explicit StaticConfigurer(Configuration cfg) : Config(std::move(cfg)) {}
  Result<std::optional<Configuration>> Configure(const Context& ctx,
                                                 const std::optional<DetectionResult>& detection) override;

  std::optional<Configuration> Config;
};

}  // namespace ombrix::bootstrap
