// Rules of the secrets section: backends, Vault authentication, routing,
// lease and audit settings.
#include <fmt/format.h>

#include <set>

#include "common/gotext.h"
#include "common/url_redact.h"
#include "config/config.h"
#include "config/rules.h"

namespace ombrix::config {
namespace {

constexpr std::array<std::string_view, 3> kLeaseStrategies = {"eager", "lazy", "on_demand"};

}  // namespace

Error validateVaultAuth(size_t i, const SecretsVaultBackendConfig& v) {
  const std::string& m = v.AuthMethod;
  if (m.empty()) {
    return Errf(fmt::format(
        "secrets: backends[{}].vault.auth_method is required (one of token, approle, kubernetes, ldap)", i));
  }
  if (m == "token") {
    if (v.Token.empty()) {
      return Errf(fmt::format("secrets: backends[{}].vault.token is required for auth_method=token", i));
    }
    return {};
  }
  if (m == "approle") {
    if (!v.AppRole) return Errf(fmt::format("secrets: backends[{}].vault.approle is required for auth_method=approle", i));
    if (v.AppRole->RoleID.empty()) return Errf(fmt::format("secrets: backends[{}].vault.approle.role_id is required", i));
    if (v.AppRole->SecretID.empty()) {
      return Errf(fmt::format("secrets: backends[{}].vault.approle.secret_id is required", i));
    }
    return {};
  }
  if (m == "kubernetes") {
    if (!v.Kubernetes) {
      return Errf(fmt::format("secrets: backends[{}].vault.kubernetes is required for auth_method=kubernetes", i));
    }
    if (v.Kubernetes->Role.empty()) return Errf(fmt::format("secrets: backends[{}].vault.kubernetes.role is required", i));
    return {};
  }
  if (m == "ldap") {
    if (!v.LDAP) return Errf(fmt::format("secrets: backends[{}].vault.ldap is required for auth_method=ldap", i));
    if (v.LDAP->Username.empty()) return Errf(fmt::format("secrets: backends[{}].vault.ldap.username is required", i));
    if (v.LDAP->Password.empty()) return Errf(fmt::format("secrets: backends[{}].vault.ldap.password is required", i));
    return {};
  }
  return Errf(fmt::format(
      "secrets: backends[{}].vault.auth_method {} not supported (v1.0: token, approle, kubernetes, ldap; AWS IAM is "
      "gate-v1.0 ROADMAP)",
      i, Quote(m)));
}

Error Validate(const SecretsBackendConfig& b, size_t i) {
  if (b.Name.empty()) return Errf(fmt::format("secrets: backends[{}]: name is required", i));
  if (b.Type.empty()) {
    return Errf(fmt::format("secrets: backends[{}]: type is required (one of encrypted_file, vault)", i));
  }
  if (b.Type == "vault") {
    if (!b.Vault) return Errf(fmt::format("secrets: backends[{}]: type=vault requires `vault` block", i));
    if (b.File) return Errf(fmt::format("secrets: backends[{}]: type=vault must not also set `file`", i));
    const std::string& addr = b.Vault->Address;
    if (addr.empty()) return Errf(fmt::format("secrets: backends[{}].vault.address is required", i));
    if (!addr.starts_with("http://") && !addr.starts_with("https://")) {
      return Errf(fmt::format("secrets: backends[{}].vault.address {} must start with http:// or https://", i,
                              Quote(RedactURL(addr))));
    }
    return validateVaultAuth(i, *b.Vault);
  }
  if (b.Type == "encrypted_file") {
    if (!b.File) return Errf(fmt::format("secrets: backends[{}]: type=encrypted_file requires `file` block", i));
    if (b.Vault) return Errf(fmt::format("secrets: backends[{}]: type=encrypted_file must not also set `vault`", i));
    if (b.File->Path.empty()) return Errf(fmt::format("secrets: backends[{}].file.path is required", i));
    if (b.File->MasterKey.empty()) return Errf(fmt::format("secrets: backends[{}].file.master_key is required", i));
    return {};
  }
  return Errf(fmt::format("secrets: backends[{}]: type {} is not supported (v1.0: encrypted_file, vault)", i,
                          Quote(b.Type)));
}

Error Validate(const SecretsConfig& c) {
  if (!c.Enabled) return {};
  if (c.Backends.empty()) return Errf("secrets: at least one backend is required when enabled");
  std::set<std::string_view> names;
  for (size_t i = 0; i < c.Backends.size(); ++i) {
    if (Error err = Validate(c.Backends[i], i)) return err;
    if (!names.insert(c.Backends[i].Name).second) {
      return Errf(fmt::format("secrets: backends[{}]: duplicate name {}", i, Quote(c.Backends[i].Name)));
    }
  }
  if (!c.DefaultBackend.empty() && !names.contains(c.DefaultBackend)) {
    return Errf(fmt::format("secrets: default_backend {} does not name a registered backend", Quote(c.DefaultBackend)));
  }
  for (size_t i = 0; i < c.Routing.size(); ++i) {
    const SecretsRouteConfig& r = c.Routing[i];
    if (r.Prefix.empty()) return Errf(fmt::format("secrets: routing[{}]: prefix is required", i));
    if (!names.contains(r.Backend)) {
      return Errf(fmt::format("secrets: routing[{}]: backend {} does not name a registered backend", i,
                              Quote(r.Backend)));
    }
  }
  if (!InRange(c.Lease.Jitter, 0, 0.5)) {
    return Errf(fmt::format("secrets: lease.jitter = {}, must be in [0, 0.5]", FormatFloat(c.Lease.Jitter)));
  }
  if (c.Audit.BufferSize < 0) {
    return Errf(fmt::format("secrets: audit.buffer_size = {}, must be >= 0", c.Audit.BufferSize));
  }
  if (!InRange(c.Audit.SamplingFraction, 0, 1)) {
    return Errf(fmt::format("secrets: audit.sampling_fraction = {}, must be in [0, 1]",
                            FormatFloat(c.Audit.SamplingFraction)));
  }
  if (!c.Lease.DefaultStrategy.empty() && !OneOf(c.Lease.DefaultStrategy, kLeaseStrategies)) {
    return Errf(fmt::format("secrets: lease.default_strategy {} is not one of eager/lazy/on_demand",
                            Quote(c.Lease.DefaultStrategy)));
  }
  return {};
}

}  // namespace ombrix::config
