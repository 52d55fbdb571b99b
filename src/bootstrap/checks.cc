#include "bootstrap/checks.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "bootstrap/dial.h"
#include "bootstrap/installer.h"
#include "common/gotext.h"
#include "common/path.h"
#include "common/url_redact.h"
#include "config/config.h"
#include "config/start_check.h"
#include "config/url.h"
#include "identity/seed_file.h"

namespace ombrix::bootstrap {
namespace {

Check Pass(std::string_view name, std::string detail = "") { return Check{std::string(name), true, std::move(detail)}; }
Check Failed(std::string_view name, std::string detail) { return Check{std::string(name), false, std::move(detail)}; }

// The host part of a URL as written ("host:port", "[::1]:4222"), or the
// parse error.
Result<std::string> URLHost(const std::string& url) {
  auto u = config::ParseURL(url);
  if (!u) return Fail(u.error());
  return u->Host;
}

// The outcome of each check at debug level, and a failed one as a warning:
// the command's own error says only that checks failed. The state file keeps
// them all.
void LogCheck(const logging::Logger& log, const Context& ctx, std::string_view step, const Check& c) {
  if (c.OK) {
    log.Debug(ctx, "bootstrap: check", {{"step", step}, {"name", c.Name}, {"ok", c.OK}, {"detail", c.Detail}});
  } else {
    log.Warn(ctx, "bootstrap: check failed", {{"step", step}, {"name", c.Name}, {"detail", c.Detail}});
  }
}

// A URL as check details show it: without the secret of its user information.
std::string Shown(const std::string& url) { return Quote(RedactURL(url)); }

class DefaultValidator : public Validator {
 public:
  DefaultValidator(logging::LoggerPtr log, StartCheck start_check)
      : log_(std::move(log)), start_check_(std::move(start_check)) {}

  Result<std::optional<ValidationResult>> Validate(const Context& ctx, const Configuration& cfg) override {
    ValidationResult r;
    if (Error err = cfg.Validate()) {
      r.Checks.push_back(Failed("configuration", err.message()));
    } else {
      r.Checks.push_back(Pass("configuration"));
      r.Checks.push_back(checkAgentConfig(cfg, start_check_));
    }
    if (!cfg.JoinURL.empty()) r.Checks.push_back(checkJoinURL(ctx, cfg.JoinURL));
    r.Checks.push_back(checkConfigPath(cfg.ConfigPath));
    if (cfg.CreateIdentity) r.Checks.push_back(checkIdentity(cfg));
    for (const Check& c : r.Checks) LogCheck(*log_, ctx, "validate", c);
    return std::optional<ValidationResult>(std::move(r));
  }

 private:
  logging::LoggerPtr log_;
  StartCheck start_check_;
};

class DefaultVerifier : public Verifier {
 public:
  explicit DefaultVerifier(logging::LoggerPtr log) : log_(std::move(log)) {}

  Result<std::optional<VerifyResult>> Verify(const Context& ctx, const Configuration& cfg) override {
    VerifyResult r;
    r.Checks.push_back(checkConfigFile(cfg));
    if (!cfg.JoinURL.empty()) r.Checks.push_back(checkJoinURLReachable(ctx, cfg.JoinURL));
    for (const Check& c : r.Checks) LogCheck(*log_, ctx, "verify", c);
    return std::optional<VerifyResult>(std::move(r));
  }

 private:
  logging::LoggerPtr log_;
};

}  // namespace

std::shared_ptr<Validator> NewDefaultValidator(logging::LoggerPtr log, StartCheck start_check) {
  return std::make_shared<DefaultValidator>(logging::OrDefault(std::move(log)), std::move(start_check));
}

std::shared_ptr<Verifier> NewDefaultVerifier(logging::LoggerPtr log) {
  return std::make_shared<DefaultVerifier>(logging::OrDefault(std::move(log)));
}

Check checkAgentConfig(const Configuration& cfg, const StartCheck& start_check) {
  constexpr std::string_view kName = "agent_config";
  auto yaml = renderAgentConfig(cfg);
  if (!yaml) return Failed(kName, yaml.error().message());
  auto loaded = config::LoadDocument(*yaml);
  if (!loaded) return Failed(kName, loaded.error().message());
  const Error err = start_check ? start_check(*loaded) : config::CheckStart(*loaded);
  if (err) return Failed(kName, err.message());
  return Pass(kName);
}

Check checkIdentity(const Configuration& cfg) {
  constexpr std::string_view kName = "identity";
  const std::string path = IdentitySeedFile(cfg);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return Pass(kName, "seed file absent; will be created at Install");
    return Failed(kName, "stat " + Quote(path) + ": " + std::strerror(err));
  }
  // A seed made earlier (a resumed run, or "identity create") is kept as it is.
  auto public_key = identity::SeedFilePublicKey(path);
  if (!public_key) return Failed(kName, Quote(path) + ": " + public_key.error().message());
  return Pass(kName, "keeping the seed file there, public key " + *public_key);
}

Check checkJoinURL(const Context& ctx, const std::string& url) {
  constexpr std::string_view kName = "join_url";
  auto host = URLHost(url);
  if (!host) return Failed(kName, "parse " + Shown(url) + ": " + host.error().message());
  if (host->empty()) return Failed(kName, "join_url " + Shown(url) + " has no host");
  if (Error err = DialTCP(ctx, *host, kProbeTimeout))
    return Failed(kName, "dial " + Quote(*host) + ": " + err.message());
  return Pass(kName);
}

Check checkConfigPath(const std::string& path) {
  constexpr std::string_view kName = "config_path";
  if (path.empty()) return Failed(kName, "config_path is empty");
  const std::string dir = ParentDir(path);
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return Pass(kName, "parent dir absent; will be created at Install");
    return Failed(kName, "stat " + Quote(dir) + ": stat " + dir + ": " + std::strerror(err));
  }
  if (!S_ISDIR(st.st_mode)) return Failed(kName, Quote(dir) + " exists but is not a directory");
  // Whatever is at the path is read and then replaced at Install: a named
  // pipe or a device there would block or be lost.
  if (stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return Pass(kName);
    return Failed(kName, "stat " + Quote(path) + ": stat " + path + ": " + std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) return Failed(kName, Quote(path) + " exists but is not a regular file");
  return Pass(kName);
}

Check checkConfigFile(const Configuration& cfg) {
  constexpr std::string_view kName = "config_file_parses";
  if (cfg.ConfigPath.empty()) return Failed(kName, "config_path is empty");
  struct stat st {};
  if (stat(cfg.ConfigPath.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return Failed(kName, "config file " + Quote(cfg.ConfigPath) + " does not exist after Install");
    return Failed(kName, "stat config file: stat " + cfg.ConfigPath + ": " + std::strerror(err));
  }
  // The loader would block on a named pipe.
  if (!S_ISREG(st.st_mode)) return Failed(kName, "config file " + Quote(cfg.ConfigPath) + " is not a regular file");
  auto loaded = config::Load(cfg.ConfigPath);
  if (!loaded) return Failed(kName, "parse config " + Quote(cfg.ConfigPath) + ": " + loaded.error().message());
  return Pass(kName);
}

Check checkJoinURLReachable(const Context& ctx, const std::string& url) {
  constexpr std::string_view kName = "join_url_reachable";
  auto host = URLHost(url);
  if (!host || host->empty()) return Failed(kName, "invalid join_url " + Shown(url));
  if (Error err = DialTCP(ctx, *host, kProbeTimeout))
    return Failed(kName, "dial " + Quote(*host) + ": " + err.message());
  return Pass(kName);
}

}  // namespace ombrix::bootstrap
