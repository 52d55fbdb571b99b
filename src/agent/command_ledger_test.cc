#include "agent/command_ledger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/test_support.h"

namespace ombrix::agent {
namespace {

using config::testing::TempDir;
using Entry = CommandLedger::Entry;

std::string Header() { return std::string(CommandLedger::kHeader) + "\n"; }

TEST(CommandLedgerTest, ARecordSurvivesAReopenAndAFailedWriteChangesNothing) {
  TempDir dir;
  const std::string path = dir.path() + "/ledger";
  {
    auto l = CommandLedger::Open(path);
    ASSERT_TRUE(l.has_value()) << l.error().message();
    EXPECT_FALSE((*l)->Find("m1"));
    ASSERT_FALSE((*l)->Accept("m1"));
    ASSERT_FALSE((*l)->Accept("m2"));
    ASSERT_FALSE((*l)->Finish("m2", 3));
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), Header() + "m1 -\nm2 3\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto l = CommandLedger::Open(path);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ((*l)->Find("m1"), Entry{});
  EXPECT_EQ((*l)->Find("m2"), Entry{3});
  EXPECT_EQ((*l)->Accept("with space").message(), "ledger: message id not recordable");

  // The directory is gone: the write fails and memory keeps the old record.
  std::filesystem::remove_all(dir.path());
  EXPECT_TRUE((*l)->Accept("m3"));
  EXPECT_FALSE((*l)->Find("m3"));
}

TEST(CommandLedgerTest, OnlyTheNewestIDsAreKept) {
  TempDir dir;
  const std::string path = dir.path() + "/ledger";
  auto l = CommandLedger::Open(path, 3);
  ASSERT_TRUE(l.has_value());
  for (const char* id : {"m0", "m1", "m2", "m3"}) ASSERT_FALSE((*l)->Finish(id, 0));
  EXPECT_FALSE((*l)->Find("m0"));
  EXPECT_TRUE((*l)->Find("m1"));
  EXPECT_TRUE((*l)->Find("m3"));
  // A file longer than the capacity is not what this ledger wrote.
  EXPECT_EQ(CommandLedger::Open(path, 2).error().message(), "ledger: \"" + path + "\": more than 2 entries");
}

TEST(CommandLedgerTest, ParseRefusesWhatItDidNotWrite) {
  struct Case {
    std::string text;
    std::string err;
  };
  std::string full = Header();
  for (size_t i = 0; i <= CommandLedger::kCapacity; ++i) full += "m" + std::to_string(i) + " 0\n";
  const Case cases[] = {
      {Header() + "a -\nb -7\nc 2147483647\n", ""},
      {"", "missing header"},
      {"ombrix-agent command ledger 2\n", "missing header"},
      {Header() + "a\n", "line 2: malformed"},
      {Header() + "a \n", "line 2: malformed"},
      {Header() + "a 1x\n", "line 2: malformed"},
      {Header() + "a 99999999999\n", "line 2: malformed"},
      {Header() + "a -\n\n", "line 3: malformed"},
      {Header() + std::string(CommandLedger::kMaxIDBytes + 1, 'x') + " 0\n", "line 2: malformed"},
      {Header() + "a\tb 0\n", "line 2: malformed"},
      {full, "more than 4096 entries"},
  };
  for (const Case& c : cases) {
    auto parsed = CommandLedger::Parse(c.text);
    EXPECT_EQ(parsed ? "" : parsed.error().message(), c.err) << c.text.substr(0, 80);
  }
}

}  // namespace
}  // namespace ombrix::agent
