#include "tools/ombrix-cmd/signer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/encoding.h"
#include "config/config.h"
#include "messages/signing.h"
#include "tools/ombrix-cmd/keygen.h"

// Options below name only the fields a case sets; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ombrix::cmd {
namespace {

namespace fs = std::filesystem;

const std::string kHMACKey = "0123456789abcdef0123456789abcdef";
const Time kNow = Time::FromUnix(1767323045, 750000000);  // 2026-01-02T03:04:05.75Z

messages::CommandRequest Request() {
  messages::CommandRequest r;
  r.MessageID = "m1";
  r.Principal = "ops";
  r.Command = "uptime";
  return r;
}

class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("ombrix-signer-" + std::to_string(getpid()))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

TEST(SignerTest, FirstForm) {
  auto none = NewSigner({});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none) << "no key: requests go unsigned";

  auto hmac = NewSigner({.hmac_key = kHMACKey});
  ASSERT_TRUE(hmac && *hmac);
  messages::CommandRequest req = Request();
  EXPECT_FALSE((*hmac)(req, "prod", "web-01"));
  EXPECT_EQ(req.Signature, messages::SignRequest(kHMACKey, Request()));
  EXPECT_FALSE(messages::UsesSignedFormV2(req)) << "a first-form request is what it always was";
}

TEST(SignerTest, SecondFormWithTheSharedKey) {
  auto sign = NewSigner({.v2 = true, .hmac_key = kHMACKey, .ttl = std::chrono::seconds(90), .now = [] { return kNow; }});
  ASSERT_TRUE(sign && *sign);
  messages::CommandRequest req = Request();
  EXPECT_FALSE((*sign)(req, "prod", "web-01"));
  EXPECT_EQ(req.TargetCluster, "prod");
  EXPECT_EQ(req.TargetAgentID, "web-01");
  EXPECT_EQ(req.IssuedAt, "2026-01-02T03:04:05Z");
  EXPECT_EQ(req.ExpiresAt, "2026-01-02T03:05:35Z");
  EXPECT_EQ(req.KeyID, messages::HMACKeyID(kHMACKey));
  EXPECT_EQ(req.Algorithm, "hmac-sha256");
  EXPECT_EQ(req.Signature, messages::SignRequestV2HMAC(kHMACKey, req));

  // Each agent gets a request bound to it.
  messages::CommandRequest other = Request();
  EXPECT_FALSE((*sign)(other, "prod", "web-02"));
  EXPECT_EQ(other.TargetAgentID, "web-02");
  EXPECT_NE(other.Signature, req.Signature);
}

TEST(SignerTest, CancelsAreBoundAndSignedWithWhicheverKeyIsGiven) {
  auto none = NewCancelSigner({});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none) << "no key: cancels go unsigned";

  // The shared key signs a cancel's own form whatever form the commands use.
  auto hmac = NewCancelSigner({.hmac_key = kHMACKey, .now = [] { return kNow; }});
  ASSERT_TRUE(hmac && *hmac);
  messages::CancelRequest c;
  c.MessageID = "x1";
  c.Principal = "ops";
  c.CommandID = "m1";
  EXPECT_FALSE((*hmac)(c, "prod", "web-01"));
  EXPECT_EQ(c.TargetAgentID, "web-01");
  EXPECT_EQ(c.ExpiresAt, "2026-01-02T03:05:05Z");
  EXPECT_EQ(c.KeyID, messages::HMACKeyID(kHMACKey));
  EXPECT_EQ(c.Signature, messages::SignCancelHMAC(kHMACKey, c));

  auto key = messages::Ed25519PrivateKey::Generate();
  ASSERT_TRUE(key.has_value());
  auto ed = NewCancelSigner({.v2 = true, .ed25519 = *key, .key_id = "ops-1", .now = [] { return kNow; }});
  ASSERT_TRUE(ed && *ed);
  messages::CancelRequest d;
  d.MessageID = "x2";
  d.Principal = "ops";
  d.CommandID = "m1";
  EXPECT_FALSE((*ed)(d, "prod", "web-01"));
  EXPECT_EQ(d.Algorithm, "ed25519");
  EXPECT_EQ(d.KeyID, "ops-1");
  EXPECT_TRUE(key->PublicKey().Verify(messages::CanonicalCancelForm(d), *HexDecode(d.Signature)));
}

