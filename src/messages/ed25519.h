// Ed25519 keys for the second signed form, through OpenSSL: an operator's
// private key signs requests, the public keys an agent trusts verify them.
//
// Key texts are PEM: "-----BEGIN PUBLIC KEY-----" (SubjectPublicKeyInfo) and
// "-----BEGIN PRIVATE KEY-----" (PKCS #8, unencrypted). A public key may also
// be given as the Base64 text between its PEM lines, on one line, as a
// configuration file holds it inline. Keys are immutable after creation and
// may be used from any number of threads at once; copies share the key.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

struct evp_pkey_st;

namespace ombrix::messages {

inline constexpr size_t kEd25519SignatureSize = 64;

class Ed25519PublicKey {
 public:
  // From PEM text or the one-line Base64 of its DER body (surrounding white
  // space ignored). Errors: "not an Ed25519 public key" (the text decodes to
  // another kind of key, or to none), "key text longer than 16 KiB".
  static Result<Ed25519PublicKey> Parse(std::string_view text);

  // The 32 bytes of the key.
  const std::string& raw() const { return raw_; }
  // The Base64 of the DER body, one line: what security.trustedkeys takes.
  std::string Base64() const;
  // The key as PEM text, ending in a line feed.
  std::string PEM() const;
  // KeyFingerprint of the 32 raw bytes.
  std::string Fingerprint() const;

  // Whether signature is this key's Ed25519 signature of data.
  bool Verify(std::string_view data, std::string_view signature) const;

 private:
  friend class Ed25519PrivateKey;
  Ed25519PublicKey(std::shared_ptr<evp_pkey_st> key, std::string raw);
  std::shared_ptr<evp_pkey_st> key_;
  std::string raw_;
};

class Ed25519PrivateKey {
 public:
  // A new key from the system's random source.
  static Result<Ed25519PrivateKey> Generate();
  // From PKCS #8 PEM text. Error: "not an Ed25519 private key".
  static Result<Ed25519PrivateKey> ParsePEM(std::string_view pem);

  // PKCS #8 PEM text, unencrypted, ending in a line feed.
  std::string PEM() const;
  Ed25519PublicKey PublicKey() const;
  // The 64-byte signature of data.
  std::string Sign(std::string_view data) const;

 private:
  explicit Ed25519PrivateKey(std::shared_ptr<evp_pkey_st> key);
  std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace ombrix::messages
