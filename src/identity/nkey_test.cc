#include "identity/nkey.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "common/encoding.h"

namespace ombrix::identity {
namespace {

Seed SeedOf(std::string_view bytes) {
  Seed s;
  std::copy(bytes.begin(), bytes.end(), s.data());
  return s;
}

// Ed25519 test vector 1 of RFC 8032: secret key and its public key.
const std::string kRFCSecret = *HexDecode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const std::string kRFCPublic = *HexDecode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

TEST(NKeyTest, ThePublicKeyIsTheEd25519KeyOfTheSeed) {
  EXPECT_EQ(*RawPublicKey(SeedOf(kRFCSecret)), kRFCPublic);
}

TEST(NKeyTest, KnownTexts) {
  // A broker accepted this pair: it let a client that signed with the seed
  // in as the user of this public key.
  EXPECT_EQ(EncodeUserSeed(SeedOf(kRFCSecret)), "SUAJ2YNRTXX72WTAXKCEV5ES5QWMIRCJYVUXWMTJDFYDXLADDSXH6YALCA");
  EXPECT_EQ(*UserPublicKey(SeedOf(kRFCSecret)), "UDLVVGABQKYQVN6VJP7NHSLEA45A5YLS6PNKMIZFV4BBU2HXA5IRUVAL");
}

TEST(NKeyTest, TextFormsRoundTrip) {
  const Seed seed = *NewSeed();
  const std::string text = EncodeUserSeed(seed);
  ASSERT_EQ(text.size(), kUserSeedChars);
  EXPECT_EQ(text.substr(0, 2), "SU");
  const Seed back = *DecodeUserSeed(text);
  EXPECT_TRUE(std::equal(seed.data(), seed.data() + Seed::size(), back.data()));

  const std::string pub = *UserPublicKey(seed);
  ASSERT_EQ(pub.size(), kUserPublicKeyChars);
  EXPECT_EQ(pub[0], 'U');
  EXPECT_EQ(*DecodeUserPublicKey(pub), *RawPublicKey(seed));
  EXPECT_EQ(pub, EncodeUserPublicKey(*RawPublicKey(seed)));
}

TEST(NKeyTest, ASignatureMadeWithTheSeedVerifiesWithThePublicKeyText) {
  const Seed seed = *NewSeed();
  const std::string raw_public = *DecodeUserPublicKey(*UserPublicKey(seed));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> priv(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), Seed::size()), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pub(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw_public.data()),
                                  raw_public.size()),
      EVP_PKEY_free);
  ASSERT_TRUE(priv && pub);
  const std::string nonce = "the broker's nonce";
  unsigned char sig[64];
  size_t sig_len = sizeof sig;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sign(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  ASSERT_EQ(EVP_DigestSignInit(sign.get(), nullptr, nullptr, nullptr, priv.get()), 1);
  ASSERT_EQ(EVP_DigestSign(sign.get(), sig, &sig_len, reinterpret_cast<const unsigned char*>(nonce.data()),
                           nonce.size()),
            1);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> verify(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  ASSERT_EQ(EVP_DigestVerifyInit(verify.get(), nullptr, nullptr, nullptr, pub.get()), 1);
  EXPECT_EQ(EVP_DigestVerify(verify.get(), sig, sig_len, reinterpret_cast<const unsigned char*>(nonce.data()),
                             nonce.size()),
            1);
}

TEST(NKeyTest, DecodingRefusesWhatIsNotAUserKey) {
  const std::string seed = EncodeUserSeed(SeedOf(kRFCSecret));
  const std::string pub = EncodeUserPublicKey(kRFCPublic);
  auto flip = [](std::string s, size_t i) {
    s[i] = s[i] == 'A' ? 'B' : 'A';
    return s;
  };
  std::string lower = seed;
  lower[10] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[10]) | 0x20));
  struct Case {
    std::string text;
    std::string want;
  };
  for (const Case& c : {
           Case{"", "user seed: want 58 characters, got 0"},
           Case{seed + "A", "user seed: want 58 characters, got 59"},
           Case{pub, "user seed: want 58 characters, got 56"},
           Case{lower, "user seed: not base32"},
           Case{seed.substr(0, 57) + "1", "user seed: not base32"},
           // The last character holds two bits beyond the 36 bytes: they must be zero.
           Case{seed.substr(0, 57) + (seed[57] == 'A' ? "B" : "Z"), "user seed: not base32"},
           Case{flip(seed, 20), "user seed: checksum mismatch"},
       }) {
    auto got = DecodeUserSeed(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.want) << c.text;
    EXPECT_EQ(got.error().message().find(seed.substr(4, 20)), std::string::npos);  // never quotes the seed
  }
  for (const Case& c : {
           Case{"", "user public key: want 56 characters, got 0"},
           Case{seed, "user public key: want 56 characters, got 58"},
           Case{flip(pub, 30), "user public key \"" + flip(pub, 30) + "\": checksum mismatch"},
           Case{std::string(56, '!'), "user public key \"" + std::string(56, '!') + "\": not base32"},
       }) {
    auto got = DecodeUserPublicKey(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace ombrix::identity
