#include "messages/signing.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>

#include "common/encoding.h"

namespace ombrix::messages {
namespace {

void writeUint32(std::string& out, uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
  out.append(bytes, 4);
}

void writeBytes(std::string& out, std::string_view s) {
  writeUint32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

}  // namespace

void AppendCanonicalForm(std::string& out, const CommandRequest& req) {
  out.append("MessageID:").append(req.MessageID);
  out.append("\nPrincipal:").append(req.Principal);
  out.append("\nCommand:").append(req.Command);
  out.append("\nWorkingDir:").append(req.WorkingDir);
  out.append("\nUser:").append(req.User);
  out.append("\nTimeoutSeconds:");
  writeUint32(out, static_cast<uint32_t>(req.TimeoutSeconds));
  out.append("\nArgs:");
  writeUint32(out, static_cast<uint32_t>(req.Args.size()));
  for (const auto& a : req.Args) writeBytes(out, a);
  out.append("\nEnv:");
  writeUint32(out, static_cast<uint32_t>(req.Env.size()));
  // std::map iterates its keys in ascending byte order.
  for (const auto& [k, v] : req.Env) {
    writeBytes(out, k);
    writeBytes(out, v);
  }
}

std::string CanonicalForm(const CommandRequest& req) {
  std::string out;
  AppendCanonicalForm(out, req);
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty key still needs a valid pointer.
  static const unsigned char kEmpty = 0;
  const void* key_ptr = key.empty() ? &kEmpty : static_cast<const void*>(key.data());
  if (HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), mac, &len) == nullptr) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(mac), len);
}

std::string SignRequest(std::string_view key, const CommandRequest& req) {
  return HexEncode(HmacSha256(key, CanonicalForm(req)));
}

}  // namespace ombrix::messages
