// The interactive bootstrap wizard: the Configurer the bootstrap command uses
// when it runs in a terminal. It shows what detection found and asks, on
// seven pages, for the mode, cluster name, agent id, node role, NATS join URL
// and token, configuration path and dry-run switch, an operator's public key
// file to trust with its principal and the NKey identity switch, then for a
// confirmation beneath the answers (the token only as set or unset, the join
// URL without the secret of its user information).
// Each text field is checked as the operator leaves it; the answers are
// checked again as a whole before they become the Configuration.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "bootstrap/bootstrap.h"
#include "bootstrap/tui/form.h"
#include "logging/logger.h"

namespace ombrix::bootstrap::tui {

// The values the form starts with.
struct Defaults {
  std::string ClusterName;
  std::string AgentID;
  std::string NodeRole;
  std::string JoinURL;
  std::string ConfigPath;
  std::string TrustedKeyFile;
  std::string TrustedPrincipal;
  bool CreateIdentity = false;
};

// The answers the form's fields are bound to.
struct formValues {
  std::string Mode;
  std::string ClusterName;
  std::string AgentID;
  std::string NodeRole;
  std::string JoinURL;
  std::string JoinToken;  // a secret: drawn masked, never logged
  std::string ConfigPath;
  bool DryRun = false;
  std::string TrustedKeyFile;  // blank: no operator key
  std::string TrustedPrincipal;
  bool CreateIdentity = false;
};

class Configurer : public bootstrap::Configurer {
 public:
  // runner shows the form; a null runner selects the terminal (newt) one.
  Configurer(logging::LoggerPtr log, Defaults defaults, std::shared_ptr<FormRunner> runner);

  // Runs the form on the calling thread, which owns the terminal until it
  // returns. An abort, a cancelled ctx or a terminal failure is
  // "tui: %w"; answers refused as a whole are logged ("bootstrap: tui form
  // rejected") and returned as they are: the ValidateForV10 error for a mode
  // other than demo, "tui: configuration invalid: %w" otherwise.
  Result<std::optional<Configuration>> Configure(const Context& ctx,
                                                 const std::optional<DetectionResult>& detection) override;

  const Defaults& defaults() const { return defaults_; }

 private:
  formValues seedValues() const;

  Defaults defaults_;
  logging::LoggerPtr log_;
  std::shared_ptr<FormRunner> runner_;
};

// The wizard on the terminal. Empty defaults fall back: AgentID to
// DefaultAgentID of the host name (when it can be read), NodeRole to "worker", JoinURL to
// "nats://localhost:4222", ConfigPath to "/etc/ombrix/agent.yaml",
// TrustedPrincipal to "ops"; an empty ClusterName or TrustedKeyFile stays
// empty. A null logger selects the process-wide default.
std::unique_ptr<Configurer> NewConfigurer(logging::LoggerPtr logger, Defaults defaults);
// The same with another form runner (tests use a ScriptedForm).
std::unique_ptr<Configurer> NewConfigurer(logging::LoggerPtr logger, Defaults defaults,
                                          std::shared_ptr<FormRunner> runner);

// The pieces of Configure, exposed for tests.
// The seven pages, fields bound to values (which must outlive the form); the
// confirmation's answer is bound to confirmed, which starts at no.
Form buildForm(const std::optional<DetectionResult>& detection, formValues& values, bool& confirmed);
// The first page's note: "Ombrix agent bootstrap" and the detection lines.
Note buildIntroNote(const std::optional<DetectionResult>& detection);
// The answers as typed, checked by ValidateForV10 (its error unchanged), then
// by Configuration::Validate ("tui: configuration invalid: %w"). A key file
// that is not blank is read here, and trusted for the principal; one that
// cannot be read is "tui: configuration invalid: trusted key: %w".
Result<Configuration> configurationFromValues(const formValues& values);

}  // namespace ombrix::bootstrap::tui
