// The operator key a bootstrapped agent trusts from the start: read from the
// Ed25519 public key file the operator gives (what `ombrix-cmd keygen`
// prints), with the principal that key may sign for. The non-interactive
// command and the wizard both read and check them here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ombrix::bootstrap {

// A public key file is a few hundred bytes; the bound keeps a wrong path cheap.
inline constexpr size_t kMaxTrustedKeyFileBytes = 16 * 1024;

struct TrustedKey {
  std::string ID;         // the key's fingerprint: the id requests name it by
  std::string PublicKey;  // the one-line Base64 of its DER body
};

// The key in the file at path (PEM, or the one-line Base64 of its body).
// Errors: "open %s: ...", "%s: not a regular file", "%s holds a private key;
// give the operator's public key (keep the private key off the hosts)",
// and messages::Ed25519PublicKey::Parse's. Never reads more than
// kMaxTrustedKeyFileBytes.
Result<TrustedKey> ReadTrustedKeyFile(const std::string& path);

// A principal a trusted key may sign for: not empty, valid UTF-8 and no
// control characters, since requests carry it on one line. Errors: "must not
// be empty", "%q is not valid UTF-8", "%q holds a control character".
Error CheckTrustedPrincipal(std::string_view principal);

}  // namespace ombrix::bootstrap
