#include "platform/os_release.h"

#include <gtest/gtest.h>

#include "platform/test_tree.h"

namespace ombrix::platform {
namespace {

TEST(TrimQuotes, OnePairOfMatchingQuotes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\"ubuntu\"", "ubuntu"}, {"'alpine'", "alpine"},     {"  \"x\"  ", "x"},
      {"\"mixed'", "\"mixed'"}, {"\"\"", ""},               {"\"", "\""},
      {"\"\"a\"\"", "\"a\""},   {"\"a\\\"b\"", "a\\\"b"},   {"plain", "plain"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimQuotes(in), want) << in;
}

TEST(ParseOSRelease, Lines) {
  struct Case {
    std::string_view text, id, version;
  };
  const Case cases[] = {
      {"NAME=\"Ubuntu\"\nID=\"ubuntu\"\nVERSION_ID=\"22.04\"\n", "ubuntu", "22.04"},
      {"ID='alpine'\nVERSION_ID=3.19.1", "alpine", "3.19.1"},  // no final line feed
      {"ID=\"fedora'\n", "\"fedora'", ""},
      {"ID=debian\nID=ubuntu\n", "ubuntu", ""},  // the last one wins
      {" ID=indented\n# ID=comment\nid=lower\nID_LIKE=debian\n", "", ""},
      {"ID=rhel\r\nVERSION_ID=\"9.3\"\r\n", "rhel", "9.3"},
      {"ID=\n", "", ""},
  };
  for (const Case& c : cases) {
    auto r = ParseOSRelease(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->ID, c.id) << c.text;
    EXPECT_EQ(r->VersionID, c.version) << c.text;
  }
}

TEST(ReadOSRelease, FileErrors) {
  TestTree tree;
  auto ok = ReadOSRelease(tree.Write("os-release", "ID=debian\nVERSION_ID=\"12\"\n"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ID, "debian");
  EXPECT_EQ(ok->VersionID, "12");

  auto missing = ReadOSRelease(tree.Path("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + tree.Path("none") + ": No such file or directory");

  // A line feed-terminated line of exactly the limit is fine; one byte more is not.
  const std::string fits = "ID=x\n" + std::string(kOSReleaseMaxLine - 1, 'a') + "\n";
  EXPECT_TRUE(ParseOSRelease(fits));
  const std::string path = tree.Write("long", "ID=x\n" + std::string(kOSReleaseMaxLine, 'a') + "\n");
  auto long_line = ReadOSRelease(path);
  ASSERT_FALSE(long_line);
  EXPECT_EQ(long_line.error().message(), "scan \"" + path + "\": token too long");
}

}  // namespace
}  // namespace ombrix::platform
