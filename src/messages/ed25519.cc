#include "messages/ed25519.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/encoding.h"
#include "common/key_fingerprint.h"

namespace ombrix::messages {
namespace {

constexpr size_t kMaxKeyText = 16 * 1024;
constexpr size_t kRawKeySize = 32;

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, PkeyDeleter()); }

// Never asks for a pass phrase: an encrypted key is refused, not prompted for.
int NoPassphrase(char*, int, int, void*) { return 0; }

std::string_view Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

BioPtr ReadBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string Drain(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

bool IsEd25519(const EVP_PKEY* k) { return k != nullptr && EVP_PKEY_get_base_id(k) == EVP_PKEY_ED25519; }

// Failures leave entries in this thread's OpenSSL error queue; drop them so
// that they cannot be taken for a later call's.
template <class T>
T Clean(T value) {
  ERR_clear_error();
  return value;
}

}  // namespace

Ed25519PublicKey::Ed25519PublicKey(std::shared_ptr<evp_pkey_st> key, std::string raw)
    : key_(std::move(key)), raw_(std::move(raw)) {}

Result<Ed25519PublicKey> Ed25519PublicKey::Parse(std::string_view text) {
  if (text.size() > kMaxKeyText) return Fail("key text longer than 16 KiB");
  text = Trim(text);
  const Error not_key = Error::New("not an Ed25519 public key");
  EVP_PKEY* parsed = nullptr;
  if (text.find("-----BEGIN") != std::string_view::npos) {
    BioPtr bio = ReadBio(text);
    if (bio) parsed = PEM_read_bio_PUBKEY(bio.get(), nullptr, NoPassphrase, nullptr);
  } else {
    Result<std::string> der = Base64Decode(text);
    if (!der) return Clean(Fail(not_key));
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    parsed = d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size()));
    // Trailing bytes after the key are not part of any key text we write.
    if (parsed != nullptr && p != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) {
      EVP_PKEY_free(parsed);
      parsed = nullptr;
    }
  }
  std::shared_ptr<EVP_PKEY> key = Own(parsed);
  if (!IsEd25519(key.get())) return Clean(Fail(not_key));
  std::string raw(kRawKeySize, '\0');
  size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &len) != 1 ||
      len != kRawKeySize) {
    return Clean(Fail(not_key));
  }
  return Ed25519PublicKey(std::move(key), std::move(raw));
}

std::string Ed25519PublicKey::Base64() const {
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key_.get(), &der);
  if (n <= 0) return Clean(std::string());
  std::string out = Base64Encode(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(n)));
  OPENSSL_free(der);
  return out;
}

std::string Ed25519PublicKey::PEM() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1) return Clean(std::string());
  return Drain(bio.get());
}

std::string Ed25519PublicKey::Fingerprint() const { return KeyFingerprint(raw_); }

bool Ed25519PublicKey::Verify(std::string_view data, std::string_view signature) const {
  if (signature.size() != kEd25519SignatureSize) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1) return Clean(false);
  const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                  signature.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return ok == 1 ? true : Clean(false);
}

Ed25519PrivateKey::Ed25519PrivateKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}

Result<Ed25519PrivateKey> Ed25519PrivateKey::Generate() {
  std::shared_ptr<EVP_PKEY> key = Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return Clean(Fail("generate an Ed25519 key: the crypto library failed"));
  return Ed25519PrivateKey(std::move(key));
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::ParsePEM(std::string_view pem) {
  if (pem.size() > kMaxKeyText) return Fail("key text longer than 16 KiB");
  BioPtr bio = ReadBio(pem);
  std::shared_ptr<EVP_PKEY> key =
      Own(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  if (!IsEd25519(key.get())) return Clean(Fail("not an Ed25519 private key"));
  return Ed25519PrivateKey(std::move(key));
}

std::string Ed25519PrivateKey::PEM() const {
  // Secure memory for the key text while OpenSSL holds it.
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Clean(std::string());
  }
  return Drain(bio.get());
}

Ed25519PublicKey Ed25519PrivateKey::PublicKey() const {
  std::string raw(kRawKeySize, '\0');
  size_t len = raw.size();
  EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &len);
  std::shared_ptr<EVP_PKEY> pub = Own(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
  return Ed25519PublicKey(std::move(pub), std::move(raw));
}

std::string Ed25519PrivateKey::Sign(std::string_view data) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::string sig(kEd25519SignatureSize, '\0');
  size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return Clean(std::string());
  }
  sig.resize(len);
  return sig;
}

}  // namespace ombrix::messages
