#include "messages/signing.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>

#include "common/encoding.h"
#include "common/gotext.h"
#include "common/key_fingerprint.h"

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

void writeInt64(std::string& out, int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  writeUint32(out, static_cast<uint32_t>(u >> 32));
  writeUint32(out, static_cast<uint32_t>(u));
}

// One entry of the second form whose value is text.
void writeEntry(std::string& out, std::string_view label, std::string_view value) {
  writeBytes(out, label);
  writeBytes(out, value);
}

// One entry whose value is written by fill; its length is patched in after.
template <class Fill>
void writeEntryWith(std::string& out, std::string_view label, Fill fill) {
  writeBytes(out, label);
  const size_t at = out.size();
  writeUint32(out, 0);
  fill(out);
  const auto n = static_cast<uint32_t>(out.size() - at - 4);
  out[at] = static_cast<char>(n >> 24);
  out[at + 1] = static_cast<char>(n >> 16);
  out[at + 2] = static_cast<char>(n >> 8);
  out[at + 3] = static_cast<char>(n);
}

constexpr size_t kRequestTimeLength = 20;  // 2026-01-02T03:04:05Z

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

bool UsesSignedFormV2(const CommandRequest& req) {
  return !req.TargetCluster.empty() || !req.TargetAgentID.empty() || !req.IssuedAt.empty() ||
         !req.ExpiresAt.empty() || !req.KeyID.empty() || !req.Algorithm.empty();
}

void AppendCanonicalFormV2(std::string& out, const CommandRequest& req) {
  out.append(kSignedFormV2Prefix);
  writeEntry(out, "message_id", req.MessageID);
  writeEntry(out, "principal", req.Principal);
  writeEntry(out, "command", req.Command);
  writeEntryWith(out, "args", [&req](std::string& o) {
    writeUint32(o, static_cast<uint32_t>(req.Args.size()));
    for (const auto& a : req.Args) writeBytes(o, a);
  });
  writeEntryWith(out, "env", [&req](std::string& o) {
    writeUint32(o, static_cast<uint32_t>(req.Env.size()));
    for (const auto& [k, v] : req.Env) {
      writeBytes(o, k);
      writeBytes(o, v);
    }
  });
  writeEntry(out, "working_dir", req.WorkingDir);
  writeEntry(out, "user", req.User);
  writeEntryWith(out, "timeout_seconds", [&req](std::string& o) { writeInt64(o, req.TimeoutSeconds); });
  writeEntry(out, "target_cluster", req.TargetCluster);
  writeEntry(out, "target_agent_id", req.TargetAgentID);
  writeEntry(out, "issued_at", req.IssuedAt);
  writeEntry(out, "expires_at", req.ExpiresAt);
  writeEntry(out, "key_id", req.KeyID);
  writeEntry(out, "algorithm", req.Algorithm);
  // Later fields, in ascending byte order of their labels, each only when set.
  if (req.StreamOutput) writeEntry(out, "stream_output", std::string_view("\x01", 1));
}

std::string CanonicalFormV2(const CommandRequest& req) {
  std::string out;
  AppendCanonicalFormV2(out, req);
  return out;
}

std::string SignRequestV2HMAC(std::string_view key, const CommandRequest& req) {
  return HexEncode(HmacSha256(key, CanonicalFormV2(req)));
}

bool IsSignedCancel(const CancelRequest& req) {
  return !req.Signature.empty() || !req.TargetCluster.empty() || !req.TargetAgentID.empty() ||
         !req.IssuedAt.empty() || !req.ExpiresAt.empty() || !req.KeyID.empty() || !req.Algorithm.empty();
}

std::string CanonicalCancelForm(const CancelRequest& req) {
  std::string out;
  out.append(kCancelFormPrefix);
  writeEntry(out, "message_id", req.MessageID);
  writeEntry(out, "principal", req.Principal);
  writeEntry(out, "command_id", req.CommandID);
  writeEntry(out, "target_cluster", req.TargetCluster);
  writeEntry(out, "target_agent_id", req.TargetAgentID);
  writeEntry(out, "issued_at", req.IssuedAt);
  writeEntry(out, "expires_at", req.ExpiresAt);
  writeEntry(out, "key_id", req.KeyID);
  writeEntry(out, "algorithm", req.Algorithm);
  return out;
}

std::string SignCancelHMAC(std::string_view key, const CancelRequest& req) {
  return HexEncode(HmacSha256(key, CanonicalCancelForm(req)));
}

bool IsKeyID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

std::string HMACKeyID(std::string_view key) { return KeyFingerprint(key); }

Result<Time> ParseRequestTime(std::string_view text) {
  auto bad = [text] { return Fail("not a UTC time in whole seconds: " + Quote(text)); };
  if (text.size() != kRequestTimeLength || text.back() != 'Z') return bad();
  Result<Time> t = ParseRFC3339(text);
  // Only the one spelling that formats back to itself: no fraction, no offset.
  if (!t || t->Nanos() != 0 || FormatRFC3339SecondsUTC(*t) != text) return bad();
  return *t;
}

std::string FormatRequestTime(Time t) { return FormatRFC3339SecondsUTC(Time::FromUnix(t.UnixSeconds(), 0)); }

}  // namespace ombrix::messages
