#include "common/key_fingerprint.h"

#include <openssl/evp.h>

#include "common/encoding.h"

namespace ombrix {

std::string KeyFingerprint(std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 16) {
    return std::string();
  }
  return "sha256:" + HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 16));
}

}  // namespace ombrix
