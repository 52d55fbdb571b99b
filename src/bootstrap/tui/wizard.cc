#include "bootstrap/tui/wizard.h"

#include <utility>

#include "bootstrap/trusted_key.h"
#include "bootstrap/tui/newt_form.h"
#include "bootstrap/tui/validators.h"
#include "common/url_redact.h"
#include "platform/host_info.h"

namespace ombrix::bootstrap::tui {

namespace {

std::string fallback(std::string value, std::string_view otherwise) {
  return value.empty() ? std::string(otherwise) : std::move(value);
}

std::string orUnknown(const std::string& s) { return s.empty() ? "unknown" : s; }

TextValidator text(Error (*check)(std::string_view)) {
  return [check](const std::string& s) { return check(s); };
}

}  // namespace

Configurer::Configurer(logging::LoggerPtr log, Defaults defaults, std::shared_ptr<FormRunner> runner)
    : defaults_(std::move(defaults)), log_(logging::OrDefault(std::move(log))), runner_(std::move(runner)) {
  if (!runner_) runner_ = std::make_shared<NewtFormRunner>();
}

std::unique_ptr<Configurer> NewConfigurer(logging::LoggerPtr logger, Defaults defaults) {
  return NewConfigurer(std::move(logger), std::move(defaults), nullptr);
}

std::unique_ptr<Configurer> NewConfigurer(logging::LoggerPtr logger, Defaults defaults,
                                          std::shared_ptr<FormRunner> runner) {
  if (defaults.AgentID.empty()) {
    if (auto host = platform::ReadHostInfo()) defaults.AgentID = DefaultAgentID(host->Hostname);
  }
  defaults.NodeRole = fallback(std::move(defaults.NodeRole), "worker");
  defaults.JoinURL = fallback(std::move(defaults.JoinURL), "nats://localhost:4222");
  defaults.ConfigPath = fallback(std::move(defaults.ConfigPath), kDefaultConfigPath);
  defaults.TrustedPrincipal = fallback(std::move(defaults.TrustedPrincipal), "ops");
  return std::make_unique<Configurer>(std::move(logger), std::move(defaults), std::move(runner));
}

formValues Configurer::seedValues() const {
  formValues v;
  v.Mode = std::string(kModeDemo);
  v.ClusterName = defaults_.ClusterName;
  v.AgentID = defaults_.AgentID;
  v.NodeRole = defaults_.NodeRole;
  v.JoinURL = defaults_.JoinURL;
  v.ConfigPath = defaults_.ConfigPath;
  v.TrustedKeyFile = defaults_.TrustedKeyFile;
  v.TrustedPrincipal = defaults_.TrustedPrincipal;
  v.CreateIdentity = defaults_.CreateIdentity;
  return v;
}

Result<std::optional<Configuration>> Configurer::Configure(const Context& ctx,
                                                           const std::optional<DetectionResult>& detection) {
  formValues values = seedValues();
  bool confirmed = false;
  const Form form = buildForm(detection, values, confirmed);
  if (Error err = runner_->Run(ctx, form)) return Fail(Wrap("tui", err));
  auto cfg = configurationFromValues(values);
  if (!cfg) {
    log_->Warn(ctx, "bootstrap: tui form rejected", {{"selected_mode", values.Mode}, {"err", cfg.error()}});
    return Fail(cfg.error());
  }
  return std::optional<Configuration>(std::move(*cfg));
}

Note buildIntroNote(const std::optional<DetectionResult>& d) {
  Note note{"Ombrix agent bootstrap", "Detection results unavailable."};
  if (d) {
    note.description = "OS: " + orUnknown(d->OS) + "   Distro: " + orUnknown(d->Distro) + " " + d->DistroVersion +
                       "\nKernel: " + orUnknown(d->KernelVersion) + "   Arch: " + orUnknown(d->Architecture) +
                       "\nInit: " + orUnknown(d->InitSystem) + "   Package mgr: " + orUnknown(d->PackageManager);
  }
  return note;
}

Form buildForm(const std::optional<DetectionResult>& detection, formValues& v, bool& confirmed) {
  Form form;
  form.pages.push_back(Page{
      "Welcome",
      {buildIntroNote(detection),
       Select{"Mode",
              "Demo is the only mode available in v1.0. Production + enterprise are deferred — see "
              "docs/project/ROADMAP.md.",
              {{"demo (recommended for v1.0)", "demo"},
               {"production [v1.x — needs TLS cert collection]", "production"},
               {"enterprise [v1.x — needs blueprint selection]", "enterprise"}},
              &v.Mode}}});
  form.pages.push_back(Page{
      "Cluster identity",
      {Input{"Cluster name",
             "Logical cluster this agent joins. Operators usually mirror their environment (e.g. prod-east, "
             "staging).",
             "default", text(validateClusterName), false, &v.ClusterName},
       Input{"Agent ID",
             "Unique within the cluster. Hostname is a fine default (up to its first dot, when fully qualified).",
             v.AgentID,
             text(validateAgentID), false, &v.AgentID}}});
  form.pages.push_back(Page{
      "Node role",
      {Input{"Node role", "Free-text label for targeting (e.g. worker, db, ingress).", "worker", nullptr, false,
             &v.NodeRole}}});
  form.pages.push_back(Page{
      "NATS join",
      {Input{"NATS join URL", "Control plane NATS endpoint. Brackets required for IPv6 (nats://[::1]:4222).",
             "nats://localhost:4222", text(validateJoinURL), false, &v.JoinURL},
       Input{"NATS join token",
             "Optional bootstrap PSK / token. Leave blank if your control plane allows anonymous bootstrap.", "",
             nullptr, true, &v.JoinToken}}});
  form.pages.push_back(Page{
      "Config path",
      {Input{"Config path", "Where the rendered agent.yaml lands. Must be absolute.", "/etc/ombrix/agent.yaml",
             text(validateConfigPath), false, &v.ConfigPath},
       Confirm{"Dry run?", "If yes, the installer reports what it would do but writes nothing.", "Yes", "No",
               nullptr, &v.DryRun}}});
  form.pages.push_back(Page{
      "Security",
      {Input{"Operator key file",
             "Optional: an operator's Ed25519 public key, as ombrix-cmd keygen prints it. With one, the agent runs "
             "only the requests that key signs.",
             "/etc/ombrix/ops.pub", text(validateTrustedKeyFile), false, &v.TrustedKeyFile},
       Input{"Principal", "Whom that key signs for, as requests name it. Used only with a key file.", "ops",
             text(validateTrustedPrincipal), false, &v.TrustedPrincipal},
       Confirm{"Create an NKey identity?",
               "If yes, install makes this agent's own broker login (agent.nk beside the config, mode 0600) and "
               "leaves stream provisioning to others.",
               "Yes", "No", nullptr, &v.CreateIdentity}}});
  confirmed = false;
  form.pages.push_back(Page{
      "Confirm",
      {Note{"Configuration to apply", "",
            {Echo{"Mode:         ", &v.Mode, nullptr},
             Echo{"Cluster:      ", &v.ClusterName, nullptr},
             Echo{"Agent ID:     ", &v.AgentID, nullptr},
             Echo{"Node role:    ", &v.NodeRole, nullptr},
             Echo{"Join URL:     ", &v.JoinURL, [](const std::string& url) { return RedactURL(url); }},
             Echo{"Join token:   ", &v.JoinToken,
                  [](const std::string& token) { return std::string(token.empty() ? "unset" : "set"); }},
             Echo{"Config path:  ", &v.ConfigPath, nullptr},
             Echo{"Dry run:      ", &v.DryRun, nullptr},
             Echo{"Trusted key:  ", &v.TrustedKeyFile,
                  [](const std::string& file) { return TrimSpace(file).empty() ? std::string("none") : file; }},
             Echo{"Principal:    ", &v.TrustedPrincipal, nullptr},
             Echo{"Identity:     ", &v.CreateIdentity, nullptr}}},
       Confirm{"Apply this configuration?", "Press y to continue with Validate → Install → Verify, or n to abort.",
               "Yes — proceed", "No — abort",
               [](bool yes) { return yes ? Error() : Error::New("aborted by operator"); }, &confirmed}}});
  return form;
}

Result<Configuration> configurationFromValues(const formValues& v) {
  Configuration cfg;
  cfg.Mode = v.Mode;
  cfg.ClusterName = v.ClusterName;
  cfg.AgentID = v.AgentID;
  cfg.NodeRole = v.NodeRole;
  cfg.JoinURL = v.JoinURL;
  cfg.JoinToken = v.JoinToken;
  cfg.ConfigPath = v.ConfigPath;
  cfg.DryRun = v.DryRun;
  cfg.GenerateCerts = false;
  cfg.CreateIdentity = v.CreateIdentity;
  if (Error err = ValidateForV10(&cfg)) return Fail(err);
  // The principal matters only with a key: without one nothing is trusted.
  if (!TrimSpace(v.TrustedKeyFile).empty()) {
    auto key = ReadTrustedKeyFile(v.TrustedKeyFile);
    if (!key) {
      return Fail(Error::Wrapped("tui: configuration invalid: trusted key: " + key.error().message(), key.error()));
    }
    cfg.TrustedKeyFile = v.TrustedKeyFile;
    cfg.TrustedKeyID = key->ID;
    cfg.TrustedPublicKey = key->PublicKey;
    cfg.TrustedPrincipal = v.TrustedPrincipal;
  }
  if (Error err = cfg.Validate()) return Fail(Error::Wrapped("tui: configuration invalid: " + err.message(), err));
  return cfg;
}

}  // namespace ombrix::bootstrap::tui
