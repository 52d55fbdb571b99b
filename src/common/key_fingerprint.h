// The one printable name of a key: what `config show` prints instead of a
// secret, what `ombrix-cmd keygen` prints beside a public key, and the key id
// under which a request names the shared HMAC key.
#pragma once

#include <string>
#include <string_view>

namespace ombrix {

// "sha256:" followed by the first 16 bytes of the SHA-256 of key (the raw key
// bytes: an HMAC key decoded from hex, an Ed25519 public key's 32 bytes) as
// lower-case hexadecimal; 39 characters in all.
std::string KeyFingerprint(std::string_view key);

}  // namespace ombrix
