#include "security/key_ring.h"

#include "common/gotext.h"
#include "messages/signing.h"

namespace ombrix::security {

Result<KeyRing> KeyRing::New(const std::string& hmac, const std::string& hmac_next,
                             const std::vector<TrustedKey>& trusted) {
  KeyRing ring;
  for (const std::string* key : {&hmac, &hmac_next}) {
    if (!key->empty()) ring.hmac_.emplace_back(messages::HMACKeyID(*key), *key);
  }
  for (size_t i = 0; i < trusted.size(); ++i) {
    const TrustedKey& t = trusted[i];
    if (!messages::IsKeyID(t.ID)) {
      return Fail("TrustedKeys[" + std::to_string(i) + "]: id " + Quote(t.ID) +
                  " (must be 1 to 128 printable ASCII characters without spaces)");
    }
    const std::string where = "TrustedKeys[" + Quote(t.ID) + "]";
    if (ring.ed25519_.contains(t.ID)) return Fail(where + ": duplicate id");
    if (t.Principals.empty()) return Fail(where + ": no principals");
    auto key = messages::Ed25519PublicKey::Parse(t.PublicKey);
    if (!key) return Fail(Wrap(where, key.error()));
    ring.ed25519_.emplace(t.ID, OperatorKey{{t.Principals.begin(), t.Principals.end()}, std::move(*key)});
  }
  return ring;
}

const std::string* KeyRing::HMACKey(std::string_view id) const {
  for (const auto& [fingerprint, key] : hmac_) {
    if (fingerprint == id) return &key;
  }
  return nullptr;
}

const OperatorKey* KeyRing::Ed25519Key(std::string_view id) const {
  const auto it = ed25519_.find(id);
  return it == ed25519_.end() ? nullptr : &it->second;
}

}  // namespace ombrix::security
