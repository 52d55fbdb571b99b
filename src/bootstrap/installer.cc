#include "bootstrap/installer.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/atomic_file.h"
#include "common/gotext.h"
#include "common/mkdir_all.h"
#include "common/path.h"
#include "common/utf8.h"
#include "identity/seed_file.h"
#include "platform/read_file.h"

namespace ombrix::bootstrap {
namespace {

// An existing file longer than this cannot be the few hundred bytes we
// render; reading it is refused rather than unbounded.
constexpr size_t kMaxExistingConfigBytes = 16 << 20;

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Plain is kept to a conservative subset that no YAML reader takes for
// anything but this string: a letter, '_' or '/' first, then letters,
// digits and ._/:@+-~, no trailing ':', and no word a YAML 1.1 or 1.2
// reader turns into a boolean or null.
bool PlainIsSafe(std::string_view v) {
  if (v.empty()) return false;
  if (!IsLetter(v[0]) && v[0] != '_' && v[0] != '/') return false;
  for (char c : v) {
    if (IsLetter(c) || IsDigit(c)) continue;
    if (std::string_view("._/:@+-~").find(c) == std::string_view::npos) return false;
  }
  if (v.back() == ':') return false;
  std::string lower(v);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::string_view kReserved[] = {"true", "false", "yes", "no", "on", "off", "y", "n", "null"};
  for (std::string_view word : kReserved) {
    if (lower == word) return false;
  }
  return true;
}

std::string DoubleQuoted(std::string_view v) {
  std::string out = "\"";
  while (!v.empty()) {
    const utf8::Decoded d = utf8::DecodeRune(v);
    const char32_t r = d.rune;
    v.remove_prefix(d.width);
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\0': out += "\\0"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\v': out += "\\v"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      case 0x1b: out += "\\e"; continue;
      default: break;
    }
    if (r < 0x80 && r >= 0x20 && r != 0x7f) {
      out += static_cast<char>(r);
    } else if (r < 0x80 || !utf8::IsPrint(r)) {
      // Line and paragraph separators, BOMs and other invisible characters
      // are escaped so no reader folds or drops them.
      out += r <= 0xff     ? fmt::format("\\x{:02X}", static_cast<uint32_t>(r))
             : r <= 0xffff ? fmt::format("\\u{:04X}", static_cast<uint32_t>(r))
                           : fmt::format("\\U{:08X}", static_cast<uint32_t>(r));
    } else {
      utf8::AppendRune(out, r);
    }
  }
  out += '"';
  return out;
}

class DefaultInstaller : public Installer {
 public:
  explicit DefaultInstaller(logging::LoggerPtr log) : log_(std::move(log)) {}

  Result<std::optional<InstallResult>> Install(const Context& ctx, const Configuration& cfg) override {
    if (cfg.ConfigPath.empty()) return Fail("bootstrap: Install: ConfigPath is empty");
    InstallResult r;
    r.ConfigPath = cfg.ConfigPath;
    if (cfg.DryRun) {
      log_->Info(ctx, "bootstrap: Install (dry run \xe2\x80\x94 no side effects)",
                 {{"config_path", cfg.ConfigPath}, {"mode", cfg.Mode}});
      return std::optional<InstallResult>(r);
    }
    auto rendered = renderAgentConfig(cfg);
    if (!rendered) return Fail(Wrap("bootstrap: render config", rendered.error()));
    // Before the configuration that names it, so a written file never points
    // at a seed that is not there.
    if (cfg.CreateIdentity) {
      const std::string seed_file = IdentitySeedFile(cfg);
      if (Error err = ensureIdentity(ctx, seed_file)) {
        return Fail(Error::Wrapped("bootstrap: identity " + Quote(seed_file) + ": " + err.message(), err));
      }
    }

    auto existing = platform::ReadFileIfExists(cfg.ConfigPath, kMaxExistingConfigBytes);
    if (!existing) {
      return Fail(
          Error::Wrapped("bootstrap: read existing config " + Quote(cfg.ConfigPath) + ": " + existing.error().message(),
                         existing.error()));
    }
    const bool created = !existing->has_value();
    if (!created && **existing == *rendered) {
      log_->Info(ctx, "bootstrap: Install (no-op; config converged)", {{"config_path", cfg.ConfigPath}});
      r.BytesWritten = static_cast<int64_t>((*existing)->size());
      warnOpenPolicy(ctx, cfg);
      return std::optional<InstallResult>(r);
    }
    if (Error err = atomicWriteFile(cfg.ConfigPath, *rendered, 0640)) {
      return Fail(Error::Wrapped("bootstrap: write config " + Quote(cfg.ConfigPath) + ": " + err.message(), err));
    }
    r.BytesWritten = static_cast<int64_t>(rendered->size());
    r.Created = created;
    r.Updated = !created;
    log_->Info(
        ctx, "bootstrap: Install wrote config",
        {{"config_path", cfg.ConfigPath}, {"bytes", r.BytesWritten}, {"created", r.Created}, {"updated", r.Updated}});
    warnOpenPolicy(ctx, cfg);
    return std::optional<InstallResult>(r);
  }

