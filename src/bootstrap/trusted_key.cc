#include "bootstrap/trusted_key.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>

#include "common/gotext.h"
#include "common/utf8.h"
#include "messages/ed25519.h"
#include "platform/read_file.h"

namespace ombrix::bootstrap {

Result<TrustedKey> ReadTrustedKeyFile(const std::string& path) {
  auto text = platform::ReadFileIfExists(path, kMaxTrustedKeyFileBytes);
  if (!text) return Fail(text.error());
  if (!*text) return Fail("open " + path + ": " + std::strerror(ENOENT));
  // The one key that must never reach a host: say so instead of "not a
  // public key".
  if ((*text)->find("PRIVATE KEY-----") != std::string::npos) {
    OPENSSL_cleanse((*text)->data(), (*text)->size());
    return Fail(path + " holds a private key; give the operator's public key (keep the private key off the hosts)");
  }
  auto key = messages::Ed25519PublicKey::Parse(**text);
  if (!key) return Fail(key.error());
  return TrustedKey{key->Fingerprint(), key->Base64()};
}

Error CheckTrustedPrincipal(std::string_view principal) {
  if (principal.empty()) return Error::New("must not be empty");
  if (!utf8::Valid(principal)) return Error::New(Quote(principal) + " is not valid UTF-8");
  for (std::string_view rest = principal; !rest.empty();) {
    const utf8::Decoded d = utf8::DecodeRune(rest);
    rest.remove_prefix(d.width);
    if (d.rune < 0x20 || (d.rune >= 0x7f && d.rune < 0xa0)) {
      return Error::New(Quote(principal) + " holds a control character");
    }
  }
  return Error();
}

}  // namespace ombrix::bootstrap
