#include "platform/host_info.h"

#include <limits.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ombrix::platform {
namespace {

TEST(ReadHostInfo, RealMachine) {
  auto h = ReadHostInfo();
  ASSERT_TRUE(h) << h.error().message();
  char name[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(h->Hostname, name);
  EXPECT_EQ(h->OS, "linux");
  EXPECT_EQ(h->KernelVersion, u.release);
  EXPECT_EQ(h->KernelArch, u.machine);
  EXPECT_FALSE(h->KernelArch.empty());
}

TEST(BuildArchitecture, NamesThisBuild) {
#if defined(__x86_64__)
  EXPECT_EQ(BuildArchitecture(), "amd64");
#else
  EXPECT_NE(BuildArchitecture(), "unknown");
#endif
}

}  // namespace
}  // namespace ombrix::platform
