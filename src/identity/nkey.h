// NKey user identities: an Ed25519 key pair in the broker's text encoding.
//
// A user seed ("SU...", 58 characters) carries the 32-byte Ed25519 private
// seed, a user public key ("U...", 56 characters) the 32-byte public key.
// Both are RFC 4648 base32 without padding over the prefix bytes, the key,
// and a CRC-16/XMODEM of everything before it (two bytes, little-endian).
// The broker knows a user by the public key and checks the signature the
// client makes of its nonce with the private key.
//
// Pure functions over their arguments; safe on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ombrix::identity {

inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kUserSeedChars = 58;
inline constexpr size_t kUserPublicKeyChars = 56;

// The 32 private bytes of a key pair, wiped when the object goes away.
// Copies are wiped as well.
class Seed {
 public:
  Seed() = default;
  ~Seed();
  Seed(const Seed&) = default;
  Seed& operator=(const Seed&) = default;

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  static constexpr size_t size() { return kKeyBytes; }

 private:
  std::array<unsigned char, kKeyBytes> bytes_{};
};

// A fresh seed from the cryptographic random source.
// Errors: "random seed: %s".
Result<Seed> NewSeed();

// The raw 32-byte public key of seed. Errors: "ed25519: %s".
Result<std::string> RawPublicKey(const Seed& seed);

// The text form of a raw 32-byte public key: 56 characters, "U" first.
std::string EncodeUserPublicKey(std::string_view raw_public_key);

// The text form of seed: 58 characters, "SU" first. The text is as secret
// as the seed: the caller wipes it (OPENSSL_cleanse) when done.
std::string EncodeUserSeed(const Seed& seed);

// The seed of a user seed text. The errors never quote the text:
// "user seed: want 58 characters, got %d", "user seed: not base32",
// "user seed: checksum mismatch", "user seed: not a user seed".
Result<Seed> DecodeUserSeed(std::string_view text);

// The raw 32 bytes of a user public key text. Errors:
// "user public key %q: want 56 characters, got %d", "... not base32",
// "... checksum mismatch", "... not a user public key".
Result<std::string> DecodeUserPublicKey(std::string_view text);

// The public key text of a seed: EncodeUserPublicKey(RawPublicKey(seed)).
Result<std::string> UserPublicKey(const Seed& seed);

}  // namespace ombrix::identity