TEST(SignerTest, SecondFormWithAnEd25519Key) {
  auto key = messages::Ed25519PrivateKey::Generate();
  ASSERT_TRUE(key.has_value());
  const messages::Ed25519PublicKey pub = key->PublicKey();
  for (const std::string id : {"", "ops-2026"}) {
    auto sign = NewSigner({.v2 = true, .ed25519 = *key, .key_id = id, .now = [] { return kNow; }});
    ASSERT_TRUE(sign && *sign) << id;
    messages::CommandRequest req = Request();
    EXPECT_FALSE((*sign)(req, "prod", "web-01"));
    EXPECT_EQ(req.KeyID, id.empty() ? pub.Fingerprint() : id);
    EXPECT_EQ(req.Algorithm, "ed25519");
    EXPECT_EQ(req.ExpiresAt, "2026-01-02T03:05:05Z") << "sixty seconds by default";
    auto sig = HexDecode(req.Signature);
    ASSERT_TRUE(sig.has_value());
    EXPECT_TRUE(pub.Verify(messages::CanonicalFormV2(req), *sig));
  }
}

TEST(SignerTest, Refusals) {
  auto key = messages::Ed25519PrivateKey::Generate();
  ASSERT_TRUE(key.has_value());
  const struct {
    SignerOptions opts;
    std::string want;
  } cases[] = {
      {{.ed25519 = *key}, "an Ed25519 key signs the second form only"},
      {{.v2 = true}, "the second form needs a key"},
      {{.v2 = true, .hmac_key = kHMACKey, .ed25519 = *key}, "give one key, not both"},
      {{.v2 = true, .ed25519 = *key, .key_id = "two words"},
       "key id \"two words\": must be 1 to 128 printable ASCII characters without spaces"},
      {{.v2 = true, .hmac_key = kHMACKey, .ttl = std::chrono::seconds(0)}, "ttl must be from one second to 24 hours"},
      {{.v2 = true, .hmac_key = kHMACKey, .ttl = std::chrono::seconds(INT64_MAX)},
       "ttl must be from one second to 24 hours"},
  };
  for (const auto& c : cases) {
    auto s = NewSigner(c.opts);
    ASSERT_FALSE(s.has_value()) << c.want;
    EXPECT_EQ(s.error().message(), c.want);
  }
}

TEST(KeygenTest, WritesAPrivateKeyAndPrintsLinesThatTrustItsPublicHalf) {
  TempDir dir;
  const std::string out = dir.File("ops.key");
  auto text = Keygen({.out = out, .key_id = "ops-1", .principal = "ops"});
  ASSERT_TRUE(text.has_value()) << text.error().message();
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto key = ReadPrivateKeyFile(out);
  ASSERT_TRUE(key.has_value()) << key.error().message();
  const messages::Ed25519PublicKey pub = key->PublicKey();
  EXPECT_NE(text->find(pub.PEM()), std::string::npos) << *text;
  EXPECT_NE(text->find("fingerprint " + pub.Fingerprint()), std::string::npos) << *text;
  EXPECT_NE(text->find("--key-file " + out + " --key-id ops-1 --principal ops "), std::string::npos) << *text;

  // The printed security section, as an agent's configuration loads it.
  const size_t from = text->find("security:\n");
  const size_t to = text->find("\n\n", from);
  ASSERT_NE(from, std::string::npos);
  const std::string yaml = dir.File("agent.yaml");
  std::ofstream(yaml) << text->substr(from, to - from + 1);
  auto cfg = config::Load(yaml);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->Security.SignedForm, "v2");
  ASSERT_EQ(cfg->Security.TrustedKeys.size(), 1u);
  const config::TrustedKeyConfig& trusted = cfg->Security.TrustedKeys[0];
  EXPECT_EQ(trusted.ID, "ops-1");
  EXPECT_EQ(trusted.Principals, std::vector<std::string>{"ops"});
  auto parsed = messages::Ed25519PublicKey::Parse(trusted.PublicKey);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->raw(), pub.raw());

  // A key is never overwritten.
  auto again = Keygen({.out = out});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "create " + out + ": File exists");
}

TEST(KeygenTest, AKeyFileOthersCanReadIsRefused) {
  TempDir dir;
  const std::string out = dir.File("k");
  ASSERT_TRUE(Keygen({.out = out}).has_value());
  ASSERT_EQ(chmod(out.c_str(), 0640), 0);
  auto key = ReadPrivateKeyFile(out);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().message(), out + ": readable or writable by other users (mode 0640); chmod 600 it");

  const std::string junk = dir.File("junk");
  std::ofstream(junk) << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  ASSERT_EQ(chmod(junk.c_str(), 0600), 0);
  EXPECT_EQ(ReadPrivateKeyFile(junk).error().message(), junk + ": not an Ed25519 private key");
  EXPECT_EQ(ReadPrivateKeyFile(dir.File("none")).error().message(),
            "read " + dir.File("none") + ": No such file or directory");
}

}  // namespace
}  // namespace ombrix::cmd
