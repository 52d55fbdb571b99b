#include "tools/ombrix-cmd/signer.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/gotext.h"
#include "messages/signing.h"

namespace ombrix::cmd {
namespace {

constexpr size_t kMaxKeyFileBytes = 16 * 1024;

// Fills the second form's fields; the signature comes after.
void Address(messages::CommandRequest& req, std::string_view cluster, std::string_view agent_id, Time issued,
             std::chrono::seconds ttl, std::string_view key_id, std::string_view algorithm) {
  req.TargetCluster = cluster;
  req.TargetAgentID = agent_id;
  req.IssuedAt = messages::FormatRequestTime(issued);
  req.ExpiresAt = messages::FormatRequestTime(Time::FromUnix(issued.UnixSeconds() + ttl.count(), 0));
  req.KeyID = key_id;
  req.Algorithm = algorithm;
}

// Wipes a buffer that held key text when it goes.
struct Wiped {
  std::string text;
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

Result<Signer> NewSigner(SignerOptions opts) {
  if (opts.ed25519 && !opts.hmac_key.empty()) return Fail("give one key, not both");
  if (opts.ed25519 && !opts.v2) return Fail("an Ed25519 key signs the second form only");
  if (!opts.v2) {
    if (opts.hmac_key.empty()) return Signer();
    return Signer([key = std::move(opts.hmac_key)](messages::CommandRequest& req, std::string_view,
                                                   std::string_view) {
      req.Signature = messages::SignRequest(key, req);
      return Error();
    });
  }
  if (!opts.ed25519 && opts.hmac_key.empty()) return Fail("the second form needs a key");
  if (opts.ttl < std::chrono::seconds(1) || opts.ttl > std::chrono::hours(24)) {
    return Fail("ttl must be from one second to 24 hours");
  }
  Clock now = opts.now ? std::move(opts.now) : Clock(SystemNow);
  if (!opts.ed25519) {
    const std::string key_id = messages::HMACKeyID(opts.hmac_key);
    return Signer([key = std::move(opts.hmac_key), key_id, ttl = opts.ttl, now](
                      messages::CommandRequest& req, std::string_view cluster, std::string_view agent_id) {
      Address(req, cluster, agent_id, now(), ttl, key_id, messages::kAlgorithmHMACSHA256);
      req.Signature = messages::SignRequestV2HMAC(key, req);
      return Error();
    });
  }
  std::string key_id = opts.key_id.empty() ? opts.ed25519->PublicKey().Fingerprint() : opts.key_id;
  if (!messages::IsKeyID(key_id)) {
    return Fail("key id " + Quote(key_id) + ": must be 1 to 128 printable ASCII characters without spaces");
  }
  return Signer([key = std::move(*opts.ed25519), key_id = std::move(key_id), ttl = opts.ttl, now](
                    messages::CommandRequest& req, std::string_view cluster, std::string_view agent_id) -> Error {
    Address(req, cluster, agent_id, now(), ttl, key_id, messages::kAlgorithmEd25519);
    const std::string sig = key.Sign(messages::CanonicalFormV2(req));
    if (sig.empty()) return Error::New("ed25519: signing failed");
    req.Signature = HexEncode(sig);
    return Error();
  });
}

Result<CancelSigner> NewCancelSigner(SignerOptions opts) {
  if (opts.ed25519 && !opts.hmac_key.empty()) return Fail("give one key, not both");
  if (!opts.ed25519 && opts.hmac_key.empty()) return CancelSigner();
  if (opts.ttl < std::chrono::seconds(1) || opts.ttl > std::chrono::hours(24)) {
    return Fail("ttl must be from one second to 24 hours");
  }
  Clock now = opts.now ? std::move(opts.now) : Clock(SystemNow);
  auto address = [ttl = opts.ttl, now](messages::CancelRequest& req, std::string_view cluster,
                                       std::string_view agent_id, std::string_view key_id,
                                       std::string_view algorithm) {
    const Time issued = now();
    req.TargetCluster = cluster;
    req.TargetAgentID = agent_id;
    req.IssuedAt = messages::FormatRequestTime(issued);
    req.ExpiresAt = messages::FormatRequestTime(Time::FromUnix(issued.UnixSeconds() + ttl.count(), 0));
    req.KeyID = key_id;
    req.Algorithm = algorithm;
  };
  if (!opts.ed25519) {
    const std::string key_id = messages::HMACKeyID(opts.hmac_key);
    return CancelSigner([key = std::move(opts.hmac_key), key_id, address](
                            messages::CancelRequest& req, std::string_view cluster, std::string_view agent_id) {
      address(req, cluster, agent_id, key_id, messages::kAlgorithmHMACSHA256);
      req.Signature = messages::SignCancelHMAC(key, req);
      return Error();
    });
  }
  std::string key_id = opts.key_id.empty() ? opts.ed25519->PublicKey().Fingerprint() : opts.key_id;
  if (!messages::IsKeyID(key_id)) {
    return Fail("key id " + Quote(key_id) + ": must be 1 to 128 printable ASCII characters without spaces");
  }
  return CancelSigner([key = std::move(*opts.ed25519), key_id = std::move(key_id), address](
                          messages::CancelRequest& req, std::string_view cluster, std::string_view agent_id) -> Error {
    address(req, cluster, agent_id, key_id, messages::kAlgorithmEd25519);
    const std::string sig = key.Sign(messages::CanonicalCancelForm(req));
    if (sig.empty()) return Error::New("ed25519: signing failed");
    req.Signature = HexEncode(sig);
    return Error();
  });
}

Result<messages::Ed25519PrivateKey> ReadPrivateKeyFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  if ((st.st_mode & 077) != 0) {
    return Fail(fmt::format("{}: readable or writable by other users (mode {:04o}); chmod 600 it", path,
                            st.st_mode & 07777));
  }
  Wiped pem;
  char buf[4096];
  pem.text.reserve(kMaxKeyFileBytes + sizeof buf);  // no reallocation leaves a copy behind
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
    if (n == 0) break;
    pem.text.append(buf, static_cast<size_t>(n));
    if (pem.text.size() > kMaxKeyFileBytes) {
      OPENSSL_cleanse(buf, sizeof buf);
      return Fail(fmt::format("read {}: file larger than {} bytes", path, kMaxKeyFileBytes));
    }
  }
  OPENSSL_cleanse(buf, sizeof buf);
  auto key = messages::Ed25519PrivateKey::ParsePEM(pem.text);
  if (!key) return Fail(Wrap(path, key.error()));
  return std::move(*key);
}

}  // namespace ombrix::cmd