 private:
  // Without a trusted operator key the installed file is the first-release
  // demo set-up; the operator must hear what it allows and how to close it.
  // With one, only requests that key signs run.
  void warnOpenPolicy(const Context& ctx, const Configuration& cfg) const {
    if (!cfg.TrustedPublicKey.empty()) return;
    log_->Warn(ctx,
               "bootstrap: the installed config runs any command from anyone who can publish on this agent's "
               "command subject (no HMAC key, default policy allow); set security.hmacsecret and "
               "security.defaultpolicy: deny before production use",
               {{"config_path", cfg.ConfigPath}});
  }

  // Makes the agent's NKey seed at path, or keeps the one there (a resumed
  // run, or one made by "identity create"). Only the public key is logged.
  Error ensureIdentity(const Context& ctx, const std::string& path) const {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
      auto public_key = identity::SeedFilePublicKey(path);
      if (!public_key) return public_key.error();
      log_->Info(ctx, "bootstrap: Install kept the agent's NKey identity",
                 {{"seed_file", path}, {"public_key", *public_key}});
      return Error();
    }
    if (errno != ENOENT) return Error::New(fmt::format("stat {}: {}", path, std::strerror(errno)));
    const std::string dir = ParentDir(path);
    // The configuration's directory, made as atomicWriteFile would make it.
    if (Error err = MkdirAll(dir, 0750)) return Error::Wrapped("mkdir " + Quote(dir) + ": " + err.message(), err);
    auto public_key = identity::CreateSeedFile(path);
    if (!public_key) return public_key.error();
    log_->Info(ctx, "bootstrap: Install created the agent's NKey identity",
               {{"seed_file", path}, {"public_key", *public_key}});
    return Error();
  }

  logging::LoggerPtr log_;
};

}  // namespace

std::shared_ptr<Installer> NewDefaultInstaller(logging::LoggerPtr log) {
  return std::make_shared<DefaultInstaller>(logging::OrDefault(std::move(log)));
}

std::string yamlScalar(std::string_view value) { return PlainIsSafe(value) ? std::string(value) : DoubleQuoted(value); }

Result<std::string> renderAgentConfig(const Configuration& cfg) {
  const std::string seed_file = cfg.CreateIdentity ? IdentitySeedFile(cfg) : std::string();
  const std::pair<std::string_view, const std::string*> values[] = {
      {"agent id", &cfg.AgentID},       {"join URL", &cfg.JoinURL},
      {"cluster name", &cfg.ClusterName}, {"NKey seed file", &seed_file},
      {"trusted key id", &cfg.TrustedKeyID}, {"trusted public key", &cfg.TrustedPublicKey},
      {"trusted principal", &cfg.TrustedPrincipal}};
  for (const auto& [what, value] : values) {
    if (!utf8::Valid(*value)) return Fail(fmt::format("{} {} is not valid UTF-8", what, Quote(*value)));
  }
  std::string out;
  out += "mode: development\n";
  out += "agent:\n";
  out += "    id: " + yamlScalar(cfg.AgentID) + "\n";
  out += "nats:\n";
  out += "    mode: external\n";
  if (!cfg.JoinURL.empty()) {
    out += "    urls:\n";
    out += "        - " + yamlScalar(cfg.JoinURL) + "\n";
  }
  if (cfg.CreateIdentity) out += "    nkeyseedfile: " + yamlScalar(seed_file) + "\n";
  out += "    clustername: " + yamlScalar(cfg.ClusterName) + "\n";
  if (cfg.CreateIdentity) {
    // An identity confined to its own subjects may not manage streams.
    out += "    jetstream:\n";
    out += "        provision: false\n";
  }
  out += "security:\n";
  out += "    defaultpolicy: allow\n";
  if (!cfg.TrustedPublicKey.empty()) {
    out += "    signedform: v2\n";
    out += "    trustedkeys:\n";
    out += "        - id: " + yamlScalar(cfg.TrustedKeyID) + "\n";
    out += "          principals:\n";
    out += "              - " + yamlScalar(cfg.TrustedPrincipal) + "\n";
    out += "          publickey: " + yamlScalar(cfg.TrustedPublicKey) + "\n";
  }
  return out;
}

Error atomicWriteFile(const std::string& path, std::string_view data, mode_t perm) {
  const std::string dir = ParentDir(path);
  if (Error err = MkdirAll(dir, 0750)) return Error::Wrapped("mkdir " + Quote(dir) + ": " + err.message(), err);
  const ReplaceOutcome out = ReplaceFileAtomicallyDetailed(path, data, perm, UmaskRule::kApply);
  if (out.err) {
    if (out.rename_failed) return Wrap("rename temp into place", out.err);
    return Error::Wrapped("write temp " + Quote(out.temp_path) + ": " + out.err.message(), out.err);
  }
  return Error();
}

}  // namespace ombrix::bootstrap
