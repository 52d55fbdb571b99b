#include "identity/seed_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "config/test_support.h"

namespace ombrix::identity {
namespace {

using config::testing::TempDir;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SeedFileTest, CreateWritesOnePrivateLineAndReturnsItsPublicKey) {
  TempDir dir;
  const std::string path = dir.path() + "/etc/ombrix/agent.nk";  // parents are made
  Result<std::string> pub = CreateSeedFile(path);
  ASSERT_TRUE(pub.has_value()) << pub.error().message();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string content = Slurp(path);
  EXPECT_EQ(content.size(), kUserSeedChars + 1);
  EXPECT_EQ(content.substr(0, 2), "SU");
  EXPECT_EQ(content.back(), '\n');
  EXPECT_EQ(pub->size(), kUserPublicKeyChars);
  EXPECT_EQ(content.find(*pub), std::string::npos);
  EXPECT_EQ(*SeedFilePublicKey(path), *pub);
  // Only the seed file is left: no temporary file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() + "/etc/ombrix"), {}), 1);
}

TEST(SeedFileTest, CreateNeverReplacesAnIdentity) {
  TempDir dir;
  const std::string path = dir.Write("agent.nk", "kept");
  auto pub = CreateSeedFile(path);
  ASSERT_FALSE(pub.has_value());
  EXPECT_EQ(pub.error().message(), path + " already exists; remove it to make a new identity");
  EXPECT_EQ(Slurp(path), "kept");
}

TEST(SeedFileTest, ParseTakesOneSeedWithWhiteSpaceAround) {
  const std::string seed = EncodeUserSeed(*NewSeed());
  EXPECT_TRUE(ParseSeedFile(seed).has_value());
  EXPECT_TRUE(ParseSeedFile(" \r\n" + seed + "\n\n").has_value());
  struct Case {
    std::string content;
    std::string want;
  };
  for (const Case& c : {
           Case{"", "empty"},
           Case{" \n\t", "empty"},
           Case{seed + "\n" + seed, "user seed: want 58 characters, got 117"},
           Case{std::string(kMaxSeedFileBytes + 1, ' '), "more than 4096 bytes"},
       }) {
    auto got = ParseSeedFile(c.content);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(SeedFileTest, ReadRefusesFilesOthersCanReachAndNonFiles) {
  TempDir dir;
  const std::string path = dir.path() + "/agent.nk";
  ASSERT_TRUE(CreateSeedFile(path).has_value());
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  auto got = ReadSeedFile(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "mode 0644 lets other users at it; chmod 600 it");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);  // a group may share it
  EXPECT_TRUE(ReadSeedFile(path).has_value());

  got = ReadSeedFile(dir.path());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "not a regular file");
  got = ReadSeedFile(dir.path() + "/missing.nk");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "open: No such file or directory");
}

}  // namespace
}  // namespace ombrix::identity
