#include "bootstrap/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/test_tree.h"

namespace ombrix::bootstrap {
namespace {

State Full() {
  State s = NewState(Time::FromUnix(1767225600, 123456789));
  s.Phase = "verify";
  s.UpdatedAt = Time::FromUnix(1767225601, 500000000);
  s.CompletedAt = Time::FromUnix(1767225602, 0);
  s.Detection = DetectionResult{"linux", "", "", "", "x86_64", "", "", true, ""};
  s.Config = Configuration{"demo", "c", "a", "", "", "", "/p", true, true, "", "", "", "", false};
  s.Validation = ValidationResult{{{"configuration", false, "bad \"mode\"\n"}, {"x", true, ""}}};
  s.Install = InstallResult{"/p", 12, false, true};
  s.Verify = VerifyResult{};
  s.LastError = "verify: one or more checks failed";
  return s;
}

void ExpectSame(const State& a, const State& b) { EXPECT_EQ(MarshalState(a).value(), MarshalState(b).value()); }

TEST(StateTest, MarshalOmitsEmptyMembersAndRoundTrips) {
  const State s = Full();
  const std::string text = MarshalState(s).value();
  EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n  \"phase\": \"verify\",\n  \"started_at\": "
                       "\"2026-01-01T00:00:00.123456789Z\",\n  \"updated_at\": \"2026-01-01T00:00:01.5Z\",\n",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("\"detection\": {\n    \"os\": \"linux\",\n    \"architecture\": \"x86_64\",\n    "
                      "\"agent_installed\": true\n  }"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"config_path\": \"/p\",\n    \"generate_certs\": true,\n    \"dry_run\": true\n"),
            std::string::npos);
  EXPECT_NE(text.find("\"detail\": \"bad \\\"mode\\\"\\n\""), std::string::npos);
  EXPECT_NE(text.find("\"verify\": {\n    \"checks\": []\n  }"), std::string::npos);
  EXPECT_EQ(text.back(), '}');

  auto back = UnmarshalState(text);
  ASSERT_TRUE(back) << back.error().message();
  ExpectSame(*back, s);

  // A fresh state has nothing optional.
  EXPECT_EQ(MarshalState(NewState(Time::FromUnix(0, 0))).value(),
            "{\n  \"version\": 1,\n  \"phase\": \"detect\",\n  \"started_at\": \"1970-01-01T00:00:00Z\",\n"
            "  \"updated_at\": \"1970-01-01T00:00:00Z\"\n}");
}

TEST(StateTest, TheJoinTokenIsNeverWritten) {
  State s = Full();
  s.Config->JoinToken = "s3cret";
  const std::string text = MarshalState(s).value();
  EXPECT_EQ(text.find("join_token"), std::string::npos);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  // One read from an older file is dropped on the next write.
  auto old = UnmarshalState(R"({"config": {"join_token": "s3cret", "agent_id": "a"}})");
  ASSERT_TRUE(old && old->Config);
  EXPECT_EQ(old->Config->JoinToken, "s3cret");
  EXPECT_EQ(MarshalState(*old).value().find("s3cret"), std::string::npos);
}

// What a run that trusts an operator key and makes an identity needs to
// resume is stored after the first format's keys; files without them load
// as before, and a configuration without them is written as before.
TEST(StateTest, TheOnboardingAnswersFollowTheFirstFormatsKeys) {
  State s = Full();
  s.Config->DryRun = false;
  s.Config->TrustedKeyFile = "/root/ops.pub";
  s.Config->TrustedKeyID = "sha256:00112233445566778899aabbccddeeff";
  s.Config->TrustedPublicKey = "MCowBQYDK2VwAyEA";
  s.Config->TrustedPrincipal = "ops";
  s.Config->CreateIdentity = true;
  const std::string text = MarshalState(s).value();
  EXPECT_NE(text.find("\"config_path\": \"/p\",\n    \"generate_certs\": true,\n"
                      "    \"trusted_key_file\": \"/root/ops.pub\",\n"
                      "    \"trusted_key_id\": \"sha256:00112233445566778899aabbccddeeff\",\n"
                      "    \"trusted_public_key\": \"MCowBQYDK2VwAyEA\",\n"
                      "    \"trusted_principal\": \"ops\",\n"
                      "    \"create_identity\": true\n  },"),
            std::string::npos)
      << text;
  auto back = UnmarshalState(text);
  ASSERT_TRUE(back && back->Config) << back.error().message();
  EXPECT_EQ(back->Config->TrustedPrincipal, "ops");
  EXPECT_TRUE(back->Config->CreateIdentity);
  ExpectSame(*back, s);

  const std::string older = MarshalState(Full()).value();
  for (const char* key : {"trusted", "create_identity"}) EXPECT_EQ(older.find(key), std::string::npos) << key;
  auto loaded = UnmarshalState(older);
  ASSERT_TRUE(loaded && loaded->Config);
  EXPECT_EQ(loaded->Config->TrustedPublicKey, "");
  EXPECT_FALSE(loaded->Config->CreateIdentity);
  EXPECT_EQ(MarshalState(*loaded).value(), older);
}

TEST(StateTest, TheJoinURLIsWrittenWithoutItsSecret) {
  State s = Full();
  for (const auto& [url, written] : std::vector<std::pair<std::string, std::string>>{
           {"nats://alice:S3cretPw@broker:4222", "nats://alice:***@broker:4222"},
           {"nats://t0ken@broker:4222", "nats://***@broker:4222"},
           {"nats://broker:4222", "nats://broker:4222"}}) {
    s.Config->JoinURL = url;
    const std::string text = MarshalState(s).value();
    EXPECT_NE(text.find("\"join_url\": \"" + written + "\""), std::string::npos) << text;
    EXPECT_EQ(text.find("S3cret"), std::string::npos);
    EXPECT_EQ(text.find("t0ken"), std::string::npos);
  }
}

TEST(StateTest, InvalidTextFromTheHostIsMadeValid) {
  State s = NewState(Time::FromUnix(0, 0));
  s.Detection = DetectionResult{};
  s.Detection->KernelVersion = "6.1\xff";
  EXPECT_NE(MarshalState(s).value().find("\"kernel_version\": \"6.1\xef\xbf\xbd\""), std::string::npos);
}

TEST(StateTest, DecodeRules) {
  auto s = UnmarshalState(R"({"VERSION": 1, "Phase": "x", "phase": "install", "unknown": {"deep": [1, {}]},
                              "completed_at": null, "config": null, "validation": {"checks": [null, {"ok": true}]}})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Version, 1);
  EXPECT_EQ(s->Phase, "install");
  EXPECT_FALSE(s->CompletedAt);
  EXPECT_FALSE(s->Config);
  ASSERT_TRUE(s->Validation);
  ASSERT_EQ(s->Validation->Checks.size(), 2u);
  EXPECT_TRUE(s->Validation->Checks[1].OK);
  EXPECT_TRUE(UnmarshalState("null").value().Phase.empty());

  const std::pair<std::string_view, std::string_view> bad[] = {
      {R"({"version": "1"})", "json: cannot unmarshal string into State field \"version\" of type int64"},
      {R"({"version": 1.5})", "json: cannot unmarshal number into State field \"version\" of type int64"},
      {R"({"completed_at": 5})", "json: cannot unmarshal number into State field \"completed_at\" of type time"},
      {R"({"config": []})", "json: cannot unmarshal array into value of type Configuration"},
      {R"({"verify": {"checks": {}}})",
       "json: cannot unmarshal object into VerifyResult field \"checks\" of type []Check"},
      {R"({"verify": {"checks": [{"ok": "yes"}]}})",
       "json: cannot unmarshal string into Check field \"ok\" of type bool"},
      {"[]", "json: cannot unmarshal array into value of type State"},
      {"", "invalid JSON at offset 0: The document is empty."},
  };
  for (const auto& [text, want] : bad) {
    auto r = UnmarshalState(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), want) << text;
  }
  // Nesting is bounded before anything is decoded.
  const std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(UnmarshalState(deep).error().message(), "invalid JSON at offset 36: nesting deeper than 32 levels");
}

