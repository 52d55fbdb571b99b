// The keys a second-form request may name in its key_id, built once from the
// security policy: the shared HMAC key and, during a rotation, the next one
// (each named by its fingerprint), and the operators' Ed25519 public keys
// (each named by the id the configuration gives it, and trusted to sign only
// for its own principals). Immutable after construction; lookups may run on
// any number of threads at once.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "messages/ed25519.h"

namespace ombrix::security {

// An operator's key as the policy lists it.
struct TrustedKey {
  std::string ID;                       // what requests name in key_id
  std::vector<std::string> Principals;  // the principals it may sign for
  std::string PublicKey;                // PEM text, or the one-line Base64 of its DER body
};

struct OperatorKey {
  std::set<std::string, std::less<>> principals;
  messages::Ed25519PublicKey key;
};

class KeyRing {
 public:
  // Errors, for the first problem found in list order:
  //   "TrustedKeys[%d]: id %q (must be 1 to 128 printable ASCII characters without spaces)"
  //   "TrustedKeys[%q]: duplicate id"
  //   "TrustedKeys[%q]: no principals"
  //   "TrustedKeys[%q]: <parse error of messages::Ed25519PublicKey::Parse>"
  static Result<KeyRing> New(const std::string& hmac, const std::string& hmac_next,
                             const std::vector<TrustedKey>& trusted);

  // The HMAC key bytes whose fingerprint is id; null for none.
  const std::string* HMACKey(std::string_view id) const;
  // The operator key with id; null for none.
  const OperatorKey* Ed25519Key(std::string_view id) const;
  // Whether any key can sign a second-form request.
  bool empty() const { return hmac_.empty() && ed25519_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> hmac_;  // fingerprint, key
  std::map<std::string, OperatorKey, std::less<>> ed25519_;
};

}  // namespace ombrix::security
