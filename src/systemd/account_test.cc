#include "systemd/account.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/test_tree.h"

namespace ombrix::systemd {
namespace {

using platform::TestTree;

// The account every Debian system has, and its group.
constexpr const char* kUser = "nobody";
constexpr const char* kGroup = "nogroup";

class CheckCanStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    if (getpwnam(kUser) == nullptr || getgrnam(kGroup) == nullptr) GTEST_SKIP() << "no nobody:nogroup here";
    ASSERT_EQ(chmod(tree_.root().c_str(), 0755), 0);
    tree_.Write("etc/agent.yaml", "agent:\n    id: a\n");
    tree_.Write("etc/agent.env", "");
  }

  // Sets the mode and group of a path below the tree.
  void Own(const std::string& rel, mode_t mode, const char* group) {
    const std::string path = tree_.Path(rel);
    ASSERT_EQ(chown(path.c_str(), 0, getgrnam(group)->gr_gid), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  Params Service(std::string user, std::string group) {
    Params p;
    p.ConfigPath = tree_.Path("etc/agent.yaml");
    p.User = std::move(user);
    p.Group = std::move(group);
    return p;
  }

  TestTree tree_;
};

TEST_F(CheckCanStartTest, TheAccountMustExistAndReachTheConfiguration) {
  struct Case {
    const char* name;
    std::string user, group;
    mode_t dir_mode, file_mode;
    const char* file_group;
    std::string refusal;  // empty: accepted
  };
  const std::string config = tree_.Path("etc/agent.yaml");
  const std::string dir = tree_.Path("etc");
  const Case cases[] = {
      {"root-only file", kUser, kGroup, 0755, 0640, "root",
       "user \"nobody\" (group \"nogroup\") cannot read the configuration \"" + config +
           "\" (mode 0640, owner root:root): let the group read it: chgrp "
           "nogroup " +
           config + " && chmod 0640 " + config},
      {"group may read", kUser, kGroup, 0750, 0640, kGroup, ""},
      {"others may read", kUser, kGroup, 0755, 0644, "root", ""},
      {"closed directory", kUser, kGroup, 0700, 0644, "root",
       "user \"nobody\" (group \"nogroup\") cannot enter the directory \"" + dir +
           "\" (mode 0700, owner root:nogroup): let the group in: chgrp "
           "nogroup " +
           dir + " && chmod g+x " + dir},
      {"root reads anything", "", "", 0700, 0600, "root", ""},
      {"root by name", "root", "root", 0700, 0600, "root", ""},
      {"no such user", "ombrix-no-such-user", kGroup, 0755, 0644, "root",
       "user \"ombrix-no-such-user\" does not exist: create the account first "
       "(useradd --system --no-create-home "
       "--shell /usr/sbin/nologin ombrix-no-such-user)"},
      {"no such group", kUser, "ombrix-no-such-group", 0755, 0644, "root",
       "group \"ombrix-no-such-group\" does not exist: create it first "
       "(groupadd --system ombrix-no-such-group)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Own("etc", c.dir_mode, kGroup);
    Own("etc/agent.yaml", c.file_mode, c.file_group);
    EXPECT_EQ(CheckCanStart(Service(c.user, c.group)).message(), c.refusal);
  }
}

TEST_F(CheckCanStartTest, AMissingConfigurationIsRefusedForAnAccountOnly) {
  const std::string missing = tree_.Path("etc/none.yaml");
  Params p = Service(kUser, kGroup);
  p.ConfigPath = missing;
  EXPECT_EQ(CheckCanStart(p).message(), "configuration \"" + missing +
                                            "\": No such file or directory: write it first (ombrix-agent "
                                            "bootstrap), "
                                            "then let group nogroup read it");
  p.User = p.Group = "";
  EXPECT_TRUE(CheckCanStart(p).ok());
}

TEST_F(CheckCanStartTest, AnEnvironmentFileExistsUnlessMarkedOptional) {
  const std::string missing = tree_.Path("etc/none.env");
  struct Case {
    std::string file, refusal;
  };
  const Case cases[] = {
      {"", ""},
      {tree_.Path("etc/agent.env"), ""},
      {"-" + missing, ""},
      {missing, "environment file \"" + missing +
                    "\": No such file or directory: create it first (install -m 0600 "
                    "/dev/null " +
                    missing + "), or give \"-" + missing + "\" to make it optional"},
      {tree_.Path("etc"), "environment file \"" + tree_.Path("etc") + "\" is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Params p = Service("", "");
    p.EnvironmentFile = c.file;
    EXPECT_EQ(CheckCanStart(p).message(), c.refusal);
  }
}

}  // namespace
}  // namespace ombrix::systemd
