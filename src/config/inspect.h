// Explaining a configuration to an operator: which keys of the file no
// setting reads, where each effective value came from, and the effective
// configuration as YAML with its secrets masked. The "config check" and
// "config show" commands use these; the daemon loads with Load() alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "config/tree.h"

namespace ombrix::config {

// Origins of a value besides the name of an OMBRIX_ variable.
inline constexpr std::string_view kOriginDefault = "default";
inline constexpr std::string_view kOriginFile = "file";

// What replaces a secret that is set, in ShowYAML's output.
inline constexpr std::string_view kSecretMask = "<masked>";

// A key of the file that no setting reads: unknown or misspelt, or written
// with capitals in a section where the lower-case default shadows it.
struct UnknownKey {
  std::string path;        // as the decoder names paths: "nats.clustrname", "nats.endpoints[0].urll"
  std::string suggestion;  // the known key path it most resembles, or empty
  bool operator==(const UnknownKey&) const = default;
};

// What Load saw on its way to the record, filled as far as loading got: a
// file that fails to decode or validate still has its unknown keys listed.
struct LoadTrace {
  Node merged;  // the merged key tree; every node carries its origin
  std::vector<UnknownKey> unknown_keys;
};

// Load (config.h), also filling trace when it is not null.
Result<Config> Load(const std::string& path, LoadTrace* trace);

// The keys of the file (nodes whose origin is "file") that no field reads,
// found by walking the merged tree the way the decoder does. Sorted by path.
std::vector<UnknownKey> UnknownFileKeys(const Node& merged);

// The configuration as a YAML document in the schema's key order, durations
// as duration text, loadable again by Load (secrets aside). The value of
// every key marked secret in fields.h that is set (the HMAC keys, the broker
// token, bootstrap keys, the storage DSN, Vault tokens, passwords and client
// key, identity and secret-store key material, webhook secrets) is replaced
// whole by kSecretMask; in every other value the password or token in the
// user information of a URL is replaced by "***" (RedactURL). Given the
// trace of the load that produced cfg, each value is followed by a comment
// naming its origin: "# default", "# file" or "# OMBRIX_...". A masked HMAC
// key's comment also gives its fingerprint ("fingerprint sha256:...",
// common/key_fingerprint.h), after the origin and "; " when there is one.
std::string ShowYAML(const Config& cfg, const LoadTrace* trace = nullptr);

}  // namespace ombrix::config
