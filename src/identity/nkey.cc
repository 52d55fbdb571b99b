#include "identity/nkey.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "common/gotext.h"

namespace ombrix::identity {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// The first byte of a public key is the role's prefix; a seed puts the seed
// prefix and the role's prefix into its first two bytes.
constexpr unsigned char kPrefixSeed = 18 << 3;  // "S"
constexpr unsigned char kPrefixUser = 20 << 3;  // "U"

constexpr size_t kPublicRawBytes = 1 + kKeyBytes + 2;
constexpr size_t kSeedRawBytes = 2 + kKeyBytes + 2;

uint16_t Crc16(const unsigned char* data, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= static_cast<uint16_t>(data[i] << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

void AppendCrc(unsigned char* data, size_t n) {
  const uint16_t crc = Crc16(data, n);
  data[n] = static_cast<unsigned char>(crc & 0xFF);
  data[n + 1] = static_cast<unsigned char>(crc >> 8);
}

bool CrcMatches(const unsigned char* data, size_t n) {
  const uint16_t crc = Crc16(data, n);
  return data[n] == (crc & 0xFF) && data[n + 1] == (crc >> 8);
}

std::string Base32(const unsigned char* data, size_t n) {
  std::string out;
  out.reserve((n * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | data[i];
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(acc >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (5 - bits)) & 31];
  return out;
}

int Base32Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// Decodes exactly out_len bytes from text, whose length the caller checked;
// the bits left over at the end must be zero, so every value has one text.
bool FromBase32(std::string_view text, unsigned char* out, size_t out_len) {
  uint32_t acc = 0;
  int bits = 0;
  size_t n = 0;
  for (const char c : text) {
    const int v = Base32Value(c);
    if (v < 0) return false;
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      if (n == out_len) return false;
      out[n++] = static_cast<unsigned char>(acc >> (bits - 8));
      bits -= 8;
    }
    acc &= (1u << bits) - 1;
  }
  return n == out_len && acc == 0;
}

std::string OpenSSLError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

}  // namespace

Seed::~Seed() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

Result<Seed> NewSeed() {
  Seed seed;
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) return Fail("random seed: " + OpenSSLError());
  return seed;
}

Result<std::string> RawPublicKey(const Seed& seed) {
  std::unique_ptr<EVP_PKEY, PKeyDeleter> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return Fail("ed25519: " + OpenSSLError());
  std::string out(kKeyBytes, '\0');
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != kKeyBytes) {
    return Fail("ed25519: " + OpenSSLError());
  }
  return out;
}

std::string EncodeUserPublicKey(std::string_view raw_public_key) {
  unsigned char raw[kPublicRawBytes] = {kPrefixUser};
  raw_public_key.copy(reinterpret_cast<char*>(raw + 1), kKeyBytes);
  AppendCrc(raw, 1 + kKeyBytes);
  return Base32(raw, sizeof raw);
}

std::string EncodeUserSeed(const Seed& seed) {
  unsigned char raw[kSeedRawBytes] = {static_cast<unsigned char>(kPrefixSeed | (kPrefixUser >> 5)),
                                      static_cast<unsigned char>((kPrefixUser & 31) << 3)};
  std::copy(seed.data(), seed.data() + seed.size(), raw + 2);
  AppendCrc(raw, 2 + kKeyBytes);
  std::string text = Base32(raw, sizeof raw);
  OPENSSL_cleanse(raw, sizeof raw);
  return text;
}

Result<Seed> DecodeUserSeed(std::string_view text) {
  if (text.size() != kUserSeedChars) {
    return Fail(fmt::format("user seed: want {} characters, got {}", kUserSeedChars, text.size()));
  }
  unsigned char raw[kSeedRawBytes];
  struct Wipe {
    unsigned char* p;
    ~Wipe() { OPENSSL_cleanse(p, kSeedRawBytes); }
  } wipe{raw};
  if (!FromBase32(text, raw, sizeof raw)) return Fail("user seed: not base32");
  if (!CrcMatches(raw, 2 + kKeyBytes)) return Fail("user seed: checksum mismatch");
  const unsigned role = ((raw[0] & 7u) << 5) | ((raw[1] & 0xF8u) >> 3);
  if ((raw[0] & 0xF8u) != kPrefixSeed || role != kPrefixUser) return Fail("user seed: not a user seed");
  Seed seed;
  std::copy(raw + 2, raw + 2 + kKeyBytes, seed.data());
  return seed;
}

Result<std::string> DecodeUserPublicKey(std::string_view text) {
  if (text.size() != kUserPublicKeyChars) {
    return Fail(fmt::format("user public key: want {} characters, got {}", kUserPublicKeyChars, text.size()));
  }
  unsigned char raw[kPublicRawBytes];
  const std::string what = "user public key " + Quote(text);
  if (!FromBase32(text, raw, sizeof raw)) return Fail(what + ": not base32");
  if (!CrcMatches(raw, 1 + kKeyBytes)) return Fail(what + ": checksum mismatch");
  if (raw[0] != kPrefixUser) return Fail(what + ": not a user public key");
  return std::string(reinterpret_cast<const char*>(raw + 1), kKeyBytes);
}

Result<std::string> UserPublicKey(const Seed& seed) {
  Result<std::string> raw = RawPublicKey(seed);
  if (!raw) return Fail(raw.error());
  return EncodeUserPublicKey(*raw);
}

}  // namespace ombrix::identity