TEST(StateTest, TimesOutsideFourYearDigitsDoNotMarshal) {
  State s = NewState(Time::FromUnix(253402300800, 0));  // 10000-01-01
  EXPECT_EQ(MarshalState(s).error().message(), "Time.MarshalJSON: year outside of range [0,9999]");
  auto early = UnmarshalState(R"({"started_at": "0000-01-01T00:00:00+00:01"})");
  ASSERT_TRUE(early);
  EXPECT_FALSE(MarshalState(*early));
}

TEST(StateTest, SaveAndLoad) {
  platform::TestTree tree;
  const std::string path = tree.Path("a/b/state.json");
  auto none = LoadState(path);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  const State s = Full();
  ASSERT_TRUE(s.Save(path).ok());
  auto loaded = LoadState(path);
  ASSERT_TRUE(loaded && *loaded);
  ExpectSame(**loaded, s);

  EXPECT_EQ(s.Save("").message(), "bootstrap: state path is empty");
  // A directory in the way of the rename.
  tree.MakeDir("a/dir.json/child");
  const Error err = s.Save(tree.Path("a/dir.json"));
  EXPECT_EQ(err.message().rfind("bootstrap: rename temp into place: rename " + tree.Path("a/dir.json") + ".tmp.", 0),
            0u)
      << err.message();
  // A directory, a named pipe or a device where the file should be read is
  // refused without being read (a pipe would block the reader for ever).
  ASSERT_EQ(mkfifo(tree.Path("pipe.json").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", tree.Path("zero.json").c_str()), 0);
  for (const std::string name : {"a", "pipe.json", "zero.json"}) {
    EXPECT_EQ(LoadState(tree.Path(name)).error().message(),
              "bootstrap: read state \"" + tree.Path(name) + "\": open " + tree.Path(name) + ": not a regular file");
  }
  // An oversized file is refused before parsing.
  tree.Write("big.json", std::string(kMaxStateFileBytes + 1, ' '));
  EXPECT_NE(LoadState(tree.Path("big.json")).error().message().find("file larger than 1048576 bytes"),
            std::string::npos);
}

}  // namespace
}  // namespace ombrix::bootstrap
