// The second signed form: its fields on the wire, its bytes, and the worked
// examples of docs/protocol.md, which control-plane implementers check against.
#include "messages/signing.h"

#include <gtest/gtest.h>

#include "common/encoding.h"
#include "messages/ed25519.h"

namespace ombrix::messages {
namespace {

// The 32-byte key 00 01 ... 1f of the documented examples.
std::string ExampleKey() {
  std::string key;
  for (int i = 0; i < 32; ++i) key += static_cast<char>(i);
  return key;
}

// The RFC 8032 test key 1, as PKCS #8 PEM.
constexpr const char* kExampleEd25519 =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
    "-----END PRIVATE KEY-----\n";

CommandRequest Example() {
  CommandRequest r;
  r.MessageID = "m1";
  r.Principal = "ops";
  r.Command = "ls";
  r.Args = {"-l"};
  r.TimeoutSeconds = 5;
  r.TargetCluster = "prod";
  r.TargetAgentID = "web-01";
  r.IssuedAt = "2026-01-02T03:04:05Z";
  r.ExpiresAt = "2026-01-02T03:05:05Z";
  r.KeyID = HMACKeyID(ExampleKey());
  r.Algorithm = "hmac-sha256";
  return r;
}

TEST(SignedFormV2Test, AFirstFormRequestKeepsItsBytes) {
  CommandRequest r;
  r.MessageID = "m1";
  r.Principal = "ops";
  r.Command = "ls";
  r.Signature = "ab";
  EXPECT_EQ(*Marshal(r), R"({"message_id":"m1","principal":"ops","command":"ls","timeout_seconds":0,"signature":"ab"})");
  EXPECT_FALSE(UsesSignedFormV2(r));
  for (std::string CommandRequest::*field : {&CommandRequest::TargetCluster, &CommandRequest::TargetAgentID,
                                              &CommandRequest::IssuedAt, &CommandRequest::ExpiresAt,
                                              &CommandRequest::KeyID, &CommandRequest::Algorithm}) {
    CommandRequest v2 = r;
    v2.*field = "x";
    EXPECT_TRUE(UsesSignedFormV2(v2));
  }
}

TEST(SignedFormV2Test, FieldsOnTheWire) {
  CommandRequest r = Example();
  r.Signature = "ab";
  const std::string json = *Marshal(r);
  EXPECT_EQ(json,
            R"({"message_id":"m1","principal":"ops","command":"ls","args":["-l"],"timeout_seconds":5,"signature":"ab",)"
            R"("target_cluster":"prod","target_agent_id":"web-01","issued_at":"2026-01-02T03:04:05Z",)"
            R"("expires_at":"2026-01-02T03:05:05Z","key_id":"sha256:630dcd2966c4336691125448bbb25b4f",)"
            R"("algorithm":"hmac-sha256"})");
  EXPECT_EQ(*UnmarshalCommandRequest(json), r);
}

TEST(SignedFormV2Test, WorkedExampleWithTheSharedKey) {
  const CommandRequest r = Example();
  EXPECT_EQ(r.KeyID, "sha256:630dcd2966c4336691125448bbb25b4f");
  const std::string form = CanonicalFormV2(r);
  EXPECT_EQ(form.size(), 385u);
  EXPECT_TRUE(form.starts_with("ombrix-command-v2\n"));
  // Computed independently of this code, from the description in the header.
  EXPECT_EQ(HexEncode(form),
            "6f6d627269782d636f6d6d616e642d76320a0000000a6d6573736167655f6964000000026d31000000097072696e6369"
            "70616c000000036f707300000007636f6d6d616e64000000026c7300000004617267730000000a00000001000000022d"
            "6c00000003656e7600000004000000000000000b776f726b696e675f6469720000000000000004757365720000000000"
            "00000f74696d656f75745f7365636f6e64730000000800000000000000050000000e7461726765745f636c7573746572"
            "0000000470726f640000000f7461726765745f6167656e745f6964000000067765622d3031000000096973737565645f"
            "617400000014323032362d30312d30325430333a30343a30355a0000000a657870697265735f61740000001432303236"
            "2d30312d30325430333a30353a30355a000000066b65795f6964000000277368613235363a3633306463643239363663"
            "34333336363931313235343438626262323562346600000009616c676f726974686d0000000b686d61632d7368613235"
            "36");
  EXPECT_EQ(SignRequestV2HMAC(ExampleKey(), r), "3518edd7312dbaea95dbddea16612429617f25843bbd85079333cbbd9b213ca1");
}

TEST(SignedFormV2Test, WorkedExampleWithAnEd25519Key) {
  CommandRequest r = Example();
  r.KeyID = "ops-2026";
  r.Algorithm = "ed25519";
  const std::string form = CanonicalFormV2(r);
  EXPECT_EQ(form.size(), 350u);
  auto key = Ed25519PrivateKey::ParsePEM(kExampleEd25519);
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(key->PublicKey().Base64(), "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  EXPECT_EQ(key->PublicKey().Fingerprint(), "sha256:21fe31dfa154a261626bf854046fd227");
  // Ed25519 signatures are deterministic.
  EXPECT_EQ(HexEncode(key->Sign(form)),
            "7c85712a9ef4571e6f13c92d4e61f4bc85676cdc7af1e358f14cf2b277406ca0"
            "a820cd6c040eb9eb1e4c618c0eb3255f0a895231a01e88b6b48307a4a451780a");
}

TEST(SignedFormV2Test, EveryFieldCountsAndBoundariesHold) {
  const CommandRequest base = Example();
  const std::string form = CanonicalFormV2(base);
  EXPECT_NE(form.substr(0, 10), CanonicalForm(base).substr(0, 10)) << "no form is a prefix of the other";

  std::vector<CommandRequest> changed(16, base);
  changed[0].MessageID = "m2";
  changed[1].Principal = "op";
  changed[2].Command = "lss";
  changed[3].Args = {"-", "l"};
  changed[4].Env = {{"A", "1"}};
  changed[5].WorkingDir = "/";
  changed[6].User = "u";
  changed[7].TimeoutSeconds = 5 + (int64_t{1} << 32);  // the whole 64 bits are signed
  changed[8].TargetCluster = "prod2";
  changed[9].TargetAgentID = "web-02";
  changed[10].IssuedAt = "2026-01-02T03:04:06Z";
  changed[11].ExpiresAt = "2026-01-02T03:05:06Z";
  changed[12].KeyID = "other";
  changed[13].Algorithm = "ed25519";
  // Text moved across a field boundary.
  changed[14].Principal = "op";
  changed[14].Command = "sls";
  changed[15].MessageID = "m1ops";
  changed[15].Principal = "";
  for (size_t i = 0; i < changed.size(); ++i) EXPECT_NE(CanonicalFormV2(changed[i]), form) << i;

  CommandRequest same = base;
  same.Signature = "anything";
  EXPECT_EQ(CanonicalFormV2(same), form) << "the signature is outside the form";
}

TEST(SignedFormV2Test, TheLiveOutputFlagIsAnEntryAfterTheOthersOnlyWhenSet) {
  CommandRequest r = Example();
  const std::string without = CanonicalFormV2(r);
  r.StreamOutput = true;
  const std::string with = CanonicalFormV2(r);
  ASSERT_EQ(with.size(), 407u);
  EXPECT_EQ(with.substr(0, 385), without);
  EXPECT_EQ(HexEncode(with.substr(385)), "0000000d73747265616d5f6f75747075740000000101");
  EXPECT_EQ(SignRequestV2HMAC(ExampleKey(), r), "4642b4cad05c3f6ca9ab835199f7a07a6f5614971a4f213a40b62c22d36ff2b5");
  EXPECT_NE(Marshal(r)->find(R"("algorithm":"hmac-sha256","stream_output":true})"), std::string::npos);
}

TEST(CancelFormTest, WorkedExampleWithTheSharedKey) {
  CancelRequest c;
  c.MessageID = "x1";
  c.Principal = "ops";
  c.CommandID = "m1";
  EXPECT_FALSE(IsSignedCancel(c));
  c.TargetCluster = "prod";
  c.TargetAgentID = "web-01";
  c.IssuedAt = "2026-01-02T03:04:05Z";
  c.ExpiresAt = "2026-01-02T03:05:05Z";
  c.KeyID = HMACKeyID(ExampleKey());
  c.Algorithm = "hmac-sha256";
  EXPECT_TRUE(IsSignedCancel(c));
  const std::string form = CanonicalCancelForm(c);
  EXPECT_EQ(form.size(), 288u);
  // Computed independently of this code, from the description in the header.
  EXPECT_EQ(HexEncode(form),
            "6f6d627269782d63616e63656c2d76310a0000000a6d6573736167655f6964000000027831000000097072696e636970"
            "616c000000036f70730000000a636f6d6d616e645f6964000000026d310000000e7461726765745f636c757374657200"
            "00000470726f640000000f7461726765745f6167656e745f6964000000067765622d3031000000096973737565645f61"
            "7400000014323032362d30312d30325430333a30343a30355a0000000a657870697265735f617400000014323032362d"
            "30312d30325430333a30353a30355a000000066b65795f6964000000277368613235363a363330646364323936366334"
            "333336363931313235343438626262323562346600000009616c676f726974686d0000000b686d61632d736861323536");
  EXPECT_EQ(SignCancelHMAC(ExampleKey(), c), "6b68e22db18baf59d1ff03a1f3af87b7331d44a2586aa83fe88a6ab364080e90");
}

TEST(SignedFormV2Test, RequestTimes) {
  auto t = ParseRequestTime("2026-01-02T03:04:05Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->UnixSeconds(), 1767323045);
  EXPECT_EQ(FormatRequestTime(Time::FromUnix(1767323045, 999999999)), "2026-01-02T03:04:05Z");
  for (const char* bad : {"", "2026-01-02T03:04:05.5Z", "2026-01-02T03:04:05+00:00", "2026-01-02 03:04:05Z",
                          "2026-01-02t03:04:05z", "2026-13-02T03:04:05Z", "2026-02-30T03:04:05Z",
                          "2026-01-02T24:00:00Z", "1767323045", " 2026-01-02T03:04:05Z"}) {
    auto r = ParseRequestTime(bad);
    EXPECT_FALSE(r.has_value()) << bad;
  }
  EXPECT_EQ(ParseRequestTime("x").error().message(), "not a UTC time in whole seconds: \"x\"");
}

TEST(SignedFormV2Test, KeyIDs) {
  for (const char* ok : {"a", "ops-2026", "sha256:630dcd2966c4336691125448bbb25b4f", "~!"}) EXPECT_TRUE(IsKeyID(ok));
  for (const std::string& bad : {std::string(), std::string("a b"), std::string("tab\t"), std::string(129, 'a'),
                                std::string("\xc3\xa9")}) {
    EXPECT_FALSE(IsKeyID(bad)) << bad;
  }
  EXPECT_TRUE(IsKeyID(std::string(128, 'a')));
}

TEST(Ed25519Test, PublicKeyTexts) {
  auto key = Ed25519PrivateKey::Generate();
  ASSERT_TRUE(key.has_value());
  const Ed25519PublicKey pub = key->PublicKey();
  ASSERT_EQ(pub.raw().size(), 32u);
  for (const std::string& text : {pub.PEM(), pub.Base64(), "  " + pub.Base64() + "\n", "\n" + pub.PEM() + "\n\n"}) {
    auto parsed = Ed25519PublicKey::Parse(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(parsed->raw(), pub.raw());
  }
  const std::string p256 =
      "-----BEGIN PUBLIC KEY-----\n"
      "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEUYIRPQyQ0+WnxCNL2J1OJtcU89Qo\n"
      "VPIv3Li4Y49BiTzHjapYKM5cyiEwgOQ69LWXjUPG4hMxy0ZsprGqCvz/Zw==\n"
      "-----END PUBLIC KEY-----\n";
  for (const std::string& bad : {std::string(), std::string("not base64"), p256, pub.Base64().substr(4),
                                *HexDecode("00") + pub.Base64(), Base64Encode(*Base64Decode(pub.Base64()) + "x"),
                                std::string(kExampleEd25519)}) {
    auto parsed = Ed25519PublicKey::Parse(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_EQ(parsed.error().message(), "not an Ed25519 public key");
  }
  EXPECT_EQ(Ed25519PublicKey::Parse(std::string(20000, 'A')).error().message(), "key text longer than 16 KiB");
}

TEST(Ed25519Test, SignAndVerify) {
  auto key = Ed25519PrivateKey::Generate();
  auto other = Ed25519PrivateKey::Generate();
  ASSERT_TRUE(key && other);
  const std::string sig = key->Sign("data");
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(key->PublicKey().Verify("data", sig));
  EXPECT_FALSE(key->PublicKey().Verify("datA", sig));
  EXPECT_FALSE(other->PublicKey().Verify("data", sig));
  EXPECT_FALSE(key->PublicKey().Verify("data", sig.substr(1)));
  EXPECT_FALSE(key->PublicKey().Verify("data", sig + "x"));
  EXPECT_FALSE(key->PublicKey().Verify("data", std::string(64, '\0')));

  // A private key reads back from its PEM; an encrypted one is refused, never prompted for.
  auto again = Ed25519PrivateKey::ParsePEM(key->PEM());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->PublicKey().raw(), key->PublicKey().raw());
  const char* encrypted =
      "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
      "MIGbMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAjZ4L0ONAAI2AICCAAw\n"
      "DAYIKoZIhvcNAgkFADAdBglghkgBZQMEASoEEItQv1lLl8hCW3SPK77QyEkEQDlk\n"
      "Pc5sj2T2/7Lp5g9VJrCmA0oQGrq6LSnJucB1gKIy+LhmhJOZr/U7MEWE0SAbt4D8\n"
      "AVA4lCz5GOxH9rbStKI=\n"
      "-----END ENCRYPTED PRIVATE KEY-----\n";
  for (const std::string& bad : {std::string(encrypted), key->PublicKey().PEM(), std::string("junk")}) {
    auto parsed = Ed25519PrivateKey::ParsePEM(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_EQ(parsed.error().message(), "not an Ed25519 private key");
  }
}

}  // namespace
}  // namespace ombrix::messages
