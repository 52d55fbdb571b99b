#include "identity/tls_files.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include "config/test_support.h"
#include "tests/support/test_pki.h"

namespace ombrix::identity {
namespace {

using config::testing::TempDir;

class TLSFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = testing::MakeTestPKI(dir_.path());
    ASSERT_TRUE(pki.has_value()) << pki.error().message();
    pki_ = *pki;
  }
  TempDir dir_;
  testing::TestPKI pki_;
};

TEST_F(TLSFilesTest, AcceptsTheTestAuthorityAndAValidClient) {
  EXPECT_FALSE(CheckCAFile(pki_.ca_cert));
  EXPECT_FALSE(CheckClientCertificate(pki_.client_cert, SystemNow()));
  EXPECT_FALSE(CheckClientKey(pki_.client_key, pki_.client_cert));
}

TEST_F(TLSFilesTest, NamesWhatIsWrong) {
  const std::string garbage = dir_.Write("garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n");
  EXPECT_EQ(CheckCAFile(garbage).message(), "no PEM certificate in it");
  EXPECT_EQ(CheckCAFile(pki_.client_key).message(), "no PEM certificate in it");
  EXPECT_EQ(CheckCAFile(dir_.path() + "/missing.pem").message(), "open: No such file or directory");

  const Error expired = CheckClientCertificate(pki_.expired_client_cert, SystemNow());
  EXPECT_EQ(expired.message().rfind("certificate expired at ", 0), 0u) << expired.message();
  EXPECT_EQ(CheckClientCertificate(pki_.client_cert, SystemNow().Add(-std::chrono::hours(2))).message().rfind(
                "certificate not valid before ", 0),
            0u);

  EXPECT_EQ(CheckClientKey(pki_.server_key, pki_.client_cert).message(),
            "does not match the certificate in \"" + pki_.client_cert + "\"");
  const std::string not_a_key = dir_.Write("cert-as-key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n");
  ASSERT_EQ(chmod(not_a_key.c_str(), 0600), 0);
  EXPECT_EQ(CheckClientKey(not_a_key, pki_.client_cert).message(), "no unencrypted PEM private key in it");
  ASSERT_EQ(chmod(pki_.client_key.c_str(), 0604), 0);
  EXPECT_EQ(CheckClientKey(pki_.client_key, pki_.client_cert).message(),
            "mode 0604 lets other users at it; chmod 600 it");
}

TEST_F(TLSFilesTest, AnEncryptedKeyIsRefusedWithoutAPrompt) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  const std::string path = dir_.path() + "/encrypted.key";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  char pass[] = "secret";
  ASSERT_EQ(PEM_write_PrivateKey(f, key.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr, pass), 1);
  std::fclose(f);
  chmod(path.c_str(), 0600);
  EXPECT_EQ(CheckClientKey(path, pki_.client_cert).message(), "no unencrypted PEM private key in it");
}

}  // namespace
}  // namespace ombrix::identity
