#include "platform/disk_usage.h"

#include <gtest/gtest.h>

#include <limits>

namespace ombrix::platform {
namespace {

TEST(ComputeUsage, Figures) {
  struct Case {
    uint64_t blocks, bfree, bavail, frsize;
    uint64_t total, used;
    double pct;
  };
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const Case cases[] = {
      // 100 blocks, 40 free of which 30 usable by others: used 60 of 60+30.
      {100, 40, 30, 4096, 409600, 245760, 60.0 / 90.0 * 100.0},
      {100, 100, 100, 4096, 409600, 0, 0.0},  // empty
      {0, 0, 0, 4096, 0, 0, 0.0},             // used + available is 0
      {100, 0, 0, 1, 100, 100, 100.0},        // full, nothing reserved
      {100, 120, 120, 1, 100, 0, 0.0},        // free above total: nothing used
      {kMax / 2, 0, 0, 4, kMax, kMax, 100.0}, // saturates instead of wrapping
  };
  for (const Case& c : cases) {
    const FsUsage u = ComputeUsage(c.blocks, c.bfree, c.bavail, c.frsize);
    EXPECT_EQ(u.TotalBytes, c.total) << c.blocks;
    EXPECT_EQ(u.UsedBytes, c.used) << c.blocks;
    EXPECT_DOUBLE_EQ(u.UsedPercent, c.pct) << c.blocks;
  }
}

TEST(Usage, RealMachine) {
  auto root = Usage("/");
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_GE(root->TotalBytes, root->UsedBytes);
  EXPECT_GE(root->UsedPercent, 0.0);
  EXPECT_LE(root->UsedPercent, 100.0);

  auto missing = Usage("/nonexistent/ombrix");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "statvfs /nonexistent/ombrix: No such file or directory");
}

}  // namespace
}  // namespace ombrix::platform
