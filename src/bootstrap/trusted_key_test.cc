#include "bootstrap/trusted_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "messages/ed25519.h"
#include "platform/test_tree.h"

namespace ombrix::bootstrap {
namespace {

using platform::TestTree;

TEST(TrustedKeyTest, ThePublicKeyFileGivesItsFingerprintAndBase64) {
  TestTree tree;
  auto key = messages::Ed25519PrivateKey::Generate();
  ASSERT_TRUE(key);
  const messages::Ed25519PublicKey pub = key->PublicKey();
  // The PEM keygen prints, and the one line a configuration holds inline.
  for (const std::string& text : {pub.PEM(), "  " + pub.Base64() + "\n"}) {
    auto got = ReadTrustedKeyFile(tree.Write("ops.pub", text));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->ID, pub.Fingerprint());
    EXPECT_EQ(got->PublicKey, pub.Base64());
  }
}

TEST(TrustedKeyTest, WhatIsNotAnOperatorsPublicKeyIsRefused) {
  TestTree tree;
  auto key = messages::Ed25519PrivateKey::Generate();
  ASSERT_TRUE(key);
  const std::string private_file = tree.Write("ops.key", key->PEM());
  tree.MakeDir("dir.pub");
  ASSERT_EQ(mkfifo(tree.Path("pipe.pub").c_str(), 0600), 0);
  const std::pair<std::string, std::string> cases[] = {
      {private_file,
       private_file + " holds a private key; give the operator's public key (keep the private key off the hosts)"},
      {tree.Path("missing.pub"), "open " + tree.Path("missing.pub") + ": No such file or directory"},
      {tree.Path("dir.pub"), "open " + tree.Path("dir.pub") + ": not a regular file"},
      {tree.Path("pipe.pub"), "open " + tree.Path("pipe.pub") + ": not a regular file"},
      {tree.Write("junk.pub", "not a key\n"), "not an Ed25519 public key"},
      {tree.Write("huge.pub", std::string(kMaxTrustedKeyFileBytes + 1, 'A')), ""},
  };
  for (const auto& [path, want] : cases) {
    auto got = ReadTrustedKeyFile(path);
    ASSERT_FALSE(got) << path;
    if (!want.empty()) {
      EXPECT_EQ(got.error().message(), want) << path;
    }
    // The refusal never quotes what the file holds.
    EXPECT_EQ(got.error().message().find("BEGIN"), std::string::npos);
  }
}

TEST(TrustedKeyTest, APrincipalIsOneLineOfText) {
  const std::pair<std::string, std::string> cases[] = {
      {"ops", ""},
      {"release managers", ""},
      {"\xc3\xa9quipe", ""},
      {"", "must not be empty"},
      {"ops\nadmin", "\"ops\\nadmin\" holds a control character"},
      {"ops\t", "\"ops\\t\" holds a control character"},
      {"a\xc2\x85" "b", "\"a\\u0085b\" holds a control character"},
      {"ops\xff", "\"ops\\xff\" is not valid UTF-8"},
  };
  for (const auto& [principal, want] : cases) EXPECT_EQ(CheckTrustedPrincipal(principal).message(), want);
}

}  // namespace
}  // namespace ombrix::bootstrap
